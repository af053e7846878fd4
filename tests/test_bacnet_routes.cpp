// Routed NPDUs (destination and source network and MAC), the network-layer messages a router
// answers with, and the BVLC messages of a foreign device and its BBMD, without sockets. The
// fixed bytes were captured on the test LAN from bacnet-stack's router-ipv6 (BACnet/IP network 1
// to BACnet/IPv6 network 2, device 4001 behind it), its BBMD, a bacserv that is no BBMD, and its
// bacrp and bacwi; Reject-Message-To-Network is written from the standard's layout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EncoderBounds.h"
#include "HexBytes.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"

using namespace bacnet;
using Bytes = std::vector<uint8_t>;
using testbytes::Hex;
using testbytes::Span;

namespace {

// bacrp 4001 analog-input 0 present-value, through the router: DNET 2, DADR 00 0f a1, hop count 255.
const Bytes kRoutedRequest = Hex("81 0a 00 18 01 24 00 02 03 00 0f a1 ff 00 05 01 0c 0c 00 00 00 00 19 55");
// The router passing on device 4001's answers: SNET 2, SADR 00 0f a1.
const Bytes kRoutedError = Hex("81 0a 00 13 01 08 00 02 03 00 0f a1 50 01 0c 91 01 91 1f");
const Bytes kRoutedNameAck =
    Hex("81 0a 00 27 01 08 00 02 03 00 0f a1 30 01 0c 0c 02 00 0f a1 19 4d 3e 75 0d 00 53 69 6d 70 6c 65 53 65 72 76 "
        "65 72 3f");
const Bytes kRoutedIAm = Hex("81 0a 00 1b 01 08 00 02 03 00 0f a1 10 00 c4 02 00 0f a1 22 05 c4 91 03 22 01 04");
// bacwi's global Who-Is, and the router's copy of it on the B/IPv6 side (DNET 0xffff, SNET 1 with
// bacwi's B/IP address as SADR, hop count 254).
const Bytes kGlobalWhoIs = Hex("81 0b 00 0c 01 20 ff ff 00 ff 10 08");
const Bytes kWhoIsOnTheIpv6Side =
    Hex("82 02 00 18 03 f7 a1 01 28 ff ff 00 00 01 06 0a d5 cf 01 ba c0 fe 10 08");

// bacwi 4002 4002 with BACNET_BBMD_ADDRESS and a time-to-live of 60 s, and what came back.
const Bytes kRegister60 = Hex("81 05 00 06 00 3c");
const Bytes kDistributeWhoIs = Hex("81 09 00 12 01 20 ff ff 00 ff 10 08 0a 0f a2 1a 0f a2");
const Bytes kResultOk = Hex("81 00 00 06 00 00");
const Bytes kRegisterNak = Hex("81 00 00 06 00 30");    // from a bacserv that is no BBMD
const Bytes kDistributeNak = Hex("81 00 00 06 00 60");  // likewise, to the Distribute-Broadcast-To-Network
// The BBMD's broadcast of that Who-Is on its subnet, naming bacwi at 10.213.207.1:47808.
const Bytes kForwardedWhoIs =
    Hex("81 04 00 18 0a d5 cf 01 ba c0 01 20 ff ff 00 ff 10 08 0a 0f a2 1a 0f a2");

// Reject-Message-To-Network, reason 1 (not a router to it), network 5: control 0x80, type 3.
const Bytes kRejectNoRouteTo5 = Hex("01 80 03 01 00 05");

Bytes ApduOf(const Envelope& env) { return Bytes(env.apdu.data, env.apdu.data + env.apdu.size); }
Bytes Of(ByteSpan s) { return Bytes(s.data, s.data + s.size); }

// The APDU of bacrp's request, as the codec writes it.
Bytes RequestApdu(uint8_t invoke, uint32_t type, uint32_t instance, uint32_t property) {
    ReadPropertyRequest r;
    r.invokeId = invoke;
    r.objectType = type;
    r.instance = instance;
    r.property = property;
    Bytes b(kMaxRequestApdu);
    b.resize(EncodeReadPropertyRequest(b.data(), b.size(), r));
    return b;
}

}  // namespace

