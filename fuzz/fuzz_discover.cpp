// Fuzz target: discover from received datagrams to the devices it lists, without its sockets
// (Discovery.h): the I-Ams heard (unicast, broadcast, forwarded by a BBMD, passed on by a router,
// BACnet/IPv6), each device's reads (the ReadPropertyMultiple of the names and its ReadProperty
// fallback) fed with the replies that come from it, a router's refusal, and what discover prints
// and writes of them: the device and object lines, the config and the signal maps.
//
// Input: one octet of set-up (bit 0: BACnet/IPv6, and then the three octets after it are our
// VMAC; bit 1: the config keeps devices that lack inputs), then datagrams of a 16-bit length each, all from one sender; an empty one stands for a
// timeout of the request the first unfinished device waits on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Envelope.h"
#include "bacnet/Services.h"
#include "framework/standin/BacnetFind.h"
#include "host/discover/Discovery.h"
#include "oskvel_facts.h"

using namespace bacnet;
using host::DeviceReads;
using host::HeardIAm;
using host::IAmCollection;

namespace {

// A ReadPropertyMultiple, then at most the Device object's name and each input's name and units.
constexpr unsigned kMostRequests = 1 + 1 + 2 * 9;

// One line for a terminal: no control character, device text escaped.
void CheckLine(const std::string& line) {
    FUZZ_CHECK(!line.empty());
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7F);
    }
}

// What a device's reads want sent is a request the codec reads back as one of its service.
void CheckPending(const DeviceReads& reads) {
    const auto& pending = reads.Pending();
    if (!pending) return;
    const ByteSpan apdu{pending->apdu.data(), pending->apdu.size()};
    if (pending->service == kServiceReadPropertyMultiple) {
        FUZZ_CHECK(DecodeReadPropertyMultipleRequestOrReject(apdu).request.has_value());
    } else {
        const auto request = DecodeReadPropertyRequest(apdu);
        FUZZ_CHECK(pending->service == kServiceReadProperty && request);
        FUZZ_CHECK(request->objectType == pending->objectType && request->instance == pending->instance &&
                   request->property == pending->property);
    }
}

void CheckHeard(const HeardIAm& heard, const host::Peer& from) {
    FUZZ_CHECK(heard.iAm.instance <= kMaxInstance);
    FUZZ_CHECK(heard.peer.ipv6 == from.ipv6);
    FUZZ_CHECK(heard.vmac.has_value() == from.ipv6);
    FUZZ_CHECK(heard.network.has_value() == !heard.mac.empty());
    if (heard.peer.address != from.address) {
        // Only a BBMD's Forwarded-NPDU names another address, and only one a device can have.
        FUZZ_CHECK(!from.ipv6);
        const auto peer = host::ParsePeer(host::PeerText(heard.peer));
        FUZZ_CHECK(peer && peer->address == heard.peer.address && peer->port == heard.peer.port);
    }
}

// `read --device-instance` finds a device by its I-Am too (BacnetFind): it takes the same I-Ams
// as discover, at the same address, network and MAC.
void CheckFoundAlike(ByteSpan datagram, const host::Peer& from, const std::optional<HeardIAm>& heard) {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    inet_pton(AF_INET, from.address.c_str(), &sender.sin_addr);
    sender.sin_port = htons(from.port);
    const uint32_t instance = heard ? heard->iAm.instance : 1234;
    const auto found = FoundIn(datagram, sender, instance);
    FUZZ_CHECK(found.has_value() == heard.has_value());
    if (!found) return;
    FUZZ_CHECK(found->address == heard->peer.address && found->port == heard->peer.port);
    FUZZ_CHECK(found->network == heard->network && found->mac == heard->mac);
    FUZZ_CHECK(found->iAm.maxApdu == heard->iAm.maxApdu && found->iAm.vendorId == heard->iAm.vendorId);
}

// The signal map reads back as INI: nine signals and the two alarms, each name one value.
void CheckSignalMap(const std::string& text, const host::DeviceFacts& facts) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::ini_parser::read_ini(in, tree);
    FUZZ_CHECK(tree.get_child("AI").size() == 9 && tree.get_child("ALARM").size() == 2);
    for (std::size_t i = 0; i < 9; ++i) {
        const std::string value = tree.get<std::string>("AI.value" + std::to_string(i));
        CheckLine(value);
        const std::size_t comma = value.find(',');
        FUZZ_CHECK(comma != std::string::npos);
        const std::string name = value.substr(comma + 1);
        const bool named = i < facts.inputs.size() && facts.inputs[i].name && !host::IniValue(*facts.inputs[i].name).empty();
        FUZZ_CHECK(name == (named ? host::IniValue(*facts.inputs[i].name)
                                  : "analog-input " + std::to_string(oskvel_facts::kInstances[i])));
    }
}

