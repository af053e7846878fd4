// Settings loading with N signals: the mode-1 INI file against Boost's read_ini alone on the
// same file, and mode-5 threshold tables against jsoncpp's parse alone on the same text. Only
// the call itself is timed; the device is made before and destroyed after. The loader prints a
// line per AI entry, so standard output goes to /dev/null while it runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>

#include "QuietStdout.h"
#include "TestDevice.h"
#include "framework/standin/NullController.h"

namespace {

using Clock = std::chrono::steady_clock;

// Zero padding gives every key below a million the same length and makes string order equal to
// number order: 42 becomes "sig000042".
std::string Key(long i) {
    char text[32];
    std::snprintf(text, sizeof text, "sig%06ld", i);
    return text;
}

// Data id of the device whose INI file holds n AI entries: the loader finds ./ini/<id>.ini.
unsigned IdFor(long n) { return n == 10 ? 201 : n == 1000 ? 202 : 203; }
// Workdir writes one INI file per size listed here, named through IdFor. A further size needs its
// own id there too, because everything except 10 and 1000 falls to 203 and would overwrite that
// file.
const long kSizes[] = {10, 1000, 100000};

// A scratch working directory with ini/<id>.ini for every size; the loader reads ./ini/.
class Workdir {
public:
    Workdir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/oskvel-bench.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the finished name
        // is read back from pattern.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        ::mkdir((dir_ + "/ini").c_str(), 0755);
        for (long n : kSizes) {
            // The stream is closed at the end of each pass, so a file is complete before anything
            // reads it.
            std::ofstream out(dir_ + "/ini/" + std::to_string(IdFor(n)) + ".ini");
            out << "[AI]\n";
            for (long i = 0; i < n; ++i) {
                char id[32];
                std::snprintf(id, sizeof id, "1000%06ld", i);
                // For i = 42 the line is "sig000042 = 1000000042,Signal 42"; the id always has ten
                // digits at these sizes.
                out << Key(i) << " = " << id << ",Signal " << i << "\n";
            }
            out << "[ALARM]\nalarm0 = 2000000000,Alarm 0\n";
        }
        // This moves the whole process, not just this object. It comes after the files are
        // written, and the relative ./ini/ paths work only from here on.
        if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~Workdir() {
        // With an error_code, remove_all reports failure without throwing, which matters in a
        // destructor; what can't be removed is left behind.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string IniPath(long n) const { return "./ini/" + std::to_string(IdFor(n)) + ".ini"; }

private:
    std::string dir_;
};

// Built on the first call, so a run that selects only the JSON benchmarks creates no directory and
// stays where it was started. The static is destroyed, and the directory removed, at normal
// program exit.
Workdir& Work() {
    static Workdir w;
    return w;
}

// Mode-5 settings with n signals, each with all four threshold levels, as text.
std::string ThresholdJson(long n) {
    // Mode and limits are written as JSON strings, not numbers, so loading them includes turning
    // text into values.
    std::string s = "{\"appSetting\": {\"b_mode\": \"5\"}, \"thresholdSetting\": {";
    for (long i = 0; i < n; ++i) {
        const std::string key = Key(i);
        // The comma goes before each entry except the first, so the list has no trailing comma,
        // which JSON forbids.
        if (i) s += ",";
        s += "\n\"" + key + "\": {\"ID\": \"7" + std::to_string(i) + "\", \"SignalName\": \"" + key +
             "\", \"UpValue\": \"30\", \"UpReconverValue\": \"28\", \"UpAlarmLevel\": \"2\"" +
             ", \"Up2Value\": \"40\", \"Up2ReconverValue\": \"38\", \"Up2AlarmLevel\": \"3\"" +
             ", \"LowValue\": \"10\", \"LowReconverValue\": \"12\", \"LowAlarmLevel\": \"2\"" +
             ", \"Low2Value\": \"0\", \"Low2ReconverValue\": \"2\", \"Low2AlarmLevel\": \"3\"}";
    }
    return s + "}}\n";
}

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) throw std::runtime_error(errors);
    return root;
}

// Members are destroyed in reverse order, so the device goes before this reference to its
// controller. Init runs in the constructor and so stays outside the timed span.
struct Device {
    std::shared_ptr<NullController> controller = std::make_shared<NullController>();
    TestDevice device;
    explicit Device(unsigned id) { device.Init(controller, id, Json::Value(Json::objectValue)); }
};

void BM_LoadIniMode1(benchmark::State& state) {
    const long n = state.range(0);
    // Called for its effect: the files and the change of directory must be there before
    // InitSetting looks for ./ini/<id>.ini.
    Work();
    Json::Value settings;
    settings["appSetting"]["b_mode"] = "1";
    std::size_t loaded = 0;
    for (auto _ : state) {
        // A new device for each iteration, so the map size read below is the result of one load
        // and not of several.
        auto d = std::make_unique<Device>(IdFor(n));
        // Set up before t0, so redirecting the output is not part of the measured time.
        QuietStdout quiet;
        const auto t0 = Clock::now();
        d->device.InitSetting(settings);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        loaded = d->device.aiSignalMap_.size();
    }
    // A load that found too few entries would look like a very fast one; this turns the result
    // into an error.
    if (loaded != static_cast<std::size_t>(n)) state.SkipWithError("the INI file did not load");
    state.counters["entries"] = static_cast<double>(n);
}

void BM_ReadIniAlone(benchmark::State& state) {
    const long n = state.range(0);
    const std::string path = Work().IniPath(n);
    for (auto _ : state) {
        // The tree is new for each iteration, and freeing it falls after the clock has been read.
        boost::property_tree::ptree tree;
        const auto t0 = Clock::now();
        boost::property_tree::read_ini(path, tree);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(tree.size());
    }
    state.counters["entries"] = static_cast<double>(n);
}

void BM_LoadJsonMode5(benchmark::State& state) {
    const long n = state.range(0);
    // Parsed once, outside the loop: the benchmark measures only what InitSetting does with a
    // finished tree, and BM_ParseJsonAlone measures the parsing.
    const Json::Value settings = Parse(ThresholdJson(n));
    std::size_t loaded = 0;
    for (auto _ : state) {
        auto d = std::make_unique<Device>(300);
        QuietStdout quiet;
        const auto t0 = Clock::now();
        d->device.InitSetting(settings);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        // ThresholdJson gives every signal a Low2Value, so this table must end up with exactly n
        // entries.
        loaded = d->device.low2ThresholdMap_.size();
    }
    if (loaded != static_cast<std::size_t>(n)) state.SkipWithError("the threshold tables did not load");
    state.counters["entries"] = static_cast<double>(n);
}

void BM_ParseJsonAlone(benchmark::State& state) {
    const long n = state.range(0);
    const std::string text = ThresholdJson(n);
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        const auto t0 = Clock::now();
        const bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok) state.SkipWithError("parse failed");
    }
    state.counters["entries"] = static_cast<double>(n);
    state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

// UseManualTime makes the library use the values given to SetIterationTime. For the two INI
// benchmarks each Arg must also be in kSizes, or there is no file to read.
BENCHMARK(BM_LoadIniMode1)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadIniAlone)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadJsonMode5)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseJsonAlone)->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
