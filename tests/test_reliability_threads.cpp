// Host threads against sampling devices: LoadFromCache from several threads at once while the
// device samples and its settings are reloaded, and devices destroyed at any moment of a round.
// Meant for the sanitizer builds as much as for the default one.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackResponder.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "oskvel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const float kDefaults[9] = {20.5f, -3.25f, 12.5f, 0.0f, 1013.25f, 99.875f, -40.0f, 21.7f, 65535.5f};

std::string ValueBytes(const std::vector<unsigned char>& record) {
    return std::string(record.begin() + 4, record.begin() + 40);
}

std::string ValueBytes(const float (&values)[9]) {
    return std::string(reinterpret_cast<const char*>(values), sizeof values);
}

std::vector<unsigned char> Record(uint32_t id, const float (&values)[9]) {
    std::vector<unsigned char> r(47, 0);
    std::memcpy(r.data(), &id, 4);
    std::memcpy(r.data() + 4, values, 36);
    return r;
}

Json::Value Settings(const LoopbackResponder& dev, unsigned timeoutMs) {
    Json::Value s(Json::objectValue);
    s["ip"] = LoopbackResponder::Address();
    s["port"] = dev.Port();
    s["apduTimeoutMs"] = timeoutMs;
    return s;
}

// Mode 5 with one threshold table entry, so every round walks the maps a reload swaps.
Json::Value Mode5(double upValue) {
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = 5;
    Json::Value& t = s["thresholdSetting"]["supply"];
    t["ID"] = "101-01-001";
    t["SignalName"] = "supply_temp";
    t["UpValue"] = upValue;
    t["UpReconverValue"] = upValue - 1.0;
    t["UpAlarmLevel"] = 2;
    return s;
}

// The calls of one device come in whole rounds, SendSP's record saved unchanged.
void ExpectWholeRounds(const std::vector<RecordedCall>& calls, uint32_t dataId) {
    static const char* const kRound[] = {"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"};
    std::vector<const RecordedCall*> mine;
    for (const auto& c : calls) {
        if (c.dataId == dataId && c.call != "InitSetting") mine.push_back(&c);
    }
    ASSERT_EQ(mine.size() % 4, 0u) << "device " << dataId << " has a round cut short";
    for (std::size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(mine[i]->call, kRound[i % 4]) << "device " << dataId << ", call " << i;
        if (i % 4 == 3) {
            EXPECT_TRUE(mine[i]->bytes == mine[i - 3]->bytes)
                << "device " << dataId << " saved another record than it published, round " << i / 4 + 1;
        }
    }
}

}  // namespace

// Four host threads replay cached records as fast as they can for two sampling rounds, a fifth
// offers records of the wrong size, a sixth reloads the settings. Every published record must be
// either the nine values one round read or exactly one of the replayed records.
TEST(HostThreads, CacheReplaysFromManyThreadsWhileTheDeviceSamples) {
    TempWorkDir work;
    LoopbackResponder dev(40s);
    auto host = std::make_shared<RecordingController>();

    std::mutex replayedMutex;
    std::multiset<std::string> replayed;
    std::atomic<int> refusedWrongly{0};
    StdoutCapture out;
    {
        oskvel device;
        device.Init(host, 42, Settings(dev, 1000));
        device.InitSetting(Mode5(30.0));

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int j = 0; !stop; ++j) {
                    float values[9];
                    for (int i = 0; i < 9; ++i) values[i] = static_cast<float>(100000 * (t + 1) + 10 * j + i);
                    const std::vector<unsigned char> r = Record(42, values);
                    if (device.LoadFromCache(r.data(), static_cast<int>(r.size()))) {
                        std::lock_guard<std::mutex> lock(replayedMutex);
                        replayed.insert(ValueBytes(values));
                    } else {
                        ++refusedWrongly;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (j + t) % 4));
                }
            });
        }
        std::atomic<int> acceptedWrongly{0};
        threads.emplace_back([&] {
            std::vector<unsigned char> big(1000, 0x55);
            while (!stop) {
                for (int length : {0, 1, 46, 48, 1000}) {
                    if (device.LoadFromCache(big.data(), length)) ++acceptedWrongly;
                }
                if (device.LoadFromCache(nullptr, 47)) ++acceptedWrongly;
                std::this_thread::sleep_for(3ms);
            }
        });
        threads.emplace_back([&] {
            for (int k = 0; !stop; ++k) {
                device.InitSetting(Mode5(30.0 + k % 5));
                std::this_thread::sleep_for(100ms);
            }
        });

        // Two sampled rounds: the first at once, the second five seconds later.
        auto sampled = [&] {
            int n = 0;
            for (const auto& c : host->Of("SendSP")) n += ValueBytes(c.bytes) == ValueBytes(kDefaults);
            return n;
        };
        const auto deadline = Clock::now() + 12s;
        while (sampled() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(acceptedWrongly, 0);
        EXPECT_GE(sampled(), 2);
    }
    out.Lines();
    EXPECT_EQ(refusedWrongly, 0);

    const auto calls = host->Calls();
    ExpectWholeRounds(calls, 42);
    std::multiset<std::string> replaysPublished;
    for (const auto& c : calls) {
        if (c.call != "SendSP") continue;
        ASSERT_EQ(c.bytes.size(), 47u);
        EXPECT_EQ(c.bytes[0], 42);
        const std::string v = ValueBytes(c.bytes);
        if (v == ValueBytes(kDefaults)) continue;
        EXPECT_EQ(replayed.count(v), 1u) << "a published record is neither a round's nor a replay's";
        replaysPublished.insert(v);
    }
    EXPECT_GT(replayed.size(), 100u) << "the replays hardly ran";
    EXPECT_EQ(replaysPublished.size(), replayed.size());
    EXPECT_TRUE(replaysPublished == replayed) << "every accepted replay is published once";
}

