// Network faults around a sampling device: it keeps its 5-second rhythm and publishes only whole
// rounds while its peer misbehaves or nothing listens at all. What the client makes of each
// lying datagram is in test_bacnet_client.cpp (BacnetClient.MisbehavingDevice).
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FixedPort.h"
#include "LoopbackResponder.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "oskvel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

long long MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The device's link reports of one kind (each made on its thread as the call ended), in order.
std::vector<RecordedLinkCall> Reports(const RecordingController& host, LinkCall::Op op) {
    std::vector<RecordedLinkCall> out;
    for (const auto& r : host.LinkReports()) {
        if (r.op == op) out.push_back(r);
    }
    return out;
}


bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

namespace {

// Long beside the 150 ms of the slow answer below, which a loaded machine must still see in time.
constexpr unsigned kSampleTimeoutMs = 1000;

Json::Value DeviceSettings(uint16_t port) {
    Json::Value s(Json::objectValue);
    s["ip"] = "127.0.0.1";
    s["port"] = port;
    s["apduTimeoutMs"] = kSampleTimeoutMs;
    return s;
}

// Round r answers value r*1000 + i + 0.5 for slot i, so a record mixing two rounds shows.
float RoundValue(int round, int slot) { return static_cast<float>(round * 1000 + slot) + 0.5f; }

void SetRoundValues(LoopbackResponder& dev, int round) {
    for (int i = 0; i < 9; ++i) dev.SetValue(static_cast<uint32_t>(oskvel::kInstances[i]), RoundValue(round, i));
}

std::vector<std::string> RoundLines(int round, int values, const char* last) {
    std::vector<std::string> lines{"oskvel::RefreshStatus"};
    for (int i = 0; i < values; ++i) {
        std::ostringstream os;
        os << "127.0.0.1 get 0 " << oskvel::kInstances[i] << " value:" << RoundValue(round, i);
        lines.push_back(os.str());
    }
    lines.push_back(last);
    return lines;
}

// The lines settings loading writes for an empty settings object with no ./ini/ files.
bool IsSettingsLine(const std::string& l) {
    return l == "data_id:42 model:oskvel b ini not found" || l == "parse ini/yaml filename:";
}

}  // namespace

