// Why a link fails, in words: the client's cause for each fault, the names behind them, the
// device's LinkReport calls, and the link settings checked instead of defaulted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "FixedPort.h"
#include "LoopbackResponder.h"
#include "LoopbackSocket.h"
#include "RecordingController.h"
#include "RoundRequest.h"
#include "StdoutCapture.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/LinkSettings.h"
#include "oskvel.h"

namespace {

using Answer = LoopbackResponder::Answer;
using Plan = LoopbackResponder::Plan;

// Long enough that an answer sent at once, or a grace that has room, is in time on a loaded machine.
constexpr unsigned kTimeoutMs = 1000;

// What one case sets up: a responder that follows a plan, or a port with nobody on it.
struct Scene {
    // Null where no responder is wanted. The scene owns this and the held socket, so it must
    // outlive the client that talks to them.
    std::unique_ptr<LoopbackResponder> dev;
    std::unique_ptr<LoopbackSocket> held;  // a port taken, nobody answering on it
    bacnet::ClientConfig config;
};

// Builds the responder first and then points the config at the port it got. A local port is left
// at its default, so a case that needs one sets it afterwards.
Scene Answering(const Plan& plan) {
    Scene s;
    s.dev = std::make_unique<LoopbackResponder>();
    s.dev->SetPlan(plan);
    s.config.address = LoopbackResponder::Address();
    s.config.port = s.dev->Port();
    s.config.apduTimeoutMs = kTimeoutMs;
    return s;
}

// The overload that makes a plan, not a scene: Answering(Answering(Answer::Error)) builds the plan
// inside and the scene around it. The reason matters to the Reject and Abort cases.
Plan Answering(Answer answer, uint8_t reason = 0) {
    Plan p;
    p.answer = answer;
    p.reason = reason;
    return p;
}

// The class and code go out as numbers, so a case can also send a pair that the name tables do not
// hold, such as 9 and 300.
Plan ErrorPlan(uint32_t errorClass, uint32_t errorCode) {
    Plan p = Answering(Answer::Error);
    p.errorClass = errorClass;
    p.errorCode = errorCode;
    return p;
}

// Replaces the first occurrence and returns text without the placeholder unchanged, so the tests
// can pass it any expected cause, whether or not it names a port.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Runs a table of faults through one Send and, if that succeeds, one Receive, and compares the
// whole cause text. The scenes are functions so that a responder or a taken port exists just for
// its own case.
TEST(LinkCauses, EachFaultIsToldInItsOwnWords) {
    struct Fault {
        const char* name;
        std::function<Scene()> scene;
        bool sent;          // whether Send succeeds
        std::string cause;  // "{port}": the scene's local port
        bool replied;       // a reply settled it
        unsigned strays;
    };
    // A scene without a responder: whatever happens comes from the address and port alone.
    const auto to = [](const char* address, uint16_t port) {
        Scene s;
        s.config.address = address;
        s.config.port = port;
        s.config.apduTimeoutMs = kTimeoutMs;
        return s;
    };
    Plan late;  // the answer after the timeout, two strays ahead of it
    // 2 * 1000 = 2000 ms, a full timeout beyond the wait, so that a slow machine does not let the
    // real answer in.
    late.delayMs = 2 * kTimeoutMs;
    late.spoofed = true;
    late.oldInvokeId = true;
    // An empty cause marks the one row in which a value is read. The ports are not known until the
    // scene exists, so the texts hold placeholders that are filled in at the comparison.
    const std::vector<Fault> faults = {
        {"answered", [] { return Answering(Plan{}); }, true, "", true, 0},
        {"no listener", [&] { return to("127.0.0.1", PortBelowEphemeralRange()); }, true,
         "nobody listening at 127.0.0.1:{device port} (ICMP port unreachable)", false, 0},
        {"Error", [] { return Answering(Answering(Answer::Error)); }, true, "Error object/unknown-object", true, 0},
        {"Error unknown-property", [] { return Answering(ErrorPlan(2, 32)); }, true, "Error property/unknown-property",
         true, 0},
        {"Error past the tables", [] { return Answering(ErrorPlan(9, 300)); }, true, "Error class-9/code-300", true, 0},
        {"Reject", [] { return Answering(Answering(Answer::Reject, 9)); }, true, "Reject unrecognized-service", true,
         0},
        {"Abort", [] { return Answering(Answering(Answer::Abort, 4)); }, true, "Abort segmentation-not-supported", true,
         0},
        {"timeout", [] { return Answering(Answering(Answer::Drop)); }, true, "no reply within 1000 ms", false, 0},
        {"timeout with strays", [&] { return Answering(late); }, true,
         "no reply within 1000 ms (2 stray datagrams ignored)", false, 2},
        {"wrong type", [] { return Answering(Answering(Answer::OtherType)); }, true,
         "reply is not a REAL but application tag 2 (Unsigned)", true, 0},
        {"segmented", [] { return Answering(Answering(Answer::SegmentedAck)); }, true,
         "segmented reply (not supported)", true, 0},
        {"bind busy",
         [] {
             Scene s = Answering(Plan{});
             s.held = std::make_unique<LoopbackSocket>("0.0.0.0");  // the client binds any address
             // The client is told to bind the very port that the held socket occupies, so Send
             // fails before a request goes out.
             s.config.localPort = s.held->Port();
             return s;
         },
         false, "cannot bind local port {port}: Address already in use", false, 0},
        {"send error", [&] { return to("127.0.0.1", 0); }, false, "send to 127.0.0.1:0 failed: Invalid argument", false,
         0},
        {"host name", [&] { return to("localhost", 47808); }, false,
         "address \"localhost\" does not parse (give an address literal, e.g. 127.0.0.1)", false, 0},
        {"IPv6 resolution unanswered",
         [] {
             Scene s;
             try {
                 s.held = std::make_unique<LoopbackSocket>("::1");
             } catch (const std::runtime_error&) {
                 // The scene goes back with its address still empty, which the loop below takes as
                 // the sign to skip the case.
                 return s;  // no IPv6 loopback here
             }
             s.config.address = "::1";
             // The held socket takes the datagrams in but nothing reads or answers them. Because
             // the port is open there is no ICMP error either, and the address resolution has to
             // run into its timeout.
             s.config.port = s.held->Port();
             s.config.apduTimeoutMs = kTimeoutMs;
             return s;
         },
         true, "no reply to the IPv6 address resolution within 1000 ms", false, 0},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Scene s = f.scene();
        // A skipped row goes on to the next one; GTEST_SKIP would end the whole test and lose the
        // rows after it.
        if (s.config.address.empty()) {
            std::cout << "skipped (no such loopback here): " << f.name << std::endl;
            continue;
        }
        // Declared after the scene, so it is destroyed before the responder or the held socket.
        bacnet::ReadPropertyClient client(s.config);
        // Object type 0 is analog-input and property 85 present-value, the same request that a
        // device's round sends.
        const bool sent = client.Send(0, 22220, 85, bacnet::kArrayAll);
        EXPECT_EQ(sent, f.sent);
        if (!sent) {
            // A Send that fails has its cause ready at once, so the case ends here without a
            // Receive. The {port} text is filled from the scene's local port.
            EXPECT_EQ(client.Last().cause, Replaced(f.cause, "{port}", std::to_string(s.config.localPort)));
            continue;
        }
        // After a good Send the cause is empty: the outcome is not settled until Receive.
        EXPECT_EQ(client.Last().cause, "");
        ASSERT_FALSE(client.Last().request.empty());
        // The first octet is the BVLL type: 0x82 for BACnet/IPv6, 0x81 for BACnet/IP.
        EXPECT_EQ(client.Last().request[0], s.config.address == "::1" ? 0x82 : 0x81);
        float value = 0.0f;
        // Receive has to return true exactly where no cause is expected. An Error, Reject or Abort
        // is a reply but still a failed read.
        EXPECT_EQ(client.Receive(value), f.cause.empty());
        const bacnet::Exchange& e = client.Last();
        EXPECT_EQ(e.cause, Replaced(f.cause, "{device port}", std::to_string(s.config.port)));
        // Ignored datagrams do not count as the reply: with two strays and a timeout, reply stays
        // empty while strays is 2.
        EXPECT_EQ(!e.reply.empty(), f.replied);
        EXPECT_EQ(e.strays, f.strays);
        // An answer, or the kernel's word that nobody listens, ends the wait; else the timeout.
        if (f.replied || f.cause.rfind("nobody listening", 0) == 0) {
            // The time is in microseconds, so the limit is 1000 * 1000 = 1000000. A fault that is
            // already settled must not sit out the timeout.
            EXPECT_LT(e.micros, kTimeoutMs * 1000u);
        } else {
            EXPECT_GE(e.micros, kTimeoutMs * 1000u);
        }
    }
}

// A device slower than the timeout: the reply to the request that timed out comes during the
// next one, which says how late it was instead of "no reply".
TEST(LinkCauses, AReplyAfterTheTimeoutSaysHowLateItCame) {
    Plan slow;
    // 1000 * 3 / 2 = 1500 ms: the first answer misses its own wait and lands about 500 ms into the
    // second one. The second answer cannot come before about 2500 ms, when the second wait, ending
    // near 2000 ms, is over.
    slow.delayMs = kTimeoutMs * 3 / 2;
    Scene s = Answering(slow);
    bacnet::ReadPropertyClient client(s.config);
    float value = 0.0f;
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    EXPECT_FALSE(client.Receive(value));
    EXPECT_EQ(client.Last().cause, "no reply within 1000 ms");  // nothing known yet
    ASSERT_TRUE(client.Send(0, 22221, 85, bacnet::kArrayAll));
    // Still a failure: the late reply belongs to the first request and gives no value for this
    // one, it just supplies the cause.
    EXPECT_FALSE(client.Receive(value));
    const std::string cause = client.Last().cause;
    const std::string head = "reply came ",
                      tail = " ms after the request, after the 1000 ms timeout (raise apduTimeoutMs)";
    ASSERT_EQ(cause.rfind(head, 0), 0u) << cause;
    // Strictly longer than head and tail together, so at least one character is left between them
    // for the number.
    ASSERT_GT(cause.size(), head.size() + tail.size()) << cause;
    EXPECT_EQ(cause.substr(cause.size() - tail.size()), tail) << cause;
    // stoi stops at the first character that is not a digit, so "1503 ms after" gives 1503.
    const int lateMs = std::stoi(cause.substr(head.size()));
    EXPECT_GE(lateMs, static_cast<int>(slow.delayMs));
    // The reply can be noticed no later than the end of the second wait, 2 * 1000 ms after the
    // first request; the extra 100 ms allow for scheduling.
    EXPECT_LT(lateMs, static_cast<int>(2 * kTimeoutMs + 100));
}

// After the last exchange nothing would see a late reply: AwaitLateReply waits for it, bounded,
// and only after a Receive that timed out.
TEST(LinkCauses, AGraceWaitAfterATimeoutNamesTheLateReplyAndIsBounded) {
    // One row: how late the device is, how long the wait may last, and what the wait and the cause
    // must then say.
    struct Case {
        const char* name;
        unsigned delayMs;  // how late the device answers; 0: at once
        unsigned graceMs;
        bool sendAgain;  // another request goes out before the wait
        bool late;       // AwaitLateReply says the reply came
        // The cause after the wait. "{N}" stands for a measured number, which is checked against a
        // range instead of an exact value.
        std::string cause;
    };
    const std::string named = "reply came {N} ms after the request, after the 1000 ms timeout (raise apduTimeoutMs)";
    // The grace starts when Receive gives up, about 1000 ms after the request. In the first row it
    // lasts until about 2000 ms, with the reply due at 1500. In the second it ends at about 1500
    // ms, long before the reply at 4000.
    const std::vector<Case> cases = {
        {"comes within the grace", kTimeoutMs * 3 / 2, kTimeoutMs, false, true, named},
        {"comes after the grace", kTimeoutMs * 4, kTimeoutMs / 2, false, false, "no reply within 1000 ms"},
        {"answered in time", 0, kTimeoutMs, false, false, ""},
        {"another request since", kTimeoutMs * 3 / 2, kTimeoutMs, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        plan.delayMs = c.delayMs;
        Scene s = Answering(plan);
        bacnet::ReadPropertyClient client(s.config);
        float value = 0.0f;
        ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        // Without a delay the value is read in time, otherwise Receive times out, which is the
        // state that AwaitLateReply needs.
        EXPECT_EQ(client.Receive(value), c.delayMs == 0);
        if (c.sendAgain) {
            // The new Send replaces the exchange that timed out. Its own cause is still empty,
            // which is why the row expects "" although the first request failed.
            ASSERT_TRUE(client.Send(0, 22223, 85, bacnet::kArrayAll));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.AwaitLateReply(std::chrono::milliseconds(c.graceMs)), c.late);
        const long long waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Bounded by the grace (with room for a slow scheduler); no grace at all where there is
        // nothing to wait for.
        EXPECT_LE(waited, c.graceMs + 500LL);
        if (c.delayMs == 0 || c.sendAgain) {
            // Half the grace separates returning at once from waiting it out: with 1000 ms of
            // grace the call must be back in under 500.
            EXPECT_LT(waited, c.graceMs / 2LL);
        }
        const std::string cause = client.Last().cause;
        const std::size_t n = c.cause.find("{N}");
        // No placeholder means that the text is fixed and can be compared whole.
        if (n == std::string::npos) {
            EXPECT_EQ(cause, c.cause);
            continue;
        }
        // The 3 skips the characters of "{N}"; what lies before and after it must match literally.
        const std::string head = c.cause.substr(0, n), tail = c.cause.substr(n + 3);
        ASSERT_EQ(cause.rfind(head, 0), 0u) << cause;
        ASSERT_GT(cause.size(), head.size() + tail.size()) << cause;
        EXPECT_EQ(cause.substr(cause.size() - tail.size()), tail) << cause;
        const int lateMs = std::stoi(cause.substr(head.size()));
        EXPECT_GE(lateMs, static_cast<int>(c.delayMs));
        // Measured from the request, the latest reply the wait can see comes after the timeout
        // plus the grace: 1000 + 1000 ms here, with 100 ms to spare.
        EXPECT_LT(lateMs, static_cast<int>(kTimeoutMs + c.graceMs + 100));
    }
}

// An answer to our invoke id from the device's address but another VMAC names both VMACs.
TEST(LinkCauses, AReplyFromAnotherVmacNamesBoth) {
    std::unique_ptr<LoopbackSocket> device;
    try {
        device = std::make_unique<LoopbackSocket>("::1", 0, 2000);
    } catch (const std::runtime_error& e) {
        // The constructor throws where ::1 cannot be used. That is a property of the machine and
        // not of the client, so the test skips instead of failing.
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    bacnet::ClientConfig c;
    c.address = "::1";
    c.port = device->Port();
    c.apduTimeoutMs = kTimeoutMs;
    // With the device's VMAC given, the first datagram is the ReadProperty request itself and not
    // an address resolution, which is what the decoding below relies on.
    c.vmac = 0x00002A;
    // Fixed so that the hand-made frame can address its destination VMAC.
    c.localVmac = 0x000101;
    bacnet::ReadPropertyClient client(c);
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));

    uint8_t in[1500];
    LoopbackSocket::Endpoint from;
    from.size = sizeof from.storage;
    // The sender's address is kept in from, because the answer has to go back to the client's
    // socket.
    const ssize_t n = ::recvfrom(device->Fd(), in, sizeof in, 0, from.Addr(), &from.size);
    ASSERT_GT(n, 0);
    const auto request = bacnet::DecodeBvll6(bacnet::ByteSpan{in, static_cast<std::size_t>(n)});
    ASSERT_TRUE(request && request->envelope);
    const auto asked = bacnet::DecodeReadPropertyRequest(request->envelope->apdu);
    ASSERT_TRUE(asked);
    uint8_t apdu[64], frame[128];
    // Built from the decoded request, so the answer fits what was asked and the source VMAC in the
    // frame is all that is wrong with it.
    const std::size_t a = bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, *asked, 1.5f);
    // The source is 0x00002B where the client expects 0x00002A; the destination 0x000101 is the
    // client's own.
    const std::size_t f =
        bacnet::EncodeUnicastFrame6(frame, sizeof frame, 0x00002B, 0x000101, false, bacnet::ByteSpan{apdu, a});
    ASSERT_GT(f, 0u);
    ASSERT_EQ(::sendto(device->Fd(), frame, f, 0, from.Addr(), from.size), static_cast<ssize_t>(f));

