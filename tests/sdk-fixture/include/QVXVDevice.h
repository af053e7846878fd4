// A minimal controller SDK: the host's device base. It publishes records, evaluates threshold
// rules and analog reports and keeps device history; all of that is the host's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#include "QVXController.h"
#include "VDeviceInterface.h"
#include "rule_value.h"

// Gives a plug-in's device its virtual operations to override, non-virtual host operations to call
// and protected state to work on. The order of the virtual methods fixes their table slots and the
// order of the data members their offsets, both of which compiled plug-ins rely on. Moving or
// inserting one therefore breaks a plug-in built against the former order.
class QVXVDevice : public VDeviceInterface {
public:
    // One signal's analog report setting and its state.
    struct BAOSetting {
        // Sets only the three switches. The numbers have no value until they are assigned, so read
        // one only after that.
        BAOSetting() : absoluteEnabled(false), percentEnabled(false), periodEnabled(false) {}
        // Each switch governs the number declared right after it.
        bool absoluteEnabled;
        float absoluteDelta;
        bool percentEnabled;
        float percentDelta;
        bool periodEnabled;
        float periodMinutes;
        uint32_t lastTime;
        float lastValue;
    };

    QVXVDevice();

    // This and the destructor override base methods, so they keep the base's slots and add none
    // here.
    int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength, int& returned) override;
    ~QVXVDevice() override;

    // Slots 10 to 22. Where a result's type is open, int, the host's usual success report.
    virtual int Reset();
    virtual int InitV(QVXVDevice* parent, unsigned int index, const Json::Value& settings);
    virtual int Init(std::weak_ptr<QVXController> controller, unsigned int id, const Json::Value& settings);
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& model) const;
    // A device has no children by default: the pointer is empty, so check it before use, and the
    // list below is empty too.
    virtual std::shared_ptr<QVXVDevice> GetChildVDevice(unsigned int) { return std::shared_ptr<QVXVDevice>(); }
    virtual std::vector<std::shared_ptr<QVXVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<QVXVDevice>>();
    }
    virtual int SendSP(int id, const unsigned char* data, unsigned int length, bool delayed);
    virtual int SendDelayData(int id);
    virtual int SendDoData(int id, char value);
    virtual int ReadDi(int index);
    virtual int ReadAi(int index);
    virtual Json::Value Get_SP_Value(unsigned int index, const std::string& name);

    // From here to SaveDeviceHistory nothing is virtual: these calls take no slot and bind by name
    // to the host's definitions.
    int CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind);
    int CheckThresholdBool(int level, const std::string& key, const std::string& alarmId, const std::string& valueText,
                           const std::string& message, bool active, uint16_t kind);
    int CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    int SaveDeviceHistory(const unsigned char* data, unsigned int length);

protected:
    std::map<std::string, BAOSetting> baoSettings_;
    uint16_t status_;
    boost::posix_time::ptime roundTime_;
    bool dataReady_;
    bool alarmFlag_;
    std::vector<rule_value> ruleValues_;
    std::map<std::string, int> signalLevelMap_;
    std::map<std::string, float> signalValueMap_;
    unsigned char hostFlag_;
};
