// The socket-free half of `oskvel-host discover`: option texts, Who-Is and I-Am datagrams, the
// collection of devices heard, the reads of each, and the lines, config and signal maps written
// of them.
#include "host/discover/Discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "bacnet/Datagram.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Units.h"
#include "framework/standin/LinkSettings.h"
#include "host/process/HostMessage.h"
#include "oskvel_facts.h"

namespace host {

namespace {

// strtoul would skip leading spaces and take a sign, so the text must be digits alone before it
// runs. Eight digits give at most 99999999, which fits a 32-bit unsigned long, so the conversion
// cannot overflow. Leading zeros count towards the eight: "00000080" is 80, but "000000080" is
// refused.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > max) return std::nullopt;
    return v;
}

// inet_pton knows nothing of IPv6 zones, so only the part before the '%' is checked:
// "fe80::1%eth0" is judged as "fe80::1". The zone's name is not looked up here; an empty one, as
// in "fe80::1%", is refused. Without a '%', substr takes the whole literal.
bool IsAddress(const std::string& literal, bool ipv6) {
    unsigned char buf[16];
    if (!ipv6) return inet_pton(AF_INET, literal.c_str(), buf) == 1;
    const std::size_t zone = literal.find('%');
    if (zone != std::string::npos && zone + 1 == literal.size()) return false;
    return inet_pton(AF_INET6, literal.substr(0, zone).c_str(), buf) == 1;
}

// Padded with zeros to six digits, so 0x2a gives "00002a". The mask drops bits outside the VMAC
// range before printing.
std::string VmacHex(bacnet::Vmac vmac) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", vmac & bacnet::kMaxVmac);
    return text;
}

// Two digits a byte, high half first, so 7 gives "07" and the text can be split back into bytes.
// No bytes give "".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// Splits at the first '-'. "5" has none, so it is both ends of the range. "5-" and "-5" leave an
// empty half and "1-2-3" leaves "2-3" as the upper one; Number refuses these, since it takes
// digits only.
std::optional<bacnet::WhoIs> ParseInstanceRange(const std::string& text) {
    const std::size_t dash = text.find('-');
    const auto low = Number(text.substr(0, dash), bacnet::kMaxInstance);
    const auto high = dash == std::string::npos ? low : Number(text.substr(dash + 1), bacnet::kMaxInstance);
    if (!low || !high || *low > *high) return std::nullopt;
    bacnet::WhoIs whoIs;
    whoIs.low = static_cast<uint32_t>(*low);
    whoIs.high = static_cast<uint32_t>(*high);
    return whoIs;
}

std::optional<Peer> ParsePeer(const std::string& text) {
    Peer peer;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        peer.address = text.substr(1, close - 1);
        peer.ipv6 = true;
        const std::string rest = text.substr(close + 1);
        // After the ']' comes either nothing or ':' and a port; "[::1]47809" and "[::1]:" are both
        // refused.
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const std::size_t colon = text.find(':');
        // One colon sets off a port, two or more make a bare IPv6 address. "::1:47809" is
        // therefore an address as a whole, and a port on IPv6 needs the brackets.
        peer.ipv6 = colon != std::string::npos && text.find(':', colon + 1) != std::string::npos;
        if (!peer.ipv6 && colon != std::string::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        peer.address = peer.ipv6 ? text : text.substr(0, colon);
    }
    if (!IsAddress(peer.address, peer.ipv6)) return std::nullopt;
    if (!port.empty()) {
        const auto p = Number(port, 65535);
        // Port 0 is no port to send to, so it is refused like a number above 65535.
        if (!p || *p == 0) return std::nullopt;
        peer.port = static_cast<uint16_t>(*p);
    }
    return peer;
}

// Also the key by which peers are compared, in FromDevice and through AddressText in
// IAmCollection::Insert. The comparison is of text, so an address has to be spelled the same way
// wherever a Peer is filled in. The port is written even when it is the default.
std::string PeerText(const Peer& peer) {
    return (peer.ipv6 ? "[" + peer.address + "]" : peer.address) + ":" + std::to_string(peer.port);
}

