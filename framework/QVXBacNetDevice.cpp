// The stand-in host's BACnet device base: settings for the link, and the exchange itself.
#include "QVXBacNetDevice.h"

#include <limits>

#include "BacnetClient.h"

namespace {

// A settings member as an unsigned number, or the fallback when absent or of the wrong type.
unsigned UnsignedSetting(const Json::Value& settings, const char* name, unsigned fallback, unsigned max) {
    if (!settings.isObject()) return fallback;
    const Json::Value& v = settings[name];
    if (v.isUInt() && v.asUInt() <= max) return v.asUInt();
    if (v.isString()) {
        try {
            std::size_t used = 0;
            unsigned long n = std::stoul(v.asString(), &used, 10);
            if (used == v.asString().size() && n <= max) return static_cast<unsigned>(n);
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

}  // namespace

QVXBacNetDevice::QVXBacNetDevice() = default;
QVXBacNetDevice::~QVXBacNetDevice() = default;

int QVXBacNetDevice::Init(std::weak_ptr<QVXController> controller, unsigned int dataId,
                          const Json::Value& settings) {
    QVXVDevice::Init(std::move(controller), dataId, settings);

    bacnet::ClientConfig config;
    if (settings.isObject() && settings["ip"].isString()) config.address = settings["ip"].asString();
    config.port = static_cast<uint16_t>(UnsignedSetting(settings, "port", 47808, 65535));
    config.localPort = static_cast<uint16_t>(UnsignedSetting(settings, "localPort", 0, 65535));
    config.apduTimeoutMs = UnsignedSetting(settings, "apduTimeoutMs", 3000, 600000);

    boost::mutex::scoped_lock lock(bacnetMutex_);
    remoteAddress_ = config.address;
    client_.reset();
    if (!remoteAddress_.empty()) client_ = std::make_unique<bacnet::ReadPropertyClient>(config);
    return 1;
}

int QVXBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance,
                                                        BACNET_PROPERTY_ID property, uint32_t arrayIndex) {
    if (!client_) return 0;
    return client_->Send(objectType, instance, property, arrayIndex) ? 1 : 0;
}

int QVXBacNetDevice::Receive() {
    if (!client_) return 0;
    float value = 0.0f;
    if (!client_->Receive(value)) return 0;
    receivedValue_ = value;
    return 1;
}
