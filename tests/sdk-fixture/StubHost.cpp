// A stub host: defines every host operation the minimal framework headers declare, and nothing
// else, so that a plug-in needing more fails to load. Each operation records its call and does
// no work; results are the neutral "not done" except where a device's setup needs success.
#include "StubHost.h"

#include <mutex>

#include "QVXBacNetDevice.h"
#include "QVXSocketDevice.h"
#include "QVXVDevice.h"
#include "VDeviceInterface.h"
#include "ttime.h"

namespace {

// Plays the host's part for the device classes without doing its work. Many operations pass their
// name, often with an argument, to Record, which appends them to one log under one mutex; the
// others return a fixed result and leave no entry. Calls copies the log and ClearCalls empties it.
// The log belongs to the whole process, so entries of earlier calls stay until it is cleared.
std::mutex& CallsMutex() {
    static std::mutex m;
    return m;
}

// Made on first use, like the mutex, so that a call recorded during static initialisation finds it
// ready. Hold CallsMutex while using the reference.
std::vector<std::string>& CallLog() {
    static std::vector<std::string> calls;
    return calls;
}

void Record(std::string call) {
    std::lock_guard<std::mutex> lock(CallsMutex());
    CallLog().push_back(std::move(call));
}

}  // namespace

namespace stub_host {

// Returns a copy made under the lock, so later calls do not change what a test is looking at.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(CallsMutex());
    return CallLog();
}

void ClearCalls() {
    std::lock_guard<std::mutex> lock(CallsMutex());
    CallLog().clear();
}

}  // namespace stub_host

ttime get_ttime(boost::posix_time::ptime time) {
    Record("get_ttime");
    ttime t{};
    // A ptime without a date has no calendar fields to read, so the value stays all zero. The call
    // is recorded even then.
    if (time.is_not_a_date_time()) return t;
    const auto date = time.date();
    const auto clock = time.time_of_day();
    // Two digits of the year: 2024-03-05 14:07:09 gives 24, 3, 5, 14, 7, 9, and fractions of a
    // second are dropped.
    t.bytes[0] = static_cast<uint8_t>(date.year() % 100);
    t.bytes[1] = static_cast<uint8_t>(date.month().as_number());
    t.bytes[2] = static_cast<uint8_t>(date.day().as_number());
    t.bytes[3] = static_cast<uint8_t>(clock.hours());
    t.bytes[4] = static_cast<uint8_t>(clock.minutes());
    t.bytes[5] = static_cast<uint8_t>(clock.seconds());
    return t;
}

VDeviceInterface::VDeviceInterface() : hostDataId_(0), hostUsesControllerDb_(false) {}
VDeviceInterface::~VDeviceInterface() {}
bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }
// Sets the output count as well, so that a caller never reads an unset one.
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
    returned = 0;
    return 0;
}
void VDeviceInterface::RoundDone() {}