TEST(BacnetRouteVectors, RequestsToAndRepliesFromADeviceBehindARouter) {
    const uint8_t mac[] = {0x00, 0x0f, 0xa1};
    const NetworkAddress device{2, ByteSpan{mac, sizeof mac}};
    NpduRoute route;
    route.destination = &device;
    const Bytes apdu = RequestApdu(1, kObjectAnalogInput, 0, kPropertyPresentValue);
    Bytes frame(64);
    frame.resize(EncodeUnicastFrame(frame.data(), frame.size(), true, Span(apdu), route));
    EXPECT_EQ(frame, kRoutedRequest);

    auto rq = DecodeEnvelope(Span(kRoutedRequest));
    ASSERT_TRUE(rq);
    EXPECT_TRUE(rq->expectingReply);
    EXPECT_EQ(rq->destinationNetwork, 2);
    EXPECT_EQ(Of(rq->destinationAddress), Bytes(mac, mac + 3));
    EXPECT_FALSE(rq->sourceNetwork);
    EXPECT_FALSE(ForLocalNetwork(*rq));
    EXPECT_EQ(ApduOf(*rq), apdu);

    for (const Bytes* reply : {&kRoutedError, &kRoutedNameAck, &kRoutedIAm}) {
        auto env = DecodeEnvelope(Span(*reply));
        ASSERT_TRUE(env);
        EXPECT_EQ(env->sourceNetwork, 2);
        EXPECT_EQ(Of(env->sourceAddress), Bytes(mac, mac + 3));
        EXPECT_TRUE(ForLocalNetwork(*env));
    }
    const ReadPropertyReply error = DecodeReadPropertyReply(DecodeEnvelope(Span(kRoutedError))->apdu, 1);
    EXPECT_EQ(ReplyCause(error), "Error object/unknown-object");
    const auto name = DecodeReadPropertyAckValue(DecodeEnvelope(Span(kRoutedNameAck))->apdu);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text, "SimpleServer");
    const auto iAm = DecodeIAm(DecodeEnvelope(Span(kRoutedIAm))->apdu);
    ASSERT_TRUE(iAm);
    EXPECT_EQ(iAm->instance, 4001u);

    // The router's reply written back: SNET/SADR on our side of it.
    NpduRoute back;
    back.source = &device;
    const Bytes errorApdu = ApduOf(*DecodeEnvelope(Span(kRoutedError)));
    Bytes again(64);
    again.resize(EncodeUnicastFrame(again.data(), again.size(), false, Span(errorApdu), back));
    EXPECT_EQ(again, kRoutedError);

    // A global broadcast: DNET 0xffff, no DADR; and a B/IPv6 frame with both address fields.
    const NetworkAddress everywhere{kGlobalBroadcastNetwork, {}};
    NpduRoute global;
    global.destination = &everywhere;
    const Bytes whoIs = EncodeWhoIs({});
    Bytes broadcast(32);
    broadcast.resize(EncodeBroadcastFrame(broadcast.data(), broadcast.size(), Span(whoIs), global));
    EXPECT_EQ(broadcast, kGlobalWhoIs);
    auto six = DecodeBvll6Discovery(Span(kWhoIsOnTheIpv6Side));
    ASSERT_TRUE(six && six->envelope);
    EXPECT_EQ(six->envelope->destinationNetwork, kGlobalBroadcastNetwork);
    EXPECT_EQ(six->envelope->sourceNetwork, 1);
    EXPECT_EQ(Of(six->envelope->sourceAddress), Hex("0a d5 cf 01 ba c0"));
    EXPECT_TRUE(DecodeWhoIs(six->envelope->apdu));
}