// At namespace scope because GlobalRoute hands out a pointer to it; a local there would be gone by
// the time the route is used.
const bacnet::NetworkAddress kEveryNetwork{bacnet::kGlobalBroadcastNetwork, {}};

// The buffer is first made large enough for the longest NPDU header, then shrunk to the length the
// encoder returns. A Who-Is that does not encode gives an empty datagram, which the caller has to
// check for.
std::vector<uint8_t> WhoIsDatagram(const bacnet::WhoIs& whoIs, bool broadcast) {
    const std::vector<uint8_t> apdu = bacnet::EncodeWhoIs(whoIs);
    if (apdu.empty()) return {};
    std::vector<uint8_t> out(bacnet::kBvlcHeaderSize + bacnet::kMaxNpduHeaderSize + apdu.size());
    const bacnet::ByteSpan span{apdu.data(), apdu.size()};
    out.resize(broadcast ? bacnet::EncodeBroadcastFrame(out.data(), out.size(), span, GlobalRoute())
                         : bacnet::EncodeUnicastFrame(out.data(), out.size(), false, span));
    return out;
}

bacnet::NpduRoute GlobalRoute() {
    bacnet::NpduRoute route;
    route.destination = &kEveryNetwork;
    return route;
}

// Only room for a local NPDU header is needed: unlike the BACnet/IP broadcast, this one is given
// no route to other networks. An empty result again means the Who-Is did not encode.
std::vector<uint8_t> WhoIsDatagram6(const bacnet::WhoIs& whoIs, bacnet::Vmac source) {
    const std::vector<uint8_t> apdu = bacnet::EncodeWhoIs(whoIs);
    if (apdu.empty()) return {};
    std::vector<uint8_t> out(bacnet::bvlc6::kBroadcastHeaderSize + bacnet::kLocalNpduHeaderSize + apdu.size());
    out.resize(
        bacnet::EncodeBroadcastFrame6(out.data(), out.size(), source, bacnet::ByteSpan{apdu.data(), apdu.size()}));
    return out;
}

// Three outcomes: a failure with its cause, success holding nothing, and success holding the I-Am.
// A caller must tell the first two apart, because ordinary traffic that is no I-Am lands in the
// second and deserves no message.
Result<std::optional<HeardIAm>> DecodeHeardIAm(bacnet::ByteSpan datagram, const Peer& from) {
    using Decoded = Result<std::optional<HeardIAm>>;
    const Decoded none(std::nullopt);
    const auto d = bacnet::DecodeDatagram(datagram);
    // The link the datagram decodes as must fit the family of the address it came from; a
    // BACnet/IPv6 frame from an IPv4 peer is dropped.
    if (!d || (d->link == bacnet::Link::Ip6) != from.ipv6) return none;
    const std::optional<bacnet::IAm> iAm = bacnet::IAmIn(*d);
    if (!iAm) return none;
    HeardIAm heard;
    heard.iAm = *iAm;
    heard.peer = from;
    if (d->link == bacnet::Link::Ip6) heard.vmac = d->sourceVmac;
    // Read without a test, so this relies on IAmIn finding an I-Am only in a datagram that has an
    // envelope.
    const bacnet::Envelope& envelope = *d->envelope;
    if (envelope.sourceNetwork) {
        // A router names the device's network and its MAC there.
        heard.network = *envelope.sourceNetwork;
        heard.mac.assign(envelope.sourceAddress.data, envelope.sourceAddress.data + envelope.sourceAddress.size);
    }
    if (d->originator) {
        // The device is the originator the BBMD names, not the BBMD it came through.
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, d->originator->ip, text, sizeof text) == nullptr) return none;
        // From here heard.peer is the originator, while `from` remains the sender; the failure
        // text below needs both.
        heard.peer.address = text;
        heard.peer.port = d->originator->port;
        // Whatever sent it, an I-Am is never answered at an address no device has.
        const std::string unusable = bacnet::UnusableOriginator(*d->originator);
        if (!unusable.empty()) {
            return Decoded::Failed("an I-Am of device " + std::to_string(iAm->instance) + " forwarded by " +
                                   PeerText(from) + " names " + unusable + " (" + PeerText(heard.peer) +
                                   ") as the device's");
        }
    }
    return Decoded(std::move(heard));
}

