// The socket-free half of `oskvel-host discover`: option texts, Who-Is and I-Am datagrams, the
// collection of devices and the config written of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <json/reader.h>
#include <json/value.h>

#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"
#include "host/config/HostConfig.h"
#include "host/discover/Discovery.h"
#include "host/run/StartNames.h"
#include "oskvel_facts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A single number means a range of one, and both ends are included. 4194303 is the highest
// instance, 2^22 - 1, so 4194304 is just outside. Reversed ends, a missing end, signs, blanks and
// numbers too long for 32 bits are refused rather than repaired.
TEST(DiscoverOptions, InstanceRanges) {
    struct Row {
        const char* text;
        std::optional<std::pair<uint32_t, uint32_t>> want;
    };
    const Row rows[] = {
        {"1000-1999", std::make_pair(1000u, 1999u)},
        {"5", std::make_pair(5u, 5u)},
        {"0-4194303", std::make_pair(0u, 4194303u)},
        {"7-7", std::make_pair(7u, 7u)},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"2000-1000", std::nullopt},
        {"1-4194304", std::nullopt},
        {"a-b", std::nullopt},
        {"1-", std::nullopt},
        {"-5", std::nullopt},
        {"1--2", std::nullopt},
        {" 1-2", std::nullopt},
        {"1-2-3", std::nullopt},
        {"99999999999-1", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = host::ParseInstanceRange(r.text);
        ASSERT_EQ(got.has_value(), r.want.has_value());
        // Refused texts have no limits to compare, and reading them from an empty result would be
        // undefined.
        if (!got) continue;
        EXPECT_EQ(*got->low, r.want->first);
        EXPECT_EQ(*got->high, r.want->second);
    }
}

// A port is optional and defaults to 47808. An IPv6 address is full of colons, so it can carry a
// port only in brackets: "::1" is all address, "[::1]:47809" is address and port. Brackets around
// an IPv4 address are refused, as are host names, port 0, ports above 65535 and a "%" with no zone
// after it.
TEST(DiscoverOptions, Targets) {
    struct Row {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
        bool ipv6;
    };
    const Row rows[] = {
        {"192.0.2.5", true, "192.0.2.5", 47808, false},
        {"192.0.2.5:47809", true, "192.0.2.5", 47809, false},
        {"::1", true, "::1", 47808, true},
        {"[::1]:47809", true, "::1", 47809, true},
        {"[::1]", true, "::1", 47808, true},
        {"[fe80::1%eth0]:1", true, "fe80::1%eth0", 1, true},
        {"fe80::1%eth0", true, "fe80::1%eth0", 47808, true},
        {"localhost", false, "", 0, false},
        {"192.0.2.5:", false, "", 0, false},
        {"192.0.2.5:0", false, "", 0, false},
        {"192.0.2.5:65536", false, "", 0, false},
        {"192.0.2.5:x", false, "", 0, false},
        {"1.2.3.4:5:6", false, "", 0, false},
        {"[::1", false, "", 0, false},
        {"[::1]x", false, "", 0, false},
        {"[::1]:", false, "", 0, false},
        {"::1%", false, "", 0, false},
        {"[192.0.2.5]:1", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = host::ParsePeer(r.text);
        ASSERT_EQ(got.has_value(), r.ok);
        if (!got) continue;
        EXPECT_EQ(got->address, r.address);
        EXPECT_EQ(got->port, r.port);
        EXPECT_EQ(got->ipv6, r.ipv6);
    }
    // PeerText writes the port even when it is the default, and restores the brackets that
    // ParsePeer took off, so its text can be parsed again.
    EXPECT_EQ(host::PeerText({"::1", 47809, true}), "[::1]:47809");
    EXPECT_EQ(host::PeerText({"192.0.2.5", 47808, false}), "192.0.2.5:47808");
}

// The Who-Is as a device decodes it: a broadcast is Original-Broadcast-NPDU, unicast
// Original-Unicast-NPDU, the range carried; on BACnet/IPv6 a broadcast from our VMAC.
TEST(DiscoverDatagrams, WhoIsAsADeviceReadsIt) {
    bacnet::WhoIs ranged;
    ranged.low = 1000;
    ranged.high = 1999;
    const Bytes unicast = host::WhoIsDatagram(ranged, false);
    const auto env = bacnet::DecodeEnvelope({unicast.data(), unicast.size()});
    ASSERT_TRUE(env);
    // Who-Is is an unconfirmed service; the I-Ams come as messages of their own, not as replies to
    // this one.
    EXPECT_FALSE(env->expectingReply);
    const auto whoIs = bacnet::DecodeWhoIs(env->apdu);
    ASSERT_TRUE(whoIs);
    EXPECT_EQ(*whoIs->low, 1000u);
    EXPECT_EQ(*whoIs->high, 1999u);

    const Bytes broadcast = host::WhoIsDatagram({}, true);
    ASSERT_GE(broadcast.size(), 4u);
    EXPECT_EQ(broadcast[0], 0x81);
    EXPECT_EQ(broadcast[1], 0x0B);
    // The BVLC length counts the whole datagram, its own four-byte header included, which is why
    // the NPDU is decoded from offset 4.
    EXPECT_EQ(bacnet::Read16(broadcast.data() + 2), broadcast.size());
    const auto npdu = bacnet::DecodeNpdu({broadcast.data() + 4, broadcast.size() - 4});
    ASSERT_TRUE(npdu);
    // To every network, so that routers pass it on.
    EXPECT_EQ(npdu->destinationNetwork, std::optional<uint16_t>(0xFFFF));
    // An empty address on a destination network means every station there.
    EXPECT_EQ(npdu->destinationAddress.size, 0u);
    // The unicast goes straight to one peer, so it names no destination network.
    EXPECT_FALSE(env->destinationNetwork);
    const auto global = bacnet::DecodeWhoIs(npdu->apdu);
    ASSERT_TRUE(global);
    // Without limits given, none are encoded, and every device is asked.
    EXPECT_FALSE(global->low);

    // BACnet/IPv6 messages carry the sender's 24-bit virtual MAC, here 0x0A0B0C, and it has to
    // come back unchanged.
    const Bytes six = host::WhoIsDatagram6(ranged, 0x0A0B0C);
    const auto m = bacnet::DecodeBvll6Discovery({six.data(), six.size()});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->function, bacnet::bvlc6::kOriginalBroadcastNpdu);
    EXPECT_EQ(m->source, 0x0A0B0Cu);
    ASSERT_TRUE(m->envelope);
    EXPECT_TRUE(bacnet::DecodeWhoIs(m->envelope->apdu));
}

