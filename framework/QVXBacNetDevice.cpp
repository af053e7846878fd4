// The stand-in host's BACnet device base: settings for the link, and the exchange itself.
#include "QVXBacNetDevice.h"

#include <cctype>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "BacnetClient.h"

namespace {

// A settings member as an unsigned number, or the fallback when absent or of the wrong type.
unsigned UnsignedSetting(const Json::Value& settings, const char* name, unsigned fallback, unsigned max) {
    // The const operator[] below needs an object. A missing name then reads as a null value, which
    // fails both type tests and ends at the fallback.
    if (!settings.isObject()) return fallback;
    const Json::Value& v = settings[name];
    if (v.isUInt() && v.asUInt() <= max) return v.asUInt();
    // Digits in quotes count too, but the whole text must be the number: "80x" stops at 2 of 3
    // characters and gives the fallback. Text without a number, or one too big, throws and ends
    // there too.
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

// A 3-octet VMAC written as six hex digits; nothing when absent, and nothing with a line
// saying why when present but not six hex digits.
std::optional<uint32_t> VmacSetting(const Json::Value& settings, const char* name) {
    if (!settings.isObject() || !settings.isMember(name)) return std::nullopt;
    const Json::Value& v = settings[name];
    if (v.isString()) {
        const std::string text = v.asString();
        // Six digits fit in 24 bits, so the stoul below cannot throw: "0004d2" gives 1234, while
        // "0x04d2" fails at the x.
        bool hex = text.size() == 6;
        for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (hex) return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    }
    std::string shown = v.isString() ? "\"" + v.asString() + "\"" : v.toStyledString();
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    std::cout << "QVXBacNetDevice: setting \"" << name << "\" wants six hex digits such as \"0004d2\", not " << shown
              << "; passed over" << std::endl;
    return std::nullopt;
}

}  // namespace

QVXBacNetDevice::QVXBacNetDevice() = default;
// Defined here, where ReadPropertyClient is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
QVXBacNetDevice::~QVXBacNetDevice() = default;

int QVXBacNetDevice::Init(std::weak_ptr<QVXController> controller, unsigned int dataId,
                          const Json::Value& settings) {
    QVXVDevice::Init(std::move(controller), dataId, settings);

    bacnet::ClientConfig config;
    if (settings.isObject() && settings["ip"].isString()) config.address = settings["ip"].asString();
    // The limit is checked before the cast: 70000 gives the default 47808, where the cast alone
    // would wrap it to 4464.
    config.port = static_cast<uint16_t>(UnsignedSetting(settings, "port", 47808, 65535));
    config.localPort = static_cast<uint16_t>(UnsignedSetting(settings, "localPort", 0, 65535));
    config.apduTimeoutMs = UnsignedSetting(settings, "apduTimeoutMs", 3000, 600000);
    config.vmac = VmacSetting(settings, "vmac");
    config.localVmac = VmacSetting(settings, "localVmac");

    // Callers hold this mutex from a send to its Receive, so the client cannot be replaced in the
    // middle of an exchange.
    boost::mutex::scoped_lock lock(bacnetMutex_);
    remoteAddress_ = config.address;
    // The old client is destroyed before the new one is built, so the two never exist together.
    // With an empty address there is no client, and Init still returns 1.
    client_.reset();
    if (!remoteAddress_.empty()) client_ = std::make_unique<bacnet::ReadPropertyClient>(config);
    return 1;
}

int QVXBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance,
                                                        BACNET_PROPERTY_ID property, uint32_t arrayIndex) {
    // Takes no lock: the caller already holds bacnetMutex_, which is not recursive, so locking it
    // here would deadlock.
    if (!client_) return 0;
    return client_->Send(objectType, instance, property, arrayIndex) ? 1 : 0;
}

int QVXBacNetDevice::Receive() {
    if (!client_) return 0;
    float value = 0.0f;
    if (!client_->Receive(value)) return 0;
    // Written only on success. After a failure the member still has the previous reading, so
    // callers must test the result first.
    receivedValue_ = value;
    return 1;
}