// Two devices behind one router share the peer's address and port, and differ only in the network
// and MAC added here. Insert compares this text, so leaving them out would hide a clash between
// such devices.
std::string AddressText(const HeardIAm& heard) {
    std::string text = PeerText(heard.peer);
    if (heard.network) text += " network " + std::to_string(*heard.network) + " mac " + Hex(heard.mac);
    return text;
}

// The PDU type is the high half of the first octet, and the types from Simple-ACK upwards are sent
// in answer to something. Three octets are the least that hold the type, the invoke id and a
// service or reason. A Segment-ACK passes this test too; DeviceReads::Answer turns it away.
std::optional<bacnet::Envelope> ReplyEnvelope(bacnet::ByteSpan datagram, bool ipv6, bacnet::Vmac localVmac) {
    const auto d = bacnet::DecodeDatagram(datagram);
    if (!d || (d->link == bacnet::Link::Ip6) != ipv6) return std::nullopt;
    const bacnet::Envelope* env = bacnet::UnicastFor(*d, localVmac);
    if (env == nullptr || env->apdu.size < 3 || (env->apdu.data[0] >> 4) < bacnet::pdu::kSimpleAck) return std::nullopt;
    return *env;
}

bool FromDevice(const bacnet::Envelope& reply, const Peer& from, const HeardIAm& device) {
    if (PeerText(from) != PeerText(device.peer)) return false;
    const bool routed = reply.sourceNetwork.has_value();
    if (routed != device.network.has_value()) return false;
    // The test for `routed` comes first, so the two networks are read only when both are present.
    return !routed ||
           (*reply.sourceNetwork == *device.network &&
            std::vector<uint8_t>(reply.sourceAddress.data, reply.sourceAddress.data + reply.sourceAddress.size) ==
                device.mac);
}

// A network-layer message has no APDU and so no invoke id to match a request by. That is why the
// network is returned with the cause: the caller finds the reads concerned by it.
std::optional<RouterRejection> RouterRejectionOf(bacnet::ByteSpan datagram, const Peer& from) {
    const auto d = bacnet::DecodeDatagram(datagram);
    if (!d || d->link != bacnet::Link::Ip || d->kind != bacnet::DatagramKind::Unicast) return std::nullopt;
    const std::optional<bacnet::NetworkMessage>& message = d->networkMessage;
    if (!message || message->type != bacnet::netmsg::kRejectMessageToNetwork) return std::nullopt;
    return RouterRejection{message->network, "router " + PeerText(from) + " rejected the request: " +
                                                 bacnet::NetworkRejectReasonName(message->rejectReason) +
                                                 " (network " + std::to_string(message->network) + ")"};
}

IAmCollection::Added IAmCollection::Insert(const HeardIAm& heard) {
    const auto [at, added] = devices_.emplace(heard.iAm.instance, Device{heard, {}});
    if (added) return Added::New;
    ++duplicates_;
    const std::string address = AddressText(heard);
    if (address != AddressText(at->second.first)) {
        auto& clashes = at->second.clashes;
        if (std::find(clashes.begin(), clashes.end(), address) == clashes.end()) {
            clashes.push_back(address);
            return Added::Clash;
        }
    }
    return Added::Again;
}

// The table's order is that of BACnet's enumeration, 0 to 3. A device may send a larger number, so
// 4 comes out as "segmentation-4" instead of reading past the table.
std::string SegmentationName(uint32_t segmentation) {
    static const char* const kNames[] = {"both", "transmit", "receive", "none"};
    return segmentation < 4 ? kNames[segmentation] : "segmentation-" + std::to_string(segmentation);
}

// Units must be an Enumerated; whatever other property is passed is held to being a
// CharacterString. A units number without a name in the table is shown as the number itself, not
// treated as a failure.
Result<std::string> PropertyText(const bacnet::ApplicationValue& value, uint32_t property) {
    const uint8_t wanted = property == kPropertyUnits ? bacnet::tag::kEnumerated : bacnet::tag::kCharacterString;
    const std::string problem =
        bacnet::PropertyValueProblem(value, wanted, property == kPropertyUnits ? "units" : "object-name");
    if (!problem.empty()) return Result<std::string>::Failed(problem);
    if (wanted == bacnet::tag::kCharacterString) return value.text;
    const std::string name = bacnet::UnitsName(value.unsignedValue);
    return name.empty() ? std::to_string(value.unsignedValue) : name;
}