    float value = 0.0f;
    // The mismatched answer does not end the wait. It is counted as a stray, the timeout runs out,
    // and the cause then explains the stray instead of stopping at "no reply".
    EXPECT_FALSE(client.Receive(value));
    EXPECT_EQ(client.Last().cause,
              "no reply within 1000 ms: reply from VMAC 0x00002B, not the device's VMAC 0x00002A (at [::1]:" +
                  std::to_string(c.port) + ") (1 stray datagram ignored)");
}

// The text before the NUL is the address of a responder that is really listening, so an address
// cut at the NUL would reach it. The request count of 0 at the end shows that nothing was sent.
TEST(LinkCauses, AnAddressWithANulDoesNotPassForTheAddressBeforeIt) {
    LoopbackResponder dev;
    bacnet::ClientConfig c;
    // The length is given because the literal would otherwise end at the NUL: 9 characters of
    // address, the NUL and the x make 11.
    c.address = std::string("127.0.0.1\0x", 11);
    c.port = dev.Port();
    bacnet::ReadPropertyClient client(c);
    EXPECT_FALSE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    // The NUL is written as an escape, so the message stays printable and shows where the text
    // goes wrong.
    EXPECT_EQ(client.Last().cause, "address \"127.0.0.1\\u0000x\" does not parse");
    float value = 0.0f;
    // A failed Send leaves nothing to wait for: Receive returns false and puts its own cause in
    // place of the one from Send.
    EXPECT_FALSE(client.Receive(value));
    EXPECT_EQ(client.Last().cause, "no request to answer");
    EXPECT_EQ(dev.RequestCount(), 0u);
}

