// The host's virtual device: data publication, threshold hooks and history, all forwarded to
// the device's QVXController.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#include "VDeviceInterface.h"
#include "rule_value.h"

class QVXController;

// Still abstract: DeviceIoControl and RoundDone are overridden here, but LoadFromCache(data,
// length) is left to the concrete device.
class QVXVDevice : public VDeviceInterface {
public:
    // One signal's analog report setting and its last report.
    struct BAOSetting {
        // Three independent switches, each with its own limit. All start off, so a default entry
        // asks for no report.
        bool absoluteEnabled = false;
        float absoluteDelta = 0.0f;
        bool percentEnabled = false;
        float percentDelta = 0.0f;
        bool periodEnabled = false;
        float periodMinutes = 0.0f;
        uint32_t lastTime = 0;
        // Starts at 0, which is also a possible reading, so the value alone does not tell whether
        // a report was made.
        float lastValue = 0.0f;
    };

    QVXVDevice();
    ~QVXVDevice() override;

    int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength, int& returned) override;
    void RoundDone() override;

    virtual int Reset();
    virtual int InitV(QVXVDevice* parent, unsigned int dataId, const Json::Value& settings);
    // Binds the device to its host: controller, data id and the device's settings.
    virtual int Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings);
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(std::string model) const;
    // The defaults describe a device without children: a null pointer here, an empty list below.
    // Callers must test for null, and a device with children should override both so that they
    // agree.
    virtual std::shared_ptr<QVXVDevice> GetChildVDevice(unsigned int /*id*/) { return std::shared_ptr<QVXVDevice>(); }
    virtual std::vector<std::shared_ptr<QVXVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<QVXVDevice>>();
    }
    virtual int SendSP(int spId, const unsigned char* data, unsigned int length, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    virtual Json::Value Get_SP_Value(unsigned int spId, std::string key);

    // Threshold and history operations; the first two also queue a rule_value in ruleValues_.
    int CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind);
    // Not virtual, like the other operations in this group: a derived class that declares the same
    // name hides it, and calls through a base pointer still come here.
    int CheckThresholdBool(int level, const std::string& key, const std::string& alarmId, const std::string& valueText,
                           const std::string& message, bool active, uint16_t flag);
    int CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    int SaveDeviceHistory(const unsigned char* data, unsigned int length);

protected:
    // Gives a strong reference, or null when no controller was set or it is gone. Keep the result
    // in a local and test it: that keeps the controller alive for the whole call.
    std::shared_ptr<QVXController> Controller() const { return controller_.lock(); }

    std::weak_ptr<QVXController> controller_;
    // Looking up a missing key with operator[] adds a default entry; use find to ask whether a
    // signal has a setting.
    std::map<std::string, BAOSetting> baoSettings_;
    uint16_t status_ = 0;
    // Not-a-date-time until assigned, which get_ttime turns into seven zero bytes.
    boost::posix_time::ptime roundTime_;
    bool dataReady_ = false;
    bool alarmFlag_ = false;
    std::vector<rule_value> ruleValues_;
    std::map<std::string, int> signalLevelMap_;
    // As in signalLevelMap_, operator[] on an unknown signal inserts 0, which then looks like a
    // stored value.
    std::map<std::string, float> signalValueMap_;
    uint8_t hostFlag_ = 0;
};