// Four rounds of a real sampling thread against a device that misbehaves on some requests:
//   1: noise of every kind around the 3rd answer (its ACK about another object under the
//      request's id has the client ask again, the 4th request, and take the first answer), the
//      6th answer late but within the timeout -> published;
//   2: the 3rd answer comes after the timeout -> "receive failed", nothing published;
//   3: the late answer of round 2 is still about, the 1st answer comes four times -> published;
//   4: an Error for the 9th request -> "receive failed" with eight new values unpublished.
// Each round starts 5 s after the previous one ended, however it ended.
TEST(SamplingUnderFaults, KeepsItsRhythmAndPublishesOnlyWholeRounds) {
    TempWorkDir work;
    LoopbackResponder dev(40s);
    using Plan = LoopbackResponder::Plan;
    Plan noisy;
    noisy.spoofed = noisy.oldInvokeId = noisy.otherObject = noisy.truncated = noisy.oversized = true;
    noisy.garbage = 8;
    noisy.duplicates = 2;
    dev.SetPlanFor(3, noisy);
    Plan slow;
    slow.delayMs = 150;
    dev.SetPlanFor(6, slow);
    Plan late;
    late.delayMs = kSampleTimeoutMs + 300;
    dev.SetPlanFor(13, late);
    Plan repeated;
    repeated.duplicates = 3;
    dev.SetPlanFor(14, repeated);
    Plan error;
    error.answer = LoopbackResponder::Answer::Error;
    dev.SetPlanFor(31, error);
    SetRoundValues(dev, 1);

    const unsigned roundEnd[] = {10, 13, 22, 31};  // the last request of each round
    // The last object each round read, counting from 1 (the client's second request for the
    // third object is within one read).
    const unsigned lastObject[] = {9, 12, 21, 30};
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    {
        oskvel device;
        device.Init(host, 42, DeviceSettings(dev.Port()));
        device.InitSetting(Json::Value(Json::objectValue));
        int round = 1;
        for (unsigned n = 1; n <= 31; ++n) {
            ASSERT_TRUE(dev.WaitForRequests(n, 15s)) << "request " << n << " never came";
            // The answer to request n was made as it came; the next round starts 5 s later.
            if (round <= 3 && n == roundEnd[round - 1]) SetRoundValues(dev, ++round);
        }
    }  // the destruction waits for the ninth exchange of round 4, and its "receive failed"
    std::vector<std::string> lines;
    for (const std::string& l : out.Lines()) {
        if (!IsSettingsLine(l)) lines.push_back(l);
    }

    std::vector<std::string> expected;
    for (const auto& part : {RoundLines(1, 9, "rvSize is 0"), RoundLines(2, 2, "receive failed"),
                             RoundLines(3, 9, "rvSize is 0"), RoundLines(4, 8, "receive failed")}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(lines, expected);

    // The pause counts from the end of a round: the last answer, or the timeout of a lost one.
    // Both ends are the device's own link reports, timed on its thread.
    const auto sends = Reports(*host, LinkCall::Op::Send);
    const auto receives = Reports(*host, LinkCall::Op::Receive);
    ASSERT_EQ(sends.size(), 30u);
    ASSERT_EQ(receives.size(), 30u);
    for (unsigned r = 0; r < 3; ++r) {
        const unsigned last = lastObject[r];
        SCOPED_TRACE("pause after round " + std::to_string(r + 1));
        EXPECT_EQ(receives[last - 1].ok, r != 1) << "how the round ended";
        const long long gap = MsBetween(receives[last - 1].at, sends[last].at);
        EXPECT_GE(gap, 4950) << "a round started early";
        EXPECT_LE(gap, 5800) << "a round started late";
    }

    std::vector<std::string> calls;
    for (const auto& name : host->Names()) {
        if (name != "InitSetting") calls.push_back(name);
    }
    const std::vector<std::string> round = {"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"};
    std::vector<std::string> twoRounds = round;
    twoRounds.insert(twoRounds.end(), round.begin(), round.end());
    EXPECT_EQ(calls, twoRounds);
    const auto published = host->Of("SendSP");
    const auto saved = host->Of("SaveDeviceHistory");
    ASSERT_EQ(published.size(), 2u);
    ASSERT_EQ(saved.size(), 2u);
    const int publishedRound[] = {1, 3};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("published record " + std::to_string(k + 1));
        const auto& bytes = published[k].bytes;
        ASSERT_EQ(bytes.size(), 47u);
        EXPECT_EQ(bytes[0], 42);
        for (int i = 0; i < 9; ++i) {
            float v;
            std::memcpy(&v, bytes.data() + 4 + 4 * i, 4);
            EXPECT_TRUE(SameBits(v, RoundValue(publishedRound[k], i))) << "slot " << i << ": " << v;
        }
        EXPECT_EQ(saved[k].bytes, bytes);
    }
    EXPECT_NE(Bytes(published[0].bytes.begin() + 40, published[0].bytes.end()),
              Bytes(published[1].bytes.begin() + 40, published[1].bytes.end()))
        << "the stamp was not renewed";
}

// Nothing listens at the address: the kernel answers each request with a port unreachable,
// which ends the round's wait. Every round says "receive failed" and publishes nothing; the next
// one follows 5 s after it.
TEST(SamplingUnderFaults, NoListenerAtTheAddress) {
    TempWorkDir work;
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    auto device = std::make_unique<oskvel>();
    device->Init(host, 42, DeviceSettings(PortBelowEphemeralRange()));
    device->InitSetting(Json::Value(Json::objectValue));
    // Two rounds end, then the device is destroyed while it waits for the third.
    const auto deadline = Clock::now() + 20s;
    while (Reports(*host, LinkCall::Op::Receive).size() < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto t0 = Clock::now();
    device.reset();
    const long long destroyMs = MsBetween(t0, Clock::now());
    EXPECT_LT(destroyMs, 2000) << "the destruction waited for the pause";
    const auto sends = Reports(*host, LinkCall::Op::Send);
    const auto receives = Reports(*host, LinkCall::Op::Receive);
    ASSERT_EQ(sends.size(), 2u);
    ASSERT_EQ(receives.size(), 2u);
    EXPECT_FALSE(receives[0].ok);
    EXPECT_FALSE(receives[1].ok);
    const long long gap = MsBetween(receives[0].at, sends[1].at);
    EXPECT_GE(gap, 4950) << "the second round started early";
    EXPECT_LE(gap, 5800) << "the second round started late";
    std::vector<std::string> lines;
    for (const std::string& l : out.Lines()) {
        if (!IsSettingsLine(l)) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"oskvel::RefreshStatus", "receive failed", "oskvel::RefreshStatus",
                                               "receive failed"}));
    EXPECT_EQ(host->Names(), std::vector<std::string>{"InitSetting"});
}