namespace {

// A property's text into `text`, or its cause into `cause` with no text.
void TakeText(const Result<std::string>& taken, std::optional<std::string>& text, std::string& cause) {
    // On success `cause` keeps its old words: FactsOf can leave "not in the reply" beside a name
    // it did find. Whoever reads the facts has to test the text first and look at the cause only
    // when there is none.
    if (taken) {
        text = *taken;
    } else {
        text.reset();
        cause = taken.Problem();
    }
}

}  // namespace

ObjectFacts FactsOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t objectType, uint32_t instance) {
    ObjectFacts facts;
    // Set before the search, so a property the loop never meets already has its cause.
    facts.nameCause = facts.unitsCause = "not in the reply";
    for (const bacnet::ReadAccessResult& access : results) {
        if (access.objectType != objectType || access.instance != instance) continue;
        for (const bacnet::PropertyResult& r : access.results) {
            if (r.property != kPropertyObjectName && r.property != kPropertyUnits) continue;
            const bool isName = r.property == kPropertyObjectName;
            std::optional<std::string>& text = isName ? facts.name : facts.units;
            std::string& cause = isName ? facts.nameCause : facts.unitsCause;
            if (r.error) {
                // The wording matters beyond display: MissingInputs, Advance and ObjectLine
                // compare the cause with "Error object/unknown-object" to tell that an object does
                // not exist.
                cause = "Error " + bacnet::ErrorClassName(r.errorClass) + "/" + bacnet::ErrorCodeName(r.errorCode);
            } else if (const auto v = bacnet::DecodeSingleValue({r.value.data(), r.value.size()})) {
                TakeText(PropertyText(*v, r.property), text, cause);
            } else {
                cause = "not one application value";
            }
        }
    }
    return facts;
}

// Position i in `inputs` stands for kInstances[i], so the inputs must be stored in that order
// without gaps. Only the unknown-object error on the name counts; an input whose read timed out or
// was refused for another reason is not called missing.
std::vector<uint32_t> MissingInputs(const DeviceFacts& facts) {
    std::vector<uint32_t> missing;
    for (std::size_t i = 0; i < facts.inputs.size() && i < std::size(oskvel_facts::kInstances); ++i) {
        if (!facts.inputs[i].name && facts.inputs[i].nameCause == "Error object/unknown-object")
            missing.push_back(oskvel_facts::kInstances[i]);
    }
    return missing;
}

// The second octet is the invoke id. In a Reject or Abort the third is the reason; in an Error it
// is the service, and the error class and code follow as two tagged values. 50 01 0e 91 01 91 1f
// has class 1 at octet 3 and, two octets on, code 31: object/unknown-object.
std::string RefusalCause(bacnet::ByteSpan apdu) {
    if (apdu.size < 3) return "a reply that does not decode";
    const uint8_t type = apdu.data[0] >> 4;
    if (type == bacnet::pdu::kReject) return "Reject " + bacnet::RejectReasonName(apdu.data[2]);
    if (type == bacnet::pdu::kAbort) return "Abort " + bacnet::AbortReasonName(apdu.data[2]);
    if (type == bacnet::pdu::kError && apdu.size > 3) {
        std::size_t used = 0;
        const auto errorClass = bacnet::DecodeApplicationValue({apdu.data + 3, apdu.size - 3}, used);
        std::size_t more = 0;
        const auto errorCode = errorClass
                                   ? bacnet::DecodeApplicationValue({apdu.data + 3 + used, apdu.size - 3 - used}, more)
                                   : std::nullopt;
        // Set only when the class decoded as well, so errorClass can be read here.
        if (errorCode) {
            return "Error " + bacnet::ErrorClassName(errorClass->unsignedValue) + "/" +
                   bacnet::ErrorCodeName(errorCode->unsignedValue);
        }
    }
    // Bit 0x08 of a Complex-ACK's first octet marks a segmented message.
    if (type == bacnet::pdu::kComplexAck && (apdu.data[0] & 0x08) != 0) return "segmented reply (not supported)";
    return "a reply that does not decode";
}

