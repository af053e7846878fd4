// What the host says of each device's link: the cause lines (once per cause, repeats counted,
// good again after a published round), the start lines of bad link settings, and the trace of
// every Send and Receive with its frame. In-process through the controller's hook, and end to
// end with one host reading devices that each fail their own way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FixedPort.h"
#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "HostResult.h"
#include "LoopbackBbmd.h"
#include "LoopbackResponder.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/LinkSettings.h"
#include "host/history_db/HistoryDb.h"
#include "host/process/StopSignal.h"
#include "host/run/HostController.h"
#include "host/run/TraceLog.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// One host call of a cause-line case.
struct Call {
    uint32_t device;
    // Send and Receive go to LinkReport, Published goes to SendSP. For Published only the device
    // is read; ok, instance and cause are ignored.
    enum class Kind { Send, Receive, Published } kind;
    bool ok;
    uint32_t instance;
    std::string cause;  // "-": no exchange at all
};

// Turns the operation into a Kind, which the test loop turns back into an Op. The cause is passed
// on as it stands, so "-" reaches the loop and becomes a null exchange.
Call Failed(uint32_t device, LinkCall::Op op, uint32_t instance, const std::string& cause) {
    return {device, op == LinkCall::Op::Send ? Call::Kind::Send : Call::Kind::Receive, false, instance, cause};
}
// The cause is empty, not "-": the loop still hands over an exchange, just one without a cause, as
// a successful read would.
Call Answered(uint32_t device, uint32_t instance) { return {device, Call::Kind::Receive, true, instance, ""}; }
Call Round(uint32_t device) { return {device, Call::Kind::Published, true, 0, ""}; }

