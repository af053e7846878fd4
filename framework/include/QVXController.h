// The host side of every device: one hook per host operation a device calls.
//
// A device holds its controller weakly (given to Init); each host operation forwards to the
// hook with the device's data id first. Hooks are called from the device's sampling thread and
// from whichever host thread calls into the device, so implementations must be thread-safe.
// A device whose controller is missing or gone drops the call and reports 0 / false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "rule_value.h"

class QVXController {
public:
    virtual ~QVXController() {}

    // The record published under spId.
    virtual int SendSP(uint32_t dataId, int spId, const unsigned char* data, unsigned int length, bool flag) = 0;
    virtual int Reset(uint32_t dataId) = 0;
    virtual int CheckThreshold(uint32_t dataId, const std::string& id, const std::string& name, float value,
                               int kind) = 0;
    virtual int CheckThresholdBool(uint32_t dataId, int level, const std::string& key, const std::string& alarmId,
                                   const std::string& valueText, const std::string& message, bool active,
                                   uint16_t flag) = 0;
    virtual int CheckAOReport(uint32_t dataId, const std::string& id, float value) = 0;
    // The round's pending rule results; true when an alarm is active.
    virtual bool DoBatchCheckThreshold(uint32_t dataId, const std::vector<rule_value>& rules) = 0;
    virtual int SaveDeviceHistory(uint32_t dataId, const unsigned char* data, unsigned int length) = 0;
    // The host's own share of loading the device's settings; its result is InitSetting's.
    virtual int InitSetting(uint32_t dataId, const Json::Value& settings) = 0;
};
