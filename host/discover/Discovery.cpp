// The socket-free half of `oskvel-host discover`: option texts, Who-Is and I-Am datagrams, the
// collection of devices heard and the lines and config written of them.
#include "Discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <json/value.h>
#include <json/writer.h>

#include "BacnetNames.h"
#include "LinkSettings.h"

namespace host {

namespace {

// BACnet/IP BVLC functions besides Original-Unicast-NPDU.
constexpr uint8_t kBvlcForwardedNpdu = 0x04;
constexpr uint8_t kBvlcOriginalBroadcastNpdu = 0x0B;
// Forwarded-NPDU: the BVLC header, then the originator's address and port.
constexpr std::size_t kForwardedHeaderSize = bacnet::kBvlcHeaderSize + 6;

std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > max) return std::nullopt;
    return v;
}

bool IsAddress(const std::string& literal, bool ipv6) {
    unsigned char buf[16];
    if (!ipv6) return inet_pton(AF_INET, literal.c_str(), buf) == 1;
    const std::size_t zone = literal.find('%');
    if (zone != std::string::npos && zone + 1 == literal.size()) return false;
    return inet_pton(AF_INET6, literal.substr(0, zone).c_str(), buf) == 1;
}

std::string VmacHex(bacnet::Vmac vmac) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", vmac & bacnet::kMaxVmac);
    return text;
}

// The I-Am in an NPDU for this network.
std::optional<bacnet::IAm> IAmOf(const std::optional<bacnet::Envelope>& envelope) {
    if (!envelope || envelope->sourceNetwork || !bacnet::ForLocalNetwork(*envelope)) return std::nullopt;
    return bacnet::DecodeIAm(envelope->apdu);
}

}  // namespace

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
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const std::size_t colon = text.find(':');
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
        if (!p || *p == 0) return std::nullopt;
        peer.port = static_cast<uint16_t>(*p);
    }
    return peer;
}

std::string PeerText(const Peer& peer) {
    return (peer.ipv6 ? "[" + peer.address + "]" : peer.address) + ":" + std::to_string(peer.port);
}

std::vector<uint8_t> WhoIsDatagram(const bacnet::WhoIs& whoIs, bool broadcast) {
    const std::vector<uint8_t> apdu = bacnet::EncodeWhoIs(whoIs);
    if (apdu.empty()) return {};
    std::vector<uint8_t> out(bacnet::kUnicastHeaderSize + apdu.size());
    const std::size_t npdu =
        bacnet::EncodeNpdu(out.data() + bacnet::kBvlcHeaderSize, out.size() - bacnet::kBvlcHeaderSize, false,
                           bacnet::ByteSpan{apdu.data(), apdu.size()});
    const uint8_t function = broadcast ? kBvlcOriginalBroadcastNpdu : bacnet::kBvlcOriginalUnicastNpdu;
    if (npdu == 0 || bacnet::EncodeBvlcHeader(out.data(), out.size(), bacnet::kBvlcTypeBip, function,
                                              bacnet::kBvlcHeaderSize + npdu) == 0) {
        return {};
    }
    out.resize(bacnet::kBvlcHeaderSize + npdu);
    return out;
}

std::vector<uint8_t> WhoIsDatagram6(const bacnet::WhoIs& whoIs, bacnet::Vmac source) {
    const std::vector<uint8_t> apdu = bacnet::EncodeWhoIs(whoIs);
    if (apdu.empty()) return {};
    std::vector<uint8_t> out(bacnet::bvlc6::kBroadcastHeaderSize + bacnet::kLocalNpduHeaderSize + apdu.size());
    out.resize(
        bacnet::EncodeBroadcastFrame6(out.data(), out.size(), source, bacnet::ByteSpan{apdu.data(), apdu.size()}));
    return out;
}

std::optional<HeardIAm> DecodeHeardIAm(bacnet::ByteSpan datagram, const Peer& from) {
    HeardIAm heard;
    heard.peer = from;
    std::optional<bacnet::IAm> iAm;
    if (!from.ipv6) {
        if (datagram.size < bacnet::kBvlcHeaderSize || datagram.data[0] != bacnet::kBvlcTypeBip ||
            bacnet::Read16(datagram.data + 2) != datagram.size) {
            return std::nullopt;
        }
        const uint8_t function = datagram.data[1];
        if (function == bacnet::kBvlcOriginalUnicastNpdu) {
            iAm = IAmOf(bacnet::DecodeEnvelope(datagram));
        } else if (function == kBvlcOriginalBroadcastNpdu) {
            iAm = IAmOf(
                bacnet::DecodeNpdu({datagram.data + bacnet::kBvlcHeaderSize, datagram.size - bacnet::kBvlcHeaderSize}));
        } else if (function == kBvlcForwardedNpdu && datagram.size > kForwardedHeaderSize) {
            // The device is the originator the BBMD names, not the BBMD it came through.
            const uint8_t* a = datagram.data + bacnet::kBvlcHeaderSize;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, a, text, sizeof text) == nullptr) return std::nullopt;
            heard.peer.address = text;
            heard.peer.port = bacnet::Read16(a + 4);
            iAm =
                IAmOf(bacnet::DecodeNpdu({datagram.data + kForwardedHeaderSize, datagram.size - kForwardedHeaderSize}));
        }
    } else if (const auto broadcast = bacnet::DecodeBvll6Discovery(datagram)) {
        if (broadcast->function == bacnet::bvlc6::kOriginalBroadcastNpdu) {
            iAm = IAmOf(broadcast->envelope);
            heard.vmac = broadcast->source;
        }
    } else if (const auto unicast = bacnet::DecodeBvll6(datagram)) {
        if (unicast->function == bacnet::bvlc6::kOriginalUnicastNpdu) {
            iAm = IAmOf(unicast->envelope);
            heard.vmac = unicast->source;
        }
    }
    if (!iAm) return std::nullopt;
    heard.iAm = *iAm;
    return heard;
}

