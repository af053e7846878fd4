// RoundDone with N signals whose values are present, in settings mode 5 (threshold tables) and
// mode 1 (INI signal map), next to the floor: a walk over a std::map of N entries doing the
// same hysteresis comparisons on floats kept in the entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "QuietStdout.h"
#include "TestDevice.h"
#include "framework/standin/NullController.h"

namespace {

std::string Key(long i) {
    char text[32];
    std::snprintf(text, sizeof text, "sig%06ld", i);
    return text;
}

// Every tenth signal is in alarm; the rest sit between the limits. Entries go to the four
// tables in turn: up, up2 (alarm when high), low, low2 (alarm when low).
bool Upper(long i) { return i % 4 < 2; }
float ValueOf(long i) {
    if (i % 10 != 0) return 20.0f;
    return Upper(i) ? 35.0f : 5.0f;
}

struct BenchDevice {
    std::shared_ptr<NullController> controller = std::make_shared<NullController>();
    TestDevice device;

    explicit BenchDevice(int mode, long n) {
        device.Init(controller, 7, Json::Value(Json::objectValue));
        device.b_mode_ = mode;
        // The values are filled once here; GenJsonData, called every round, leaves them be.
        device.jsonData_ = Json::Value(Json::objectValue);
        std::map<std::string, ThresholdEntry>* tables[4] = {&device.upThresholdMap_, &device.up2ThresholdMap_,
                                                            &device.lowThresholdMap_, &device.low2ThresholdMap_};
        for (long i = 0; i < n; ++i) {
            const std::string key = Key(i);
            device.jsonData_[key] = ValueOf(i);
            if (mode == 5) {
                ThresholdEntry e;
                e.alarmId = "7" + std::to_string(i) + (Upper(i) ? "001" : "003");
                e.threshold = Upper(i) ? 30.0f : 10.0f;
                e.recoverValue = Upper(i) ? 28.0f : 12.0f;
                e.alarmLevel = 2;
                (*tables[i % 4])[key] = e;
            } else {
                char id[32];
                std::snprintf(id, sizeof id, "1000%06ld", i);  // ten characters: the rewrite applies
                device.aiSignalMap_[key] = {id, "Signal " + std::to_string(i)};
            }
        }
    }
};

void RunRounds(benchmark::State& state, int mode) {
    const long n = state.range(0);
    BenchDevice b(mode, n);
    {
        QuietStdout quiet;  // the "rvSize is" line of every round
        for (auto _ : state) b.device.RoundDone();
    }
    // No counters for the empty round: their spread over repetitions would be 0/0.
    if (n > 0) {
        state.counters["entries"] = static_cast<double>(n);
        state.counters["ns_per_entry"] = benchmark::Counter(
            static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}

void BM_RoundDoneMode5(benchmark::State& state) { RunRounds(state, 5); }
void BM_RoundDoneMode1(benchmark::State& state) { RunRounds(state, 1); }

struct FloorEntry {
    float value = 0.0f;
    float threshold = 0.0f;
    float recoverValue = 0.0f;
    bool upper = true;
    bool active = false;
};

void BM_MapWalkFloor(benchmark::State& state) {
    const long n = state.range(0);
    std::map<std::string, FloorEntry> map;
    for (long i = 0; i < n; ++i) {
        FloorEntry e;
        e.value = ValueOf(i);
        e.upper = Upper(i);
        e.threshold = e.upper ? 30.0f : 10.0f;
        e.recoverValue = e.upper ? 28.0f : 12.0f;
        map[Key(i)] = e;
    }
    for (auto _ : state) {
        long active = 0;
        for (auto& entry : map) {
            FloorEntry& r = entry.second;
            const float v = r.value;
            if (!r.active) {
                if (r.upper ? v >= r.threshold : v <= r.threshold) r.active = true;
            } else {
                if (r.upper ? v <= r.recoverValue : v >= r.recoverValue) r.active = false;
            }
            active += r.active;
        }
        benchmark::DoNotOptimize(active);
    }
    state.counters["entries"] = static_cast<double>(n);
    state.counters["ns_per_entry"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_RoundDoneMode5)->Arg(0)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundDoneMode1)->Arg(0)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapWalkFloor)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
