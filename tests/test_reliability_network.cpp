// Network faults: lying datagrams from the device's own address and port, replies from another
// address, a device that aborts, no listener at all, and a sampling device that keeps its
// 5-second rhythm and publishes only whole rounds while its peer misbehaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BacnetClient.h"
#include "BacnetReadProperty.h"
#include "FreePort.h"
#include "LoopbackResponder.h"
#include "RawPeer.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "oskvel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = RawPeer::Bytes;

namespace {

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}


// A Complex-ACK ReadProperty APDU for `rq` whose [3] holds `inside` as given, closed or not.
Bytes AckWith(const bacnet::ReadPropertyRequest& rq, const Bytes& inside, bool close) {
    const uint32_t oid = rq.objectType << 22 | rq.instance;
    const uint8_t head[] = {0x30, rq.invokeId, bacnet::kServiceReadProperty, 0x0c, static_cast<uint8_t>(oid >> 24),
                            static_cast<uint8_t>(oid >> 16), static_cast<uint8_t>(oid >> 8), static_cast<uint8_t>(oid),
                            0x19, static_cast<uint8_t>(rq.property), 0x3e};
    Bytes apdu(sizeof head + inside.size() + (close ? 1 : 0), 0x3f);
    std::copy(std::begin(head), std::end(head), apdu.begin());
    std::copy(inside.begin(), inside.end(), apdu.begin() + sizeof head);
    return apdu;
}