namespace {

// A host that takes its time over a record, so that a device can be destroyed while its
// sampling thread is inside RoundDone.
class SlowHost : public RecordingController {
public:
    int SendSP(uint32_t id, int sp, const unsigned char* d, unsigned n, bool f) override {
        RecordingController::SendSP(id, sp, d, n, f);
        std::this_thread::sleep_for(15ms);
        return 1;
    }
    int SaveDeviceHistory(uint32_t id, const unsigned char* d, unsigned n) override {
        RecordingController::SaveDeviceHistory(id, d, n);
        std::this_thread::sleep_for(15ms);
        return 1;
    }
};

}  // namespace

// Sixteen devices, each with a host thread replaying records into it, are destroyed one after
// another 23 ms apart, so that across them the end comes in every phase of a round: between
// requests, waiting for an answer, inside RoundDone, inside a replay. Each destruction is prompt,
// and whatever a device published came in whole rounds.
TEST(HostThreads, DevicesDestroyedAtAnyMomentOfARound) {
    TempWorkDir work;
    LoopbackResponder dev(30s);
    LoopbackResponder::Plan slow;
    slow.delayMs = 2;
    dev.SetPlan(slow);
    auto host = std::make_shared<SlowHost>();
    StdoutCapture out;

    constexpr int kDevices = 16;
    struct Running {
        std::unique_ptr<oskvel> device;
        std::atomic<bool> stop{false};
        std::thread replays;
    };
    std::vector<std::unique_ptr<Running>> running;
    for (int k = 0; k < kDevices; ++k) {
        auto r = std::make_unique<Running>();
        r->device = std::make_unique<oskvel>();
        r->device->Init(host, static_cast<unsigned>(100 + k), Settings(dev, 1000));
        r->device->InitSetting(Json::Value(Json::objectValue));
        Running* raw = r.get();
        const uint32_t id = static_cast<uint32_t>(100 + k);
        raw->replays = std::thread([raw, id] {
            float values[9];
            for (int j = 0; !raw->stop; ++j) {
                for (int i = 0; i < 9; ++i) values[i] = static_cast<float>(j * 9 + i);
                const auto rec = Record(id, values);
                raw->device->LoadFromCache(rec.data(), 47);
                std::this_thread::sleep_for(5ms);
            }
        });
        running.push_back(std::move(r));
    }
    const auto start = Clock::now();
    long long slowest = 0;
    for (int k = 0; k < kDevices; ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(23 * (k + 1)));
        Running& r = *running[k];
        r.stop = true;
        r.replays.join();  // a host stops calling into a device before it destroys it
        const auto t0 = Clock::now();
        r.device.reset();
        slowest = std::max<long long>(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    out.Lines();
    EXPECT_LT(slowest, 1500) << "a destruction waited for more than one exchange";

    const auto calls = host->Calls();
    int published = 0;
    for (int k = 0; k < kDevices; ++k) {
        SCOPED_TRACE("device " + std::to_string(100 + k));
        ExpectWholeRounds(calls, static_cast<uint32_t>(100 + k));
    }
    for (const auto& c : calls) published += c.call == "SendSP";
    EXPECT_GT(published, kDevices) << "hardly anything was published";
}