TEST(BacnetRouteVectors, Ipv6UnicastCarriesTheRouteToo) {
    const uint8_t mac[] = {0x07};
    const NetworkAddress device{5, ByteSpan{mac, 1}};
    NpduRoute route;
    route.destination = &device;
    const Bytes apdu = RequestApdu(9, kObjectAnalogInput, 22220, kPropertyPresentValue);
    Bytes frame(64);
    frame.resize(EncodeUnicastFrame6(frame.data(), frame.size(), 0x123456, 0x0004d2, true, Span(apdu), route));
    EXPECT_EQ(frame, Hex("82 01 00 1c 12 34 56 00 04 d2 01 24 00 05 01 07 ff 00 05 09 0c 0c 00 00 56 cc 19 55"));
    auto m = DecodeBvll6(Span(frame));
    ASSERT_TRUE(m && m->envelope);
    EXPECT_EQ(m->envelope->destinationNetwork, 5);
    EXPECT_EQ(Of(m->envelope->destinationAddress), Bytes{0x07});
    EXPECT_EQ(ApduOf(*m->envelope), apdu);
}

TEST(BacnetRoutes, EveryMacLengthRoundTripsAndUnwritableRoutesAreRefused) {
    const Bytes apdu = {0x10, 0x08};
    const uint8_t mac[kMaxMacSize] = {1, 2, 3, 4, 5, 6, 7};
    for (std::size_t length = 0; length <= kMaxMacSize; ++length) {
        for (uint16_t network : {uint16_t{1}, uint16_t{2}, uint16_t{0x1234}, uint16_t{65534}}) {
            SCOPED_TRACE(std::to_string(length) + " octets on network " + std::to_string(network));
            const NetworkAddress to{network, ByteSpan{mac, length}};
            const NetworkAddress from{static_cast<uint16_t>(65535 - network), ByteSpan{mac, length == 0 ? 1 : length}};
            NpduRoute route;
            route.destination = &to;
            route.source = &from;
            Bytes npdu(kMaxNpduHeaderSize + apdu.size());
            npdu.resize(EncodeNpdu(npdu.data(), npdu.size(), true, Span(apdu), route));
            ASSERT_FALSE(npdu.empty());
            auto env = DecodeNpdu(Span(npdu));
            ASSERT_TRUE(env);
            EXPECT_TRUE(env->expectingReply);
            EXPECT_EQ(env->destinationNetwork, network);
            EXPECT_EQ(Of(env->destinationAddress), Bytes(mac, mac + length));
            EXPECT_EQ(env->sourceNetwork, from.network);
            EXPECT_EQ(Of(env->sourceAddress), Bytes(mac, mac + from.mac.size));
            EXPECT_EQ(ApduOf(*env), apdu);
        }
    }
    const uint8_t eight[8] = {};
    const struct {
        const char* name;
        NetworkAddress destination, source;
        bool hasDestination, hasSource;
    } refused[] = {
        {"destination network 0", {0, ByteSpan{mac, 1}}, {}, true, false},
        {"a destination MAC of 8 octets", {5, ByteSpan{eight, 8}}, {}, true, false},
        {"a MAC on the global broadcast", {kGlobalBroadcastNetwork, ByteSpan{mac, 1}}, {}, true, false},
        {"source network 0", {}, {0, ByteSpan{mac, 1}}, false, true},
        {"source network 0xffff", {}, {kGlobalBroadcastNetwork, ByteSpan{mac, 1}}, false, true},
        {"an empty source MAC", {}, {5, {}}, false, true},
        {"a source MAC of 8 octets", {}, {5, ByteSpan{eight, 8}}, false, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        NpduRoute route;
        if (c.hasDestination) route.destination = &c.destination;
        if (c.hasSource) route.source = &c.source;
        Bytes b(64);
        EXPECT_EQ(EncodeNpdu(b.data(), b.size(), false, Span(apdu), route), 0u);
        EXPECT_EQ(EncodeUnicastFrame(b.data(), b.size(), false, Span(apdu), route), 0u);
        EXPECT_EQ(EncodeUnicastFrame6(b.data(), b.size(), 1, 2, false, Span(apdu), route), 0u);
    }
    // And on the way in: a source network 0 or 0xffff, an empty SADR.
    for (const char* odd : {"01 08 00 00 01 07 10 08", "01 08 ff ff 01 07 10 08", "01 08 00 05 00 10 08"}) {
        EXPECT_FALSE(DecodeNpdu(Span(Hex(odd)))) << odd;
    }
}

TEST(BacnetForeignDeviceVectors, RegistrationResultsAndBroadcastsBothWays) {
    Bytes b(64);
    b.resize(EncodeRegisterForeignDevice(b.data(), b.size(), 60));
    EXPECT_EQ(b, kRegister60);
    auto reg = DecodeBvlc(Span(kRegister60));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->function, bvlc::kRegisterForeignDevice);
    EXPECT_EQ(reg->timeToLive, 60);
    EXPECT_EQ(EncodeRegisterForeignDevice(b.data(), 64, 0), 0u);  // a time-to-live of 0 means nothing

    const struct {
        const Bytes* bytes;
        uint16_t code;
        const char* name;
    } results[] = {
        {&kResultOk, bvlc::kSuccessfulCompletion, "Successful completion"},
        {&kRegisterNak, bvlc::kRegisterForeignDeviceNak, "Register-Foreign-Device NAK"},
        {&kDistributeNak, bvlc::kDistributeBroadcastToNetworkNak, "Distribute-Broadcast-To-Network NAK"},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.name);
        auto m = DecodeBvlc(Span(*r.bytes));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->function, bvlc::kResult);
        EXPECT_EQ(m->resultCode, r.code);
        EXPECT_EQ(BvlcResultName(r.code), r.name);
        Bytes out(8);
        out.resize(EncodeBvlcResult(out.data(), out.size(), r.code));
        EXPECT_EQ(out, *r.bytes);
    }
    EXPECT_EQ(BvlcResultName(0x0070), "result code 0x0070");

    const NetworkAddress everywhere{kGlobalBroadcastNetwork, {}};
    NpduRoute global;
    global.destination = &everywhere;
    WhoIs ranged;
    ranged.low = 4002;
    ranged.high = 4002;
    const Bytes whoIs = EncodeWhoIs(ranged);
    Bytes d(64);
    d.resize(EncodeDistributeBroadcastFrame(d.data(), d.size(), Span(whoIs), global));
    EXPECT_EQ(d, kDistributeWhoIs);
    auto dm = DecodeBvlc(Span(kDistributeWhoIs));
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->function, bvlc::kDistributeBroadcastToNetwork);
    auto denv = DecodeNpdu(dm->npdu);
    ASSERT_TRUE(denv);
    EXPECT_EQ(ApduOf(*denv), whoIs);

    auto fm = DecodeBvlc(Span(kForwardedWhoIs));
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->function, bvlc::kForwardedNpdu);
    EXPECT_EQ(Bytes(fm->originator.ip, fm->originator.ip + 4), Hex("0a d5 cf 01"));
    EXPECT_EQ(fm->originator.port, 47808);
    EXPECT_EQ(Of(fm->npdu), Bytes(kDistributeWhoIs.begin() + 4, kDistributeWhoIs.end()));
    Bytes f(64);
    f.resize(EncodeForwardedNpdu(f.data(), f.size(), fm->originator, fm->npdu));
    EXPECT_EQ(f, kForwardedWhoIs);

    for (const Bytes* plain : {&kRoutedRequest, &kGlobalWhoIs}) {
        auto m = DecodeBvlc(Span(*plain));
        ASSERT_TRUE(m);
        EXPECT_EQ(Of(m->npdu), Bytes(plain->begin() + 4, plain->end()));
    }
}