// Asks at once, so Pending() holds a request from the start and Done() is false on a new object.
DeviceReads::DeviceReads(uint32_t deviceInstance) : device_(deviceInstance) { Ask(Step::Multiple); }

// Sets the step and the request together; Answer, Fail and Cut judge the pending request by the
// step, so the two must not be changed apart.
void DeviceReads::Ask(Step step) {
    step_ = step;
    ReadRequest r;
    if (step == Step::Multiple) {
        bacnet::ReadPropertyMultipleRequest request;
        // One access for the device and two properties for each of nine inputs: 19 values in one
        // round trip, against up to 19 requests with ReadProperty.
        request.accesses.push_back({bacnet::kObjectDevice, device_, {{kPropertyObjectName, bacnet::kArrayAll}}});
        for (uint32_t instance : oskvel_facts::kInstances) {
            request.accesses.push_back(
                {bacnet::kObjectAnalogInput,
                 instance,
                 {{kPropertyObjectName, bacnet::kArrayAll}, {kPropertyUnits, bacnet::kArrayAll}}});
        }
        r.apdu = bacnet::EncodeReadPropertyMultipleRequest(request);
        r.service = bacnet::kServiceReadPropertyMultiple;
    } else {
        r.service = bacnet::kServiceReadProperty;
        r.objectType = step == Step::DeviceName ? bacnet::kObjectDevice : bacnet::kObjectAnalogInput;
        r.instance = step == Step::DeviceName ? device_ : oskvel_facts::kInstances[input_];
        r.property = step == Step::InputUnits ? kPropertyUnits : kPropertyObjectName;
        uint8_t apdu[bacnet::kMaxRequestApdu];
        // The invoke id is 0 here as a filler; the sender writes the real one into the third
        // octet.
        const std::size_t n =
            bacnet::EncodeReadPropertyRequest(apdu, sizeof apdu, {0, r.objectType, r.instance, r.property});
        r.apdu.assign(apdu, apdu + n);
    }
    // Replaced whole, so nothing of the previous request is left. For a ReadPropertyMultiple the
    // object fields stay 0, and Answer does not look at them in that step.
    pending_ = std::move(r);
}

// After the pending ReadProperty has its answer or cause: the next property, or done.
void DeviceReads::Advance() {
    // `answered` is false only when Fail ran in this step. A device that refuses its name with an
    // Error did answer, so its inputs are still read.
    if (step_ == Step::DeviceName) {
        if (!facts_.answered) {
            pending_.reset();
            return;
        }
        input_ = 0;
        // The slot is added before its read is asked: Answer and Fail write to inputs.back(), and
        // Cut removes that slot if its reads are unfinished.
        facts_.inputs.emplace_back();
        Ask(Step::InputName);
        return;
    }
    // Refers into the vector, so it must not be used after the emplace_back below, which may move
    // the elements.
    const ObjectFacts& f = facts_.inputs.back();
    // Only an object known not to exist is spared the units read. A name that timed out or was
    // refused otherwise is still followed by it.
    if (step_ == Step::InputName && (f.name || f.nameCause != "Error object/unknown-object")) {
        Ask(Step::InputUnits);
        return;
    }
    // Reached after the units, or after the name of an input that does not exist. With nine
    // instances, input_ going from 8 to 9 ends the reads.
    if (++input_ == std::size(oskvel_facts::kInstances)) {
        pending_.reset();
        return;
    }
    facts_.inputs.emplace_back();
    Ask(Step::InputName);
}

