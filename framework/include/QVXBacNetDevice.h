// The host's BACnet device base: one ReadProperty exchange at a time over BACnet/IP (UDP).
//
// Init takes the link from the device's settings, checked by ParseLinkSettings (LinkSettings.h):
// "ip" (IPv4 or IPv6 literal, kept in remoteAddress_), "port", "localPort", "apduTimeoutMs",
// "apduRetries", on BACnet/IPv6 "vmac" and "localVmac", for a device behind a router "network"
// and "mac", and for a foreign-device registration "bbmd" and "bbmdTtl". With "apduRetries" N, Receive sends
// an unanswered request again up to N times with its invoke id, so one lost datagram on a lossy
// link or behind a router does not cost the round; a dead device then takes (N + 1) x
// apduTimeoutMs per object before the round gives up. With a problem in them the device keeps the address but
// has no working link: every send fails with the cause "bad link settings: <the problem>".
// Callers hold bacnetMutex_ across a Send_Read_Property_Request_Address and the Receive that
// answers it; each of the two is reported to the controller's LinkReport, under that lock.
// The settings keys and the reports are this stand-in host's; a controller's host has its own.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "QVXController.h"
#include "QVXSocketDevice.h"

enum BACnetObjectType : uint32_t {
    OBJECT_ANALOG_INPUT = 0,
    OBJECT_ANALOG_OUTPUT = 1,
    OBJECT_ANALOG_VALUE = 2,
    OBJECT_DEVICE = 8,
};

enum BACNET_PROPERTY_ID : uint32_t {
    PROP_OBJECT_NAME = 77,
    PROP_PRESENT_VALUE = 85,
};

// ReadProperty with no array index.
constexpr uint32_t BACNET_ARRAY_ALL = 0xFFFFFFFFu;

namespace bacnet {
class LinkInterrupt;
class ReadPropertyClient;
struct Exchange;
}  // namespace bacnet

class QVXBacNetDevice : public QVXSocketDevice {
public:
    QVXBacNetDevice();
    ~QVXBacNetDevice() override;

    int Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) override;

    // Sends one confirmed ReadProperty request; non-zero when it went out.
    int Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance, BACNET_PROPERTY_ID property,
                                           uint32_t arrayIndex);
    // Waits for the answer to the last request; non-zero with the REAL in receivedValue_.
    int Receive();
    // Stand-in's own, for its dev host only; a plug-in never calls it.
    // Ends the exchange in progress at once and fails every later one, with the cause
    // "interrupted (the device is stopping)". From any thread and without bacnetMutex_:
    // for a device about to be destroyed, whose thread must not wait out the APDU timeout.
    // There is no way back.
    void InterruptLink();

protected:
    boost::mutex bacnetMutex_;
    float receivedValue_ = 0.0f;

private:
    // Stand-in's own from here on: how this host keeps the link.
    void Report(LinkCall::Op op, bool ok);

    const std::unique_ptr<bacnet::LinkInterrupt> linkInterrupt_;  // before client_, which uses it to the end
    std::unique_ptr<bacnet::ReadPropertyClient> client_;
    // Without a client: why, as the outcome of every call.
    std::unique_ptr<bacnet::Exchange> refusal_;
    uint32_t lastObjectType_ = 0, lastInstance_ = 0, lastProperty_ = 0;  // of the request last sent
};