TEST(BacnetNetworkMessages, ARoutersRejectBothWaysAndOtherMessagesTold) {
    Bytes b(16);
    b.resize(EncodeRejectMessageToNetwork(b.data(), b.size(), netmsg::kRejectNoRoute, 5));
    EXPECT_EQ(b, kRejectNoRouteTo5);
    auto m = DecodeNetworkMessage(Span(kRejectNoRouteTo5));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, netmsg::kRejectMessageToNetwork);
    EXPECT_EQ(m->rejectReason, netmsg::kRejectNoRoute);
    EXPECT_EQ(m->network, 5);
    EXPECT_EQ(NetworkRejectReasonName(netmsg::kRejectNoRoute), "no route to that network");
    EXPECT_EQ(NetworkRejectReasonName(99), "reason 99");
    EXPECT_FALSE(DecodeNpdu(Span(kRejectNoRouteTo5)));  // no APDU to take from it

    // The router's own search for network 5 (Who-Is-Router-To-Network, globally broadcast).
    const Bytes whoIsRouter = Hex("01 a0 ff ff 00 ff 00 00 05");
    auto who = DecodeNetworkMessage(Span(whoIsRouter));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->type, netmsg::kWhoIsRouterToNetwork);
    EXPECT_EQ(Of(who->body), Hex("00 05"));
    const Bytes busyTo5And6 = Hex("01 80 04 00 05 00 06");
    auto busy = DecodeNetworkMessage(Span(busyTo5And6));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->network, 5);
    const char* odd[] = {
        "01 80 03 01 00",        // a reject without its network's second octet
        "01 80 03 01 00 05 00",  // and with one octet more
        "01 80",                 // no message type
        "01 80 80 00",           // a proprietary one without its vendor id
        "01 80 04 00 05 00",     // an odd list of networks
        "01 00 10 08",           // an APDU
        "02 80 03 01 00 05",     // another NPDU version
    };
    for (const char* o : odd) EXPECT_FALSE(DecodeNetworkMessage(Span(Hex(o)))) << o;
}

