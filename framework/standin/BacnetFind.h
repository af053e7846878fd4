// Finding a BACnet/IP device by its instance alone, as bacnet-stack's tools do: a ranged Who-Is
// for that one instance, broadcast (through a BBMD, as a registered foreign device, when there is
// one), and the I-Am that answers it: where the device is, behind a router or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/Services.h"
#include "framework/standin/BacnetForeign.h"

namespace bacnet {

struct FindRequest {
    uint32_t instance = 0;
    std::string broadcast = "255.255.255.255";  // where the Who-Is goes without a BBMD (IPv4)
    uint16_t port = kDefaultPort;               // the devices' port
    uint16_t localPort = 0;                     // ours; 0: an ephemeral one
    unsigned timeoutMs = kDefaultApduTimeoutMs;  // for the BBMD's answer, and then for the I-Am
    std::optional<BbmdConfig> bbmd;
};

struct FoundDevice {
    std::string address;  // where it answers: the device's own, or the router's in front of it
    uint16_t port = kDefaultPort;
    std::optional<uint16_t> network;  // behind a router: its network and MAC there
    std::vector<uint8_t> mac;
    IAm iAm;
};

struct FindResult {
    std::optional<FoundDevice> found;
    // Without a device, why: "no I-Am from device 4001 within 3000 ms to a Who-Is sent to
    // 255.255.255.255:47808 (...)", or the BBMD's refusal or silence.
    std::string cause;
    std::string registration;  // with a BBMD: ForeignRegistration::Status after the registration
};

FindResult FindDevice(const FindRequest& request);

// The device an I-Am in a datagram from `from` names, when it is device `instance`: at the sender,
// or at the originator a BBMD's Forwarded-NPDU names; behind a router, with its network and MAC.
std::optional<FoundDevice> FoundIn(ByteSpan datagram, const sockaddr_in& from, uint32_t instance);

}  // namespace bacnet