QVXVDevice::QVXVDevice() : status_(0), dataReady_(false), alarmFlag_(false), hostFlag_(0) {}
QVXVDevice::~QVXVDevice() {}
int QVXVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
    returned = 0;
    return 0;
}
int QVXVDevice::Reset() {
    Record("Reset");
    return 1;
}
// Returns 0 and leaves no record, unlike Init below.
int QVXVDevice::InitV(QVXVDevice*, unsigned int, const Json::Value&) { return 0; }
int QVXVDevice::Init(std::weak_ptr<QVXController>, unsigned int id, const Json::Value&) {
    Record("QVXVDevice::Init " + std::to_string(id));
    // Replaces the 0 set by the VDeviceInterface constructor, so the id is known only after Init.
    hostDataId_ = id;
    return 1;
}
int QVXVDevice::InitSetting(const Json::Value&) {
    Record("QVXVDevice::InitSetting");
    return 1;
}
// An exact comparison: a different case or an added suffix is another model.
bool QVXVDevice::IsSupportDevice(const std::string& model) const { return model == DeviceType(); }
// Records the id and the length only, so a test cannot see the bytes or the last flag in the log.
// Returns 1 although nothing is sent.
int QVXVDevice::SendSP(int id, const unsigned char*, unsigned int length, bool) {
    Record("SendSP " + std::to_string(id) + " " + std::to_string(length));
    return 1;
}
int QVXVDevice::SendDelayData(int) { return 0; }
int QVXVDevice::SendDoData(int, char) { return 0; }
int QVXVDevice::ReadDi(int) { return 0; }
int QVXVDevice::ReadAi(int) { return 0; }
Json::Value QVXVDevice::Get_SP_Value(unsigned int, const std::string&) { return Json::Value(); }
// The value and the kind are left out of the record; only the id tells one check from another.
int QVXVDevice::CheckThreshold(const std::string& id, const std::string&, const float&, int) {
    Record("CheckThreshold " + id);
    return 0;
}
int QVXVDevice::CheckThresholdBool(int, const std::string& key, const std::string&, const std::string&,
                                   const std::string&, bool, uint16_t) {
    Record("CheckThresholdBool " + key);
    return 0;
}
int QVXVDevice::CheckAOReport(const std::string& id, float) {
    Record("CheckAOReport " + id);
    return 0;
}
// One entry for the whole batch: three rules give "DoBatchCheckThreshold 3", without their
// contents.
bool QVXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    Record("DoBatchCheckThreshold " + std::to_string(rules.size()));
    return false;
}
int QVXVDevice::SaveDeviceHistory(const unsigned char*, unsigned int length) {
    Record("SaveDeviceHistory " + std::to_string(length));
    return 1;
}

QVXSocketDevice::QVXSocketDevice() : socketId_(0) {}
QVXSocketDevice::~QVXSocketDevice() {}
// The socket operations from here on return 0 and record nothing, so their use does not show in
// Calls.
int QVXSocketDevice::process(int, unsigned char*, int) { return 0; }
int QVXSocketDevice::OnConnected(int) { return 0; }
int QVXSocketDevice::RefreshStatus() { return 0; }
int QVXSocketDevice::StartSocket(const std::string&, unsigned short) { return 0; }
int QVXSocketDevice::CloseSocket(int) { return 0; }
int QVXSocketDevice::SendSocketData(int, const unsigned char*, unsigned int) { return 0; }
int QVXSocketDevice::SendSocketData(int, const std::vector<boost::asio::const_buffer>&) { return 0; }

// Receive below never writes the value, so it stays 0 unless a derived class changes it.
QVXBacNetDevice::QVXBacNetDevice() : receivedValue_(0.0f) {}
QVXBacNetDevice::~QVXBacNetDevice() {}
// The device's address comes from its settings' "ip"; without one the device never samples.
int QVXBacNetDevice::Init(std::weak_ptr<QVXController> controller, unsigned int id, const Json::Value& settings) {
    {
        // The inner block releases the mutex before the base Init runs.
        boost::mutex::scoped_lock lock(bacnetMutex_);
        // The type is checked before the lookup, since jsoncpp does not accept a member lookup on,
        // say, a number or an array. A missing "ip" reads as null, and the address is left as it
        // was.
        if (settings.isObject() && settings["ip"].isString()) remoteAddress_ = settings["ip"].asString();
    }
    // Leaves the entry "QVXVDevice::Init" with the id; this override adds none of its own.
    return QVXVDevice::Init(std::move(controller), id, settings);
}
// Its 0 means "not sent" by the header's rule, so a device on this stub sees each request fail.
// Only the instance is recorded.
int QVXBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType, uint32_t instance, BACNET_PROPERTY_ID,
                                                        uint32_t) {
    Record("Send_Read_Property_Request_Address " + std::to_string(instance));
    return 0;
}
int QVXBacNetDevice::Receive() {
    Record("Receive");
    return 0;
}
