// What `oskvel-host discover` reasons about without a socket: the option texts it takes, the
// Who-Is it sends, the I-Ams it collects, the reads of each device, what it says of each device
// and the config and signal maps it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/Envelope6.h"
#include "bacnet/Services.h"
#include "host/Result.h"

namespace host {

// "LOW-HIGH" (or one instance "N"), each 0-4194303 and LOW <= HIGH.
std::optional<bacnet::WhoIs> ParseInstanceRange(const std::string& text);

// Where a unicast Who-Is goes: "192.0.2.5", "192.0.2.5:47809", "fe80::1%eth0", "[::1]:47809".
struct Peer {
    std::string address;  // the literal, an IPv6 zone included
    uint16_t port = bacnet::kDefaultPort;
    bool ipv6 = false;
};
std::optional<Peer> ParsePeer(const std::string& text);
// "192.0.2.5:47809", "[::1]:47809".
std::string PeerText(const Peer& peer);

// The whole Who-Is datagram: on BACnet/IP Original-Broadcast-NPDU to every network (DNET 0xFFFF,
// which routers pass on to the networks behind them) or, to one device, Original-Unicast-NPDU;
// on BACnet/IPv6 always Original-Broadcast-NPDU from `source`, which a device answers to that
// VMAC whether it came to the multicast group or to its own address.
std::vector<uint8_t> WhoIsDatagram(const bacnet::WhoIs& whoIs, bool broadcast);
// The route of a broadcast to every network.
bacnet::NpduRoute GlobalRoute();
std::vector<uint8_t> WhoIsDatagram6(const bacnet::WhoIs& whoIs, bacnet::Vmac source);

// One I-Am as heard: the device's announcement and where it answers. A device behind a router
// answers at the router's address (`peer`), on its own network and MAC there.
struct HeardIAm {
    bacnet::IAm iAm;
    Peer peer;
    std::optional<bacnet::Vmac> vmac;  // BACnet/IPv6
    std::optional<uint16_t> network;   // behind a router: the device's network number
    std::vector<uint8_t> mac;          // and its MAC there (one byte on MS/TP)
};

// The I-Am in a datagram from `from`: BACnet/IP unicast, broadcast or Forwarded-NPDU (the
// device's address is the one inside), BACnet/IPv6 unicast or broadcast, from this network or
// passed on by a router from another (with its network and MAC). Nothing for what is no I-Am at
// all; why, for an I-Am that is not taken (a Forwarded-NPDU naming an address that is no
// device's).
Result<std::optional<HeardIAm>> DecodeHeardIAm(bacnet::ByteSpan datagram, const Peer& from);

// "10.0.0.2:47808", "10.0.0.1:47808 network 5 mac 07": where a device is reached.
std::string AddressText(const HeardIAm& heard);

// The envelope of a datagram that may be a device's reply: a BACnet/IP Original-Unicast-NPDU, or
// a BACnet/IPv6 one to `localVmac`, carrying a reply PDU (Simple-ACK, Complex-ACK, Error, Reject
// or Abort, the invoke id its second octet). Nothing for anything else.
std::optional<bacnet::Envelope> ReplyEnvelope(bacnet::ByteSpan datagram, bool ipv6, bacnet::Vmac localVmac);
// Whether a reply that came from `from` with this envelope is `device`'s: from where it answers,
// and from behind the router on its network and MAC when it is behind one.
bool FromDevice(const bacnet::Envelope& reply, const Peer& from, const HeardIAm& device);
// A router's Reject-Message-To-Network in a BACnet/IP datagram from `from`: the network it
// cannot pass requests on to, and the cause every read through it to there ends with.
struct RouterRejection {
    uint16_t network = 0;
    std::string cause;
};
std::optional<RouterRejection> RouterRejectionOf(bacnet::ByteSpan datagram, const Peer& from);

// The devices heard, by instance. A device that answers twice (a broadcast heard on two paths,
// a Who-Is sent again) counts once; another address with the same instance is kept as a clash.
class IAmCollection {
public:
    struct Device {
        HeardIAm first;
        std::vector<std::string> clashes;  // other addresses that claimed the instance
    };
    enum class Added { New, Again, Clash };
    // New for an instance not heard before, Clash for another address claiming it for the first time.
    Added Insert(const HeardIAm& heard);
    // True for an instance not heard before.
    bool Add(const HeardIAm& heard) { return Insert(heard) == Added::New; }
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
// as its number); for another type, the cause.
Result<std::string> PropertyText(const bacnet::ApplicationValue& value, uint32_t property);
// The facts of one object in a ReadPropertyMultiple's results; a property it lacks is missing
// with the cause "not in the reply".
ObjectFacts FactsOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t objectType, uint32_t instance);

// The two properties discover reads of each object.
using bacnet::kPropertyObjectName;
using bacnet::kPropertyUnits;

// What discover learnt of one device: its object-name and its nine analog inputs.
struct DeviceFacts {
    ObjectFacts device;
    std::vector<ObjectFacts> inputs;  // in the order of the nine; fewer when not all were read
    std::string how;                  // "read with ReadPropertyMultiple", or why ReadProperty
    bool answered = true;             // false: the device answered no read
    std::string cut;                  // why the reads ended before they were done, or ""
};

// The instances of the nine a device said it lacks (Error object/unknown-object): a round reads
// all nine and fails at the first of them, every time.
std::vector<uint32_t> MissingInputs(const DeviceFacts& facts);

// The cause words of a reply APDU that is not the ACK asked for.
std::string RefusalCause(bacnet::ByteSpan apdu);

// One confirmed request the reads want sent: its APDU, whose invoke id (the third octet) the
// sender sets, and what a reply must be about.
struct ReadRequest {
    std::vector<uint8_t> apdu;
    uint8_t service = 0;
    uint32_t objectType = 0, instance = 0, property = 0;  // ReadProperty's
};

// The reads of one device, one request at a time: one ReadPropertyMultiple of the Device
// object's name and the nine inputs' names and units; when the device refuses it or does not
// answer, one ReadProperty per property, stopping when the first gets no answer, and asking no
// units of an input that is not there. Socket-free: the caller sends `Pending()` and hands back
// what came, or that nothing did.
class DeviceReads {
public:
    explicit DeviceReads(uint32_t deviceInstance);
    // The request to send next; nothing once the reads are done.
    const std::optional<ReadRequest>& Pending() const { return pending_; }
    // A reply APDU bearing the pending request's invoke id. False, and ignored, for one that
    // answers something else: another service, or an ACK for another object or property.
    bool Answer(bacnet::ByteSpan apdu);
    // The pending request got no reply, or could not be sent: `cause`.
    void Fail(const std::string& cause);
    // Ends the reads where they stand: `why` ("the --timeout of 3 s came first").
    void Cut(const std::string& why);
    bool Done() const { return !pending_; }
    const DeviceFacts& Facts() const { return facts_; }

private:
    enum class Step { Multiple, DeviceName, InputName, InputUnits };
    void Ask(Step step);
    void Advance();

