// The stand-in host's BACnet device base: settings for the link, the exchange itself, and the
// link's control for the dev host (LinkControl.h).
#include "QVXBacNetDevice.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "framework/standin/BacnetClient.h"
#include "framework/standin/LinkControl.h"
#include "framework/standin/LinkSettings.h"

struct QVXBacNetDevice::Link {
    bacnet::LinkInterrupt interrupt;  // before client, which uses it to the end
    std::unique_ptr<bacnet::ReadPropertyClient> client;
    // Without a client: why, as the outcome of every call.
    std::unique_ptr<bacnet::Exchange> refusal;
    uint32_t objectType = 0, instance = 0, property = 0;  // of the request last sent
    std::weak_ptr<LinkReports> reports;                   // the controller, when it hears of each call

    void Report(uint32_t dataId, LinkCall::Op op, bool ok) const;
};

namespace {

// The interrupts of the devices alive, by device: InterruptLink reaches a device's link only
// through them. Interrupts share the lock, so that thousands go from several threads side by
// side. Never destroyed: a device may outlive the statics of this library.
struct Interrupts {
    std::shared_mutex mutex;
    std::unordered_map<const QVXBacNetDevice*, bacnet::LinkInterrupt*> byDevice;
};

Interrupts& LiveInterrupts() {
    static Interrupts* interrupts = new Interrupts;
    return *interrupts;
}

}  // namespace

QVXBacNetDevice::QVXBacNetDevice() : link_(std::make_unique<Link>()) {
    Interrupts& all = LiveInterrupts();
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    all.byDevice[this] = &link_->interrupt;
}

QVXBacNetDevice::~QVXBacNetDevice() {
    Interrupts& all = LiveInterrupts();
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    all.byDevice.erase(this);
}

void InterruptLink(QVXBacNetDevice& device) {
    Interrupts& all = LiveInterrupts();
    std::shared_lock<std::shared_mutex> lock(all.mutex);
    const auto it = all.byDevice.find(&device);
    if (it != all.byDevice.end()) it->second->Interrupt();
}

int QVXBacNetDevice::Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) {
    const LinkSettings link = ParseLinkSettings(settings);
    std::string address = link.config.address;
    // An "ip" that is not even a string still names a device that was meant to be read.
    if (settings.isObject() && !settings["ip"].isNull() && !settings["ip"].isString()) {
        address = settings["ip"].toStyledString();
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    }
    // The controller hears of every call when it is also a LinkReports.
    std::weak_ptr<LinkReports> reports;
    if (const std::shared_ptr<QVXController> c = controller.lock()) {
        if (auto* r = dynamic_cast<LinkReports*>(c.get())) reports = std::shared_ptr<LinkReports>(c, r);
    }

    // The controller and data id too: an exchange reports to them under this lock.
    boost::mutex::scoped_lock lock(bacnetMutex_);
    QVXVDevice::Init(std::move(controller), dataId, settings);
    remoteAddress_ = address;
    link_->reports = std::move(reports);
    link_->client.reset();
    link_->refusal.reset();
    if (!link.problems.empty()) {
        link_->refusal = std::make_unique<bacnet::Exchange>();
        link_->refusal->cause = "bad link settings: " + link.problems.front();
    } else if (!remoteAddress_.empty()) {
        bacnet::ClientConfig config = link.config;
        config.interrupt = &link_->interrupt;
        link_->client = std::make_unique<bacnet::ReadPropertyClient>(config);
    } else {
        link_->refusal = std::make_unique<bacnet::Exchange>();
        link_->refusal->cause = "no device address (\"ip\" is not set)";
    }
    return 1;
}

int QVXBacNetDevice::Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance,
                                                        BACNET_PROPERTY_ID property, uint32_t arrayIndex) {
    Link& l = *link_;
    l.objectType = objectType;
    l.instance = instance;
    l.property = property;
    const bool sent = l.client && l.client->Send(objectType, instance, property, arrayIndex);
    // The member, not the virtual DataId(): a device being destroyed may still finish an exchange.
    l.Report(dataId_, LinkCall::Op::Send, sent);
    return sent ? 1 : 0;
}

int QVXBacNetDevice::Receive() {
    Link& l = *link_;
    float value = 0.0f;
    const bool received = l.client && l.client->Receive(value);
    if (received) receivedValue_ = value;
    l.Report(dataId_, LinkCall::Op::Receive, received);
    return received ? 1 : 0;
}

void QVXBacNetDevice::Link::Report(uint32_t dataId, LinkCall::Op op, bool ok) const {
    const bacnet::Exchange* exchange = client ? &client->Last() : refusal.get();
    if (exchange == nullptr) return;  // never initialised: nothing to say
    const std::shared_ptr<LinkReports> to = reports.lock();
    if (!to) return;
    LinkCall call;
    call.op = op;
    call.objectType = objectType;
    call.instance = instance;
    call.property = property;
    call.ok = ok;
    call.exchange = exchange;
    to->LinkReport(dataId, call);
}