// Returning false leaves the request pending, so the caller should go on waiting; true means the
// reply was used and Pending() has moved on or is empty.
bool DeviceReads::Answer(bacnet::ByteSpan apdu) {
    if (!pending_ || apdu.size < 3) return false;
    const uint8_t type = apdu.data[0] >> 4;
    if (type < bacnet::pdu::kSimpleAck || type == bacnet::pdu::kSegmentAck || type > bacnet::pdu::kAbort) return false;
    // Error and ACKs name their service (a segmented ACK after its sequence number and window);
    // Reject and Abort answer the invoke id whatever it asked.
    if (type == bacnet::pdu::kError || type == bacnet::pdu::kComplexAck || type == bacnet::pdu::kSimpleAck) {
        const std::size_t at = type == bacnet::pdu::kComplexAck && (apdu.data[0] & 0x08) != 0 ? 4 : 2;
        if (apdu.size <= at || apdu.data[at] != pending_->service) return false;
    }
    // Here a reply for the right service ends the step either way. `inputs` is filled only after
    // the whole ACK has decoded, so the fallback to single reads starts with none. A refusal, or
    // an ACK that does not decode, goes through Fail, which asks for the device's name next.
    if (step_ == Step::Multiple) {
        if (type == bacnet::pdu::kComplexAck) {
            if (const auto results = bacnet::DecodeReadPropertyMultipleAck(apdu, apdu.data[1])) {
                facts_.how = "read with ReadPropertyMultiple";
                facts_.device = FactsOf(*results, bacnet::kObjectDevice, device_);
                for (uint32_t instance : oskvel_facts::kInstances) {
                    facts_.inputs.push_back(FactsOf(*results, bacnet::kObjectAnalogInput, instance));
                }
                pending_.reset();
                return true;
            }
        }
        Fail(RefusalCause(apdu));
        return true;
    }
    // The reply's own invoke id is passed as the one expected, here and in the request compared
    // below. The caller has already matched it against what was sent, and this class does not know
    // that number.
    const bacnet::ReadPropertyReply reply = bacnet::DecodeReadPropertyReply(apdu, apdu.data[1]);
    // Only the object and property asked for: another is a stale or stray reply.
    if (!bacnet::AnswersRequest(
            reply, {apdu.data[1], pending_->objectType, pending_->instance, pending_->property, bacnet::kArrayAll})) {
        return false;
    }
    std::optional<std::string> text;
    std::string cause;
    if (reply.kind == bacnet::ReplyKind::Ack) {
        if (const auto value = bacnet::DecodeReadPropertyAckValue(apdu)) {
            TakeText(PropertyText(*value, pending_->property), text, cause);
        } else {
            cause = "not one application value";
        }
    } else {
        // For an input that does not exist these words must be the same as FactsOf builds, since
        // Advance and MissingInputs compare them.
        cause = bacnet::ReplyCause(reply);
        if (cause.empty()) cause = "a reply that does not decode";
    }
    // Text and cause are stored together: one of them is empty, depending on how the read went.
    if (step_ == Step::DeviceName) {
        facts_.device.name = text;
        facts_.device.nameCause = cause;
    } else if (step_ == Step::InputName) {
        facts_.inputs.back().name = text;
        facts_.inputs.back().nameCause = cause;
    } else {
        facts_.inputs.back().units = text;
        facts_.inputs.back().unitsCause = cause;
    }
    // Must follow the storing above, because Advance looks at the name's cause to decide whether
    // to ask for units.
    Advance();
    return true;
}

// Does nothing once the reads are done, so a late timeout cannot disturb finished facts.
void DeviceReads::Fail(const std::string& cause) {
    if (!pending_) return;
    switch (step_) {
        case Step::Multiple:
            // Returns without Advance: the fallback starts over at the device's name, and the
            // refusal is kept in `how` for FactsLines to show.
            facts_.how = "read with ReadProperty: ReadPropertyMultiple got " + cause;
            Ask(Step::DeviceName);
            return;
        case Step::DeviceName:
            facts_.device.nameCause = cause;
            // A device that answers neither is not asked eighteen more times.
            facts_.answered = false;
            break;
        case Step::InputName:
            // One silent input does not end the reads; Advance goes on to its units and then to
            // the next input.
            facts_.inputs.back().nameCause = cause;
            break;
        case Step::InputUnits:
            facts_.inputs.back().unitsCause = cause;
            break;
    }
    Advance();
}

