// How this stand-in host keeps a BACnet device's link, and what its dev host sees of it, beside
// the interface headers (which a controller's SDK gives, and which say none of this).
//
// QVXBacNetDevice::Init takes the link from the device's settings, checked by ParseLinkSettings
// (LinkSettings.h): "ip" (IPv4 or IPv6 literal, kept in remoteAddress_), "port", "localPort",
// "apduTimeoutMs", "apduRetries", on BACnet/IPv6 "vmac" and "localVmac", for a device behind a
// router "network" and "mac", and for a foreign-device registration "bbmd" and "bbmdTtl". With
// "apduRetries" N, Receive sends an unanswered request again up to N times with its invoke id, so
// one lost datagram on a lossy link or behind a router does not cost the round; a dead device
// then takes (N + 1) x apduTimeoutMs per object before the round gives up. With a problem in them
// the device keeps the address but has no working link: every send fails with the cause "bad link
// settings: <the problem>".
//
// Each Send_Read_Property_Request_Address and Receive is reported, under the device's BACnet
// mutex, to its controller when the controller is also a LinkReports; and the dev host ends a
// device's link with InterruptLink before it destroys the device.
#pragma once

#include <cstdint>

class QVXBacNetDevice;

namespace bacnet {
struct Exchange;
}

// One BACnet call a device made on its link, for the host to trace and explain.
struct LinkCall {
    enum class Op { Send, Receive } op = Op::Send;
    uint32_t objectType = 0, instance = 0, property = 0;  // of the request sent or answered
    bool ok = false;                                      // what the call reported
    const bacnet::Exchange* exchange = nullptr;           // frames, cause and duration; valid during the hook only
};

// What a controller implements besides QVXController to hear of every call on its devices' links.
class LinkReports {
public:
    virtual ~LinkReports() = default;
    // After every Send_Read_Property_Request_Address and Receive, success or not. Called while the
    // device holds its BACnet mutex: it must not call back into the device, nor wait on anything
    // slow (a line to a standard error nobody reads holds the device's round).
    virtual void LinkReport(uint32_t dataId, const LinkCall& call) = 0;
};

// Ends the device's exchange in progress at once and fails every later one, with the cause
// "interrupted (the device is stopping)". From any thread and without the device's BACnet mutex:
// for a device about to be destroyed, whose thread must not wait out the APDU timeout. There is
// no way back.
void InterruptLink(QVXBacNetDevice& device);
