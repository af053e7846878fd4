// A host controller that accepts every call and keeps nothing: for a host that only loads
// settings, and for timing a device rather than a recorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "QVXController.h"

class NullController : public QVXController {
public:
    int SendSP(uint32_t, int, const unsigned char*, unsigned int, bool) override { return 1; }
    int Reset(uint32_t) override { return 1; }
    int CheckThreshold(uint32_t, const std::string&, const std::string&, float, int) override { return 1; }
    int CheckThresholdBool(uint32_t, int, const std::string&, const std::string&, const std::string&,
                           const std::string&, bool, uint16_t) override {
        return 1;
    }
    int CheckAOReport(uint32_t, const std::string&, float) override { return 1; }
    bool DoBatchCheckThreshold(uint32_t, const std::vector<rule_value>&) override { return false; }
    int SaveDeviceHistory(uint32_t, const unsigned char*, unsigned int) override { return 1; }
    int InitSetting(uint32_t, const Json::Value&) override { return 1; }
};