// What was read before stays. Cut during the fourth input, three remain and FactsLines reports six
// as not read. After the reads are done this is a no-op, so `cut` stays empty for a device read in
// full.
void DeviceReads::Cut(const std::string& why) {
    if (!pending_) return;
    // These very words make FactsLines leave out the name line, as no attempt came to an end.
    if (step_ == Step::Multiple) facts_.how = "not read";
    if (step_ == Step::DeviceName) facts_.device.nameCause = "not read";
    // An input half read is left out rather than shown with a cause of its own.
    if (step_ == Step::InputName || step_ == Step::InputUnits) facts_.inputs.pop_back();
    facts_.cut = why;
    pending_.reset();
}

std::vector<std::string> FactsLines(const DeviceFacts& facts) {
    std::vector<std::string> lines;
    const ObjectFacts& d = facts.device;
    if (facts.how != "not read") {
        lines.push_back("  name " + (d.name ? QuoteText(*d.name) : "(" + d.nameCause + ")") + " (" + facts.how + ")");
    }
    // Nothing was stored for the inputs in this case, so there are no object lines to add.
    if (!facts.answered) {
        lines.push_back("  objects not read: the device answers no ReadProperty");
        return lines;
    }
    for (std::size_t i = 0; i < facts.inputs.size(); ++i) {
        lines.push_back(ObjectLine(oskvel_facts::kInstances[i], facts.inputs[i]));
    }
    if (!facts.cut.empty()) {
        // With four inputs kept, five are left: "5 objects not read: " and the cause. With none
        // kept the number is dropped from the line.
        const std::size_t left = std::size(oskvel_facts::kInstances) - facts.inputs.size();
        lines.push_back(std::string("  ") +
                        (left == std::size(oskvel_facts::kInstances)
                             ? "objects not read: "
                             : Plural(left, "object", "objects") + " not read: ") +
                        facts.cut);
    }
    return lines;
}

// Shows the address heard first, which is the one the config uses, and adds the other claimants at
// the end so that a doubled instance is noticed.
std::string DeviceLine(const IAmCollection::Device& device) {
    const HeardIAm& h = device.first;
    std::string line = "device " + std::to_string(h.iAm.instance) + " at " + AddressText(h);
    if (h.vmac) line += " vmac " + VmacHex(*h.vmac);
    line += ": max APDU " + std::to_string(h.iAm.maxApdu) + ", segmentation " + SegmentationName(h.iAm.segmentation) +
            ", vendor " + std::to_string(h.iAm.vendorId);
    for (const std::string& other : device.clashes) line += "; instance also claimed by " + other;
    return line;
}

// An object that does not exist gets no units part. Otherwise name and units each show a value or
// a cause. The name is quoted because the device chose its text; units come from PropertyText as a
// table name or a number.
std::string ObjectLine(uint32_t instance, const ObjectFacts& facts) {
    std::string line =
        "  " + bacnet::ObjectTypeName(bacnet::kObjectAnalogInput) + " " + std::to_string(instance) + ": ";
    if (!facts.name && facts.nameCause == "Error object/unknown-object")
        return line + "missing (" + facts.nameCause + ")";
    line += facts.name ? QuoteText(*facts.name) : "name (" + facts.nameCause + ")";
    line += ", units " + (facts.units ? *facts.units : "(" + facts.unitsCause + ")");
    return line;
}