// One decoder for whatever a socket hears, on either link: the kind of message, who sent the NPDU,
// its network fields and APDU, each from a captured frame (the BACnet/IPv6 ones and the router's
// reject from test_bacnet_codec's and this file's layouts).
TEST(BacnetDatagram, EveryKindOnBothLinksFromOneDecoder) {
    using K = DatagramKind;
    const Bytes rejectNoRoute = Hex("81 0a 00 0a 01 80 03 01 00 05");
    const Bytes unicast6 = Hex("82 01 00 1d 00 04 d2 12 34 56 01 00 30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f");
    struct Case {
        const char* what;
        Bytes frame;
        Link link;
        K kind;
        bool apdu, networkMessage;
        std::optional<uint32_t> iAmInstance;  // IAmIn
    };
    const Case cases[] = {
        {"routed request", kRoutedRequest, Link::Ip, K::Unicast, true, false, std::nullopt},
        {"routed I-Am", kRoutedIAm, Link::Ip, K::Unicast, true, false, 4001u},
        {"global Who-Is", kGlobalWhoIs, Link::Ip, K::Broadcast, true, false, std::nullopt},
        {"distributed Who-Is", kDistributeWhoIs, Link::Ip, K::DistributeBroadcast, true, false, std::nullopt},
        {"forwarded Who-Is", kForwardedWhoIs, Link::Ip, K::Forwarded, true, false, std::nullopt},
        {"register", kRegister60, Link::Ip, K::RegisterForeignDevice, false, false, std::nullopt},
        {"result", kRegisterNak, Link::Ip, K::Result, false, false, std::nullopt},
        {"router's reject", rejectNoRoute, Link::Ip, K::Unicast, false, true, std::nullopt},
        {"IPv6 Who-Is", kWhoIsOnTheIpv6Side, Link::Ip6, K::Broadcast, true, false, std::nullopt},
        {"IPv6 unicast", unicast6, Link::Ip6, K::Unicast, true, false, std::nullopt},
        {"IPv6 resolution", Hex("82 06 00 07 12 34 56"), Link::Ip6, K::VirtualAddressResolution, false, false,
         std::nullopt},
        {"IPv6 resolution ACK", Hex("82 07 00 0a 00 04 d2 12 34 56"), Link::Ip6, K::VirtualAddressResolutionAck, false,
         false, std::nullopt},
        {"IPv6 address resolution", Hex("82 03 00 0a 12 34 56 0a 0b 0c"), Link::Ip6, K::AddressResolution, false,
         false, std::nullopt},
        {"IPv6 address resolution ACK", Hex("82 05 00 0a 0a 0b 0c 12 34 56"), Link::Ip6, K::AddressResolutionAck,
         false, false, std::nullopt},
        {"IPv6 result", Hex("82 00 00 09 00 04 d2 00 60"), Link::Ip6, K::Result, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = DecodeDatagram(Span(c.frame));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->link, c.link);
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_EQ(d->envelope.has_value(), c.apdu);
        EXPECT_EQ(d->networkMessage.has_value(), c.networkMessage);
        const auto iAm = IAmIn(*d);
        EXPECT_EQ(iAm ? std::optional<uint32_t>(iAm->instance) : std::nullopt, c.iAmInstance);
        for (std::size_t cut = 0; cut < c.frame.size(); ++cut) {
            const Bytes raw(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(DecodeDatagram(Span(raw))) << cut;
        }
    }

    // Who sent it: the originator a BBMD names; the BACnet/IPv6 VMACs; the router's SNET and SADR.
    const auto forwarded = DecodeDatagram(Span(kForwardedWhoIs));
    ASSERT_TRUE(forwarded && forwarded->originator);
    EXPECT_EQ(Bytes(forwarded->originator->ip, forwarded->originator->ip + 4), Hex("0a d5 cf 01"));
    EXPECT_EQ(forwarded->originator->port, 47808);
    const auto routed = DecodeDatagram(Span(kRoutedIAm));
    ASSERT_TRUE(routed && routed->envelope && routed->envelope->sourceNetwork);
    EXPECT_FALSE(routed->originator);
    EXPECT_EQ(*routed->envelope->sourceNetwork, 2);
    EXPECT_EQ(Of(routed->envelope->sourceAddress), Hex("00 0f a1"));
    const auto six = DecodeDatagram(Span(unicast6));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->sourceVmac, 0x0004D2u);
    EXPECT_EQ(six->destinationVmac, 0x123456u);
    EXPECT_NE(UnicastFor(*six, 0x123456), nullptr);
    EXPECT_EQ(UnicastFor(*six, 0x123457), nullptr) << "a unicast to another VMAC is not ours";
    EXPECT_EQ(UnicastFor(*DecodeDatagram(Span(kGlobalWhoIs)), 0), nullptr) << "a broadcast is no unicast";
    EXPECT_EQ(DecodeDatagram(Span(kRegisterNak))->resultCode, bvlc::kRegisterForeignDeviceNak);
    EXPECT_EQ(DecodeDatagram(Span(kRegister60))->timeToLive, 60);
    EXPECT_EQ(DecodeDatagram(Span(rejectNoRoute))->networkMessage->network, 5);

    // Neither link's: another BVLL type, a length that is not the datagram's, an unknown function.
    for (const char* odd : {"83 0a 00 06 01 00", "81 0a 00 07 01 00", "81 0c 00 06 00 00", "82 09 00 07 12 34 56", ""}) {
        EXPECT_FALSE(DecodeDatagram(Span(Hex(odd)))) << odd;
    }
}