TEST(HostLinkLines, ACauseIsSaidOnceItsRepeatsCountedAndThePublishedRoundAfterFailuresSaysGoodAgain) {
    const auto R = LinkCall::Op::Receive;
    const auto S = LinkCall::Op::Send;
    const std::string unknown = "Error object/unknown-object";
    const std::string timeout = "no reply within 3000 ms";
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::string> lines;  // without "oskvel-host: "
    };
    const std::vector<Case> cases = {
        {"one cause every round, then good again",
         {Answered(42, 22220), Failed(42, R, 22229, unknown), Answered(42, 22220), Failed(42, R, 22229, unknown),
          Failed(42, R, 22229, unknown), Round(42), Round(42)},
         {"device 42: receive failed: analog-input 22229: " + unknown,
          "device 42: link good again after 3 failed rounds"}},
        {"a new cause says how often the one before came",
         {Failed(42, R, 22229, unknown), Failed(42, R, 22229, unknown), Failed(42, R, 22220, timeout),
          Failed(42, S, 22220, "send to 127.0.0.1:47808 failed: Network is unreachable"), Round(42)},
         {"device 42: receive failed: analog-input 22229: " + unknown,
          "device 42: receive failed: analog-input 22220: " + timeout + " (the previous cause 2 times in all)",
          "device 42: send failed: analog-input 22220: send to 127.0.0.1:47808 failed: Network is unreachable",
          "device 42: link good again after 4 failed rounds"}},
        {"good again tells how often the last of several causes came",
         {Failed(42, R, 22220, timeout), Failed(42, R, 22229, unknown), Failed(42, R, 22229, unknown), Round(42),
          Failed(42, R, 22229, unknown), Round(42)},
         {"device 42: receive failed: analog-input 22220: " + timeout,
          "device 42: receive failed: analog-input 22229: " + unknown,
          "device 42: link good again after 3 failed rounds (the last cause 2 times in all)",
          "device 42: receive failed: analog-input 22229: " + unknown,
          "device 42: link good again after 1 failed round"}},
        {"devices are counted apart, whatever the order of their calls",
         {Failed(7, R, 22220, timeout), Failed(42, R, 22220, timeout), Failed(7, R, 22220, timeout), Round(42),
          Failed(7, R, 22220, timeout), Round(9), Round(7)},
         {"device 7: receive failed: analog-input 22220: " + timeout,
          "device 42: receive failed: analog-input 22220: " + timeout,
          "device 42: link good again after 1 failed round", "device 7: link good again after 3 failed rounds"}},
        // EPERM is what a firewall rule of this machine gives a send; the words alone do not say so.
        {"a send the local stack refused points to the firewall",
         {Failed(42, S, 22220, "send to 127.0.0.1:47808 failed: Operation not permitted"),
          Failed(42, R, 22220, "no reply within 3000 ms after 2 retries (1 send failed: Operation not permitted)")},
         {"device 42: send failed: analog-input 22220: send to 127.0.0.1:47808 failed: Operation not permitted (a "
          "local firewall rule may drop it)",
          "device 42: receive failed: analog-input 22220: no reply within 3000 ms after 2 retries (1 send failed: "
          "Operation not permitted) (a local firewall rule may drop it)"}},
        {"a call without an exchange still gets a line",
         {Failed(42, S, 22220, "-")},
         {"device 42: send failed: analog-input 22220: no cause given"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        const auto dbHeld = OpenDb((work.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        host::StopLatch latch;
        host::HostController controller(db, nullptr, nullptr, {7, 42}, 0, latch);
        const unsigned char record[47] = {};
        testing::internal::CaptureStderr();
        for (const Call& call : c.calls) {
            if (call.kind == Call::Kind::Published) {
                controller.SendSP(call.device, 5156, record, sizeof record, false);
                continue;
            }
            bacnet::Exchange x;
            x.cause = call.cause;
            LinkCall lc;
            lc.op = call.kind == Call::Kind::Send ? LinkCall::Op::Send : LinkCall::Op::Receive;
            lc.instance = call.instance;
            lc.property = bacnet::kPropertyPresentValue;
            lc.ok = call.ok;
            lc.exchange = call.cause == "-" ? nullptr : &x;
            controller.LinkReport(call.device, lc);
        }
        std::vector<std::string> lines;
        for (const std::string& l : Lines(testing::internal::GetCapturedStderr())) {
            EXPECT_EQ(l.rfind("oskvel-host: ", 0), 0u) << l;
            lines.push_back(l.substr(std::min(l.size(), std::string("oskvel-host: ").size())));
        }
        EXPECT_EQ(lines, c.lines);
        // The failed rounds are events the writer's thread saves: done before the database closes.
        controller.FinishHistory(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_TRUE(Closed(db.Close()));
    }
}

TEST(HostLinkLines, EachSendAndReceiveIsTracedWithItsFrameOrItsCause) {
    TempWorkDir work;
    const auto dbHeld = OpenDb((work.Path() / "h.db").string());
    host::HistoryDb& db = *dbHeld;
    const std::string tracePath = (work.Path() / "t.jsonl").string();
    auto trace = Must(host::TraceLog::Open(tracePath));
    host::StopLatch latch;
    host::HostController controller(db, trace.get(), nullptr, {42}, 0, latch);

    testing::internal::CaptureStderr();
    bacnet::Exchange sent;
    sent.request = {0x81, 0x0a, 0x00, 0x11};
    sent.micros = 123;
    LinkCall send;
    send.op = LinkCall::Op::Send;
    send.objectType = 1;
    send.instance = 5;
    send.property = bacnet::kPropertyPresentValue;
    send.ok = true;
    send.exchange = &sent;
    controller.LinkReport(42, send);
    bacnet::Exchange refused;
    refused.reply = {0x81, 0x0a, 0x00, 0x09, 0x01, 0x00, 0x50, 0x01, 0x0c};
    refused.cause = "Error object/unknown-object";
    refused.micros = 456;
    LinkCall receive = send;
    receive.op = LinkCall::Op::Receive;
    receive.ok = false;
    receive.exchange = &refused;
    controller.LinkReport(42, receive);
    bacnet::Exchange timedOut;
    timedOut.cause = "no reply within 3000 ms";
    timedOut.micros = 3000123;
    receive.exchange = &timedOut;
    controller.LinkReport(42, receive);
    // The trace is written on the history writer's thread.
    controller.FinishHistory(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    const std::string err = testing::internal::GetCapturedStderr();
    trace.reset();
    ASSERT_TRUE(Closed(db.Close()));

    EXPECT_EQ(Lines(ReadFile(tracePath)),
              (std::vector<std::string>{
                  "{\"call\":\"Send_Read_Property_Request_Address\",\"device\":42,\"hex\":\"810a0011\","
                  "\"instance\":5,\"objectType\":1,\"ok\":true,\"property\":85,\"us\":123}",
                  "{\"call\":\"Receive\",\"cause\":\"Error object/unknown-object\",\"device\":42,"
                  "\"hex\":\"810a0009010050010c\",\"instance\":5,\"objectType\":1,\"ok\":false,\"property\":85,"
                  "\"us\":456}",
                  "{\"call\":\"Receive\",\"cause\":\"no reply within 3000 ms\",\"device\":42,\"instance\":5,"
                  "\"objectType\":1,\"ok\":false,\"property\":85,\"us\":3000123}"}));
    EXPECT_EQ(Lines(err), (std::vector<std::string>{
                              "oskvel-host: device 42: receive failed: analog-output 5: Error object/unknown-object",
                              "oskvel-host: device 42: receive failed: analog-output 5: no reply within 3000 ms"}));
}

// Devices failing and publishing at once, from threads of their own, traced or not: each
// device's lines are its own, whole, and counted right.
TEST(HostLinkLines, DevicesOnTheirOwnThreadsKeepTheirOwnCounts) {
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        TempWorkDir work;
        const auto dbHeld = OpenDb((work.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        auto trace = traced ? Must(host::TraceLog::Open((work.Path() / "t.jsonl").string())) : nullptr;
        host::StopLatch latch;
        constexpr int kDevices = 8, kRounds = 40;
        host::HostController controller(db, trace.get(), nullptr, {}, 0, latch);
        testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        for (int d = 1; d <= kDevices; ++d) {
            threads.emplace_back([&controller, d] {
                const unsigned char record[47] = {};
                bacnet::Exchange x;
                x.cause = "no reply within 300 ms";
                LinkCall lc;
                lc.op = LinkCall::Op::Receive;
                lc.instance = 22220;
                lc.exchange = &x;
                for (int r = 0; r < kRounds; ++r) {
                    // Rounds of d failures, then a record.
                    for (int f = 0; f < d; ++f) controller.LinkReport(static_cast<uint32_t>(d), lc);
                    controller.SendSP(static_cast<uint32_t>(d), 5156, record, sizeof record, false);
                }
            });
        }
        for (auto& t : threads) t.join();
        controller.FinishHistory(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        const std::vector<std::string> err = Lines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(err.size(), static_cast<std::size_t>(2 * kDevices * kRounds));
        for (int d = 1; d <= kDevices; ++d) {
            const std::string prefix = "oskvel-host: device " + std::to_string(d) + ": ";
            EXPECT_EQ(CountOf(err, prefix + "receive failed: analog-input 22220: no reply within 300 ms"),
                      static_cast<std::size_t>(kRounds));
            EXPECT_EQ(CountOf(err, prefix + "link good again after " + std::to_string(d) +
                                       (d == 1 ? " failed round" : " failed rounds")),
                      static_cast<std::size_t>(kRounds));
        }
        trace.reset();
        EXPECT_TRUE(Closed(db.Close()));
    }
}

// Whether a line of the trace (perhaps not there yet) starts so.
bool TracedAs(const std::filesystem::path& trace, const std::string& start) {
    // If the file doesn't exist yet the stream fails to open, getline gives nothing and the answer
    // is false, so callers can poll from the start.
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) {
        // rfind with position 0 can match only at the beginning of the line, so it tests for a
        // prefix without searching the rest.
        if (l.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Runs oskvel-host in `work` on the devices (id, settings JSON) with a trace in t.jsonl until
// each of `lines` is on its standard error and `published` has published a record (bounded),
// then stops it; its standard error.
std::vector<std::string> RunUntilSaid(TempWorkDir& work, const std::vector<std::pair<uint32_t, std::string>>& devices,
                                      const std::vector<std::string>& lines, uint32_t published) {
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    std::string config;
    // Settings go into the config as raw JSON text, so a caller can pass wrong values, but the
    // text must still parse. The separator is added before every entry except the first.
    for (const auto& [id, settings] : devices) {
        config += (config.empty() ? "" : ", ") + std::string("{\"id\": ") + std::to_string(id) +
                  ", \"settings\": " + settings + "}";
    }
    work.Write("c.json", "{\"devices\": [" + config + "]}");
    // The peers answer present-value alone; what a start's names reading says of them is
    // another test's.
    ChildProcess host(
        {HostExe(), "--config", "c.json", "--db", "h.db", "--trace", "t.jsonl", "--seconds", "60", "--no-names"},
        work.Path().string());
    // The trace is read as text: its last line may be half written.
    const std::string publishedLine = "{\"call\":\"SendSP\",\"device\":" + std::to_string(published) + ",";
    // The stdout text passed in is ignored; WaitForStdout serves only as a bounded polling loop
    // over stderr and the trace. The comma that ends publishedLine keeps device 9 from matching a
    // device 90.
    auto allSaid = [&](const std::string&) {
        const std::vector<std::string> err = Lines(host.Stderr());
        return std::all_of(lines.begin(), lines.end(), [&](const std::string& l) { return CountOf(err, l) > 0; }) &&
               TracedAs(work.Path() / "t.jsonl", publishedLine);
    };
    // The 40 s limit is shorter than the child's own 60 seconds, so a run that never says its
    // lines is stopped here. The result is checked only after the child has ended, so that a
    // failure message can show its full stderr.
    const bool said = host.WaitForStdout(allSaid, 40s);
    host.Signal(SIGTERM);
    EXPECT_TRUE(host.Wait(20s).has_value()) << host.Stderr();
    EXPECT_TRUE(said) << host.Stderr();
    // Read again after the wait for its exit, so lines printed between the last poll and the stop
    // are included.
    return Lines(host.Stderr());
}

// One host, one device per fault, each against its own responder (or none); the run ends once
// every line it should say is said, and device 9's second round has come good again.
TEST(HostLinkRun, EachLinkFaultIsOneCauseLineAndTheTraceShowsTheWire) {
    using Answer = LoopbackResponder::Answer;
    struct Fault {
        uint32_t device;
        const char* name;
        std::vector<std::string> lines;  // what stderr says of it, each once
    };
    std::vector<std::unique_ptr<LoopbackResponder>> responders;
    auto responder = [&](auto setUp) {
        responders.push_back(std::make_unique<LoopbackResponder>(90s));
        setUp(*responders.back());
        return static_cast<int>(responders.back()->Port());
    };
    auto plan = [](Answer a, uint8_t reason = 0) {
        LoopbackResponder::Plan p;
        p.answer = a;
        p.reason = reason;
        return p;
    };
    // The timeout leaves a loaded machine room for the answers the responders send at once.
    auto settings = [](int port, const std::string& extra = "") {
        return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ", \"apduTimeoutMs\": 1000" + extra + "}";
    };
    LoopbackSocket busy;    // the local port device 8 asks for
    LoopbackSocket silent;  // takes device 1's requests and never answers
    const std::string line = "oskvel-host: device ";
    std::vector<std::pair<Fault, std::string>> devices = {
        {{1, "nobody listening", {line + "1: receive failed: analog-input 22220: no reply within 1000 ms"}},
         settings(silent.Port())},
        {{2,
          "an Error at the 4th object, every round",
          {line + "2: receive failed: analog-input 22229: Error object/unknown-object"}},
         settings(responder([](LoopbackResponder& r) { r.RemoveObject(22229); }))},
        {{3, "Reject", {line + "3: receive failed: analog-input 22220: Reject unrecognized-service"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlan(plan(Answer::Reject, 9)); }))},
        {{4, "Abort", {line + "4: receive failed: analog-input 22220: Abort segmentation-not-supported"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlan(plan(Answer::Abort, 4)); }))},
        {{5, "timeout", {line + "5: receive failed: analog-input 22220: no reply within 1000 ms"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlan(plan(Answer::Drop)); }))},
        {{6,
          "wrong type",
          {line + "6: receive failed: analog-input 22220: reply is not a REAL but application tag 2 (Unsigned)"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlan(plan(Answer::OtherType)); }))},
        {{7, "segmented", {line + "7: receive failed: analog-input 22220: segmented reply (not supported)"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlan(plan(Answer::SegmentedAck)); }))},
        {{8,
          "local port busy",
          {line + "8: send failed: analog-input 22220: cannot bind local port " + std::to_string(busy.Port()) +
           ": Address already in use"}},
         settings(responder([](LoopbackResponder&) {}), ", \"localPort\": " + std::to_string(busy.Port()))},
        {{9,
          "an Error at the 4th object of the first round only",
          {line + "9: receive failed: analog-input 22229: Error object/unknown-object",
           line + "9: link good again after 1 failed round"}},
         settings(responder([&](LoopbackResponder& r) { r.SetPlanFor(4, plan(Answer::Error)); }))},
        {{10,
          "a bad port",
          {line + "10: \"port\" 478080 is not an integer from 1 to 65535; the device fails every send",
           line + "10: send failed: analog-input 22220: bad link settings: \"port\" 478080 is not an integer from 1 "
                  "to 65535"}},
         "{\"ip\": \"127.0.0.1\", \"port\": 478080}"},
    };
    TempWorkDir work;
    std::vector<std::pair<uint32_t, std::string>> config;
    std::vector<std::string> expected;
    for (const auto& [fault, deviceSettings] : devices) {
        config.emplace_back(fault.device, deviceSettings);
        expected.insert(expected.end(), fault.lines.begin(), fault.lines.end());
    }
    const std::vector<std::string> err = RunUntilSaid(work, config, expected, 9);

    // Each fault's lines once; rounds after the first say nothing new.
    for (const auto& [fault, deviceSettings] : devices) {
        SCOPED_TRACE(fault.name);
        EXPECT_EQ(WithPrefix(err, line + std::to_string(fault.device) + ": "), fault.lines);
    }

    // Device 9's first round on the wire: four reads, the fourth refused, no record published.
    std::vector<Json::Value> calls;
    for (const Json::Value& t : ReadTrace((work.Path() / "t.jsonl").string())) {
        if (t["device"].asUInt() == 9 && t["call"].asString() != "InitSetting") calls.push_back(t);
    }
    ASSERT_GE(calls.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const Json::Value& c = calls[i];
        EXPECT_EQ(c["call"].asString(), i % 2 == 0 ? "Send_Read_Property_Request_Address" : "Receive");
        EXPECT_EQ(c["objectType"].asUInt(), 0u);
        EXPECT_EQ(c["instance"].asUInt(), 22220u + 3 * static_cast<uint32_t>(i / 2));
        EXPECT_EQ(c["property"].asUInt(), bacnet::kPropertyPresentValue);
        EXPECT_EQ(c["ok"].asBool(), i != 7);
        EXPECT_EQ(c["hex"].asString().rfind("810a", 0), 0u)
            << c.toStyledString();  // a BACnet/IP unicast, sent or taken
        EXPECT_TRUE(c["us"].isUInt64()) << c.toStyledString();
        EXPECT_EQ(c.isMember("cause"), i == 7) << c.toStyledString();
    }
    EXPECT_EQ(calls[7]["cause"].asString(), "Error object/unknown-object");
    EXPECT_EQ(calls[8]["call"].asString(), "Send_Read_Property_Request_Address");
    EXPECT_EQ(calls[8]["instance"].asUInt(), 22220u);
}

// Each bad link setting is a line at start, and the device then fails every send for it: never
// a default in its place. Good settings say nothing.
TEST(HostLinkRun, BadLinkSettingsAreSaidAtStartAndFailEverySendInsteadOfADefault) {
    LoopbackResponder device(60s);
    const std::string good = "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(device.Port()) +
                             ", \"localPort\": 0, \"apduTimeoutMs\": 2000}";
    // The problem's words are the settings reader's; here, that the run says it and keeps to it.
    auto failing = [](const std::string& settings) {
        Json::Value v;
        // Parses the same text that goes into the config, so the expected problem comes from the
        // very settings the host is given.
        std::istringstream(settings) >> v;
        const std::vector<std::string> problems = ParseLinkSettings(v).problems;
        // The two expected lines are built from a single problem, so settings with several would
        // need their lines written out, as device 6's are. The fallback to an empty string below
        // avoids indexing an empty list, as EXPECT doesn't stop the test.
        EXPECT_EQ(problems.size(), 1u) << settings;
        const std::string problem = problems.empty() ? "" : problems[0];
        return std::vector<std::string>{problem + "; the device fails every send",
                                        "send failed: analog-input 22220: bad link settings: " + problem};
    };
    struct Case {
        uint32_t device;
        std::string settings;
        std::vector<std::string> lines;  // after "oskvel-host: device N: "
    };
    std::vector<Case> cases;
    for (const char* bad : {"{\"ip\": \"localhost\"}", "{\"ip\": \"127.0.0.1:47808\"}",
                            "{\"ip\": \"127.0.0.1\", \"apduTimeoutMs\": \"3s\"}",
                            "{\"ip\": \"127.0.0.1\", \"port\": 478080}", "{\"ip\": 5}"}) {
        // The id is worked out before the case is added, so the five bad settings become devices 1
        // to 5 in list order.
        cases.push_back({static_cast<uint32_t>(cases.size() + 1), bad, failing(bad)});
    }
    // The other expected texts come from ParseLinkSettings itself and would follow a change in its
    // wording. This pins one of them, device 4's at index 3, to literal text.
    ASSERT_EQ(cases[3].lines[0], "\"port\" 478080 is not an integer from 1 to 65535; the device fails every send");
    // Without an "ip" the device reads nothing, so no "send failed" line is expected, only the two
    // start lines. Its bad port is still reported, which shows that one problem doesn't hide the
    // other.
    cases.push_back(
        {6,
         "{\"port\": 0}",
         {"no \"ip\" in its settings, so it reads nothing", "\"port\" 0 is not an integer from 1 to 65535"}});
    // An empty list adds nothing to wait for, but the comparison at the end then requires that
    // device 7 printed no line at all.
    cases.push_back({7, good, {}});
    TempWorkDir work;
    std::vector<std::pair<uint32_t, std::string>> config;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        config.emplace_back(c.device, c.settings);
        for (const std::string& l : c.lines) {
            expected.push_back("oskvel-host: device " + std::to_string(c.device) + ": " + l);
        }
    }
    // Device 7's first record shows its good settings were taken as given.
    const std::vector<std::string> err = RunUntilSaid(work, config, expected, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.device));
        const std::string prefix = "oskvel-host: device " + std::to_string(c.device) + ": ";
        std::vector<std::string> own;
        for (const std::string& l : WithPrefix(err, prefix)) own.push_back(l.substr(prefix.size()));
        // Compares the order as well: the start line has to come before the failed send, and that
        // failure may be said only once however many rounds the run lasts.
        EXPECT_EQ(own, c.lines);
    }
}

}  // namespace