// Numbers with a standard name give that name; the others keep their number in the text, so that a
// cause never hides what the device sent.
TEST(LinkCauses, NamesFollowTheStandardTablesAndNumberTheRest) {
    struct Name {
        std::string got, want;
    };
    // Several entries sit on both sides of a table's end: class 7 is named and 8 is numbered, and
    // so are codes 229 and 230 and abort reasons 11 and 12. Code 33 is a gap inside its table.
    const std::vector<Name> names = {
        {bacnet::ErrorClassName(0), "device"},
        {bacnet::ErrorClassName(1), "object"},
        {bacnet::ErrorClassName(7), "communication"},
        {bacnet::ErrorClassName(8), "class-8"},
        {bacnet::ErrorCodeName(0), "other"},
        {bacnet::ErrorCodeName(31), "unknown-object"},
        {bacnet::ErrorCodeName(32), "unknown-property"},
        {bacnet::ErrorCodeName(33), "code-33"},
        {bacnet::ErrorCodeName(50), "property-is-not-an-array"},
        {bacnet::ErrorCodeName(54), "abort-segmentation-not-supported"},
        {bacnet::ErrorCodeName(229), "invalid-token"},
        {bacnet::ErrorCodeName(230), "code-230"},
        {bacnet::RejectReasonName(0), "other"},
        {bacnet::RejectReasonName(9), "unrecognized-service"},
        {bacnet::RejectReasonName(10), "invalid-data-encoding"},
        {bacnet::RejectReasonName(64), "reason-64"},
        {bacnet::AbortReasonName(4), "segmentation-not-supported"},
        {bacnet::AbortReasonName(11), "apdu-too-long"},
        {bacnet::AbortReasonName(12), "reason-12"},
        {bacnet::ObjectTypeName(0), "analog-input"},
        {bacnet::ObjectTypeName(8), "device"},
        {bacnet::ObjectTypeName(1000), "object-type-1000"},
        {bacnet::ApplicationTagName(2), "Unsigned"},
        {bacnet::ApplicationTagName(9), "Enumerated"},
        {bacnet::ApplicationTagName(15), "reserved"},
    };
    for (const Name& n : names) EXPECT_EQ(n.got, n.want);

    bacnet::ReadPropertyReply ack;
    ack.kind = bacnet::ReplyKind::Ack;
    // The count is looked at before the type: three values are not one REAL even when the first of
    // them is a REAL.
    ack.value.elements = 3;
    ack.value.firstTag = bacnet::tag::kReal;
    EXPECT_EQ(bacnet::ReplyCause(ack), "reply is not one REAL but 3 values");
    ack.value.elements = 1;
    // -1 stands for a value without an application tag, so there is no tag name to print.
    ack.value.firstTag = -1;
    EXPECT_EQ(bacnet::ReplyCause(ack), "reply is not a REAL but a context-tagged or constructed value");
    // firstTag is still -1 here: isReal alone decides that the reply is good.
    ack.value.isReal = true;
    EXPECT_EQ(bacnet::ReplyCause(ack), "");
}

