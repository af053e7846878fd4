// Host threads against sampling devices: LoadFromCache from several threads at once while the
// device samples and its settings are reloaded, devices destroyed at any moment of a round, the
// order of the device's locks, and Init again while the device samples.
// Meant for the sanitizer builds as much as for the default one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "oskvel_facts.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const float (&kDefaults)[9] = oskvel_facts::kSimulatorValues;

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

LoopbackResponder::Plan Late(unsigned ms) {
    LoopbackResponder::Plan p;
    p.delayMs = ms;
    return p;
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

        // Two sampled rounds: the first at once, the second five seconds later (the bound leaves a
        // loaded machine room; it is no figure the test checks).
        auto sampled = [&] {
            int n = 0;
            for (const auto& c : host->Of("SendSP")) n += ValueBytes(c.bytes) == ValueBytes(kDefaults);
            return n;
        };
        const auto deadline = Clock::now() + 30s;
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
    dev.SetPlan(Late(2));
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
        slowest = std::max<long long>(slowest,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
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

namespace {

// A device class that uses the BACnet link while it prepares its values, as one that reads more
// than the nine inputs would; the rest is oskvel as it stands.
class LinkReadingDevice : public oskvel {
public:
    void GenJsonData() override {
        ++genJsonEntered;
        boost::mutex::scoped_lock link(bacnetMutex_);
        ++genJsonCalls;
    }
    std::atomic<int> genJsonEntered{0};
    std::atomic<int> genJsonCalls{0};
};

// A record replayed while the round waits for its third answer, on a device whose GenJsonData
// takes the link: the replay holds the round lock and wants the link, the round holds the link
// and wants the round lock once the answer comes. The third answer is held until the replay is
// inside GenJsonData, so the two cross every time. The replay and the sampled round must both
// finish, in that order. Empty when they did, otherwise what went wrong.
std::string ReplayWhileTheLinkIsBusy() {
    TempWorkDir work;
    LoopbackResponder dev(20s);
    dev.Hold(3);
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    LinkReadingDevice device;
    device.Init(host, 42, Settings(dev, 10000));
    device.InitSetting(Json::Value(Json::objectValue));
    if (!dev.WaitForRequests(3, 5s)) {
        dev.Release(3);
        return "the device sent " + std::to_string(dev.RequestCount()) + " requests, not three";
    }

    float values[9];
    for (int i = 0; i < 9; ++i) values[i] = static_cast<float>(500 + i);
    const std::vector<unsigned char> r = Record(42, values);
    std::atomic<bool> accepted{false};
    std::thread replay([&] { accepted = device.LoadFromCache(r.data(), static_cast<int>(r.size())); });
    const auto entered = Clock::now() + 5s;
    while (device.genJsonEntered == 0 && Clock::now() < entered) std::this_thread::sleep_for(1ms);
    const bool crossed = device.genJsonEntered == 1 && dev.RequestCount() == 3;
    dev.Release(3);
    replay.join();
    if (!crossed) return "the replay did not reach GenJsonData while the third answer was held";
    if (!accepted) return "the replay was refused";
    const auto deadline = Clock::now() + 5s;
    while (host->Count("SaveDeviceHistory") < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    out.Lines();
    const auto sp = host->Of("SendSP");
    if (sp.size() != 2) return "published " + std::to_string(sp.size()) + " records, not the replay and the round";
    if (ValueBytes(sp[0].bytes) != ValueBytes(values)) return "the replay published another record";
    if (ValueBytes(sp[1].bytes) != ValueBytes(kDefaults)) return "the round published another record";
    if (device.genJsonCalls != 2) return "GenJsonData ran " + std::to_string(device.genJsonCalls) + " times";
    return "";
}

}  // namespace

// Run in a child process, so that a deadlock fails the test after a few seconds instead of
// hanging it: the child gives up, says so and exits while its threads still wait on each other.
TEST(HostThreadsDeathTest, ReplayWhileTheLinkIsBusyFinishes) {
    // qemu-user cannot re-execute a foreign binary, which "threadsafe" does; a plain fork works there.
    GTEST_FLAG_SET(death_test_style, std::getenv("OSKVEL_EMULATOR") ? "fast" : "threadsafe");
    EXPECT_EXIT(
        {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            std::string problem;
            std::thread scenario([&] {
                std::string p = ReplayWhileTheLinkIsBusy();
                std::lock_guard<std::mutex> lock(m);
                problem = std::move(p);
                done = true;
                cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, 20s, [&] { return done; })) {
                std::fputs("the replay and the sampled round still wait on each other after 20 s\n", stderr);
                std::_Exit(2);
            }
            lock.unlock();
            scenario.join();
            if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {

// Which of a device's locks another thread finds taken: the round's, the settings maps' and the
// BACnet link's.
struct Held {
    bool round = false;
    bool data = false;
    bool link = false;
    bool operator==(const Held& o) const { return round == o.round && data == o.data && link == o.link; }
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
    return os << "{round " << h.round << ", data " << h.data << ", link " << h.link << "}";
}

class ProbedDevice : public oskvel {
public:
    using oskvel::aiSignalMap_;
    using oskvel::b_mode_;
    using oskvel::baoSettings_;
    using oskvel::upThresholdMap_;

    Held Probe() {
        Held h;
        std::thread([&] {
            h.round = !roundMutex_.try_lock();
            if (!h.round) roundMutex_.unlock();
            h.data = !dataMutex_.try_lock();
            if (!h.data) dataMutex_.unlock();
            h.link = !bacnetMutex_.try_lock();
            if (!h.link) bacnetMutex_.unlock();
        }).join();
        return h;
    }
    void Note(const std::string& call) {
        const Held h = Probe();
        std::lock_guard<std::mutex> lock(seenMutex_);
        seen_.emplace_back(call, h);
    }
    std::vector<std::pair<std::string, Held>> Seen() {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seen_;
    }

    void RunCheckThreshold() override { Note("RunCheckThreshold"); }
    void GenJsonData() override {
        Note("GenJsonData");
        jsonData_["supply"] = 25.0;
    }

private:
    std::mutex seenMutex_;
    std::vector<std::pair<std::string, Held>> seen_;
};

// Notes, at every host call, which locks the calling thread holds.
class ProbingHost : public RecordingController {
public:
    ProbedDevice* device = nullptr;

    int SendSP(uint32_t id, int sp, const unsigned char* d, unsigned n, bool f) override {
        device->Note("SendSP");
        return RecordingController::SendSP(id, sp, d, n, f);
    }
    int Reset(uint32_t id) override {
        device->Note("Reset");
        return RecordingController::Reset(id);
    }
    int CheckThreshold(uint32_t id, const std::string& a, const std::string& b, float v, int k) override {
        device->Note("CheckThreshold");
        return RecordingController::CheckThreshold(id, a, b, v, k);
    }
    int CheckThresholdBool(uint32_t id, int level, const std::string& key, const std::string& alarmId,
                           const std::string& valueText, const std::string& message, bool active,
                           uint16_t flag) override {
        device->Note("CheckThresholdBool");
        return RecordingController::CheckThresholdBool(id, level, key, alarmId, valueText, message, active, flag);
    }
    int CheckAOReport(uint32_t id, const std::string& signal, float v) override {
        device->Note("CheckAOReport");
        return RecordingController::CheckAOReport(id, signal, v);
    }
    bool DoBatchCheckThreshold(uint32_t id, const std::vector<rule_value>& rules) override {
        device->Note("DoBatchCheckThreshold");
        return RecordingController::DoBatchCheckThreshold(id, rules);
    }
    int SaveDeviceHistory(uint32_t id, const unsigned char* d, unsigned n) override {
        device->Note("SaveDeviceHistory");
        return RecordingController::SaveDeviceHistory(id, d, n);
    }
};

}  // namespace

// During a round, sampled or replayed, the round's thread holds the round lock throughout (so a
// record is published and saved whole), the settings maps' lock only around the checks, and
// never the BACnet link: a hook or a host callback may use the link without deadlocking.
TEST(HostThreads, LocksTheRoundHoldsAtEveryHostCall) {
    const Held kRound{true, false, false};
    const Held kChecks{true, true, false};
    const struct Row {
        const char* call;
        int mode;  // the settings mode that makes the call
        Held held;
    } rows[] = {
        {"SendSP", 1, kRound},
        {"Reset", 1, kRound},
        {"RunCheckThreshold", 1, kRound},
        {"GenJsonData", 1, kRound},
        {"CheckThreshold", 1, kChecks},
        {"CheckAOReport", 1, kChecks},
        {"CheckThresholdBool", 5, kChecks},
        {"DoBatchCheckThreshold", 1, kRound},
        {"SaveDeviceHistory", 1, kRound},
        {"SendSP", 5, kRound},
        {"GenJsonData", 5, kRound},
        {"SaveDeviceHistory", 5, kRound},
    };
    LoopbackResponder dev(30s);
    StdoutCapture out;
    for (const bool replayed : {false, true}) {
        for (const int mode : {1, 5}) {
            SCOPED_TRACE(std::string(replayed ? "replayed" : "sampled") + " round, mode " + std::to_string(mode));
            auto host = std::make_shared<ProbingHost>();
            ProbedDevice device;
            host->device = &device;
            device.Init(host, 42, Settings(dev, 1000));
            // Set up by hand: InitSetting would start the sampling thread.
            device.b_mode_ = mode;
            device.aiSignalMap_["supply"] = {"101-01-001", "supply_temp"};
            device.baoSettings_["101-01-001"].absoluteEnabled = true;
            device.upThresholdMap_["supply"] = ThresholdEntry{"101-01-001001", 20.0f, 19.0f, false, 2};
            if (replayed) {
                const std::vector<unsigned char> r = Record(42, kDefaults);
                ASSERT_TRUE(device.LoadFromCache(r.data(), static_cast<int>(r.size())));
            } else {
                device.do_sample();
                ASSERT_EQ(1u, host->Count("SendSP")) << "the sampled round did not complete";
            }
            const auto seen = device.Seen();
            for (const Row& row : rows) {
                if (row.mode != mode) continue;
                int calls = 0;
                for (const auto& s : seen) {
                    if (s.first != row.call) continue;
                    ++calls;
                    EXPECT_EQ(row.held, s.second) << row.call;
                }
                EXPECT_EQ(1, calls) << row.call;
            }
        }
    }
    out.Lines();
}

namespace {

// Lets the test hold the round's lock, which a sampled round takes after each exchange, once the
// link is free again.
class RoundGatedDevice : public oskvel {
public:
    std::mutex& RoundLock() { return roundMutex_; }
};

}  // namespace

// Init again and again from a host thread while the device samples: each value line names the
// address as Init writes it under the link's lock (the sanitizer build sees a read outside it).
// One Init is made to come between the fourth and the fifth exchange: the fourth answer waits
// until the test holds the round's lock, so the round cannot send its fifth request before that
// Init has returned. The ninth request is answered with an Error, so the round ends there without
// reaching RoundDone: Init also rebinds the controller and the data id that a round's host calls
// read, and those are the host framework's to guard.
TEST(HostThreads, InitAgainWhileTheDeviceSamples) {
    // Long enough that the held fourth answer never times out, however slow the machine.
    constexpr unsigned kTimeoutMs = 60000;
    TempWorkDir work;
    LoopbackResponder dev(90s);
    dev.SetPlan(Late(20));
    LoopbackResponder::Plan refused;
    refused.answer = LoopbackResponder::Answer::Error;
    dev.SetPlanFor(9, refused);
    dev.Hold(4);
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    {
        RoundGatedDevice device;
        device.Init(host, 42, Settings(dev, kTimeoutMs));
        device.InitSetting(Json::Value(Json::objectValue));
        std::thread again([&] {
            const auto deadline = Clock::now() + 30s;
            while (dev.RequestCount() < 9 && Clock::now() < deadline) {
                device.Init(host, 42, Settings(dev, kTimeoutMs));
                std::this_thread::sleep_for(2ms);
            }
        });
        const bool fourth = dev.WaitForRequests(4, 30s);
        EXPECT_TRUE(fourth) << "the round sent " << dev.RequestCount() << " requests, not four";
        if (fourth) {
            std::unique_lock<std::mutex> round(device.RoundLock());
            dev.Release(4);
            // Takes the link once the fourth exchange has ended; the fifth waits for the round lock.
            device.Init(host, 42, Settings(dev, kTimeoutMs));
            EXPECT_EQ(4u, dev.RequestCount()) << "the round sent a request while the test held its lock";
        }
        dev.Release(4);
        again.join();
        // The ninth request has gone: its Error ends the round before the device is destroyed.
        EXPECT_EQ(9u, dev.RequestCount());
    }
    const auto lines = out.Lines();
    int valueLines = 0;
    for (const auto& l : lines) valueLines += l.rfind("127.0.0.1 get 0 ", 0) == 0;
    EXPECT_EQ(8, valueLines);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "receive failed"));
    EXPECT_EQ(0u, host->Count("SendSP"));
}
