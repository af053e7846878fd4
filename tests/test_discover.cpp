// The socket-free half of `oskvel-host discover`: option texts, Who-Is and I-Am datagrams, the
// collection of devices and the config written of them.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include "BacnetEnvelope6.h"
#include "Discovery.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
        if (!got) continue;
        EXPECT_EQ(*got->low, r.want->first);
        EXPECT_EQ(*got->high, r.want->second);
    }
}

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
    EXPECT_FALSE(env->expectingReply);
    const auto whoIs = bacnet::DecodeWhoIs(env->apdu);
    ASSERT_TRUE(whoIs);
    EXPECT_EQ(*whoIs->low, 1000u);
    EXPECT_EQ(*whoIs->high, 1999u);

    const Bytes broadcast = host::WhoIsDatagram({}, true);
    ASSERT_GE(broadcast.size(), 4u);
    EXPECT_EQ(broadcast[0], 0x81);
    EXPECT_EQ(broadcast[1], 0x0B);
    EXPECT_EQ(bacnet::Read16(broadcast.data() + 2), broadcast.size());
    const auto npdu = bacnet::DecodeNpdu({broadcast.data() + 4, broadcast.size() - 4});
    ASSERT_TRUE(npdu);
    const auto global = bacnet::DecodeWhoIs(npdu->apdu);
    ASSERT_TRUE(global);
    EXPECT_FALSE(global->low);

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

Bytes LocalNpdu(const Bytes& apdu) {
    Bytes out = {0x01, 0x00};
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
}