    uint32_t device_;
    Step step_ = Step::Multiple;
    std::size_t input_ = 0;
    std::optional<ReadRequest> pending_;
    DeviceFacts facts_;
};

// "device 1234 at 127.0.0.1:47809: max APDU 1476, segmentation none, vendor 999"
std::string DeviceLine(const IAmCollection::Device& device);
// "  analog-input 22220: \"Supply air\", units degrees-celsius", or "  analog-input 22223:
// missing (Error object/unknown-object)" when the object-name read says the object is not there.
std::string ObjectLine(uint32_t instance, const ObjectFacts& facts);
// The lines under a device's: its name, how it was read, and its nine inputs.
std::vector<std::string> FactsLines(const DeviceFacts& facts);

// The config `check` and a run take, with one device per instance heard: its id the device
// instance, its settings the address to read it at, and in "discovered" what discover found
// (its name, the inputs it lacks, or that it was not read). A device that lacks one of the nine
// cannot serve and is left out, unless `keepLacking`; `leftOut` takes the instances left out.
std::string DiscoveredConfig(const IAmCollection& found, const std::map<uint32_t, DeviceFacts>& facts = {},
                             bool keepLacking = false, std::vector<uint32_t>* leftOut = nullptr);

// The first comment line of every signal map discover writes, and of the demo's example, so
// that `check` can say where a map's names came from.
constexpr const char* kSignalMapOrigin = "; oskvel signal map: ";
constexpr const char* kExampleOrigin = "the demo's example names, not a site's";
constexpr const char* kDiscoverOrigin = "written by oskvel-host discover from the object-names of device ";

// A mode-1 settings file for one device, ./ini/<instance>.ini: an AI entry per analog input
// keyed value0..value8, its signal name the input's object-name (or "analog-input N" without
// one), its signal id a placeholder in the example's scheme; the ALARM section of the example.
std::string SignalMap(const IAmCollection::Device& device, const DeviceFacts& facts);

// Device-supplied text as an INI value: QuoteText's escaping (one line, control characters as
// \u00XX, cut after 40 characters) without its quotes or surrounding space.
std::string IniValue(const std::string& text);

}  // namespace host
