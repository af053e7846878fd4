// The stand-in host's virtual device: every host operation forwards to the device's controller.
#include "QVXVDevice.h"

#include <boost/lexical_cast.hpp>

#include "QVXController.h"

// Passes a device's host calls on to its controller, adding the device's data id. Init stores
// both, and when Controller() yields nothing the forwarding calls return 0 or false. The two
// threshold checks also append a rule_value to ruleValues_ before they look for the controller, so
// the rule is kept either way. The I/O operations here are inert defaults that give zero or an
// empty value.
QVXVDevice::QVXVDevice() = default;
QVXVDevice::~QVXVDevice() = default;

// Sets the count as well as returning 0, so the caller's variable holds a defined value.
int QVXVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
    returned = 0;
    return 0;
}

void QVXVDevice::RoundDone() {}

int QVXVDevice::Reset() {
    auto c = Controller();
    return c ? c->Reset(DataId()) : 0;
}

// Takes only the id: controller_ stays as it was, so forwarding still depends on Init.
int QVXVDevice::InitV(QVXVDevice*, unsigned int dataId, const Json::Value&) {
    dataId_ = dataId;
    return 1;
}

// The controller is held weakly, so a device does not keep it alive.
int QVXVDevice::Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value&) {
    controller_ = std::move(controller);
    dataId_ = dataId;
    return 1;
}

int QVXVDevice::InitSetting(const Json::Value& settings) {
    auto c = Controller();
    return c ? c->InitSetting(DataId(), settings) : 0;
}

bool QVXVDevice::IsSupportDevice(std::string model) const { return model == DeviceType(); }

int QVXVDevice::SendSP(int spId, const unsigned char* data, unsigned int length, bool flag) {
    auto c = Controller();
    return c ? c->SendSP(DataId(), spId, data, length, flag) : 0;
}

int QVXVDevice::SendDelayData(int) { return 0; }
int QVXVDevice::SendDoData(int, char) { return 0; }
int QVXVDevice::ReadDi(int) { return 0; }
float QVXVDevice::ReadAi(int) { return 0.0f; }
Json::Value QVXVDevice::Get_SP_Value(unsigned int, std::string) { return Json::Value(); }

int QVXVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind) {
    rule_value rv;
    rv.level = kind;
    rv.key = name;
    rv.alarmId = id;
    // Written with enough digits to read back as the same float: 0.1f becomes "0.100000001".
    rv.value = boost::lexical_cast<std::string>(value);
    ruleValues_.push_back(std::move(rv));
    auto c = Controller();
    return c ? c->CheckThreshold(DataId(), id, name, value, kind) : 0;
}

// Here the level and key come before the alarm id, unlike in CheckThreshold. The flag goes to the
// controller only and is not copied into the stored rule.
int QVXVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& alarmId,
                                   const std::string& valueText, const std::string& message, bool active,
                                   uint16_t flag) {
    rule_value rv;
    rv.level = level;
    rv.key = key;
    rv.alarmId = alarmId;
    rv.value = valueText;
    rv.message = message;
    rv.active = active;
    ruleValues_.push_back(std::move(rv));
    auto c = Controller();
    return c ? c->CheckThresholdBool(DataId(), level, key, alarmId, valueText, message, active, flag) : 0;
}

int QVXVDevice::CheckAOReport(const std::string& id, float value) {
    auto c = Controller();
    return c ? c->CheckAOReport(DataId(), id, value) : 0;
}

bool QVXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    auto c = Controller();
    return c ? c->DoBatchCheckThreshold(DataId(), rules) : false;
}

int QVXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
    auto c = Controller();
    return c ? c->SaveDeviceHistory(DataId(), data, length) : 0;
}
