// The stand-in host's BACnet device base: settings for the link, and the exchange itself.
#include "QVXBacNetDevice.h"

#include <string>
#include <utility>

#include "framework/standin/BacnetClient.h"
#include "framework/standin/LinkSettings.h"

QVXBacNetDevice::QVXBacNetDevice() : linkInterrupt_(std::make_unique<bacnet::LinkInterrupt>()) {}
QVXBacNetDevice::~QVXBacNetDevice() = default;

int QVXBacNetDevice::Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) {
    const LinkSettings link = ParseLinkSettings(settings);
    std::string address = link.config.address;
    // An "ip" that is not even a string still names a device that was meant to be read.
    if (settings.isObject() && !settings["ip"].isNull() && !settings["ip"].isString()) {
        address = settings["ip"].toStyledString();
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    }

    // The controller and data id too: an exchange reports to them under this lock.
    boost::mutex::scoped_lock lock(bacnetMutex_);
    QVXVDevice::Init(std::move(controller), dataId, settings);
    remoteAddress_ = address;
    client_.reset();
    refusal_.reset();
    if (!link.problems.empty()) {
        refusal_ = std::make_unique<bacnet::Exchange>();
        refusal_->cause = "bad link settings: " + link.problems.front();
    } else if (!remoteAddress_.empty()) {
        bacnet::ClientConfig config = link.config;
        config.interrupt = linkInterrupt_.get();
        client_ = std::make_unique<bacnet::ReadPropertyClient>(config);
    } else {
        refusal_ = std::make_unique<bacnet::Exchange>();
        refusal_->cause = "no device address (\"ip\" is not set)";
    }
    return 1;
}

int QVXBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance,
                                                        BACNET_PROPERTY_ID property, uint32_t arrayIndex) {
    lastObjectType_ = objectType;
    lastInstance_ = instance;
    lastProperty_ = property;
    const bool sent = client_ && client_->Send(objectType, instance, property, arrayIndex);
    Report(LinkCall::Op::Send, sent);
    return sent ? 1 : 0;
}

int QVXBacNetDevice::Receive() {
    float value = 0.0f;
    const bool received = client_ && client_->Receive(value);
    if (received) receivedValue_ = value;
    Report(LinkCall::Op::Receive, received);
    return received ? 1 : 0;
}

void QVXBacNetDevice::InterruptLink() { linkInterrupt_->Interrupt(); }

void QVXBacNetDevice::Report(LinkCall::Op op, bool ok) {
    const bacnet::Exchange* exchange = client_ ? &client_->Last() : refusal_.get();
    if (exchange == nullptr) return;  // never initialised: nothing to say
    const auto controller = Controller();
    if (!controller) return;
    LinkCall call;
    call.op = op;
    call.objectType = lastObjectType_;
    call.instance = lastInstance_;
    call.property = lastProperty_;
    call.ok = ok;
    call.exchange = exchange;
    // The member, not the virtual DataId(): a device being destroyed may still finish an exchange.
    controller->LinkReport(dataId_, call);
}