Bytes Abort(uint8_t invokeId, uint8_t reason, bool server) {
    Bytes apdu(3);
    apdu.resize(bacnet::EncodeAbortPdu(apdu.data(), apdu.size(), invokeId, reason, server));
    return RawPeer::Frame(apdu);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Each case sends its datagrams from the device's own address and port ahead of (or instead of)
// the real answer, so the client cannot tell them apart by where they come from: only by what
// they hold. A second exchange then proves that nothing of the first is taken for its answer.
TEST(NetworkFaults, WhatTheDeviceItselfSendsIsJudgedByContent) {
    constexpr unsigned kTimeoutMs = 400;
    using Make = std::function<std::vector<Bytes>(const bacnet::ReadPropertyRequest&)>;
    struct Case {
        const char* name;
        Make before;
        bool thenAnswer;
        bool ok;
        bool fromOtherAddress = false;  // `before` leaves from 127.0.0.2, the device's port number
    };
    const float wrong = -999.0f;
    auto lengthSetTo = [=](unsigned length) {
        return [=](const bacnet::ReadPropertyRequest& rq) {
            Bytes a = RawPeer::Ack(rq, wrong);
            a[2] = static_cast<uint8_t>(length >> 8);
            a[3] = static_cast<uint8_t>(length);
            return std::vector<Bytes>{a};
        };
    };
    const Case cases[] = {
        {"BVLC length one more than the datagram",
         [=](const bacnet::ReadPropertyRequest& rq) {
             Bytes a = RawPeer::Ack(rq, wrong);
             ++a[3];
             return std::vector<Bytes>{a};
         },
         true, true},
        {"BVLC length one less than the datagram (a byte appended)",
         [=](const bacnet::ReadPropertyRequest& rq) {
             Bytes a = RawPeer::Ack(rq, wrong);
             a.push_back(0x00);
             return std::vector<Bytes>{a};
         },
         true, true},
        {"BVLC length 0", lengthSetTo(0), true, true},
        {"BVLC length 4 (header only)", lengthSetTo(4), true, true},
        {"BVLC length 65535", lengthSetTo(65535), true, true},
        {"nested tags opened inside [3] and never closed",
         [=](const bacnet::ReadPropertyRequest& rq) {
             const Bytes open = {0x0e, 0x0e, 0x0e, 0x44, 0xc4, 0x79, 0xc0, 0x00};
             return std::vector<Bytes>{RawPeer::Frame(AckWith(rq, open, false))};
         },
         true, true},
        {"a tag whose length runs past the end",
         [=](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{RawPeer::Frame(AckWith(rq, {0x0e, 0x65, 0xfe, 0xff, 0xff, 0x00}, true))};
         },
         true, true},
        {"17 nested levels",
         [=](const bacnet::ReadPropertyRequest& rq) {
             Bytes deep(17 + 5 + 17, 0x0f);
             std::fill(deep.begin(), deep.begin() + 17, 0x0e);
             const uint8_t real[] = {0x44, 0xc4, 0x79, 0xc0, 0x00};
             std::copy(std::begin(real), std::end(real), deep.begin() + 17);
             return std::vector<Bytes>{RawPeer::Frame(AckWith(rq, deep, true))};
         },
         true, true},
        {"Abort segmentation-not-supported for this request, then an answer anyway",
         [](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{Abort(rq.invokeId, bacnet::errors::kAbortSegmentationNotSupported, true)};
         },
         true, false},
        {"Abort segmentation-not-supported for another invoke id",
         [](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{
                 Abort(static_cast<uint8_t>(rq.invokeId + 1), bacnet::errors::kAbortSegmentationNotSupported, true)};
         },
         true, true},
        {"Abort with the server bit clear (about a request of the device's own)",
         [](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{Abort(rq.invokeId, bacnet::errors::kAbortSegmentationNotSupported, false)};
         },
         true, true},
        {"the right answer from 127.0.0.2, same port, and none from the device",
         [](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{RawPeer::Ack(rq, 20.5f)}; }, false,
         false, true},
        {"a wrong answer from 127.0.0.2 first, then the device's",
         [=](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{RawPeer::Ack(rq, wrong)}; }, true,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer device("127.0.0.1");
        RawPeer other("127.0.0.2", device.Port());
        bacnet::ClientConfig config;
        config.address = "127.0.0.1";
        config.port = device.Port();
        config.apduTimeoutMs = kTimeoutMs;
        bacnet::ReadPropertyClient client(config);

        ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        const auto got = device.NextRequest(2s);
        ASSERT_TRUE(got.has_value());
        for (const Bytes& b : c.before(got->request)) (c.fromOtherAddress ? other : device).Send(b, got->from);
        if (c.thenAnswer) device.Send(RawPeer::Ack(got->request, 20.5f), got->from);

        float value = 0.0f;
        const auto start = Clock::now();
        EXPECT_EQ(client.Receive(value), c.ok);
        const long long took = MsSince(start);
        if (c.ok) {
            EXPECT_TRUE(SameBits(value, 20.5f)) << value;
        }
        if (c.thenAnswer) {
            EXPECT_LT(took, kTimeoutMs * 7 / 10) << "waited although an answer was there";
        } else {
            EXPECT_GE(took, kTimeoutMs);
        }

        ASSERT_TRUE(client.Send(0, 22223, 85, bacnet::kArrayAll));
        const auto second = device.NextRequest(2s);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->request.instance, 22223u);
        EXPECT_NE(second->request.invokeId, got->request.invokeId);
        device.Send(RawPeer::Ack(second->request, -3.25f), second->from);
        EXPECT_TRUE(client.Receive(value));
        EXPECT_TRUE(SameBits(value, -3.25f)) << value;
    }
}

namespace {

constexpr unsigned kSampleTimeoutMs = 400;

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
//   1: noise of every kind around the 3rd answer, the 5th answer late but within the timeout
//      -> published;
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
    dev.SetPlanFor(5, slow);
    Plan late;
    late.delayMs = kSampleTimeoutMs + 300;
    dev.SetPlanFor(12, late);
    Plan repeated;
    repeated.duplicates = 3;
    dev.SetPlanFor(13, repeated);
    Plan error;
    error.answer = LoopbackResponder::Answer::Error;
    dev.SetPlanFor(30, error);
    SetRoundValues(dev, 1);

    const unsigned roundEnd[] = {9, 12, 21, 30};  // the last request of each round
    std::vector<Clock::time_point> at(31);
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    {
        oskvel device;
        device.Init(host, 42, DeviceSettings(dev.Port()));
        device.InitSetting(Json::Value(Json::objectValue));
        int round = 1;
        for (unsigned n = 1; n <= 30; ++n) {
            ASSERT_TRUE(dev.WaitForRequests(n, 12s)) << "request " << n << " never came";
            at[n] = Clock::now();
            if (round <= 3 && n == roundEnd[round - 1]) SetRoundValues(dev, ++round);
        }
        std::this_thread::sleep_for(300ms);  // round 4's "receive failed"
    }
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
    auto gapMs = [&](unsigned nextStart, Clock::time_point end) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at[nextStart] - end).count();
    };
    const long long gaps[] = {gapMs(10, at[9]), gapMs(13, at[12] + std::chrono::milliseconds(kSampleTimeoutMs)),
                              gapMs(22, at[21])};
    for (long long g : gaps) {
        EXPECT_GE(g, 4950) << "a round started early";
        EXPECT_LE(g, 5800) << "a round started late";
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

// Nothing listens at the address: the kernel answers each request with a port unreachable.
// Every round waits out its timeout, says "receive failed" and publishes nothing; the next one
// follows 5 s later.
TEST(SamplingUnderFaults, NoListenerAtTheAddress) {
    TempWorkDir work;
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    const auto start = Clock::now();
    {
        oskvel device;
        device.Init(host, 42, DeviceSettings(FreePort()));
        device.InitSetting(Json::Value(Json::objectValue));
        // Rounds start at 0 and at 5.4 s; the third would start at 10.8 s.
        std::this_thread::sleep_for(7500ms);
    }
    EXPECT_LT(MsSince(start), 7500 + 2 * static_cast<long long>(kSampleTimeoutMs) + 500);
    std::vector<std::string> lines;
    for (const std::string& l : out.Lines()) {
        if (!IsSettingsLine(l)) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"oskvel::RefreshStatus", "receive failed", "oskvel::RefreshStatus",
                                               "receive failed"}));
    EXPECT_EQ(host->Names(), std::vector<std::string>{"InitSetting"});
}