Bytes WithBvlc(uint8_t function, const Bytes& middle, const Bytes& npdu) {
    Bytes out = {0x81, function, 0, 0};
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), npdu.begin(), npdu.end());
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
    return out;
}

// Version 1 and a control byte of 0: no source or destination network follows, so the APDU starts
// at the third byte.
Bytes LocalNpdu(const Bytes& apdu) {
    Bytes out = {0x01, 0x00};
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
}

// Every way an I-Am reaches us, and what is not one: where the device is, its VMAC, and behind a
// router its network and MAC; a BBMD's forward that names no device's address is refused, saying so.
TEST(DiscoverDatagrams, IAmsByEveryPathAndWhatIsRefused) {
    // Every path carries this same I-Am, so the loop can check its four fields against constants.
    // Instance 1234 is 0x0004D2, the number that also serves as the VMAC of the IPv6 unicast.
    const bacnet::IAm iAm{1234, 480, 0, 999};
    const Bytes apdu = bacnet::EncodeIAm(iAm);
    const Bytes npdu = LocalNpdu(apdu);
    const host::Peer v4{"10.0.0.2", 47808, false};
    const host::Peer v6{"fe80::2%veth0", 47808, true};
    // Routed from network 5, station 7: SNET, SLEN, SADR.
    Bytes routed = {0x01, 0x08, 0x00, 0x05, 0x01, 0x07};
    // The 0x08 bit in the control byte announces the source fields. In `elsewhere` the 0x20 bit
    // announces a destination instead, and the 0xFF after its address is the hop count.
    routed.insert(routed.end(), apdu.begin(), apdu.end());
    // To network 9, station 3: a router's to pass on.
    Bytes elsewhere = {0x01, 0x20, 0x00, 0x09, 0x01, 0x03, 0xFF};
    elsewhere.insert(elsewhere.end(), apdu.begin(), apdu.end());
    // From a source without a MAC, and from network 0.
    Bytes noMac = {0x01, 0x08, 0x00, 0x05, 0x00};
    noMac.insert(noMac.end(), apdu.begin(), apdu.end());
    // The encoder writes into a buffer that is larger than needed and returns the length used;
    // resize then cuts the vector to the frame itself.
    Bytes six(64);
    six.resize(
        bacnet::EncodeUnicastFrame6(six.data(), six.size(), 0x0004D2, 0x111111, false, {apdu.data(), apdu.size()}));
    // A VMAC one higher than in the unicast frame, so the two IPv6 rows cannot pass with each
    // other's result.
    Bytes sixBroadcast(64);
    sixBroadcast.resize(
        bacnet::EncodeBroadcastFrame6(sixBroadcast.data(), sixBroadcast.size(), 0x0004D3, {apdu.data(), apdu.size()}));

    // A datagram has three possible outcomes: an I-Am was heard, it is silently not one for us, or
    // it is refused with a reason. `heard` false with an empty `refused` is the silent outcome.
    // The last three members have defaults, so rows without a router or a refusal can stop at the
    // VMAC.
    struct Row {
        const char* what;
        Bytes datagram;
        host::Peer from;
        bool heard;
        std::string address;
        uint16_t port;
        std::optional<bacnet::Vmac> vmac;
        std::optional<uint16_t> network = std::nullopt;
        Bytes mac = {};
        std::string refused = "";
    };
    const std::vector<Row> rows = {
        {"unicast", WithBvlc(0x0A, {}, npdu), v4, true, "10.0.0.2", 47808, std::nullopt},
        {"broadcast", WithBvlc(0x0B, {}, npdu), v4, true, "10.0.0.2", 47808, std::nullopt},
        {"forwarded by a BBMD", WithBvlc(0x04, {192, 0, 2, 9, 0xBA, 0xC1}, npdu), v4, true, "192.0.2.9", 47809,
         std::nullopt},
        {"IPv6 unicast", six, v6, true, "fe80::2%veth0", 47808, 0x0004D2},
        {"IPv6 broadcast", sixBroadcast, v6, true, "fe80::2%veth0", 47808, 0x0004D3},
        {"routed from another network",
         WithBvlc(0x0A, {}, routed),
         v4,
         true,
         "10.0.0.2",
         47808,
         std::nullopt,
         5,
         {0x07}},
        {"routed, broadcast by the router",
         WithBvlc(0x0B, {}, routed),
         v4,
         true,
         "10.0.0.2",
         47808,
         std::nullopt,
         5,
         {0x07}},
        {"a Who-Is", host::WhoIsDatagram({}, true), v4, false, "", 0, std::nullopt},
        {"for another network", WithBvlc(0x0A, {}, elsewhere), v4, false, "", 0, std::nullopt},
        {"routed without a MAC", WithBvlc(0x0A, {}, noMac), v4, false, "", 0, std::nullopt},
        {"BACnet/IP bytes from an IPv6 peer", WithBvlc(0x0A, {}, npdu), v6, false, "", 0, std::nullopt},
        {"another BVLC function", WithBvlc(0x05, {}, npdu), v4, false, "", 0, std::nullopt},
        {"empty", {}, v4, false, "", 0, std::nullopt},
        {"forwarded, the local broadcast",
         WithBvlc(0x04, {255, 255, 255, 255, 0xBA, 0xC0}, npdu),
         v4,
         false,
         "",
         0,
         std::nullopt,
         std::nullopt,
         {},
         "an I-Am of device 1234 forwarded by 10.0.0.2:47808 names the broadcast address (255.255.255.255:47808) as "
         "the device's"},
        {"forwarded, 0.0.0.0",
         WithBvlc(0x04, {0, 0, 0, 0, 0xBA, 0xC0}, npdu),
         v4,
         false,
         "",
         0,
         std::nullopt,
         std::nullopt,
         {},
         "an I-Am of device 1234 forwarded by 10.0.0.2:47808 names the unspecified address (0.0.0.0:47808) as the "
         "device's"},
        {"forwarded, multicast",
         WithBvlc(0x04, {224, 0, 0, 1, 0xBA, 0xC0}, npdu),
         v4,
         false,
         "",
         0,
         std::nullopt,
         std::nullopt,
         {},
         "an I-Am of device 1234 forwarded by 10.0.0.2:47808 names a multicast address (224.0.0.1:47808) as the "
         "device's"},
        {"forwarded, port 0",
         WithBvlc(0x04, {192, 0, 2, 9, 0, 0}, npdu),
         v4,
         false,
         "",
         0,
         std::nullopt,
         std::nullopt,
         {},
         "an I-Am of device 1234 forwarded by 10.0.0.2:47808 names port 0 (192.0.2.9:0) as the device's"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto decoded = host::DecodeHeardIAm({r.datagram.data(), r.datagram.size()}, r.from);
        EXPECT_EQ(decoded.Problem(), r.refused);
        // The result holds either a problem or an optional, and the optional may be empty too.
        // Both ways of hearing nothing become nullopt here, after Problem() has told them apart.
        const std::optional<host::HeardIAm> heard = decoded ? *decoded : std::nullopt;
        ASSERT_EQ(heard.has_value(), r.heard);
        if (!heard) continue;
        EXPECT_EQ(heard->iAm.instance, 1234u);
        EXPECT_EQ(heard->iAm.maxApdu, 480u);
        EXPECT_EQ(heard->iAm.segmentation, 0u);
        EXPECT_EQ(heard->iAm.vendorId, 999u);
        EXPECT_EQ(heard->peer.address, r.address);
        EXPECT_EQ(heard->peer.port, r.port);
        EXPECT_EQ(heard->vmac, r.vmac);
        EXPECT_EQ(heard->network, r.network);
        EXPECT_EQ(heard->mac, r.mac);
        // Every truncation is refused (the length field no longer fits, or the I-Am is cut).
        for (std::size_t n = 0; n < r.datagram.size(); ++n) {
            // Cuts to every length from 0 bytes to one short of the whole. Only rows that were
            // heard get this far. Either kind of "not heard" will do, so both layers of the result
            // are tested.
            const auto cut = host::DecodeHeardIAm({r.datagram.data(), n}, r.from);
            EXPECT_FALSE(cut && *cut) << n << " bytes";
        }
    }
    // Named in the listing by the router's address and the device's network and MAC there.
    const auto viaRouter = host::DecodeHeardIAm({rows[5].datagram.data(), rows[5].datagram.size()}, v4);
    // Index 5 is the "routed from another network" row, so a row inserted before it would change
    // which datagram is listed here.
    ASSERT_TRUE(viaRouter && *viaRouter);
    EXPECT_EQ(host::DeviceLine({**viaRouter, {}}),
              "device 1234 at 10.0.0.2:47808 network 5 mac 07: max APDU 480, segmentation both, vendor 999");
}

// An I-Am from an IPv4 peer with fixed remaining fields; segmentation 3 is the one DeviceLine
// prints as "none". Tests that need IPv6, a VMAC or a route change the returned copy.
host::HeardIAm Heard(uint32_t instance, const std::string& address, uint16_t port = 47808) {
    host::HeardIAm h;
    h.iAm = {instance, 1476, 3, 999};
    h.peer = {address, port, false};
    return h;
}

// Add returns true only for an instance not known before. The first device heard keeps the entry,
// and a later claim from another address or port is kept as a clash instead of replacing it.
TEST(DiscoverCollection, DuplicatesCountOnceAndClashesAreKept) {
    host::IAmCollection c;
    EXPECT_TRUE(c.Add(Heard(20, "10.0.0.2")));
    EXPECT_TRUE(c.Add(Heard(10, "10.0.0.3")));
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.2")));  // heard twice
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.4")));  // another device claims 20
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.4")));
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.2", 47809)));  // the same address, another port
    // Every Add that returned false counts, the plain repeat as well as the three claims from
    // elsewhere.
    EXPECT_EQ(c.Duplicates(), 4u);
    ASSERT_EQ(c.Devices().size(), 2u);
    EXPECT_EQ(c.Devices().begin()->first, 10u);  // by instance
    const auto& twenty = c.Devices().at(20);
    EXPECT_EQ(twenty.first.peer.address, "10.0.0.2");
    EXPECT_EQ(twenty.clashes, (std::vector<std::string>{"10.0.0.4:47808", "10.0.0.2:47809"}));
    EXPECT_EQ(host::DeviceLine(twenty),
              "device 20 at 10.0.0.2:47808: max APDU 1476, segmentation none, vendor 999; instance also claimed by "
              "10.0.0.4:47808; instance also claimed by 10.0.0.2:47809");
}

TEST(DiscoverConfig, OneDevicePerInstanceWithItsAddress) {
    host::IAmCollection c;
    c.Add(Heard(1234, "127.0.0.1", 47809));
    // Heard makes an IPv4 peer, so the flag and the VMAC are set afterwards.
    host::HeardIAm six = Heard(77, "fe80::2%veth0");
    six.peer.ipv6 = true;
    six.vmac = 0x0004D2;
    c.Add(six);
    Json::Value root;
    std::string errors;
    const std::string text = host::DiscoveredConfig(c);
    std::istringstream in(text);
    // The text is parsed back rather than compared, so its layout may change while its content may
    // not.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << text;
    ASSERT_EQ(root.getMemberNames(), std::vector<std::string>{"devices"});
    const Json::Value& d = root["devices"];
    ASSERT_EQ(d.size(), 2u) << text;
    // Devices come out by instance, not in the order heard: 77 is first although it was added
    // second.
    EXPECT_EQ(d[0]["id"].asUInt(), 77u);
    EXPECT_EQ(d[0]["settings"]["ip"].asString(), "fe80::2%veth0");
    // The VMAC is text of six hexadecimal digits with its leading zeros kept; an IPv4 device has
    // no such member.
    EXPECT_EQ(d[0]["settings"]["vmac"].asString(), "0004d2");
    EXPECT_EQ(d[1]["id"].asUInt(), 1234u);
    EXPECT_EQ(d[1]["settings"]["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(d[1]["settings"]["port"].asUInt(), 47809u);
    EXPECT_FALSE(d[1]["settings"].isMember("vmac"));
}

// The value inside a ReadProperty ACK, with and without an array index, and the facts of a
// ReadPropertyMultiple reply, errors included.
TEST(DiscoverReplies, ValuesAndFacts) {
    Bytes name;
    bacnet::AppendCharacterString(name, "Supply air");
    uint8_t buf[64];
    // With an array index the ACK has one more field before the value, so the decoder must find
    // the value whether or not it is there.
    for (uint32_t index : {bacnet::kArrayAll, 3u}) {
        SCOPED_TRACE(index);
        const std::size_t n =
            bacnet::EncodeReadPropertyAck(buf, sizeof buf, {1, 0, 22220, 77, index}, {name.data(), name.size()});
        ASSERT_GT(n, 0u);
        const auto v = bacnet::DecodeReadPropertyAckValue({buf, n});
        ASSERT_TRUE(v);
        const auto objectName = host::PropertyText(*v, host::kPropertyObjectName);
        ASSERT_TRUE(objectName) << objectName.Problem();
        EXPECT_EQ(*objectName, "Supply air");
        // The same value read as another property is a problem, not an empty result, and the text
        // names both the type found and the type expected.
        const auto units = host::PropertyText(*v, host::kPropertyUnits);
        EXPECT_FALSE(units);
        EXPECT_EQ(units.Problem(), "units is a Character String, not an Enumerated");
        // No shortened ACK may yield a value, not even one that lacks only its last byte.
        for (std::size_t cut = 0; cut < n; ++cut) EXPECT_FALSE(bacnet::DecodeReadPropertyAckValue({buf, cut})) << cut;
    }

    Bytes units, unknown;
    bacnet::AppendEnumerated(units, 62);
    // 62 has a name to print, degrees-celsius; 4000 has none and is shown as the bare number.
    bacnet::AppendEnumerated(unknown, 4000);
    // Each property entry is the property, its array index, whether it is an error, the encoded
    // value, and the error's class and code. Properties 77 and 117 are the object's name and
    // units, and class 1 with code 31 prints as object/unknown-object.
    const std::vector<bacnet::ReadAccessResult> results = {
        {0, 22220, {{77, bacnet::kArrayAll, false, name, 0, 0}, {117, bacnet::kArrayAll, false, units, 0, 0}}},
        {0, 22223, {{77, bacnet::kArrayAll, true, {}, 1, 31}, {117, bacnet::kArrayAll, true, {}, 1, 31}}},
        {0, 22226, {{77, bacnet::kArrayAll, false, units, 0, 0}, {117, bacnet::kArrayAll, false, unknown, 0, 0}}},
    };
    struct Row {
        uint32_t instance;
        std::string line;
    };
    // The rows cover four states: both values good, an object the device does not have, a name of
    // the wrong type, and an input absent from the reply. Only unknown-object reads as "missing";
    // in the other cases the line gives the cause for each property.
    const Row rows[] = {
        {22220, "  analog-input 22220: \"Supply air\", units degrees-celsius"},
        {22223, "  analog-input 22223: missing (Error object/unknown-object)"},
        {22226, "  analog-input 22226: name (object-name is an Enumerated, not a Character String), units 4000"},
        {22229, "  analog-input 22229: name (not in the reply), units (not in the reply)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(host::ObjectLine(r.instance, host::FactsOf(results, 0, r.instance)), r.line);
    }
}

// A ReadProperty ACK as a device sends it, with `value` inside.
Bytes Ack(uint8_t invokeId, uint32_t objectType, uint32_t instance, uint32_t property, const Bytes& value) {
    // The encoder reports how many bytes it wrote, and only those are copied, so the result does
    // not depend on this local buffer.
    uint8_t buf[256];
    const std::size_t n = bacnet::EncodeReadPropertyAck(
        buf, sizeof buf, {invokeId, objectType, instance, property, bacnet::kArrayAll}, {value.data(), value.size()});
    return Bytes(buf, buf + n);
}

// Encodes a Character String as it stands inside an ACK, type tag included.
Bytes Text(const std::string& text) {
    Bytes out;
    bacnet::AppendCharacterString(out, text);
    return out;
}

// Encodes the units as an Enumerated, the type PropertyText requires for that property.
Bytes Units(uint32_t units) {
    Bytes out;
    bacnet::AppendEnumerated(out, units);
    return out;
}

// True means the APDU was taken as the outcome of the pending read, be it a value or a refusal,
// and the reads moved on. False means it was not the answer and the same read is still pending.
bool Answer(host::DeviceReads& reads, const Bytes& apdu) { return reads.Answer({apdu.data(), apdu.size()}); }

// The reads of a device that refuses ReadPropertyMultiple: one ReadProperty at a time, each
// reply taken only for the object and property asked (a stale ACK for another, or an Error of
// another service, is passed over), no units asked of an input that is not there.
TEST(DiscoverReads, ReadPropertyByPropertyTakesOnlyTheAnswerToWhatWasAsked) {
    // DeviceReads does no sending of its own: Pending() says what to ask next, and Answer, Fail or
    // Cut tells it what came of that. It begins with one ReadPropertyMultiple for everything.
    host::DeviceReads reads(77);
    ASSERT_TRUE(reads.Pending());
    EXPECT_EQ(reads.Pending()->service, bacnet::kServiceReadPropertyMultiple);
    uint8_t buf[64];
    // A Reject counts as an answer. It ends the attempt with ReadPropertyMultiple, and the reads
    // start over with single properties, the device's own name first. Each frame is copied out of
    // `buf`, which is therefore free for the next one.
    const Bytes reject(buf,
                       buf + bacnet::EncodeRejectPdu(buf, sizeof buf, 1, bacnet::errors::kRejectUnrecognizedService));
    EXPECT_TRUE(Answer(reads, reject));

    ASSERT_TRUE(reads.Pending());
    EXPECT_EQ(reads.Pending()->service, bacnet::kServiceReadProperty);
    EXPECT_EQ(reads.Pending()->objectType, bacnet::kObjectDevice);
    EXPECT_EQ(reads.Pending()->instance, 77u);
    EXPECT_EQ(reads.Pending()->property, host::kPropertyObjectName);
    // Another object's name, another property of this one, another service's Error: not this answer.
    EXPECT_FALSE(Answer(reads, Ack(2, bacnet::kObjectDevice, 78, host::kPropertyObjectName, Text("Other"))));
    EXPECT_FALSE(Answer(reads, Ack(2, bacnet::kObjectDevice, 77, host::kPropertyUnits, Units(62))));
    // An Error PDU names a service but no object or property, so the service is what shows here
    // that it belongs to another request.
    const Bytes wrongService(
        buf, buf + bacnet::EncodeErrorPdu(buf, sizeof buf, 2, bacnet::kServiceReadPropertyMultiple, 1, 31));
    EXPECT_FALSE(Answer(reads, wrongService));
    // The right answer is still accepted after three wrong ones, so none of them used up the
    // pending read.
    EXPECT_TRUE(Answer(reads, Ack(2, bacnet::kObjectDevice, 77, host::kPropertyObjectName, Text("Scripted"))));

    for (std::size_t i = 0; i < std::size(oskvel_facts::kInstances); ++i) {
        const uint32_t instance = oskvel_facts::kInstances[i];
        SCOPED_TRACE(instance);
        ASSERT_TRUE(reads.Pending());
        EXPECT_EQ(reads.Pending()->instance, instance);
        EXPECT_EQ(reads.Pending()->property, host::kPropertyObjectName);
        if (i == 0) {
            EXPECT_TRUE(Answer(reads, Ack(3, 0, instance, host::kPropertyObjectName, Text("Supply air"))));
            ASSERT_TRUE(reads.Pending());
            EXPECT_EQ(reads.Pending()->property, host::kPropertyUnits);
            // The name again, late: not the units.
            EXPECT_FALSE(Answer(reads, Ack(4, 0, instance, host::kPropertyObjectName, Text("Supply air"))));
            EXPECT_TRUE(Answer(reads, Ack(4, 0, instance, host::kPropertyUnits, Units(62))));
        } else if (i == 1) {
            // Silence says nothing about whether the object exists, so the units are still asked
            // after the name has timed out.
            reads.Fail("no reply within 200 ms");
            ASSERT_TRUE(reads.Pending());
            EXPECT_EQ(reads.Pending()->property, host::kPropertyUnits);
            reads.Fail("no reply within 200 ms");
        } else {
            // Unknown-object settles the whole input: the next pass finds the following instance's
            // name pending, not this one's units. The same invoke id serves all seven of these
            // inputs, so repeating it does not stop an answer from being taken.
            const Bytes missing(buf,
                                buf + bacnet::EncodeErrorPdu(buf, sizeof buf, 5, bacnet::kServiceReadProperty, 1, 31));
            EXPECT_TRUE(Answer(reads, missing));
        }
    }
    EXPECT_TRUE(reads.Done());
    EXPECT_EQ(host::FactsLines(reads.Facts())[0],
              "  name \"Scripted\" (read with ReadProperty: ReadPropertyMultiple got Reject unrecognized-service)");
    EXPECT_EQ(host::FactsLines(reads.Facts())[1], "  analog-input 22220: \"Supply air\", units degrees-celsius");
    EXPECT_EQ(host::FactsLines(reads.Facts())[2],
              "  analog-input 22223: name (no reply within 200 ms), units (no reply within 200 ms)");
    // Nine inputs less two: the one that was read and the one that timed out. A timeout leaves an
    // input unknown, and only an input the device denies having counts as missing.
    EXPECT_EQ(host::MissingInputs(reads.Facts()).size(), std::size(oskvel_facts::kInstances) - 2);
}

// A device that answers nothing gets one ReadPropertyMultiple and one ReadProperty; reads cut
// short say how far they got.
TEST(DiscoverReads, SilenceAndCuts) {
    // The first failure ends the ReadPropertyMultiple and the second ends the read of the device's
    // name. After that the reads are done, which spares a silent device eighteen more timeouts,
    // two for each of the nine inputs.
    host::DeviceReads silent(9);
    silent.Fail("no reply within 200 ms");
    silent.Fail("no reply within 200 ms");
    EXPECT_TRUE(silent.Done());
    EXPECT_FALSE(silent.Facts().answered);
    EXPECT_EQ(host::FactsLines(silent.Facts()),
              (std::vector<std::string>{"  name (no reply within 200 ms) (read with ReadProperty: ReadPropertyMultiple "
                                        "got no reply within 200 ms)",
                                        "  objects not read: the device answers no ReadProperty"}));

    // Cut before any answer, so there is no line for a name, only the reason the objects were not
    // read.
    host::DeviceReads early(10);
    early.Cut("the --timeout of 3 s came first (give a longer --timeout)");
    EXPECT_TRUE(early.Done());
    EXPECT_EQ(
        host::FactsLines(early.Facts()),
        (std::vector<std::string>{"  objects not read: the --timeout of 3 s came first (give a longer --timeout)"}));

    host::DeviceReads halfway(11);
    uint8_t buf[64];
    // An Abort leads to single reads just as a Reject or silence does; only the reason in the
    // printed line differs.
    const Bytes abort(buf, buf + bacnet::EncodeAbortPdu(buf, sizeof buf, 1, bacnet::errors::kAbortOther, true));
    EXPECT_TRUE(Answer(halfway, abort));
    EXPECT_TRUE(Answer(halfway, Ack(2, bacnet::kObjectDevice, 11, host::kPropertyObjectName, Text("Eleven"))));
    EXPECT_TRUE(Answer(halfway, Ack(3, 0, 22220, host::kPropertyObjectName, Text("A"))));
    // The name of 22220 has arrived but its units have not. The cut leaves the device's own line
    // and the reason, and prints nothing of the half-read inputs.
    halfway.Cut("interrupted by SIGINT");
    const auto lines = host::FactsLines(halfway.Facts());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  name \"Eleven\" (read with ReadProperty: ReadPropertyMultiple got Abort other)");
    EXPECT_EQ(lines[1], "  objects not read: interrupted by SIGINT");
}

// Facts of a device that has all nine inputs, in slot order. Tests take this complete set and
// spoil single entries, so each states only what is wrong with its device.
host::DeviceFacts AllThere(const std::string& name) {
    host::DeviceFacts f;
    f.device.name = name;
    f.how = "read with ReadPropertyMultiple";
    for (uint32_t instance : oskvel_facts::kInstances) {
        host::ObjectFacts o;
        o.name = "Input " + std::to_string(instance);
        o.units = "degrees-celsius";
        f.inputs.push_back(o);
    }
    return f;
}

Json::Value Parsed(const std::string& text) {
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and works only in
    // functions returning void. When parsing fails the caller gets whatever is in `root`, and the
    // failure is already recorded.
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << text;
    return root;
}

// A device that lacks inputs is left out unless kept, and then says which it lacks; a routed
// device is written with its network and MAC; what was not read says so.
TEST(DiscoverConfig, LackingDevicesRoutedDevicesAndWhatDiscoverFound) {
    host::IAmCollection c;
    c.Add(Heard(1, "10.0.0.2"));
    c.Add(Heard(2, "10.0.0.3"));
    host::HeardIAm routed = Heard(3, "10.0.0.1");
    // The peer address of this device is its router's, so the config needs the network and MAC to
    // reach the device behind it.
    routed.network = 5;
    routed.mac = {0x0a};
    c.Add(routed);
    c.Add(Heard(4, "10.0.0.4"));
    std::map<uint32_t, host::DeviceFacts> facts = {
        {1, AllThere("AHU-1")}, {2, AllThere("Boiler")}, {3, AllThere("VAV")}};
    // Slots 1 and 4 are instances 22223 and 22232, the two listed under "missing" at the end. The
    // units stay set, so the name's unknown-object cause alone is enough to make an input count as
    // lacking.
    facts[2].inputs[1].name.reset();
    facts[2].inputs[1].nameCause = "Error object/unknown-object";
    facts[2].inputs[4].name.reset();
    facts[2].inputs[4].nameCause = "Error object/unknown-object";
    // Facts of a device whose reads were cut before any answer. Nothing is known to be lacking
    // there, so it stays in the config with a note instead of being left out.
    host::DeviceReads cut(4);
    cut.Cut("the --timeout of 3 s came first (give a longer --timeout)");
    facts[4] = cut.Facts();

    std::vector<uint32_t> leftOut;
    // With false, devices that lack inputs are dropped and their instances reported through the
    // last argument. Of devices 1 to 4 only 2 goes, so d[0], d[1] and d[2] are 1, 3 and 4.
    const Json::Value out = Parsed(host::DiscoveredConfig(c, facts, false, &leftOut));
    EXPECT_EQ(leftOut, std::vector<uint32_t>{2});
    const Json::Value& d = out["devices"];
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["discovered"]["name"].asString(), "AHU-1");
    EXPECT_FALSE(d[0]["discovered"].isMember("missing"));
    EXPECT_EQ(d[1]["id"].asUInt(), 3u);
    EXPECT_EQ(d[1]["settings"]["ip"].asString(), "10.0.0.1");
    EXPECT_EQ(d[1]["settings"]["network"].asUInt(), 5u);
    EXPECT_EQ(d[1]["settings"]["mac"].asString(), "0a");
    EXPECT_EQ(d[2]["discovered"]["notRead"].asString(), "the --timeout of 3 s came first (give a longer --timeout)");

    // With true nothing is dropped and device 2 is back at index 1. The list of those left out is
    // optional, so null is accepted.
    const Json::Value kept = Parsed(host::DiscoveredConfig(c, facts, true, nullptr));
    ASSERT_EQ(kept["devices"].size(), 4u);
    EXPECT_EQ(host::OneLineJson(kept["devices"][1]["discovered"]), "{\"missing\":[22223,22232],\"name\":\"Boiler\"}");
}

// The signal map reads back as the names the device gave, keyed by slot, one line each whatever
// the device put in them; its first line says whose names they are.
TEST(DiscoverSignalMap, ReadsBackAsTheDevicesNames) {
    host::IAmCollection c;
    c.Add(Heard(4321, "192.0.2.5"));
    // The names below hold what could break an INI file: a newline that would start a new line, a
    // semicolon, an equals sign, a section header, blanks only, and great length.
    host::DeviceFacts f = AllThere("AHU\n[AI]");
    f.inputs[0].name = "Supply air";
    f.inputs[1].name = "Two\nlines; = [AI]";
    f.inputs[2].name.reset();
    f.inputs[3].name = "  \t ";
    f.inputs[4].name = std::string(300, 'x');
    const std::string text = host::SignalMap(c.Devices().at(4321), f);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // these two lines. The newline in the device name is written as an escape, which keeps the
    // name inside its comment line.
    EXPECT_EQ(text.rfind("; oskvel signal map: written by oskvel-host discover from the object-names of device 4321 at "
                         "192.0.2.5:47808\n; device name \"AHU\\u000a[AI]\"\n",
                         0),
              0u)
        << text;
    // The process id keeps test runs at the same time from writing to each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("discover-map-" + std::to_string(::getpid()) + ".ini");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path) << text;
    const auto names = host::IniSignalNames(path.string());
    // Removed before the checks, so a failed assertion does not leave the file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(names.size(), std::size(oskvel_facts::kInstances)) << text;
    EXPECT_EQ(names[0], std::make_pair(std::size_t{0}, std::string("Supply air")));
    // Only the newline is escaped. The semicolon, equals sign and brackets come back unchanged, as
    // they do no harm within a value.
    EXPECT_EQ(names[1], std::make_pair(std::size_t{1}, std::string("Two\\u000alines; = [AI]")));
    // A slot without a name gets its object type and instance instead, so all nine slots stay
    // present and later ones keep their numbers.
    EXPECT_EQ(names[2], std::make_pair(std::size_t{2}, std::string("analog-input 22226")));
    // The blanks around the tab are gone, but the tab itself was escaped and survives as text, so
    // the label is not empty.
    EXPECT_EQ(names[3], std::make_pair(std::size_t{3}, std::string("\\u0009")));
    EXPECT_EQ(names[4].second, std::string(300, 'x'));  // a label is kept whole
    // The last slot was left as AllThere made it: 22220 + 3 * 8 = 22244, which shows that the odd
    // names before it did not shift the slots.
    EXPECT_EQ(names[8], std::make_pair(std::size_t{8}, std::string("Input 22244")));
}

}  // namespace