// The config lists each device heard, where it was heard, unless left out for what it lacks.
void CheckConfig(const IAmCollection& found, const std::map<uint32_t, host::DeviceFacts>& facts, bool keepLacking) {
    std::vector<uint32_t> leftOut;
    const std::string text = host::DiscoveredConfig(found, facts, keepLacking, &leftOut);
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    FUZZ_CHECK(Json::parseFromStream(builder, in, &root, &errors));
    const Json::Value& devices = root["devices"];
    FUZZ_CHECK(devices.isArray() && devices.size() + leftOut.size() == found.Devices().size());
    for (const Json::Value& d : devices) {
        const auto at = found.Devices().find(d["id"].asUInt());
        FUZZ_CHECK(at != found.Devices().end());
        FUZZ_CHECK(d["settings"]["ip"].asString() == at->second.first.peer.address);
        FUZZ_CHECK(d["settings"]["port"].asUInt() == at->second.first.peer.port);
    }
    for (uint32_t instance : leftOut) FUZZ_CHECK(!keepLacking && !host::MissingInputs(facts.at(instance)).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ipv6 = (data[0] & 1) != 0;
    std::size_t at = 1;
    Vmac localVmac = 0;
    if (ipv6) {
        if (size < 4) return 0;
        localVmac = (Vmac{data[1]} << 16) | (Vmac{data[2]} << 8) | Vmac{data[3]};
        at = 4;
    }
    const host::Peer from = ipv6 ? host::Peer{"2001:db8::9", 47808, true} : host::Peer{"192.0.2.9", 47808, false};

    IAmCollection found;
    std::map<uint32_t, DeviceReads> reads;
    std::map<uint32_t, unsigned> asked;
    // A step of the reads: a request was answered or given up, and the next one, if any, is due.
    const auto stepped = [&](uint32_t instance) {
        const DeviceReads& r = reads.at(instance);
        CheckPending(r);
        if (!r.Done()) FUZZ_CHECK(++asked[instance] <= kMostRequests);
    };

    for (const fuzz::Bytes& d : fuzz::Datagrams(data + at, size - at, 64)) {
        if (d.empty()) {
            for (auto& [instance, r] : reads) {
                if (r.Done()) continue;
                r.Fail("no reply within 3000 ms");
                stepped(instance);
                break;
            }
            continue;
        }
        const ByteSpan datagram = fuzz::Span(d);
        std::string refused;
        std::optional<HeardIAm> heard;
        std::optional<Envelope> env;
        std::optional<host::RouterRejection> rejection;
        {
            fuzz::AllocationScope scope;
            auto decoded = host::DecodeHeardIAm(datagram, from);
            if (decoded) {
                heard = std::move(*decoded);
            } else {
                refused = decoded.Problem();
            }
            env = host::ReplyEnvelope(datagram, ipv6, localVmac);
            if (!ipv6) rejection = host::RouterRejectionOf(datagram, from);
            FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(d.size()));
        }
        if (!ipv6) CheckFoundAlike(datagram, from, heard);
        if (heard) {
            CheckHeard(*heard, from);
            if (found.Insert(*heard) == IAmCollection::Added::New) {
                const uint32_t instance = heard->iAm.instance;
                reads.emplace(instance, DeviceReads(instance));
                asked[instance] = 1;
                CheckPending(reads.at(instance));
            }
            CheckLine(host::DeviceLine(found.Devices().at(heard->iAm.instance)));
            continue;
        }
        if (!refused.empty()) CheckLine(refused);
        if (env) {
            FUZZ_CHECK(env->apdu.size >= 3 && (env->apdu.data[0] >> 4) >= pdu::kSimpleAck);
            // The reply goes to the first device waiting that it comes from, as if its invoke id
            // were that device's request's.
            for (auto& [instance, r] : reads) {
                if (r.Done() || !host::FromDevice(*env, from, found.Devices().at(instance).first)) continue;
                if (r.Answer(env->apdu)) stepped(instance);
                break;
            }
        } else if (rejection) {
            CheckLine(rejection->cause);
            for (auto& [instance, r] : reads) {
                const HeardIAm& device = found.Devices().at(instance).first;
                if (r.Done() || device.network != rejection->network) continue;
                r.Fail(rejection->cause);
                stepped(instance);
            }
        }
    }

    std::map<uint32_t, host::DeviceFacts> facts;
    for (auto& [instance, r] : reads) {
        r.Cut("the input ended");
        const host::DeviceFacts& f = r.Facts();
        FUZZ_CHECK(f.inputs.size() <= 9);
        for (const std::string& line : host::FactsLines(f)) CheckLine(line);
        for (uint32_t missing : host::MissingInputs(f)) {
            FUZZ_CHECK(std::find(std::begin(oskvel_facts::kInstances), std::end(oskvel_facts::kInstances), missing) !=
                       std::end(oskvel_facts::kInstances));
        }
        CheckSignalMap(host::SignalMap(found.Devices().at(instance), f), f);
        facts.emplace(instance, f);
    }
    CheckConfig(found, facts, (data[0] & 2) != 0);
    return 0;
}