namespace {

// Settings for a device on the loopback responder. The settings tests start from this valid set
// and spoil or replace single members.
Json::Value DeviceSettings(uint16_t port) {
    Json::Value s(Json::objectValue);
    s["ip"] = LoopbackResponder::Address();
    s["port"] = port;
    s["apduTimeoutMs"] = kTimeoutMs;
    return s;
}

}  // namespace

// A round reads its objects one after another, a Send and a Receive for each, and stops at the
// first failure. Failing at the fourth object therefore gives 4 * 2 = 8 reports.
TEST(LinkReport, ARoundThatFailsAtTheFourthObjectIsReportedCallByCall) {
    LoopbackResponder dev;
    // Applies to the fourth request the responder gets, and not to the fourth object of each
    // round. The second round below sends requests 5 to 13 and so meets no error.
    dev.SetPlanFor(4, Answering(Answer::Error));
    auto host = std::make_shared<RecordingController>();
    oskvel device;
    device.Init(host, 42, DeviceSettings(dev.Port()));
    {
        // Keeps the lines that the round prints out of the test's own output.
        StdoutCapture out;
        device.do_sample();
    }
    const auto reports = host->LinkReports();
    ASSERT_EQ(reports.size(), 8u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const RecordedLinkCall& r = reports[i];
        // Reports alternate, Send at even and Receive at odd positions, and i / 2 is the object: 6
        // and 7 both belong to the fourth, kInstances[3].
        const bool send = i % 2 == 0;
        const bool last = i == reports.size() - 1;
        EXPECT_EQ(r.op, send ? LinkCall::Op::Send : LinkCall::Op::Receive);
        EXPECT_EQ(r.dataId, 42u);
        EXPECT_EQ(r.objectType, 0u);
        EXPECT_EQ(r.instance, static_cast<uint32_t>(oskvel::kInstances[i / 2]));
        EXPECT_EQ(r.property, 85u);
        EXPECT_EQ(r.ok, !last);
        EXPECT_EQ(r.cause, last ? "Error object/unknown-object" : "");
        // A Send report carries the request bytes alone and a Receive report the reply bytes
        // alone. The failing Receive has bytes too, since an Error is a reply.
        EXPECT_EQ(r.request.empty(), !send);
        EXPECT_EQ(r.reply.empty(), send);
    }
    // The other hooks saw nothing: no record was published.
    EXPECT_TRUE(host->Calls().empty());

    // A controller that is gone drops the reports; the round still reads all nine.
    std::weak_ptr<RecordingController> gone = host;
    // Drops the last owner. The device must not keep the controller alive itself, which the
    // expired check confirms before the next round.
    host.reset();
    ASSERT_TRUE(gone.expired());
    StdoutCapture out;
    device.do_sample();
    const auto lines = out.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1 get 0 22244 value:65535.5"), lines.end());
}

