// What `oskvel-host discover` reasons about without a socket: the option texts it takes, the
// Who-Is it sends, the I-Ams it collects, what it says of each device and the config it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BacnetEnvelope6.h"
#include "BacnetServices.h"

namespace host {

// "LOW-HIGH" (or one instance "N"), each 0-4194303 and LOW <= HIGH.
std::optional<bacnet::WhoIs> ParseInstanceRange(const std::string& text);

// Where a unicast Who-Is goes: "192.0.2.5", "192.0.2.5:47809", "fe80::1%eth0", "[::1]:47809".
struct Peer {
    std::string address;  // the literal, an IPv6 zone included
    uint16_t port = 47808;
    bool ipv6 = false;
};
std::optional<Peer> ParsePeer(const std::string& text);
// "192.0.2.5:47809", "[::1]:47809".
std::string PeerText(const Peer& peer);

// The whole Who-Is datagram: on BACnet/IP Original-Broadcast-NPDU or, to one device,
// Original-Unicast-NPDU; on BACnet/IPv6 always Original-Broadcast-NPDU from `source`, which a
// device answers to that VMAC whether it came to the multicast group or to its own address.
std::vector<uint8_t> WhoIsDatagram(const bacnet::WhoIs& whoIs, bool broadcast);
std::vector<uint8_t> WhoIsDatagram6(const bacnet::WhoIs& whoIs, bacnet::Vmac source);

// One I-Am as heard: the device's announcement and where it answers.
struct HeardIAm {
    bacnet::IAm iAm;
    Peer peer;
    std::optional<bacnet::Vmac> vmac;  // BACnet/IPv6
};

// The I-Am in a datagram from `from`: BACnet/IP unicast, broadcast or Forwarded-NPDU (the
// device's address is the one inside), BACnet/IPv6 unicast or broadcast. Nothing for anything
// else, an I-Am a router passed on from another network included (nothing here reaches it).
std::optional<HeardIAm> DecodeHeardIAm(bacnet::ByteSpan datagram, const Peer& from);

// The devices heard, by instance. A device that answers twice (a broadcast heard on two paths,
// a Who-Is sent again) counts once; another address with the same instance is kept as a clash.
class IAmCollection {
public:
    struct Device {
        HeardIAm first;
        std::vector<std::string> clashes;  // other addresses that claimed the instance
    };
    // True for an instance not heard before.
    bool Add(const HeardIAm& heard);
    const std::map<uint32_t, Device>& Devices() const { return devices_; }
    unsigned Duplicates() const { return duplicates_; }

private:
    std::map<uint32_t, Device> devices_;
    unsigned duplicates_ = 0;
};

// "none", "both", "transmit", "receive".
std::string SegmentationName(uint32_t segmentation);

// What one object said of itself: its object-name and units, or why not.
struct ObjectFacts {
    std::optional<std::string> name, units;
    std::string nameCause, unitsCause;  // when the value is missing
};

// An object-name's text (a CharacterString) or units' name (an Enumerated, by the units table or
// as its number); nothing for another type, with the cause in `cause`.
std::optional<std::string> PropertyText(const bacnet::ApplicationValue& value, uint32_t property, std::string& cause);
// The facts of one object in a ReadPropertyMultiple's results; a property it lacks is missing
// with the cause "not in the reply".
ObjectFacts FactsOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t objectType, uint32_t instance);

constexpr uint32_t kPropertyObjectName = 77;
constexpr uint32_t kPropertyUnits = 117;

// "device 1234 at 127.0.0.1:47809: max APDU 1476, segmentation none, vendor 999"
std::string DeviceLine(const IAmCollection::Device& device);
// "  analog-input 22220: \"Supply air\", units degrees-celsius", or "  analog-input 22223:
// missing (Error object/unknown-object)" when the object-name read says the object is not there.
std::string ObjectLine(uint32_t instance, const ObjectFacts& facts);

// The config `check` and a run take, with one device per instance heard: its id the device
// instance, its settings the address to read it at.
std::string DiscoveredConfig(const IAmCollection& found);

}  // namespace host