bool IAmCollection::Add(const HeardIAm& heard) {
    const auto [at, added] = devices_.emplace(heard.iAm.instance, Device{heard, {}});
    if (added) return true;
    ++duplicates_;
    const std::string address = PeerText(heard.peer);
    if (address != PeerText(at->second.first.peer)) {
        auto& clashes = at->second.clashes;
        if (std::find(clashes.begin(), clashes.end(), address) == clashes.end()) clashes.push_back(address);
    }
    return false;
}

std::string SegmentationName(uint32_t segmentation) {
    static const char* const kNames[] = {"both", "transmit", "receive", "none"};
    return segmentation < 4 ? kNames[segmentation] : "segmentation-" + std::to_string(segmentation);
}

std::optional<std::string> PropertyText(const bacnet::ApplicationValue& value, uint32_t property, std::string& cause) {
    const bool units = property == kPropertyUnits;
    // The codec's one decoder of character sets and types, as the names read at start has it.
    cause = bacnet::PropertyValueProblem(value, units ? bacnet::tag::kEnumerated : bacnet::tag::kCharacterString,
                                         units ? "units" : "object-name");
    if (!cause.empty()) return std::nullopt;
    if (!units) return value.text;
    const std::string name = bacnet::UnitsName(value.unsignedValue);
    return name.empty() ? std::to_string(value.unsignedValue) : name;
}

ObjectFacts FactsOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t objectType, uint32_t instance) {
    ObjectFacts facts;
    facts.nameCause = facts.unitsCause = "not in the reply";
    for (const bacnet::ReadAccessResult& access : results) {
        if (access.objectType != objectType || access.instance != instance) continue;
        for (const bacnet::PropertyResult& r : access.results) {
            if (r.property != kPropertyObjectName && r.property != kPropertyUnits) continue;
            const bool isName = r.property == kPropertyObjectName;
            std::optional<std::string>& text = isName ? facts.name : facts.units;
            std::string& cause = isName ? facts.nameCause : facts.unitsCause;
            if (r.error) {
                cause = "Error " + bacnet::ErrorClassName(r.errorClass) + "/" + bacnet::ErrorCodeName(r.errorCode);
            } else if (const auto v = bacnet::DecodeSingleValue({r.value.data(), r.value.size()})) {
                text = PropertyText(*v, r.property, cause);
            } else {
                cause = std::string(isName ? "object-name" : "units") + " is not one application value";
            }
        }
    }
    return facts;
}

std::string DeviceLine(const IAmCollection::Device& device) {
    const HeardIAm& h = device.first;
    std::string line = "device " + std::to_string(h.iAm.instance) + " at " + PeerText(h.peer);
    if (h.vmac) line += " vmac " + VmacHex(*h.vmac);
    line += ": max APDU " + std::to_string(h.iAm.maxApdu) + ", segmentation " + SegmentationName(h.iAm.segmentation) +
            ", vendor " + std::to_string(h.iAm.vendorId);
    for (const std::string& other : device.clashes) line += "; instance also claimed by " + other;
    return line;
}

std::string ObjectLine(uint32_t instance, const ObjectFacts& facts) {
    std::string line =
        "  " + bacnet::ObjectTypeName(bacnet::kObjectAnalogInput) + " " + std::to_string(instance) + ": ";
    if (!facts.name && facts.nameCause == "Error object/unknown-object")
        return line + "missing (" + facts.nameCause + ")";
    line += facts.name ? QuoteText(*facts.name) : "name (" + facts.nameCause + ")";
    line += ", units " + (facts.units ? *facts.units : "(" + facts.unitsCause + ")");
    return line;
}

std::string DiscoveredConfig(const IAmCollection& found) {
    Json::Value devices(Json::arrayValue);
    for (const auto& [instance, device] : found.Devices()) {
        Json::Value d(Json::objectValue);
        d["id"] = instance;
        Json::Value& s = d["settings"];
        s["ip"] = device.first.peer.address;
        s["port"] = device.first.peer.port;
        if (device.first.vmac) s["vmac"] = VmacHex(*device.first.vmac);
        devices.append(d);
    }
    Json::Value root(Json::objectValue);
    root["devices"] = devices;
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    return Json::writeString(b, root) + "\n";
}

}  // namespace host