// A plain decimal integer in a string is the number, with a note saying so.
TEST(LinkSettingsCheck, NumericTextIsTakenWithANote) {
    // Apart from the port, the texts sit on the edges of the allowed ranges: 0 is the lowest local
    // port, 600000 and 10 are the highest timeout and retry count.
    Json::Value s(Json::objectValue);
    s["ip"] = "127.0.0.1";
    s["port"] = "47809";
    s["localPort"] = "0";
    s["apduTimeoutMs"] = "600000";
    s["apduRetries"] = "10";
    const LinkSettings link = ParseLinkSettings(s);
    EXPECT_TRUE(link.problems.empty());
    EXPECT_EQ(link.config.port, 47809);
    EXPECT_EQ(link.config.localPort, 0);
    EXPECT_EQ(link.config.apduTimeoutMs, 600000u);
    EXPECT_EQ(link.config.apduRetries, 10u);
    // The notes follow the parser's own order. A Json::Value sorts its members by name, which
    // would put apduRetries first.
    EXPECT_EQ(link.notes,
              (std::vector<std::string>{"\"port\" \"47809\" is a number in a string: taken as 47809",
                                        "\"localPort\" \"0\" is a number in a string: taken as 0",
                                        "\"apduTimeoutMs\" \"600000\" is a number in a string: taken as 600000",
                                        "\"apduRetries\" \"10\" is a number in a string: taken as 10"}));
    s["port"] = 47809;
    // Of the four notes the one for the port goes away, which leaves 3.
    EXPECT_EQ(ParseLinkSettings(s).notes.size(), 3u);  // a number is no note
}