// Every way an I-Am reaches us, and what is not one: where the device is, and its VMAC.
TEST(DiscoverDatagrams, IAmsByEveryPathAndWhatIsRefused) {
    const bacnet::IAm iAm{1234, 480, 0, 999};
    const Bytes apdu = bacnet::EncodeIAm(iAm);
    const Bytes npdu = LocalNpdu(apdu);
    const host::Peer v4{"10.0.0.2", 47808, false};
    const host::Peer v6{"fe80::2%veth0", 47808, true};
    // Routed from network 5, station 7: SNET, SLEN, SADR.
    Bytes routed = {0x01, 0x08, 0x00, 0x05, 0x01, 0x07};
    routed.insert(routed.end(), apdu.begin(), apdu.end());
    Bytes six(64);
    six.resize(
        bacnet::EncodeUnicastFrame6(six.data(), six.size(), 0x0004D2, 0x111111, false, {apdu.data(), apdu.size()}));
    Bytes sixBroadcast(64);
    sixBroadcast.resize(
        bacnet::EncodeBroadcastFrame6(sixBroadcast.data(), sixBroadcast.size(), 0x0004D3, {apdu.data(), apdu.size()}));

    struct Row {
        const char* what;
        Bytes datagram;
        host::Peer from;
        bool heard;
        std::string address;
        uint16_t port;
        std::optional<bacnet::Vmac> vmac;
    };
    const std::vector<Row> rows = {
        {"unicast", WithBvlc(0x0A, {}, npdu), v4, true, "10.0.0.2", 47808, std::nullopt},
        {"broadcast", WithBvlc(0x0B, {}, npdu), v4, true, "10.0.0.2", 47808, std::nullopt},
        {"forwarded by a BBMD", WithBvlc(0x04, {192, 0, 2, 9, 0xBA, 0xC1}, npdu), v4, true, "192.0.2.9", 47809,
         std::nullopt},
        {"IPv6 unicast", six, v6, true, "fe80::2%veth0", 47808, 0x0004D2},
        {"IPv6 broadcast", sixBroadcast, v6, true, "fe80::2%veth0", 47808, 0x0004D3},
        {"a Who-Is", host::WhoIsDatagram({}, true), v4, false, "", 0, std::nullopt},
        {"routed from another network", WithBvlc(0x0A, {}, routed), v4, false, "", 0, std::nullopt},
        {"BACnet/IP bytes from an IPv6 peer", WithBvlc(0x0A, {}, npdu), v6, false, "", 0, std::nullopt},
        {"another BVLC function", WithBvlc(0x05, {}, npdu), v4, false, "", 0, std::nullopt},
        {"empty", {}, v4, false, "", 0, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto heard = host::DecodeHeardIAm({r.datagram.data(), r.datagram.size()}, r.from);
        ASSERT_EQ(heard.has_value(), r.heard);
        if (!heard) continue;
        EXPECT_EQ(heard->iAm.instance, 1234u);
        EXPECT_EQ(heard->iAm.maxApdu, 480u);
        EXPECT_EQ(heard->iAm.segmentation, 0u);
        EXPECT_EQ(heard->iAm.vendorId, 999u);
        EXPECT_EQ(heard->peer.address, r.address);
        EXPECT_EQ(heard->peer.port, r.port);
        EXPECT_EQ(heard->vmac, r.vmac);
        // Every truncation is refused (the length field no longer fits, or the I-Am is cut).
        for (std::size_t n = 0; n < r.datagram.size(); ++n) {
            EXPECT_FALSE(host::DecodeHeardIAm({r.datagram.data(), n}, r.from)) << n << " bytes";
        }
    }
}

host::HeardIAm Heard(uint32_t instance, const std::string& address, uint16_t port = 47808) {
    host::HeardIAm h;
    h.iAm = {instance, 1476, 3, 999};
    h.peer = {address, port, false};
    return h;
}

TEST(DiscoverCollection, DuplicatesCountOnceAndClashesAreKept) {
    host::IAmCollection c;
    EXPECT_TRUE(c.Add(Heard(20, "10.0.0.2")));
    EXPECT_TRUE(c.Add(Heard(10, "10.0.0.3")));
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.2")));  // heard twice
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.4")));  // another device claims 20
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.4")));
    EXPECT_FALSE(c.Add(Heard(20, "10.0.0.2", 47809)));  // the same address, another port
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
    host::HeardIAm six = Heard(77, "fe80::2%veth0");
    six.peer.ipv6 = true;
    six.vmac = 0x0004D2;
    c.Add(six);
    Json::Value root;
    std::string errors;
    const std::string text = host::DiscoveredConfig(c);
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << text;
    ASSERT_EQ(root.getMemberNames(), std::vector<std::string>{"devices"});
    const Json::Value& d = root["devices"];
    ASSERT_EQ(d.size(), 2u) << text;
    EXPECT_EQ(d[0]["id"].asUInt(), 77u);
    EXPECT_EQ(d[0]["settings"]["ip"].asString(), "fe80::2%veth0");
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
    for (uint32_t index : {bacnet::kArrayAll, 3u}) {
        SCOPED_TRACE(index);
        const std::size_t n =
            bacnet::EncodeReadPropertyAck(buf, sizeof buf, {1, 0, 22220, 77, index}, {name.data(), name.size()});
        ASSERT_GT(n, 0u);
        const auto v = bacnet::DecodeReadPropertyAckValue({buf, n});
        ASSERT_TRUE(v);
        std::string cause;
        EXPECT_EQ(host::PropertyText(*v, host::kPropertyObjectName, cause), "Supply air");
        EXPECT_FALSE(host::PropertyText(*v, host::kPropertyUnits, cause));
        EXPECT_EQ(cause, "units is a Character String, not an Enumerated");
        for (std::size_t cut = 0; cut < n; ++cut) EXPECT_FALSE(bacnet::DecodeReadPropertyAckValue({buf, cut})) << cut;
    }

    Bytes units, unknown;
    bacnet::AppendEnumerated(units, 62);
    bacnet::AppendEnumerated(unknown, 4000);
    const std::vector<bacnet::ReadAccessResult> results = {
        {0, 22220, {{77, bacnet::kArrayAll, false, name, 0, 0}, {117, bacnet::kArrayAll, false, units, 0, 0}}},
        {0, 22223, {{77, bacnet::kArrayAll, true, {}, 1, 31}, {117, bacnet::kArrayAll, true, {}, 1, 31}}},
        {0, 22226, {{77, bacnet::kArrayAll, false, units, 0, 0}, {117, bacnet::kArrayAll, false, unknown, 0, 0}}},
    };
    struct Row {
        uint32_t instance;
        std::string line;
    };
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

}  // namespace