// The link settings of a device behind a router, of one registered with a BBMD and of one whose
// instance is checked, in a run: the routed device publishes, the one that is not the device
// named is a problem line naming both, the registration is said once when it stands and is
// renewed before its time-to-live ends, a refused one is said with its NAK; every round
// publishes all the same.
TEST(HostLinkRun, RoutedDevicesBbmdRegistrationsAndDeviceIdentity) {
    Simulator routed({"--network", "5", "--mac", "07", "--device-instance", "777"});
    Simulator plain;
    LoopbackBbmd accepting;
    LoopbackBbmd refusing;
    refusing.SetAnswer(bacnet::bvlc::kRegisterForeignDeviceNak);
    const auto device = [](uint32_t id, int port, const std::string& extra) {
        return "{\"id\": " + std::to_string(id) + ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
               std::to_string(port) + ", \"apduTimeoutMs\": 1000" + extra + ", \"appSetting\": {\"b_mode\": 3}}}";
    };
    TempWorkDir work;
    work.Write("config.json",
               "{\"devices\": [" + device(42, routed.Port(), ", \"network\": 5, \"mac\": \"07\", \"deviceInstance\": 777") +
                   ", " + device(43, routed.Port(), ", \"network\": 5, \"mac\": \"07\", \"deviceInstance\": 778") + ", " +
                   device(44, plain.Port(),
                          ", \"bbmd\": \"127.0.0.1:" + std::to_string(accepting.Port()) + "\", \"bbmdTtl\": 4") +
                   ", " +
                   device(45, plain.Port(), ", \"bbmd\": \"127.0.0.1:" + std::to_string(refusing.Port()) + "\"") +
                   "]}");
    const Result r =
        RunHost({"--config", "config.json", "--db", "h.db", "--rounds", "3", "--seconds", "40"}, work.Path().string(),
                90s);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> err = Lines(r.err);
    const std::string place = "127.0.0.1:" + std::to_string(routed.Port()) + " network 5 MAC 07";
    for (const std::string& line :
         {"oskvel-host: device 43: problem: the device at " + place + " is device 777, not device 778 (deviceInstance)",
          "oskvel-host: device 44: registered as a foreign device with BBMD 127.0.0.1:" +
              std::to_string(accepting.Port()) + " for 4 s",
          "oskvel-host: device 45: BBMD 127.0.0.1:" + std::to_string(refusing.Port()) +
              " refused the foreign-device registration (Register-Foreign-Device NAK)"}) {
        EXPECT_EQ(CountOf(err, line), 1u) << line << "\n" << r.err;
    }
    EXPECT_TRUE(WithPrefix(err, "oskvel-host: device 42: problem").empty()) << r.err;
    EXPECT_TRUE(WithPrefix(err, "oskvel-host: device 42: receive failed").empty()) << r.err;
    // Renewed at the first request after half the time-to-live: every round here.
    EXPECT_GE(accepting.Registrations().size(), 3u);
    for (const auto& reg : accepting.Registrations()) EXPECT_EQ(reg.timeToLive, 4);
    const auto regs = accepting.Registrations();
    for (std::size_t i = 1; i < regs.size(); ++i) EXPECT_LT(regs[i].at - regs[i - 1].at, 7s) << i;
    // Refused: asked again only at the next renewal time, 150 s on.
    EXPECT_EQ(refusing.Registrations().size(), 1u);
    EXPECT_EQ(Db((work.Path() / "h.db").string()).Column("SELECT count(*) FROM history WHERE device = 42"),
              std::vector<std::string>{"3"});
}