// Each row spoils one member of otherwise good settings and expects exactly one problem. The
// device must then refuse to send instead of falling back to a default.
TEST(LinkSettingsCheck, EachBadValueIsAProblemAndRefusesTheLink) {
    struct Bad {
        const char* member;
        // Kept as JSON because the type counts: 478080 and "478080" are both refused, but the
        // message shows the value as it was written, with or without quotes.
        Json::Value value;
        std::string problem;
    };
    // Text counts as a number just in its plain decimal form, so a sign, a leading space, a
    // leading zero or an exponent is refused even where the value would be in range. A number with
    // too many digits is reported like one out of range, and true is not read as 1.
    const std::vector<Bad> bad = {
        {"port", 478080, "\"port\" 478080 is not an integer from 1 to 65535"},
        {"port", "478080", "\"port\" \"478080\" is not an integer from 1 to 65535"},
        {"port", "+47808", "\"port\" \"+47808\" is not an integer from 1 to 65535"},
        {"port", " 47808", "\"port\" \" 47808\" is not an integer from 1 to 65535"},
        {"port", "047808", "\"port\" \"047808\" is not an integer from 1 to 65535"},
        {"port", "4.7808e4", "\"port\" \"4.7808e4\" is not an integer from 1 to 65535"},
        {"port", "", "\"port\" \"\" is not an integer from 1 to 65535"},
        {"localPort", "99999999999999999999",
         "\"localPort\" \"99999999999999999999\" is not an integer from 0 to 65535"},
        {"port", 0, "\"port\" 0 is not an integer from 1 to 65535"},
        {"port", 47808.5, "\"port\" 47808.5 is not an integer from 1 to 65535"},
        {"localPort", -1, "\"localPort\" -1 is not an integer from 0 to 65535"},
        {"localPort", true, "\"localPort\" true is not an integer from 0 to 65535"},
        {"apduTimeoutMs", "3s", "\"apduTimeoutMs\" \"3s\" is not an integer from 1 to 600000"},
        {"apduTimeoutMs", 0, "\"apduTimeoutMs\" 0 is not an integer from 1 to 600000"},
        {"apduTimeoutMs", 600001, "\"apduTimeoutMs\" 600001 is not an integer from 1 to 600000"},
        {"apduRetries", 11, "\"apduRetries\" 11 is not an integer from 0 to 10"},
        {"apduRetries", -1, "\"apduRetries\" -1 is not an integer from 0 to 10"},
        {"apduRetries", "11", "\"apduRetries\" \"11\" is not an integer from 0 to 10"},
        {"apduRetries", "-1", "\"apduRetries\" \"-1\" is not an integer from 0 to 10"},
        {"ip", "localhost",
         "\"ip\" \"localhost\" is not an IPv4 or IPv6 address literal (give an address literal, e.g. 127.0.0.1)"},
        {"ip", "127.0.0.1:47808",
         "\"ip\" \"127.0.0.1:47808\" is not an IPv4 or IPv6 address literal (give the port in \"port\")"},
        {"ip", "[::1]:47808",
         "\"ip\" \"[::1]:47808\" is not an IPv4 or IPv6 address literal (give the port in \"port\")"},
        {"ip", std::string("127.0.0.1\0x", 11), "\"ip\" \"127.0.0.1\\u0000x\" is not an IPv4 or IPv6 address literal"},
        {"ip", " 127.0.0.1", "\"ip\" \" 127.0.0.1\" is not an IPv4 or IPv6 address literal (remove the spaces)"},
        {"ip", "127.0.0.256", "\"ip\" \"127.0.0.256\" is not an IPv4 or IPv6 address literal"},
        {"ip", 2130706433, "\"ip\" 2130706433 is not an IPv4 or IPv6 address literal in a string"},
        // boost takes an unknown zone as zone 0; the device would then fail every send for another reason
        {"ip", "::1%nosuchif", "\"ip\" \"::1%nosuchif\" names no network interface of this machine (\"nosuchif\")"},
        {"ip", "fe80::1%99999", "\"ip\" \"fe80::1%99999\" names no network interface of this machine (\"99999\")"},
        {"vmac", "12345", "\"vmac\" \"12345\" is not six hex digits such as \"0004d2\""},
        {"localVmac", 1234, "\"localVmac\" 1234 is not six hex digits such as \"0004d2\""},
    };
    LoopbackResponder dev;
    auto host = std::make_shared<RecordingController>();
    // One device goes through all the rows, so each Init has to replace the settings of the row
    // before.
    oskvel device;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.problem);
        Json::Value s = DeviceSettings(dev.Port());
        s[b.member] = b.value;
        const LinkSettings link = ParseLinkSettings(s);
        // Compares the whole list, so a second, follow-on problem for the same value would fail as
        // well.
        EXPECT_EQ(link.problems, std::vector<std::string>{b.problem});

        // The device says nothing of its own, sends nothing, and every send names the problem.
        host->ClearLinkReports();
        {
            StdoutCapture out;
            device.Init(host, 7, s);
            EXPECT_TRUE(out.Lines().empty());
        }
        // 0 is the failure result; a good link gives something else, as the last test checks.
        EXPECT_EQ(
            device.Send_Read_Property_Request_Address(kAnalogInputType, 22220, kPresentValueProperty, bacnet::kArrayAll),
            0);
        // Receive is called although the Send failed. It fails too and makes a report of its own,
        // hence the two reports below.
        EXPECT_EQ(device.Receive(), 0);
        const auto reports = host->LinkReports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].cause, "bad link settings: " + b.problem);
        EXPECT_FALSE(reports[0].ok);
    }
    // Checked over all the rows. Many of them still hold the responder's real address and port, so
    // a send that ignored the problem would have arrived here.
    EXPECT_EQ(dev.RequestCount(), 0u);

    // Problems come in the members' order, all of them.
    Json::Value two = DeviceSettings(dev.Port());
    // Two members are bad at once: the first problem must not hide the second.
    two["port"] = "x";
    two["apduTimeoutMs"] = -5;
    EXPECT_EQ(ParseLinkSettings(two).problems,
              (std::vector<std::string>{"\"port\" \"x\" is not an integer from 1 to 65535",
                                        "\"apduTimeoutMs\" -5 is not an integer from 1 to 600000"}));
}