// Every cut of every vector, with the BVLC length left as it was and with it fixed up to the
// cut: refused by the decoder of its layer, or where a shorter message is still well formed, its
// contents refused one layer up. Copied to its exact size, so that ASan sees a read past the end.
TEST(BacnetRouteShrinking, EveryTruncationIsRefused) {
    const Bytes datagrams[] = {kRoutedRequest, kRoutedError,   kRoutedNameAck, kRoutedIAm,     kGlobalWhoIs,
                               kRegister60,    kDistributeWhoIs, kResultOk,    kRegisterNak,   kForwardedWhoIs};
    for (const Bytes& full : datagrams) {
        SCOPED_TRACE(::testing::PrintToString(full));
        const auto whole = DecodeBvlc(Span(full));
        ASSERT_TRUE(whole);
        Bytes longer = full;
        longer.push_back(0);
        EXPECT_FALSE(DecodeBvlc(Span(longer)));
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(cut);
            Bytes raw(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(DecodeBvlc(Span(raw)));
            EXPECT_FALSE(DecodeEnvelope(Span(raw)));
            if (cut < 4) continue;
            raw[2] = static_cast<uint8_t>(cut >> 8);
            raw[3] = static_cast<uint8_t>(cut & 0xFF);
            const auto m = DecodeBvlc(Span(raw));
            if (!m) continue;
            // Only an NPDU-carrying function survives a cut; its NPDU or APDU then must not decode
            // as the whole did.
            ASSERT_FALSE(m->npdu.size == 0);
            Bytes npdu(m->npdu.data, m->npdu.data + m->npdu.size);
            const auto env = DecodeNpdu(Span(npdu));
            if (!env) continue;
            const std::size_t wholeApdu = DecodeNpdu(whole->npdu)->apdu.size;
            EXPECT_LT(env->apdu.size, wholeApdu);
            Bytes apdu = ApduOf(*env);
            EXPECT_FALSE(DecodeIAm(Span(apdu)));
            EXPECT_FALSE(DecodeReadPropertyRequest(Span(apdu)));
            EXPECT_FALSE(DecodeReadPropertyAckValue(Span(apdu)));
            // "10 08" alone is a whole Who-Is: APDUs carry no length of their own.
            if (apdu.size() > 2) {
                EXPECT_FALSE(DecodeWhoIs(Span(apdu)));
            }
        }
    }
    for (std::size_t cut = 0; cut < kRejectNoRouteTo5.size(); ++cut) {
        Bytes raw(kRejectNoRouteTo5.begin(), kRejectNoRouteTo5.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(DecodeNetworkMessage(Span(raw))) << cut;
    }
}

TEST(BacnetRouteShrinking, EncodersRefuseSmallBuffersAndWriteNothingPastThem) {
    const uint8_t mac[] = {0x00, 0x0f, 0xa1};
    const NetworkAddress device{2, ByteSpan{mac, 3}};
    NpduRoute route;
    route.destination = &device;
    NpduRoute both = route;
    both.source = &device;
    const uint8_t apdu[] = {0x10, 0x08};
    const BipAddress originator{{10, 213, 207, 1}, 47808};
    using testbytes::Encode;
    const std::pair<const char*, Encode> encoders[] = {
        {"routed unicast", [&](uint8_t* b, std::size_t n) { return EncodeUnicastFrame(b, n, true, {apdu, 2}, route); }},
        {"routed npdu", [&](uint8_t* b, std::size_t n) { return EncodeNpdu(b, n, true, {apdu, 2}, both); }},
        {"routed IPv6 unicast",
         [&](uint8_t* b, std::size_t n) { return EncodeUnicastFrame6(b, n, 1, 2, true, {apdu, 2}, route); }},
        {"broadcast", [&](uint8_t* b, std::size_t n) { return EncodeBroadcastFrame(b, n, {apdu, 2}, route); }},
        {"distribute", [&](uint8_t* b, std::size_t n) { return EncodeDistributeBroadcastFrame(b, n, {apdu, 2}); }},
        {"register", [&](uint8_t* b, std::size_t n) { return EncodeRegisterForeignDevice(b, n, 300); }},
        {"result", [&](uint8_t* b, std::size_t n) { return EncodeBvlcResult(b, n, 0x30); }},
        {"forwarded", [&](uint8_t* b, std::size_t n) { return EncodeForwardedNpdu(b, n, originator, {apdu, 2}); }},
        {"reject", [&](uint8_t* b, std::size_t n) { return EncodeRejectMessageToNetwork(b, n, 1, 5, &device); }},
    };
    testbytes::ExpectEncodersKeepToTheirRoom({std::begin(encoders), std::end(encoders)});
}
