// Foreign-device registration with a BBMD: the schedule of registrations and renewals, what each
// answer (or none) makes of it and says, and one registration over a socket against a loopback
// BBMD that accepts, refuses or stays silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "LoopbackBbmd.h"
#include "LoopbackSocket.h"
#include "bacnet/Envelope.h"
#include "bacnet/Services.h"
#include "framework/standin/BacnetForeign.h"

using namespace std::chrono_literals;
using bacnet::ForeignRegistration;
using State = ForeignRegistration::State;
using Bytes = std::vector<uint8_t>;
using testbytes::Hex;
using testbytes::Span;

namespace {

bacnet::BbmdConfig Bbmd(uint16_t port = 47808, uint16_t ttl = 300, const std::string& address = "10.0.0.1") {
    bacnet::BbmdConfig c;
    c.address = address;
    c.port = port;
    c.timeToLiveSeconds = ttl;
    return c;
}

sockaddr_in From(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

const Bytes kOk = Hex("81 00 00 06 00 00");
const Bytes kNak = Hex("81 00 00 06 00 30");
const Bytes kDistributeNak = Hex("81 00 00 06 00 60");

}  // namespace

// The whole life of a registration on a clock of the test's: first at once, renewed at half the
// time-to-live, asked again each answer timeout while the BBMD is silent, after a NAK again at
// the next renewal time; every change in words once.
TEST(ForeignRegistration, RegistersRenewsAndSaysWhatEachAnswerMeans) {
    ForeignRegistration r(Bbmd(47808, 300), 3000ms);
    const auto t0 = ForeignRegistration::Clock::now();
    const sockaddr_in bbmd = From("10.0.0.1", 47808);
    EXPECT_EQ(r.Current(), State::Unregistered);
    EXPECT_EQ(r.Status(), "not registered yet with BBMD 10.0.0.1:47808");

    auto first = r.Due(t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Hex("81 05 00 06 01 2c"));  // Register-Foreign-Device, 300 s
    EXPECT_EQ(r.Current(), State::Waiting);
    EXPECT_FALSE(r.Due(t0 + 1s)) << "one registration outstanding at a time";
    // Not from the BBMD, or not a BVLC-Result: not its answer, and somebody else's to judge.
    EXPECT_FALSE(r.Take(Span(kOk), From("10.0.0.2", 47808), t0 + 10ms));
    EXPECT_FALSE(r.Take(Span(kOk), From("10.0.0.1", 47809), t0 + 10ms));
    EXPECT_FALSE(r.Take(Span(Hex("81 0a 00 08 01 00 10 08")), bbmd, t0 + 10ms));
    EXPECT_FALSE(r.Take(Span(kDistributeNak), bbmd, t0 + 10ms)) << "about a broadcast, not the registration";
    const unsigned before = r.Changes();
    EXPECT_TRUE(r.Take(Span(kOk), bbmd, t0 + 20ms));
    EXPECT_EQ(r.Current(), State::Registered);
    EXPECT_GT(r.Changes(), before);
    EXPECT_EQ(r.Status(), "registered as a foreign device with BBMD 10.0.0.1:47808 for 300 s");
    EXPECT_TRUE(r.Standing(t0 + 299s));
    EXPECT_FALSE(r.Standing(t0 + 301s));
    EXPECT_TRUE(r.Take(Span(kOk), bbmd, t0 + 30ms)) << "a duplicate answer is the BBMD's still";
    EXPECT_EQ(r.Current(), State::Registered);

    // The renewal, at half the time-to-live; the standing registration keeps its state meanwhile.
    EXPECT_EQ(r.NextDue(), t0 + 150s);
    EXPECT_FALSE(r.Due(t0 + 149s));
    auto renewal = r.Due(t0 + 150s);
    ASSERT_TRUE(renewal);
    EXPECT_EQ(*renewal, *first);
    EXPECT_EQ(r.Current(), State::Registered);
    // Unanswered: silent after one answer timeout, and asked again every timeout.
    EXPECT_FALSE(r.Due(t0 + 152s));
    const unsigned changes = r.Changes();
    EXPECT_TRUE(r.Due(t0 + 153s));
    EXPECT_EQ(r.Current(), State::Waiting);
    r.Expire(t0 + 156s);
    EXPECT_EQ(r.Current(), State::Silent);
    EXPECT_GT(r.Changes(), changes);
    EXPECT_EQ(r.Status(), "BBMD 10.0.0.1:47808 did not answer the foreign-device registration within 3000 ms");
    EXPECT_TRUE(r.Standing(t0 + 200s)) << "the first registration still stands until its time-to-live ends";

    // Refused: said with the NAK's name, and asked again only at the next renewal time.
    ASSERT_TRUE(r.Due(t0 + 156s));
    EXPECT_TRUE(r.Take(Span(kNak), bbmd, t0 + 157s));
    EXPECT_EQ(r.Current(), State::Refused);
    EXPECT_EQ(r.Status(), "BBMD 10.0.0.1:47808 refused the foreign-device registration (Register-Foreign-Device NAK)");
    EXPECT_FALSE(r.Due(t0 + 157s + 149s));
    EXPECT_TRUE(r.Due(t0 + 157s + 150s));

    // Broadcasts go to the BBMD to distribute, globally.
    const Bytes whoIs = bacnet::EncodeWhoIs({});
    EXPECT_EQ(r.Broadcast(Span(whoIs)), Hex("81 09 00 0c 01 20 ff ff 00 ff 10 08"));
}

TEST(ForeignRegistration, ShortTimesToLiveAndOddBbmds) {
    // A time-to-live of 1 s is renewed once a second, not twice.
    ForeignRegistration quick(Bbmd(47808, 1), 200ms);
    const auto t0 = ForeignRegistration::Clock::now();
    ASSERT_TRUE(quick.Due(t0));
    ASSERT_TRUE(quick.Take(Span(kOk), From("10.0.0.1", 47808), t0));
    EXPECT_EQ(quick.NextDue(), t0 + 1s);

    for (const bacnet::BbmdConfig& odd : {Bbmd(47808, 300, "bbmd.site"), Bbmd(0, 300), Bbmd(47808, 0)}) {
        ForeignRegistration r(odd, 1000ms);
        EXPECT_FALSE(r.Usable());
        EXPECT_FALSE(r.Due(t0));
        EXPECT_NE(r.Status().find("cannot be registered with"), std::string::npos) << r.Status();
    }

    const struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
        const char* problem;
    } cases[] = {
        {"192.168.2.1", true, "192.168.2.1", 47808, ""},
        {"192.168.2.1:47809", true, "192.168.2.1", 47809, ""},
        {"192.168.2.1:0", false, "", 0, "\"192.168.2.1:0\" has no port from 1 to 65535 after its ':'"},
        {"192.168.2.1:", false, "", 0, "\"192.168.2.1:\" has no port from 1 to 65535 after its ':'"},
        {"192.168.2.1:65536", false, "", 0, "\"192.168.2.1:65536\" has no port from 1 to 65535 after its ':'"},
        {"bbmd.site", false, "", 0, "\"bbmd.site\" is not an IPv4 address literal with an optional :PORT"},
        {"", false, "", 0, "\"\" is not an IPv4 address literal with an optional :PORT"},
        {"[fe80::1]:47808", false, "", 0,
         "\"[fe80::1]:47808\" is an IPv6 address: BBMD registration is for BACnet/IP (IPv4) only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto out = bacnet::ParseBbmd(c.text);
        EXPECT_EQ(static_cast<bool>(out), c.ok);
        EXPECT_EQ(out.Problem(), c.problem);
        if (c.ok) {
            EXPECT_EQ(out->address, c.address);
            EXPECT_EQ(out->port, c.port);
        }
    }
}

// Over a socket: the BBMD's answer ends the wait at once; a silent one ends it at the answer
// timeout, not the (later) deadline; datagrams from others are handed on, not swallowed.
TEST(ForeignRegistration, RegisterNowAgainstABbmdThatAcceptsRefusesOrStaysSilent) {
    struct Case {
        const char* name;
        bool silent;
        uint16_t answer;
        State expected;
    } cases[] = {
        {"accepts", false, bacnet::bvlc::kSuccessfulCompletion, State::Registered},
        {"refuses", false, bacnet::bvlc::kRegisterForeignDeviceNak, State::Refused},
        {"silent", true, 0, State::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackBbmd bbmd;
        bbmd.SetSilent(c.silent);
        bbmd.SetAnswer(c.answer);
        LoopbackSocket ours;
        LoopbackSocket other;
        const Bytes hello = {0x81, 0x0a, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
        ::sendto(other.Fd(), hello.data(), hello.size(), 0, LoopbackSocket::To(ours.Port()).Addr(),
                 LoopbackSocket::To(ours.Port()).size);
        // An answer timeout a loaded machine's BBMD thread answers well within.
        ForeignRegistration r(Bbmd(bbmd.Port(), 60, "127.0.0.1"), 1500ms);
        unsigned others = 0;
        const auto start = std::chrono::steady_clock::now();
        const State s = r.RegisterNow(ours.Fd(), start + 5s, [&](bacnet::ByteSpan, const sockaddr_in&) { ++others; });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(s, c.expected) << r.Status();
        EXPECT_EQ(others, 1u);
        ASSERT_EQ(bbmd.Registrations().size(), 1u);
        EXPECT_EQ(bbmd.Registrations()[0].timeToLive, 60);
        EXPECT_EQ(bbmd.Registrations()[0].fromPort, ours.Port());
        if (c.silent) {
            EXPECT_GE(took, 1500ms);
            EXPECT_LT(took, 3500ms) << "the wait ran to the deadline";
        } else {
            EXPECT_LT(took, 1500ms);
        }
    }
}

// The option first, else the environment bacnet-stack's tools read; every bad value named with
// where it came from.
TEST(ForeignRegistration, TheBbmdFromTheOptionOrTheEnvironment) {
    const char* const names[] = {"BACNET_BBMD_ADDRESS", "BACNET_BBMD_PORT", "BACNET_BBMD_TTL",
                                 "BACNET_BBMD_TIMETOLIVE"};
    struct Case {
        const char* name;
        std::string option;
        std::vector<std::pair<const char*, const char*>> env;
        bool ok;
        std::optional<std::string> address;
        uint16_t port, ttl;
        std::string problem;
    } cases[] = {
        {"nothing", "", {}, true, std::nullopt, 0, 0, ""},
        {"the option", "10.1.2.3:47809", {{"BACNET_BBMD_ADDRESS", "10.9.9.9"}}, true, "10.1.2.3", 47809, 300, ""},
        {"the environment",
         "",
         {{"BACNET_BBMD_ADDRESS", "10.9.9.9"}, {"BACNET_BBMD_PORT", "47810"}, {"BACNET_BBMD_TTL", "90"}},
         true,
         "10.9.9.9",
         47810,
         90,
         ""},
        {"bacnet-stack's name for the time-to-live", "10.1.2.3", {{"BACNET_BBMD_TIMETOLIVE", "600"}}, true,
         "10.1.2.3", 47808, 600, ""},
        {"both names, agreeing", "10.1.2.3", {{"BACNET_BBMD_TTL", "600"}, {"BACNET_BBMD_TIMETOLIVE", "600"}}, true,
         "10.1.2.3", 47808, 600, ""},
        {"both names, differing", "10.1.2.3", {{"BACNET_BBMD_TTL", "60"}, {"BACNET_BBMD_TIMETOLIVE", "600"}}, false,
         std::nullopt, 0, 0, "BACNET_BBMD_TTL and BACNET_BBMD_TIMETOLIVE differ (60 s and 600 s): set one"},
        {"a bad port", "", {{"BACNET_BBMD_ADDRESS", "10.9.9.9"}, {"BACNET_BBMD_PORT", "0"}}, false, std::nullopt, 0, 0,
         "BACNET_BBMD_PORT \"0\" is not a port from 1 to 65535"},
        {"a bad time-to-live", "10.1.2.3", {{"BACNET_BBMD_TTL", "0"}}, false, std::nullopt, 0, 0,
         "BACNET_BBMD_TTL \"0\" is not a time-to-live from 1 to 65535 s"},
        {"a bad address", "", {{"BACNET_BBMD_ADDRESS", "bbmd"}}, false, std::nullopt, 0, 0,
         "BACNET_BBMD_ADDRESS \"bbmd\" is not an IPv4 address literal with an optional :PORT"},
        {"a bad option", "bbmd", {}, false, std::nullopt, 0, 0,
         "--bbmd \"bbmd\" is not an IPv4 address literal with an optional :PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : names) ::unsetenv(n);
        for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
        const auto resolved = bacnet::ResolveBbmd(c.option);
        EXPECT_EQ(static_cast<bool>(resolved), c.ok);
        EXPECT_EQ(resolved.Problem(), c.problem);
        const std::optional<bacnet::BbmdConfig> out = resolved ? *resolved : std::nullopt;
        EXPECT_EQ(out.has_value(), c.address.has_value());
        if (out && c.address) {
            EXPECT_EQ(out->address, *c.address);
            EXPECT_EQ(out->port, c.port);
            EXPECT_EQ(out->timeToLiveSeconds, c.ttl);
        }
    }
    for (const char* n : names) ::unsetenv(n);
}