// Devices() is a map, so the entries and `leftOut` come in ascending order of instance, whatever
// order the I-Ams arrived in.
std::string DiscoveredConfig(const IAmCollection& found, const std::map<uint32_t, DeviceFacts>& facts, bool keepLacking,
                             std::vector<uint32_t>* leftOut) {
    Json::Value devices(Json::arrayValue);
    for (const auto& [instance, device] : found.Devices()) {
        Json::Value d(Json::objectValue);
        d["id"] = instance;
        Json::Value& s = d["settings"];
        s["ip"] = device.first.peer.address;
        s["port"] = device.first.peer.port;
        if (device.first.vmac) s["vmac"] = VmacHex(*device.first.vmac);
        if (device.first.network) {
            s["network"] = *device.first.network;
            s["mac"] = Hex(device.first.mac);
        }
        // A device with no facts gets no "discovered" at all; one with facts gets it even if
        // nothing could be said, as an empty object.
        const auto f = facts.find(instance);
        if (f != facts.end()) {
            Json::Value& what = d["discovered"];
            what = Json::Value(Json::objectValue);
            if (f->second.device.name) what["name"] = *f->second.device.name;
            const std::vector<uint32_t> missing = MissingInputs(f->second);
            if (!missing.empty()) {
                if (!keepLacking) {
                    if (leftOut != nullptr) leftOut->push_back(instance);
                    // Skips the append at the end of the loop, so the whole entry built so far is
                    // dropped. A device that was silent or cut short without reporting a missing
                    // input does not come here and stays in the config.
                    continue;
                }
                Json::Value& list = what["missing"];
                list = Json::Value(Json::arrayValue);
                for (uint32_t m : missing) list.append(m);
            }
            if (!f->second.answered) {
                // At most one "notRead" is written. Silence comes first, and a cut is mentioned
                // only when no input is listed as missing.
                what["notRead"] = "the device answered no read";
            } else if (!f->second.cut.empty() && missing.empty()) {
                what["notRead"] = f->second.cut;
            }
        }
        devices.append(d);
    }
    Json::Value root(Json::objectValue);
    root["devices"] = devices;
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    // writeString ends without a newline, so one is added for the file.
    return Json::writeString(b, root) + "\n";
}

std::string IniValue(const std::string& text) {
    // The one escaping of device text, whole (a signal name is data, not a line to glance at) and
    // without quotes, which would become part of the value.
    const std::string inner = TerminalText(text);
    const std::size_t first = inner.find_first_not_of(' ');
    // A name of spaces alone gives "", which SignalMap takes as no name. For " Supply air " the
    // first and last other characters are at 1 and 10, so 10 characters are kept; spaces inside
    // stay.
    if (first == std::string::npos) return "";
    return inner.substr(first, inner.find_last_not_of(' ') - first + 1);
}

// Builds the whole file as text and writes nothing to disk.
std::string SignalMap(const IAmCollection::Device& device, const DeviceFacts& facts) {
    const HeardIAm& h = device.first;
    const std::string instance = std::to_string(h.iAm.instance);
    std::string out = std::string(kSignalMapOrigin) + kDiscoverOrigin + instance + " at " + AddressText(h) + "\n";
    if (facts.device.name) out += "; device name " + QuoteText(*facts.device.name) + "\n";
    out +=
        ";\n"
        "; [AI]     signal key = signal id,signal name\n"
        "; [ALARM]  alarm key  = alarm signal id[,remark]\n"
        ";\n"
        "; Each signal name is the analog input's object-name as the device gave it. The signal ids are\n"
        "; placeholders in the example's scheme: give each the id your controller's data model has for\n"
        "; it (at least 9 characters).\n"
        "\n"
        "[AI]\n";
    // Runs over the instances, not over the inputs read, so a device cut short or silent still
    // gets nine entries; those without facts get the stand-by name and no units.
    for (std::size_t i = 0; i < std::size(oskvel_facts::kInstances); ++i) {
        const std::string n = std::to_string(oskvel_facts::kInstances[i]);
        const ObjectFacts* f = i < facts.inputs.size() ? &facts.inputs[i] : nullptr;
        std::string name = f != nullptr && f->name ? IniValue(*f->name) : "";
        // Covers an input without a name and one whose name trims to nothing, so an entry never
        // ends at its comma.
        if (name.empty()) name = "analog-input " + n;
        const std::string slot = std::to_string(i + 1);
        // The key counts from 0 and the id from 1: value0 has 101-01-001 and value8 has
        // 101-09-001. The padding keeps the ids at ten characters, above the nine the header asks
        // for.
        const std::string id = "101-" + std::string(slot.size() < 2 ? "0" : "") + slot + "-001";
        out += "; analog-input " + n + (f != nullptr && f->units ? ", units " + IniValue(*f->units) : "") + "\n";
        out += "value" + std::to_string(i) + " = " + id + "," + name + "\n";
    }
    out +=
        "\n"
        "[ALARM]\n"
        "comm_fault = 101-17-001,Communication fault\n"
        "sensor_fault = 101-18-001,Sensor fault\n";
    return out;
}

}  // namespace host