// The members of a routed device, a BBMD registration and the device's identity: taken as
// written, each bad value or lone half of a pair a problem of its own.
TEST(LinkSettingsCheck, RoutedDeviceBbmdAndIdentityMembers) {
    // Takes the settings as JSON text, so that the rows read like a settings file and keep the
    // difference between 7 and "7".
    const auto parse = [](const std::string& text) {
        Json::Value v;
        std::istringstream(text) >> v;
        return ParseLinkSettings(v);
    };
    const LinkSettings routed =
        parse(R"({"ip": "10.0.0.1", "network": 2, "mac": "00:0f:a1", "bbmd": "10.1.0.1:47809", "bbmdTtl": 60,
                 "deviceInstance": 4001})");
    // front() is evaluated just when the expectation fails, that is, when the list has an entry.
    EXPECT_TRUE(routed.problems.empty()) << routed.problems.front();
    EXPECT_EQ(routed.config.network, 2);
    EXPECT_EQ(routed.config.mac, (std::vector<uint8_t>{0x00, 0x0f, 0xa1}));
    // ASSERT instead of EXPECT, because the lines after it dereference the optional.
    ASSERT_TRUE(routed.config.bbmd);
    EXPECT_EQ(routed.config.bbmd->address, "10.1.0.1");
    EXPECT_EQ(routed.config.bbmd->port, 47809);
    EXPECT_EQ(routed.config.bbmd->timeToLiveSeconds, 60);
    EXPECT_EQ(routed.deviceInstance, 4001u);
    // The way back from octets to text: lower-case pairs joined by colons, which is the form the
    // settings used.
    EXPECT_EQ(MacText(routed.config.mac), "00:0f:a1");
    // The short forms: a network number as text, a one-octet mac in capitals and a BBMD without a
    // port. 65534 is the highest network accepted; 65535 is refused in the table below.
    const LinkSettings mstp = parse(R"({"ip": "10.0.0.1", "network": "65534", "mac": "7F", "bbmd": "10.1.0.1"})");
    EXPECT_TRUE(mstp.problems.empty());
    EXPECT_EQ(mstp.config.network, 65534);
    EXPECT_EQ(mstp.config.mac, std::vector<uint8_t>{0x7f});
    // Without ":PORT" the BBMD gets the standard BACnet/IP port 47808, and without "bbmdTtl" the
    // registration lasts 300 seconds.
    EXPECT_EQ(mstp.config.bbmd->port, 47808);
    EXPECT_EQ(mstp.config.bbmd->timeToLiveSeconds, 300);
    EXPECT_EQ(mstp.notes, std::vector<std::string>{"\"network\" \"65534\" is a number in a string: taken as 65534"});
    // Colons are optional: 14 hex digits are 7 octets, the longest mac accepted.
    EXPECT_EQ(parse(R"({"ip": "10.0.0.1", "mac": "0a0b0c0d0e0f10"})").config.mac.size(), 7u);
    // Absent members leave the optionals empty, so no route, no registration and no identity is
    // assumed.
    const LinkSettings plain = parse(R"({"ip": "10.0.0.1"})");
    EXPECT_FALSE(plain.config.network);
    EXPECT_FALSE(plain.config.bbmd);
    EXPECT_FALSE(plain.deviceInstance);

    // The rows cover values just outside a range, pairs with one half absent, and malformed macs:
    // a number, 8 octets, a single digit, colons in some places but not in others, and an empty
    // text. The instance limit is 2^22 - 2 = 4194302.
    const struct {
        const char* settings;
        std::vector<std::string> problems;
    } bad[] = {
        {R"({"ip": "10.0.0.1", "network": 0, "mac": "07"})", {"\"network\" 0 is not an integer from 1 to 65534"}},
        {R"({"ip": "10.0.0.1", "network": 65535, "mac": "07"})",
         {"\"network\" 65535 is not an integer from 1 to 65534"}},
        {R"({"ip": "10.0.0.1", "network": 2})", {"\"network\" 2 needs \"mac\" too: the device's address on that network"}},
        {R"({"ip": "10.0.0.1", "mac": "07"})", {"\"mac\" \"07\" needs \"network\" too: the network the device is on"}},
        {R"({"ip": "10.0.0.1", "network": 2, "mac": 7})",
         {"\"mac\" 7 is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""}},
        {R"({"ip": "10.0.0.1", "network": 2, "mac": "0a0b0c0d0e0f1011"})",
         {"\"mac\" \"0a0b0c0d0e0f1011\" is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""}},
        {R"({"ip": "10.0.0.1", "network": 2, "mac": "7"})",
         {"\"mac\" \"7\" is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""}},
        {R"({"ip": "10.0.0.1", "network": 2, "mac": "00:0fa1"})",
         {"\"mac\" \"00:0fa1\" is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""}},
        {R"({"ip": "10.0.0.1", "network": 2, "mac": ""})",
         {"\"mac\" \"\" is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""}},
        {R"({"ip": "10.0.0.1", "bbmd": "bbmd.site"})",
         {"\"bbmd\" \"bbmd.site\" is not an IPv4 address literal with an optional :PORT"}},
        {R"({"ip": "10.0.0.1", "bbmd": 5})", {"\"bbmd\" 5 is not an IPv4 address literal with an optional :PORT"}},
        {R"({"ip": "::1", "bbmd": "10.1.0.1"})",
         {"\"bbmd\" \"10.1.0.1\" is for BACnet/IP: the \"ip\" \"::1\" is an IPv6 device"}},
        {R"({"ip": "10.0.0.1", "bbmd": "10.1.0.1", "bbmdTtl": 0})",
         {"\"bbmdTtl\" 0 is not an integer from 1 to 65535"}},
        {R"({"ip": "10.0.0.1", "bbmdTtl": 60})", {"\"bbmdTtl\" 60 needs \"bbmd\" too: the BBMD to register with"}},
        {R"({"ip": "10.0.0.1", "deviceInstance": 4194303})",
         {"\"deviceInstance\" 4194303 is not an integer from 0 to 4194302"}},
        {R"({"ip": "10.0.0.1", "deviceInstance": "dev1"})",
         {"\"deviceInstance\" \"dev1\" is not an integer from 0 to 4194302"}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.settings);
        const LinkSettings link = parse(b.settings);
        // A bad value is reported once: network 0 next to a good mac does not also bring the
        // complaint that the mac needs a network.
        EXPECT_EQ(link.problems, b.problems);
        // Holds for the rows without the member as well as for the two bad ones: a refused
        // instance is left unset and not cut to fit.
        EXPECT_FALSE(link.deviceInstance);
    }
}

// The counterpart of the table of bad values: the limits themselves are accepted, absent members
// get their defaults, and good settings lead to a real read from the responder.
TEST(LinkSettingsCheck, GoodValuesAreTakenAsWrittenAndAbsentOnesDefault) {
    Json::Value full(Json::objectValue);
    full["ip"] = "::1";
    full["port"] = 65535;
    full["localPort"] = 0;
    full["apduTimeoutMs"] = 600000;
    full["apduRetries"] = 10;
    // Six hex digits in either case are accepted: "0004D2" here and "abcdef" for the local one.
    full["vmac"] = "0004D2";
    full["localVmac"] = "abcdef";
    const LinkSettings a = ParseLinkSettings(full);
    EXPECT_TRUE(a.problems.empty());
    EXPECT_EQ(a.config.address, "::1");
    EXPECT_EQ(a.config.port, 65535);
    EXPECT_EQ(a.config.localPort, 0);
    EXPECT_EQ(a.config.apduTimeoutMs, 600000u);
    EXPECT_EQ(a.config.apduRetries, 10u);
    EXPECT_EQ(a.config.vmac, 0x0004D2u);
    EXPECT_EQ(a.config.localVmac, 0xABCDEFu);

    Json::Value sparse(Json::objectValue);
    // An empty address is no problem for the parser and stays empty, unlike "localhost", which is
    // refused.
    sparse["ip"] = "";
    sparse["port"] = Json::Value();  // null: as if absent
    sparse["localPort"] = 1;
    const LinkSettings b = ParseLinkSettings(sparse);
    EXPECT_TRUE(b.problems.empty());
    EXPECT_EQ(b.config.address, "");
    // The null port falls back to the default 47808, just as the absent timeout and retry count
    // become 3000 and 0.
    EXPECT_EQ(b.config.port, 47808);
    EXPECT_EQ(b.config.localPort, 1);
    EXPECT_EQ(b.config.apduTimeoutMs, 3000u);
    EXPECT_EQ(b.config.apduRetries, 0u);
    EXPECT_FALSE(b.config.vmac);

    // Settings that are not an object at all are treated as having no members, so there is nothing
    // to complain about.
    EXPECT_TRUE(ParseLinkSettings(Json::Value("not an object")).problems.empty());

    // A zone that names an interface of this machine is taken as written.
    Json::Value zoned(Json::objectValue);
    zoned["ip"] = "fe80::1%lo";
    EXPECT_TRUE(ParseLinkSettings(zoned).problems.empty());
    EXPECT_EQ(ParseLinkSettings(zoned).config.address, "fe80::1%lo");

    // A good link reads; an IPv4-mapped IPv6 address is the IPv4 device it stands for, spoken to
    // in BACnet/IP (the responder answers nothing else).
    LoopbackResponder dev;
    auto host = std::make_shared<RecordingController>();
    for (const std::string& ip : {LoopbackResponder::Address(), "::ffff:" + LoopbackResponder::Address()}) {
        SCOPED_TRACE(ip);
        Json::Value settings = DeviceSettings(dev.Port());
        settings["ip"] = ip;
        const LinkSettings link = ParseLinkSettings(settings);
        EXPECT_TRUE(link.problems.empty());
        // Holds for both spellings: the mapped form is already turned into the plain IPv4 address
        // by the parser, before the device sees it.
        EXPECT_EQ(link.config.address, LoopbackResponder::Address());
        oskvel device;
        device.Init(host, 7, settings);
        // ASSERT, because Receive has nothing to wait for when the send failed.
        ASSERT_NE(
            device.Send_Read_Property_Request_Address(kAnalogInputType, 22220, kPresentValueProperty, bacnet::kArrayAll),
            0);
        EXPECT_NE(device.Receive(), 0);
    }
}
