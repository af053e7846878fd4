// bench_report: turns the results of scripts/bench.sh into BENCHMARKS.md: machine, medians,
// ratios against their floors and the goals, then bench/findings.md and the commands run.
//   bench_report RESULTS_DIR FINDINGS.md OUTPUT.md
// The figures are all taken from the results folder first (Figures); the report is then written
// from them alone, with the goals beside them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace {

using Opt = std::optional<double>;
// One line of key=value pairs.
using PairLine = std::map<std::string, std::string>;

// ---- reading the results folder ----

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
    return root;
}

// key=value pairs, space separated; a value runs to the end of the line when it is the last.
PairLine Pairs(const std::string& line) {
    PairLine out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// Google Benchmark JSON: the median and cv aggregates of each run, real time in ns.
struct BenchmarkRun {
    std::map<std::string, double> medianNs, cvPercent;
    std::map<std::string, int> repetitions;
};

// Google Benchmark writes NaN and inf for undefined aggregates, which JSON has no words for.
std::string WithoutNonFinite(std::string text) {
    for (const char* word : {"-NaN", "NaN", "-nan", "nan", "-inf", "inf"}) {
        const std::string from = std::string(": ") + word;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), ": null");
    }
    return text;
}

// Minimum, median and maximum of the repetitions that gave a figure.
struct Spread {
    Opt min, median, max;
    std::size_t n = 0;
};

// bench/syscalls-per-round.sh: per kind of device and count ("healthy-100", "healthy-1000", "unreachable-100",
// "strace-healthy-100"), per call (and TOTAL, stdout-lines), min / median / max per device round.
using CallCounts = std::map<std::string, std::map<std::string, Spread>>;

// What scripts/bench.sh left in one folder, file by file.
class ResultsFolder {
public:
    explicit ResultsFolder(std::string dir) : dir_(std::move(dir)) {}

    std::string Text(const std::string& file) const { return ReadText(dir_ + "/" + file); }

    // name=value, one a line.
    std::map<std::string, std::string> Facts(const std::string& file) const {
        std::map<std::string, std::string> out;
        std::istringstream in(Text(file));
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    // Every line of key=value pairs in a results file.
    std::vector<PairLine> PairLines(const std::string& file) const {
        std::vector<PairLine> out;
        std::istringstream in(Text(file));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(Pairs(line));
        return out;
    }

    BenchmarkRun Benchmark(const std::string& file) const {
        BenchmarkRun r;
        const auto root = ParseJson(WithoutNonFinite(Text(file)));
        if (!root) return r;
        for (const Json::Value& b : (*root)["benchmarks"]) {
            if (b["run_type"].asString() != "aggregate" || b.isMember("error_occurred")) continue;
            const std::string unit = b["time_unit"].asString();
            const double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
            const std::string name = b["run_name"].asString();
            if (b["aggregate_name"].asString() == "median") {
                r.medianNs[name] = b["real_time"].asDouble() * scale;
                r.repetitions[name] = b["repetitions"].asInt();
            } else if (b["aggregate_name"].asString() == "cv") {
                r.cvPercent[name] = b["real_time"].asDouble() * 100.0;
            }
        }
        return r;
    }

    // The runs of one client that finished, as read9 summed them up.
    std::vector<Json::Value> PeerRuns(const std::string& tag, const std::string& who) const {
        std::vector<Json::Value> runs;
        for (int k = 1; k <= 9; ++k) {
            const std::string path = dir_ + "/read9-" + tag + "-" + who + "-" + std::to_string(k) + ".json";
            if (!Exists(path)) continue;
            const auto j = ParseJson(ReadText(path));
            if (j && j->isObject() && (*j)["reads_ok"].asInt() > 0) runs.push_back(*j);
        }
        return runs;
    }

    CallCounts Syscalls(const std::string& file) const {
        CallCounts out;
        std::istringstream in(Text(file));
        std::string line, kind;
        while (std::getline(in, line)) {
            if (line.rfind("== ", 0) == 0) {
                kind = line.substr(3, line.find(' ', 3) - 3);
                continue;
            }
            std::istringstream words(line);
            std::string name;
            double lo = 0, mid = 0, hi = 0;
            // Lines of key=value pairs (the loads) are no call.
            if (kind.empty() || !(words >> name >> lo >> mid >> hi) || name.find('=') != std::string::npos) continue;
            Spread& sp = out[kind][name];
            sp.min = lo;
            sp.median = mid;
            sp.max = hi;
            sp.n = 1;
        }
        return out;
    }

private:
    std::string dir_;
};

// ---- arithmetic on figures ----

Opt MedianOf(const BenchmarkRun& r, const std::string& name) {
    const auto it = r.medianNs.find(name);
    if (it == r.medianNs.end()) return std::nullopt;
    return it->second;
}

Opt CvOf(const BenchmarkRun& r, const std::string& name) {
    const auto it = r.cvPercent.find(name);
    if (it == r.cvPercent.end()) return std::nullopt;
    return it->second;
}

Opt Div(Opt a, Opt b) {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

Opt Field(const PairLine& m, const std::string& key) {
    const auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    try {
        return std::stod(it->second);
    } catch (...) {
        return std::nullopt;
    }
}

bool Holds(const PairLine& line, const std::string& key, const std::string& value) {
    return line.count(key) && line.at(key) == value;
}

Spread SpreadOf(std::vector<double> v) {
    Spread s;
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// One key of the lines of a results file whose other keys match, min / median / max.
Spread LineSpread(const std::vector<PairLine>& lines, const std::string& key, const PairLine& match = {}) {
    std::vector<double> v;
    for (const auto& l : lines) {
        bool ok = true;
        for (const auto& [k, want] : match) ok = ok && Holds(l, k, want);
        if (!ok) continue;
        if (const Opt x = Field(l, key)) v.push_back(*x);
    }
    return SpreadOf(v);
}

Opt MedianCalls(const CallCounts& c, const std::string& kind, const std::string& name) {
    const auto k = c.find(kind);
    if (k == c.end()) return std::nullopt;
    const auto n = k->second.find(name);
    return n == k->second.end() ? Opt() : n->second.median;
}

Opt Nine(Opt v) { return v ? Opt(*v * 9) : Opt(); }

// Devices one core holds at a round of nine exchanges every 5 s, at a CPU cost per exchange.
Opt DevicesPerCore(Opt ns) { return ns && *ns > 0 ? Opt(5e9 / (9 * *ns)) : Opt(); }

// Text on one line: its line breaks as "; ", at most 300 characters.
std::string OneLineOf(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& ch : text) ch = ch == '\n' ? ';' : ch;
    return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

// ---- the figures ----

// bench_exchange on one kind of run (pinned or not): each a median in ns, per exchange or round.
struct ExchangeRun {
    Opt floor, client, round, hostRound, hostCacheRound, hostTraceRound;
    Opt floorCv, clientCv;  // %
    Opt nineFloors, nineClients;
    Opt clientToFloor, roundToNineFloors, roundToNineClients;
    Opt hostToRound, hostCacheToRound, hostTraceToRound;
};

struct ExchangeFigures {
    ExchangeRun pinned, unpinned;
    std::optional<int> floorRepetitions;  // pinned
    Opt codecClientSideNs, codecResponderSideNs;
};

// read9 against bacnet-sim, one kind of run: µs per ReadProperty.
struct PeerRun {
    // Medians over the finished runs of their per-read medians.
    Opt floorUs, projectUs, nodeUs;
    Opt nodeToProject;
    Opt nodeOverheadToProjectOverhead;  // time above the floor; none within 5 % of it
    Opt readsPerSecondProjectToNode;
    // min / median / max over the runs
    Spread floorSpread, projectSpread, nodeSpread;
    Opt spreadMedianNodeToProject;
    std::size_t floorRuns = 0, projectRuns = 0, nodeRuns = 0;
    Spread load;  // at the runs' starts
};

struct PeerFigures {
    bool ran = false;     // the npm client finished a pinned run
    std::string missing;  // peer-missing.txt
    std::string nodeLib;  // what the npm client calls itself
    PeerRun pinned, unpinned;
    Spread wholeProcessNodeToProject;  // pinned, per repetition
};

// RoundDone at one number of entries: ns.
struct RoundDoneRow {
    long entries = 0;
    Opt round, perEntry, floorPerEntry, perEntryToFloor;
};

struct RoundDoneMode {
    std::string mode;  // "5", "1"
    Opt emptyRound;
    std::vector<RoundDoneRow> rows;
    Opt growthTo100000, growthFrom10;  // per entry, at 100,000 / at 1,000 and at 1,000 / at 10
};

struct RoundDoneFigures {
    RoundDoneMode mode5, mode1;
    Opt floorGrowthTo100000;  // the floor's walk, per entry at 100,000 / at 1,000
};

// The settings loader against its library alone, ns.
struct SettingsRow {
    int mode = 1;
    long entries = 0;
    Opt loader, library, loaderToLibrary, loaderPerEntry;
};

// One run of bench/host-memory.sh, KiB.
struct MemoryRow {
    std::string devices;
    bool smallStack = false;
    Opt stackLimit, peak, stack, heap, vmPeak;
    Opt peakPerDevice, stackPerDevice, heapPerDevice;  // less one device's, over the others
    PairLine line;  // its counts as written (threads, fds, records, seconds, failed rounds...)
};

struct MemoryFigures {
    std::optional<std::string> missingTool;
    std::vector<MemoryRow> rows;  // 1, 100, 1000 devices, then 1000 with the small stack
    Opt peakPerDeviceAt1000, stackPerDeviceAt1000;
};

// System calls of one kind of device round.
struct RoundCalls {
    Spread total;
    std::vector<std::pair<double, std::string>> costliest;  // median per round and call, most first
    Opt writes, stdoutLines, stderrLines;
};

struct ScaleFigures {
    std::map<std::string, RoundCalls> calls;  // by kind
    bool callsMeasured = false;
    std::string callsError;                                        // syscalls.err, on one line
    Spread filesMaxS, filesP99S, filesLate, plainP99S, plainMaxS;  // 1,000 devices with and without the files
    Spread startUpS, shutdownS, startLoad, startUpWithoutNamesS;
    Spread namesKibPerDevice;  // resident, with the names read less without it
    std::size_t incompleteStarts = 0;
    Opt devicesStartedPerSecond;
    Spread namesDatagramsPerDevice, roundDatagramsPerDevice, rpmRequests, rpNameRequests;
};

// The bare UDP floor, one mode: ns per exchange.
struct FloorMode {
    std::string mode;
    Spread wallNs, cpuNs, clientCpuNs;
    Opt devicesPerCore;
};

// bench/host-cpu.sh, one kind of run.
struct HostCpuRun {
    Spread cpuNsPerExchange, toFloorClientCpu, toFloorCpu, cpuPercent, failedRounds, load;
    Opt devicesPerCore;
};

struct InstructionsTop {
    std::string file;
    std::vector<std::pair<std::string, double>> costs;  // function, instructions per device round
};

struct CpuFigures {
    std::vector<FloorMode> floor;  // single, two, batched
    Opt batchedFloorDevicesPerCore;
    HostCpuRun pinned, unpinned;
    Spread instructionsX86, instructionsArmhf;
    std::vector<InstructionsTop> tops;  // x86-64, armhf
};

struct Figures {
    std::map<std::string, std::string> machine;
    ExchangeFigures exchange;
    PeerFigures peer;
    RoundDoneFigures roundDone;
    std::vector<SettingsRow> settings;
    MemoryFigures memory;
    ScaleFigures scale;
    CpuFigures cpu;
    std::string commands;
};

const long kSizes[] = {10, 1000, 100000};

ExchangeRun ExchangeOf(const BenchmarkRun& r) {
    const std::string kFloor = "BM_FloorExchange/real_time", kClient = "BM_ClientExchange/real_time";
    ExchangeRun e;
    e.floor = MedianOf(r, kFloor);
    e.client = MedianOf(r, kClient);
    e.round = MedianOf(r, "BM_DeviceRound/real_time");
    e.hostRound = MedianOf(r, "BM_HostControllerRound/real_time");
    e.hostCacheRound = MedianOf(r, "BM_HostControllerRoundCache/real_time");
    e.hostTraceRound = MedianOf(r, "BM_HostControllerRoundCacheTrace/real_time");
    e.floorCv = CvOf(r, kFloor);
    e.clientCv = CvOf(r, kClient);
    e.nineFloors = Nine(e.floor);
    e.nineClients = Nine(e.client);
    e.clientToFloor = Div(e.client, e.floor);
    e.roundToNineFloors = Div(e.round, e.nineFloors);
    e.roundToNineClients = Div(e.round, e.nineClients);
    e.hostToRound = Div(e.hostRound, e.round);
    e.hostCacheToRound = Div(e.hostCacheRound, e.round);
    e.hostTraceToRound = Div(e.hostTraceRound, e.round);
    return e;
}

ExchangeFigures ExchangeFiguresOf(const ResultsFolder& results) {
    const BenchmarkRun pinned = results.Benchmark("exchange-pinned.json");
    ExchangeFigures f;
    f.pinned = ExchangeOf(pinned);
    f.unpinned = ExchangeOf(results.Benchmark("exchange.json"));
    const auto reps = pinned.repetitions.find("BM_FloorExchange/real_time");
    if (reps != pinned.repetitions.end()) f.floorRepetitions = reps->second;
    f.codecClientSideNs = MedianOf(pinned, "BM_CodecClientSide");
    f.codecResponderSideNs = MedianOf(pinned, "BM_CodecResponderSide");
    return f;
}

PeerRun PeerRunOf(const ResultsFolder& results, const std::string& tag) {
    auto values = [&](const std::string& who, const std::string& field) {
        std::vector<double> v;
        for (const Json::Value& run : results.PeerRuns(tag, who))
            if (run[field].isNumeric()) v.push_back(run[field].asDouble());
        return v;
    };
    // The upper median, as the runs' figures have always been taken.
    auto median = [&](const std::string& who, const std::string& field) -> Opt {
        std::vector<double> v = values(who, field);
        if (v.empty()) return std::nullopt;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Time above the floor; nothing when it is within 5 % of the floor, lost in its noise.
    auto overhead = [](Opt a, Opt floor) {
        return a && floor && *a - *floor > 0.05 * *floor ? Opt(*a - *floor) : Opt();
    };
    PeerRun p;
    p.floorUs = median("floor", "rp_median_us");
    p.projectUs = median("project", "rp_median_us");
    p.nodeUs = median("node", "rp_median_us");
    p.nodeToProject = Div(p.nodeUs, p.projectUs);
    p.nodeOverheadToProjectOverhead = Div(overhead(p.nodeUs, p.floorUs), overhead(p.projectUs, p.floorUs));
    p.readsPerSecondProjectToNode = Div(median("project", "reads_per_s"), median("node", "reads_per_s"));
    p.floorSpread = SpreadOf(values("floor", "rp_median_us"));
    p.projectSpread = SpreadOf(values("project", "rp_median_us"));
    p.nodeSpread = SpreadOf(values("node", "rp_median_us"));
    p.spreadMedianNodeToProject = Div(p.nodeSpread.median, p.projectSpread.median);
    p.floorRuns = results.PeerRuns(tag, "floor").size();
    p.projectRuns = results.PeerRuns(tag, "project").size();
    p.nodeRuns = results.PeerRuns(tag, "node").size();
    std::vector<double> loads;
    for (const auto& l : results.PairLines("read9-loads.txt")) {
        const Opt x = Field(l, "load");
        if (x && Holds(l, "tag", tag)) loads.push_back(*x);
    }
    p.load = SpreadOf(loads);
    return p;
}

PeerFigures PeerFiguresOf(const ResultsFolder& results) {
    PeerFigures f;
    const std::vector<Json::Value> nodeRuns = results.PeerRuns("pinned", "node");
    f.ran = !nodeRuns.empty();
    f.missing = results.Text("peer-missing.txt");
    f.nodeLib = nodeRuns.empty() ? "the npm client" : nodeRuns.front()["lib"].asString();
    f.pinned = PeerRunOf(results, "pinned");
    f.unpinned = PeerRunOf(results, "free");
    // Whole process, repetition k of the npm client against k of the project's.
    const auto wholeLines = results.PairLines("read9-whole.txt");
    auto wallMs = [&](const std::string& who, const std::string& k) -> Opt {
        for (const auto& l : wholeLines)
            if (Holds(l, "tag", "pinned") && Holds(l, "who", who) && Holds(l, "k", k)) return Field(l, "wall_ms");
        return std::nullopt;
    };
    std::vector<double> ratios;
    for (int k = 1; k <= 9; ++k)
        if (const Opt r = Div(wallMs("node", std::to_string(k)), wallMs("project", std::to_string(k))))
            ratios.push_back(*r);
    f.wholeProcessNodeToProject = SpreadOf(ratios);
    return f;
}

RoundDoneFigures RoundDoneFiguresOf(const ResultsFolder& results) {
    const BenchmarkRun rounds = results.Benchmark("rounddone.json");
    // (round − empty round) / N
    auto perEntry = [&](const std::string& family, long n) -> Opt {
        const Opt t = MedianOf(rounds, family + "/" + std::to_string(n));
        const Opt t0 = MedianOf(rounds, family + "/0");
        if (!t || !t0) return std::nullopt;
        return (*t - *t0) / static_cast<double>(n);
    };
    auto floorPerEntry = [&](long n) -> Opt {
        const Opt t = MedianOf(rounds, "BM_MapWalkFloor/" + std::to_string(n));
        return t ? Opt(*t / static_cast<double>(n)) : Opt();
    };
    auto mode = [&](const std::string& family, const std::string& name) {
        RoundDoneMode m;
        m.mode = name;
        m.emptyRound = MedianOf(rounds, family + "/0");
        for (long n : kSizes) {
            RoundDoneRow row;
            row.entries = n;
            row.round = MedianOf(rounds, family + "/" + std::to_string(n));
            row.perEntry = perEntry(family, n);
            row.floorPerEntry = floorPerEntry(n);
            row.perEntryToFloor = Div(row.perEntry, row.floorPerEntry);
            m.rows.push_back(row);
        }
        m.growthTo100000 = Div(perEntry(family, 100000), perEntry(family, 1000));
        m.growthFrom10 = Div(perEntry(family, 1000), perEntry(family, 10));
        return m;
    };
    RoundDoneFigures f;
    f.mode5 = mode("BM_RoundDoneMode5", "5");
    f.mode1 = mode("BM_RoundDoneMode1", "1");
    f.floorGrowthTo100000 = Div(floorPerEntry(100000), floorPerEntry(1000));
    return f;
}

std::vector<SettingsRow> SettingsFiguresOf(const ResultsFolder& results) {
    const BenchmarkRun settings = results.Benchmark("settings.json");
    std::vector<SettingsRow> rows;
    for (int mode : {1, 5}) {
        for (long n : kSizes) {
            const std::string arg = "/" + std::to_string(n) + "/manual_time";
            SettingsRow row;
            row.mode = mode;
            row.entries = n;
            row.loader = MedianOf(settings, (mode == 1 ? "BM_LoadIniMode1" : "BM_LoadJsonMode5") + arg);
            row.library = MedianOf(settings, (mode == 1 ? "BM_ReadIniAlone" : "BM_ParseJsonAlone") + arg);
            row.loaderToLibrary = Div(row.loader, row.library);
            row.loaderPerEntry = row.loader ? Opt(*row.loader / static_cast<double>(n)) : Opt();
            rows.push_back(row);
        }
    }
    return rows;
}

MemoryFigures MemoryFiguresOf(const ResultsFolder& results) {
    const std::vector<PairLine> lines = results.PairLines("memory.txt");
    auto lineOf = [&](const std::string& devices, bool smallStack) -> const PairLine* {
        for (const auto& m : lines)
            if (Holds(m, "devices", devices) && (m.count("small_stack") > 0) == smallStack) return &m;
        return nullptr;
    };
    auto field = [](const PairLine* m, const char* key) -> Opt { return m ? Field(*m, key) : Opt(); };
    auto perDevice = [&](const std::string& n, const char* key, bool smallStack = false) -> Opt {
        const Opt a = field(lineOf(n, smallStack), key), b = field(lineOf("1", false), key);
        if (!a || !b) return std::nullopt;
        return (*a - *b) / (std::stod(n) - 1);
    };
    MemoryFigures f;
    if (!lines.empty() && lines.front().count("missing")) f.missingTool = lines.front().at("missing");
    for (const auto& [devices, small] : {std::make_pair("1", false), std::make_pair("100", false),
                                         std::make_pair("1000", false), std::make_pair("1000", true)}) {
        const PairLine* m = lineOf(devices, small);
        if (!m) continue;
        MemoryRow row;
        row.devices = devices;
        row.smallStack = small;
        row.stackLimit = field(m, "stack_limit_kib");
        row.peak = field(m, "peak_kib");
        row.stack = field(m, "stack_kib");
        row.heap = field(m, "heap_kib");
        row.vmPeak = field(m, "vm_peak_kib");
        if (row.devices != "1") {
            row.peakPerDevice = perDevice(devices, "peak_kib", small);
            row.stackPerDevice = perDevice(devices, "stack_kib", small);
            row.heapPerDevice = perDevice(devices, "heap_kib", small);
        }
        row.line = *m;
        f.rows.push_back(row);
    }
    f.peakPerDeviceAt1000 = perDevice("1000", "peak_kib");
    f.stackPerDeviceAt1000 = perDevice("1000", "stack_kib");
    return f;
}

ScaleFigures ScaleFiguresOf(const ResultsFolder& results) {
    ScaleFigures f;
    const CallCounts calls = results.Syscalls("syscalls.txt");
    f.callsMeasured = !calls.empty();
    f.callsError = OneLineOf(results.Text("syscalls.err"));
    for (const auto& [kind, byCall] : calls) {
        RoundCalls& r = f.calls[kind];
        if (byCall.count("TOTAL")) r.total = byCall.at("TOTAL");
        for (const auto& [name, sp] : byCall) {
            if (name != "TOTAL" && name != "rounds" && name.find("-lines") == std::string::npos && sp.median)
                r.costliest.emplace_back(*sp.median, name);
        }
        std::sort(r.costliest.rbegin(), r.costliest.rend());
        r.writes = MedianCalls(calls, kind, "write");
        r.stdoutLines = MedianCalls(calls, kind, "stdout-lines");
        r.stderrLines = MedianCalls(calls, kind, "stderr-lines");
    }
    const auto scaleLines = results.PairLines("scale-files.txt");
    f.filesMaxS = LineSpread(scaleLines, "max_s", {{"files", "1"}});
    f.filesP99S = LineSpread(scaleLines, "p99_s", {{"files", "1"}});
    f.filesLate = LineSpread(scaleLines, "late", {{"files", "1"}});
    f.plainP99S = LineSpread(scaleLines, "p99_s", {{"files", "0"}});
    f.plainMaxS = LineSpread(scaleLines, "max_s", {{"files", "0"}});

    const auto startLines = results.PairLines("startup.txt");
    f.startUpS = LineSpread(startLines, "startup_s", {{"names", "yes"}});
    f.shutdownS = LineSpread(startLines, "shutdown_s", {{"names", "yes"}});
    f.startLoad = LineSpread(startLines, "load");
    f.startUpWithoutNamesS = LineSpread(startLines, "startup_s", {{"names", "no"}});
    // The names read's resident memory per device: repetition k with it less k without.
    std::map<std::string, std::map<std::string, double>> rss;
    for (const auto& l : startLines)
        if (l.count("k") && l.count("names") && Field(l, "rss_kib"))
            rss[l.at("k")][l.at("names")] = *Field(l, "rss_kib");
    std::vector<double> namesKib;
    for (const auto& [k, both] : rss)
        if (both.count("yes") && both.count("no")) namesKib.push_back((both.at("yes") - both.at("no")) / 10000.0);
    f.namesKibPerDevice = SpreadOf(namesKib);
    for (const auto& l : startLines) f.incompleteStarts += l.count("started") && l.at("started") != "all" ? 1 : 0;
    if (f.startUpS.median && *f.startUpS.median > 0) f.devicesStartedPerSecond = 10000 / *f.startUpS.median;

    const auto namesLines = results.PairLines("names-read.txt");
    f.namesDatagramsPerDevice = LineSpread(namesLines, "names_datagrams_per_device");
    f.roundDatagramsPerDevice = LineSpread(namesLines, "round_datagrams_per_device");
    f.rpmRequests = LineSpread(namesLines, "rpm_requests");
    f.rpNameRequests = LineSpread(namesLines, "rp_name_requests");
    return f;
}

CpuFigures CpuFiguresOf(const ResultsFolder& results) {
    // The bare floor and the dev host's CPU per exchange, repetition k of one beside k of the other.
    const auto floorLines = results.PairLines("floor.txt");
    const auto hostCpuLines = results.PairLines("host-cpu.txt");
    const auto instructionLines = results.PairLines("instructions.txt");
    auto floorSpread = [&](const std::string& mode, const std::string& key) {
        std::vector<double> v;
        for (const auto& l : floorLines)
            if (Holds(l, "mode", mode) && Field(l, key)) v.push_back(*Field(l, key));
        return SpreadOf(v);
    };
    auto floorOf = [&](const std::string& mode, const std::string& rep, const std::string& key) -> Opt {
        for (const auto& l : floorLines)
            if (Holds(l, "mode", mode) && Holds(l, "rep", rep)) return Field(l, key);
        return std::nullopt;
    };
    // Of the host's lines of one tag; with floorKey, each over the single-flight floor's figure of
    // the same repetition.
    auto hostSpread = [&](const std::string& tag, const std::string& key, const std::string& floorKey = "") {
        std::vector<double> v;
        for (const auto& l : hostCpuLines) {
            if (!Holds(l, "tag", tag) || !l.count("k")) continue;
            const Opt x = Field(l, key);
            if (!x || (key == "cpu_ns_per_exchange" && *x <= 0)) continue;
            if (floorKey.empty()) {
                v.push_back(*x);
            } else if (const Opt f = Div(x, floorOf("single", l.at("k"), floorKey))) {
                v.push_back(*f);
            }
        }
        return SpreadOf(v);
    };
    auto perRoundOf = [&](const std::string& arch) {
        std::vector<double> v;
        for (const auto& l : instructionLines) {
            const Opt x = Field(l, "instructions_per_round");
            if (x && *x > 0 && Holds(l, "arch", arch)) v.push_back(*x);
        }
        return SpreadOf(v);
    };
    auto host = [&](const std::string& tag) {
        HostCpuRun h;
        h.cpuNsPerExchange = hostSpread(tag, "cpu_ns_per_exchange");
        h.toFloorClientCpu = hostSpread(tag, "cpu_ns_per_exchange", "client_cpu_ns");
        h.toFloorCpu = hostSpread(tag, "cpu_ns_per_exchange", "cpu_ns");
        h.cpuPercent = hostSpread(tag, "cpu_pct");
        h.failedRounds = hostSpread(tag, "failed_rounds");
        h.load = hostSpread(tag, "load");
        h.devicesPerCore = DevicesPerCore(h.cpuNsPerExchange.median);
        return h;
    };
    CpuFigures f;
    for (const char* mode : {"single", "two", "batched"}) {
        FloorMode m;
        m.mode = mode;
        m.wallNs = floorSpread(mode, "wall_ns");
        m.cpuNs = floorSpread(mode, "cpu_ns");
        m.clientCpuNs = floorSpread(mode, "client_cpu_ns");
        m.devicesPerCore = DevicesPerCore(m.cpuNs.median);
        f.floor.push_back(m);
    }
    f.batchedFloorDevicesPerCore = f.floor.back().devicesPerCore;
    f.pinned = host("pinned");
    f.unpinned = host("free");
    f.instructionsX86 = perRoundOf("x86-64");
    f.instructionsArmhf = perRoundOf("armhf");
    // The largest costs of the first repetition: callgrind's inclusive ones, qemu's per function.
    for (const char* file : {"instructions-top-x86.txt", "instructions-top-armhf.txt"}) {
        InstructionsTop top;
        top.file = file;
        std::istringstream in(results.Text(file));
        std::string line;
        while (std::getline(in, line)) {
            const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) continue;
            top.costs.emplace_back(line.substr(t2 + 1), std::stod(line.substr(0, t1)));
        }
        f.tops.push_back(top);
    }
    return f;
}

Figures FiguresOf(const ResultsFolder& results) {
    Figures f;
    f.machine = results.Facts("machine.txt");
    f.exchange = ExchangeFiguresOf(results);
    f.peer = PeerFiguresOf(results);
    f.roundDone = RoundDoneFiguresOf(results);
    f.settings = SettingsFiguresOf(results);
    f.memory = MemoryFiguresOf(results);
    f.scale = ScaleFiguresOf(results);
    f.cpu = CpuFiguresOf(results);
    f.commands = results.Text("commands.txt");
    return f;
}

// ---- the report ----

std::string Num(Opt v, int digits = 3) {
    if (!v || !std::isfinite(*v)) return "n/a";
    char text[64];
    const double a = std::fabs(*v);
    const int decimals = a >= 100 ? 0 : a >= 10 ? std::max(0, digits - 2) : std::max(0, digits - 1);
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

std::string Us(Opt ns) { return ns ? Num(*ns / 1000.0) + " µs" : "n/a"; }
std::string Ns(Opt ns) { return ns ? Num(*ns) + " ns" : "n/a"; }
std::string Times(Opt ratio) { return ratio ? Num(*ratio, 3) + "×" : "n/a"; }
std::string Percent(Opt cv) { return cv ? Num(cv, 2) + " %" : "n/a"; }
std::string Kib(Opt v) { return v ? Num(*v) + " KiB" : std::string("n/a"); }
std::string Verdict(Opt ratio, double limit, bool atMost) {
    if (!ratio) return "not measured";
    return (atMost ? *ratio <= limit : *ratio >= limit) ? "**met**" : "**missed**";
}

template <class F>
std::string SpreadText(const Spread& s, F format) {
    if (!s.median) return "n/a";
    return format(s.min) + " / " + format(s.median) + " / " + format(s.max);
}

// A whole number with thousands apart: "12,345".
std::string CountText(Opt v) {
    if (!v) return std::string("n/a");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", *v);
    std::string t = text;
    for (int at = static_cast<int>(t.size()) - 3; at > 0; at -= 3) t.insert(static_cast<std::size_t>(at), ",");
    return t;
}

std::string Seconds(Opt v) { return v ? Num(*v) + " s" : "n/a"; }
std::string SpreadSeconds(const Spread& s) { return SpreadText(s, Seconds); }
std::string SpreadNum(const Spread& s) {
    return SpreadText(s, [](Opt v) { return Num(v); });
}
std::string SpreadTimes(const Spread& s) {
    return SpreadText(s, [](Opt v) { return Times(v); });
}
std::string SpreadCount(const Spread& s) {
    return SpreadText(s, [](Opt v) { return CountText(v); });
}

std::string MetOrMissed(Opt measured, double limit) {
    if (!measured) return "not measured";
    return *measured <= limit ? "**met**" : "**missed**";
}

// A fact of machine.txt, "" when it is not there.
std::string Fact(const Figures& f, const std::string& name) {
    const auto it = f.machine.find(name);
    return it == f.machine.end() ? std::string() : it->second;
}

const RoundCalls& CallsOf(const ScaleFigures& s, const std::string& kind) {
    static const RoundCalls none;
    const auto it = s.calls.find(kind);
    return it == s.calls.end() ? none : it->second;
}

// "71 per round (min / median / max ...): futex 8.1, write 11.0, ...", or why there is no figure.
std::string CallsText(const ScaleFigures& s, const std::string& kind) {
    const RoundCalls& c = CallsOf(s, kind);
    if (!c.total.median) {
        return std::string("not measured") + (s.callsMeasured ? std::string() : ": " + s.callsError);
    }
    std::string costliest;
    for (std::size_t i = 0; i < c.costliest.size() && i < 12; ++i) {
        costliest += (i ? ", " : "") + c.costliest[i].second + " " + Num(c.costliest[i].first);
    }
    return Num(*c.total.median) + " per round" + " (min / median / max " + SpreadNum(c.total) + ")" + ": " + costliest;
}

// Linear: the cost per entry at 100,000 stays within 1.5 times the cost at 1,000.
std::string LinearText(const RoundDoneMode& m, Opt floorGrowth) {
    const Opt g = m.growthTo100000;
    if (!g) return "not measured";
    return std::string(*g <= 1.5 ? "linear" : "**not linear**") + ": per entry ×" + Num(*g, 2) +
           " from 1,000 to 100,000 (the floor's walk: ×" + Num(floorGrowth, 2) + ")";
}

void WriteMachine(std::ostream& md, const Figures& f) {
    md << "# Benchmarks\n\n"
       << "Written by `./run bench` (scripts/bench.sh) on " << Fact(f, "date") << " at commit " << Fact(f, "commit")
       << ". Raw results: `build/release/bench-results/`. Do not edit: the next run rewrites it; the analysis "
          "comes from `bench/findings.md`.\n\n";

    md << "## Machine\n\n| | |\n|---|---|\n"
       << "| CPUs (`nproc`) | " << Fact(f, "nproc") << " |\n"
       << "| CPU model | " << Fact(f, "cpu") << " |\n"
       << "| memory | " << Fact(f, "memory") << " |\n"
       << "| kernel | " << Fact(f, "kernel") << " |\n"
       << "| compiler | " << Fact(f, "compiler") << " |\n"
       << "| Google Benchmark | " << Fact(f, "benchmark")
       << " (Debian's build calls itself a debug build; "
          "that touches only its own timing loop) |\n"
       << "| node | " << Fact(f, "node") << " |\n"
       << "| load average at the start | " << Fact(f, "load") << " |\n\n"
       << "Release build (`--preset release`, -O3). Each figure is a median over repetitions run in random "
          "interleaving, so a drift of the machine hits a figure and its floor alike. \"Pinned\" runs keep "
          "client, responder and floor on one CPU ("
       << Fact(f, "pinned_cpu")
       << "), so a figure is the work of both sides; \"unpinned\" runs let the scheduler spread them, which "
          "adds cross-CPU wake-ups (on a VM those dominate and drift). The goals are judged on the pinned "
          "figures. The device's diagnostic lines go to /dev/null wherever a device runs.\n\n";
}

void WriteGoals(std::ostream& md, const Figures& f) {
    const ExchangeRun& pinned = f.exchange.pinned;
    const PeerFigures& peer = f.peer;
    const Opt kibPerDevice = f.memory.peakPerDeviceAt1000;
    md << "## Goals\n\n### The client, the device and its memory\n\n| # | goal | measured (pinned) | |\n|---|---|---|---|\n"
       << "| 1 | a ReadProperty exchange of the project's client within 1.3× the bare UDP floor | "
       << Times(pinned.clientToFloor) << " | " << Verdict(pinned.clientToFloor, 1.3, true) << " |\n"
       << "| 1 | the npm peer's client at least 5× slower per exchange than the project's, same responder "
          "(steady state: median per read over 2,000 rounds of nine after 20 warm-up rounds) | "
       << (peer.ran ? Times(peer.pinned.nodeToProject) : std::string("not run")) << " | "
       << (peer.ran ? Verdict(peer.pinned.nodeToProject, 5.0, false) : std::string("not measured")) << " |\n"
       << "| 1 | the same, whole process (`node read9.js --rounds 0` against `oskvel-host read`: start-up and "
          "nine reads, wall time, median of the repetitions' ratios) | "
       << (peer.ran ? Times(peer.wholeProcessNodeToProject.median) + " (min / median / max " +
                          SpreadTimes(peer.wholeProcessNodeToProject) + ")"
                    : std::string("not run"))
       << " | reported |\n"
       << "| 2 | a whole round at most nine floor exchanges plus 10 % | " << Times(pinned.roundToNineFloors)
       << " of nine floors | " << Verdict(pinned.roundToNineFloors, 1.10, true) << " |\n"
       << "| 3 | RoundDone cost linear in the entries, mode 5 | "
       << LinearText(f.roundDone.mode5, f.roundDone.floorGrowthTo100000) << " | |\n"
       << "| 3 | RoundDone cost linear in the entries, mode 1 | "
       << LinearText(f.roundDone.mode1, f.roundDone.floorGrowthTo100000) << " | |\n"
       << "| 5 | under 256 KiB resident per device | " << (kibPerDevice ? Num(*kibPerDevice) + " KiB" : "n/a") << " | "
       << (kibPerDevice ? (*kibPerDevice < 256 ? "**met**" : "**missed**") : "not measured") << " |\n\n";

    // The goals of the dev host at scale, each with what was measured and why it stands so.
    const ScaleFigures& s = f.scale;
    md << "### The dev host\n\n| # | goal | measured, and why | |\n|---|---|---|---|\n";
    for (const char* n : {"100", "1000"}) {
        const std::string kind = std::string("healthy-") + n;
        md << "| 1 | system calls per healthy device round at most 32 at " << n
           << " devices (syscall tracepoints: `perf stat` of `raw_syscalls:sys_enter` and `syscalls:sys_enter_*` "
              "over 10 s of a steady host, the rounds counted in the same window; median of "
           << Fact(f, "repetitions")
           << "). Floor with one write a line: 9 `sendto` + 9 `recvmsg` + 11 `write` + 1 "
              "`connect` + 1 `futex` (the pause) = 31, then the history's share | "
           << CallsText(s, kind) << " | " << MetOrMissed(CallsOf(s, kind).total.median, 32) << " |\n";
    }
    const Opt healthyCalls = CallsOf(s, "healthy-100").total.median;
    const Opt deadCalls = CallsOf(s, "unreachable-100").total.median;
    const bool deadNoDearer = healthyCalls && deadCalls && *deadCalls <= *healthyCalls;
    md << "| 1 | an unreachable device no dearer per round than a healthy one (100 devices) | unreachable: "
       << CallsText(s, "unreachable-100") << " | "
       << (healthyCalls && deadCalls ? (deadNoDearer ? "**met**" : "**missed**") : "not measured") << " |\n"
       << "| 1 | cross-check only: `strace -c -f` (ptrace stops every call, so threads meet where they would not "
          "and `futex` comes out too high), 100 healthy devices, one run | "
       << CallsText(s, "strace-healthy-100") << " | reported |\n";
    for (const char* kind : {"healthy-100", "unreachable-100"}) {
        const RoundCalls& c = CallsOf(s, kind);
        const Opt lines = c.stdoutLines && c.stderrLines ? Opt(*c.stdoutLines + *c.stderrLines) : c.stdoutLines;
        md << "| 3 | one `write` per line, " << kind << " devices | " << Num(c.writes) << " writes for "
           << Num(c.stdoutLines) << " plug-in lines and " << Num(c.stderrLines) << " host lines per round | "
           << (c.writes && lines ? (*c.writes <= *lines + 0.05 ? "**met**" : "**missed**") : "not measured") << " |\n";
    }
    md << "| 4 | 1,000 devices with `--cache-dir` and `--trace`: every publish interval under 5.5 s (the longest "
          "of "
       << s.filesMaxS.n << " runs) | longest " << Seconds(s.filesMaxS.max) << ", intervals over 5.5 s "
       << SpreadNum(s.filesLate) << " (min / median / max); without the files the longest " << Seconds(s.plainMaxS.max)
       << " | " << (s.filesMaxS.max ? (*s.filesMaxS.max < 5.5 ? "**met**" : "**missed**") : "not measured") << " |\n"
       << "| 4 | the same runs: p99 of the intervals within 5.1 s (median run) | " << SpreadSeconds(s.filesP99S)
       << "; without the files " << SpreadSeconds(s.plainP99S) << " | " << MetOrMissed(s.filesP99S.median, 5.1)
       << " |\n"
       << "| 4 | a round through the dev host's controller with cache within 1.3× the no-op round (pinned) | "
       << Times(pinned.hostCacheToRound) << " (" << Us(pinned.hostCacheRound) << " against " << Us(pinned.round)
       << ") | " << MetOrMissed(pinned.hostCacheToRound, 1.3) << " |\n";
    const std::string startRate =
        s.devicesStartedPerSecond ? CountText(s.devicesStartedPerSecond) + " devices a second" : "";
    const CpuFigures& cpu = f.cpu;
    md << "| 5 | 10,000 devices start within 3 s (median of " << s.startUpS.n << ") | " << SpreadSeconds(s.startUpS)
       << " (min / median / max), " << startRate << ", load " << SpreadNum(s.startLoad)
       << (s.incompleteStarts ? ", " + std::to_string(s.incompleteStarts) + " run(s) did not start them all"
                              : std::string())
       << " | " << MetOrMissed(s.startUpS.median, 3.0) << " |\n"
       << "| 5 | and end within 1 s of SIGTERM (median) | " << SpreadSeconds(s.shutdownS) << " | "
       << MetOrMissed(s.shutdownS.median, 1.0) << " |\n"
       << "| 3 | dev host CPU per exchange (1,000 devices, pinned) within 2× a bare single-flight UDP exchange's "
          "client CPU, same repetition (median of the repetitions' ratios) | "
       << Times(cpu.pinned.toFloorClientCpu.median)
       << " (min / median / max: " << SpreadTimes(cpu.pinned.toFloorClientCpu) << "; unpinned "
       << SpreadTimes(cpu.unpinned.toFloorClientCpu) << ") | " << Verdict(cpu.pinned.toFloorClientCpu.median, 2.0, true)
       << " |\n"
       << "| 3 | and within 3× in the worst repetition | " << Times(cpu.pinned.toFloorClientCpu.max) << " | "
       << Verdict(cpu.pinned.toFloorClientCpu.max, 3.0, true) << " |\n";
    for (const auto& [arch, limit, sp] : {std::make_tuple("x86-64", 55000.0, cpu.instructionsX86),
                                          std::make_tuple("armhf", 75000.0, cpu.instructionsArmhf)}) {
        md << "| 2 | instructions per device round at most " << CountText(limit) << " on " << arch << " (100 devices; "
           << (std::string(arch) == "armhf" ? "qemu-arm's log of the blocks it ran" : "callgrind")
           << ", the difference of a run to 3 rounds and one to 1 over the rounds between; median of " << sp.n << ") | "
           << SpreadCount(sp) << " (min / median / max) | " << MetOrMissed(sp.median, limit) << " |\n";
    }
    md << "| 4 | the names read at start: one ReadPropertyMultiple per device, datagrams per device at 10,000 "
          "(`bench/names-read.sh`: the simulators' logs of what they received) | "
       << SpreadNum(s.namesDatagramsPerDevice) << " datagrams (a round: " << Num(s.roundDatagramsPerDevice.median)
       << "), ReadPropertyMultiple " << CountText(s.rpmRequests.median) << ", ReadProperty of names "
       << CountText(s.rpNameRequests.median) << " | " << MetOrMissed(s.namesDatagramsPerDevice.median, 2.0) << " |\n"
       << "| 4 | and no lasting memory for it: resident memory after 3 s of rounds, 10,000 devices, with the "
          "names read less without it (`--no-names`, the floor, in the same repetition), per device | "
       << SpreadText(s.namesKibPerDevice, [](Opt v) { return v ? Num(*v) + " KiB" : std::string("n/a"); })
       << " (min / median / max); start-up with it " << SpreadSeconds(s.startUpS) << ", without "
       << SpreadSeconds(s.startUpWithoutNamesS) << " | reported |\n"
       << "| 6 | devices per core: the dev host (pinned, median) against the batched bare UDP floor | "
       << CountText(cpu.pinned.devicesPerCore) << " against " << CountText(cpu.batchedFloorDevicesPerCore)
       << " | reported |\n\n"
       << "Load average at the start and end of the run: " << Fact(f, "load") << " and "
       << (f.machine.count("load_end") ? Fact(f, "load_end") : std::string("n/a"))
       << ". The scale, start-up and system-call figures come from `bench/scale.sh`, `bench/startup.sh` and "
          "`bench/syscalls-per-round.sh` (method in each script's opening lines and in the findings below); "
          "their raw lines are in the results folder.\n\n";
}

void WriteExchange(std::ostream& md, const Figures& f) {
    const ExchangeRun& p = f.exchange.pinned;
    const ExchangeRun& u = f.exchange.unpinned;
    md << "## 1. One ReadProperty exchange\n\n"
       << "Responder: `bench/BenchResponder.h`, a thread in the benchmark process on a blocking UDP socket, one "
          "`recvfrom` and one `sendto` per request. For the project's client (`bacnet::ReadPropertyClient` Send + "
          "Receive, the nine instances in turn) it decodes each request and encodes its Complex-ACK with the "
          "project's codec. For the floor it echoes a pre-encoded 23-byte Complex-ACK to the same 17-byte "
          "request, sent from a plain blocking UDP socket (`sendto` + `recv`). Repetitions: "
       << (f.exchange.floorRepetitions ? std::to_string(*f.exchange.floorRepetitions) : std::string("n/a"))
       << " × ≥ 0.05 s.\n\n"
       << "| | pinned | ratio | cv | unpinned | ratio | cv |\n|---|---|---|---|---|---|---|\n"
       << "| floor: bare UDP request/reply | " << Us(p.floor) << " | 1 | " << Percent(p.floorCv) << " | " << Us(u.floor)
       << " | 1 | " << Percent(u.floorCv) << " |\n"
       << "| project's client | " << Us(p.client) << " | " << Times(p.clientToFloor) << " | " << Percent(p.clientCv)
       << " | " << Us(u.client) << " | " << Times(u.clientToFloor) << " | " << Percent(u.clientCv) << " |\n\n"
       << "The codec's share, no I/O (pinned run): client side (encode the request and its frame, decode the "
          "Complex-ACK) "
       << Ns(f.exchange.codecClientSideNs)
       << ", responder side (decode the request, "
          "encode the Complex-ACK) "
       << Ns(f.exchange.codecResponderSideNs) << ".\n\n";
}

void WritePeer(std::ostream& md, const Figures& f) {
    const PeerFigures& peer = f.peer;
    const PeerRun& p = peer.pinned;
    const PeerRun& u = peer.unpinned;
    md << "### The same nine reads against bacnet-sim, next to the npm peer\n\n";
    if (!peer.ran) {
        md << "The npm peer's client gave no figure: " << (peer.missing.empty() ? "no run finished." : peer.missing)
           << "\n\n";
    }
    md << "bacnet-sim (tools/) answers all three clients, each in its own process: the bare UDP floor and the "
          "project's client (`bench_read9`, `--floor` for the former), and "
       << peer.nodeLib
       << " (`read9.js` from the shared peers, `npm ci` in a temporary copy). Each does 20 warm-up rounds and 2,000 "
          "timed rounds of nine sequential reads. The three run in turn, pinned and unpinned alternate (which goes "
          "first changes every repetition), "
       << Fact(f, "repetitions")
       << " repetitions of each; a figure is the median of the finished runs' per-read medians, and the second "
          "table gives min / median / max over the runs with the load average (1 min) each run started at. "
          "Pinned: the simulator and the client share one CPU.\n\n"
       << "| per ReadProperty, median | pinned | unpinned |\n|---|---|---|\n";
    auto finished = [](std::size_t pinned, std::size_t unpinned) {
        return std::to_string(pinned) + " and " + std::to_string(unpinned);
    };
    auto us = [](Opt v) { return v ? Num(*v) + " µs" : std::string("n/a"); };
    md << "| bare UDP floor | " << us(p.floorUs) << " | " << us(u.floorUs) << " |\n"
       << "| project's client | " << us(p.projectUs) << " | " << us(u.projectUs) << " |\n"
       << "| npm client | " << us(p.nodeUs) << " | " << us(u.nodeUs) << " |\n"
       << "| npm / project (goal ≥ 5×) | " << Times(p.nodeToProject) << " | " << Times(u.nodeToProject) << " |\n"
       << "| time above the floor: npm / project (n/a: the project's within 5 % of the floor) | "
       << Times(p.nodeOverheadToProjectOverhead) << " | " << Times(u.nodeOverheadToProjectOverhead) << " |\n"
       << "| reads per second: project / npm | " << Times(p.readsPerSecondProjectToNode) << " | "
       << Times(u.readsPerSecondProjectToNode) << " |\n\n"
       << "Runs that finished, pinned and unpinned, out of " << Fact(f, "repetitions") << " each: floor "
       << finished(p.floorRuns, u.floorRuns) << ", project's client " << finished(p.projectRuns, u.projectRuns)
       << ", npm client " << finished(p.nodeRuns, u.nodeRuns) << ".\n\n";
    auto loadText = [](const Spread& s) { return SpreadText(s, [](Opt v) { return Num(v, 3); }); };
    md << "| per ReadProperty, min / median / max over the runs | pinned | unpinned |\n|---|---|---|\n";
    for (const auto& [name, pinnedSpread, unpinnedSpread] :
         {std::make_tuple("bare UDP floor", p.floorSpread, u.floorSpread),
          std::make_tuple("project's client", p.projectSpread, u.projectSpread),
          std::make_tuple("npm client", p.nodeSpread, u.nodeSpread)}) {
        md << "| " << name << " | " << SpreadText(pinnedSpread, us) << " | " << SpreadText(unpinnedSpread, us)
           << " |\n";
    }
    md << "| npm / project, the medians' ratio | " << Times(p.spreadMedianNodeToProject) << " | "
       << Times(u.spreadMedianNodeToProject) << " |\n"
       << "| load average at the runs' starts | " << loadText(p.load) << " | " << loadText(u.load) << " |\n\n";
}

void WriteRound(std::ostream& md, const Figures& f) {
    const ExchangeRun& p = f.exchange.pinned;
    const ExchangeRun& u = f.exchange.unpinned;
    md << "## 2. A whole round\n\n"
       << "`oskvel::do_sample()` on an `oskvel` bound (`Init`) to a no-op controller and settings naming the "
          "in-process responder (codec mode); no sampling thread, no pause. A round is nine exchanges, eleven "
          "flushed lines to /dev/null and `RoundDone` (mode 1, no signals). The floor is nine floor exchanges "
          "of section 1 from the same run. Through the dev host's controller: the same round with "
          "`host::HostController` and its history database (WAL, `synchronous=NORMAL`; no trace, no cache) in "
          "place of the no-op controller, so each round also queues one record for the history writer; with "
          "cache, the record cache in the same directory as well (`--cache-dir`), and with trace also a trace "
          "file (`--trace`, some twenty lines a round). The writers' threads run beside the rounds; the figure "
          "is what the device's thread waits for.\n\n"
       << "| | pinned | unpinned |\n|---|---|---|\n"
       << "| round | " << Us(p.round) << " | " << Us(u.round) << " |\n"
       << "| round through the dev host's controller | " << Us(p.hostRound) << " | " << Us(u.hostRound) << " |\n"
       << "| dev host's controller / no-op (goal ≤ 1.30×) | " << Times(p.hostToRound) << " | " << Times(u.hostToRound)
       << " |\n"
       << "| round through the dev host's controller with cache | " << Us(p.hostCacheRound) << " | "
       << Us(u.hostCacheRound) << " |\n"
       << "| with cache / no-op (goal ≤ 1.30×) | " << Times(p.hostCacheToRound) << " | " << Times(u.hostCacheToRound)
       << " |\n"
       << "| round through the dev host's controller with cache and trace | " << Us(p.hostTraceRound) << " | "
       << Us(u.hostTraceRound) << " |\n"
       << "| with cache and trace / no-op | " << Times(p.hostTraceToRound) << " | " << Times(u.hostTraceToRound)
       << " |\n"
       << "| nine floor exchanges | " << Us(p.nineFloors) << " | " << Us(u.nineFloors) << " |\n"
       << "| round / nine floors (goal ≤ 1.10×) | " << Times(p.roundToNineFloors) << " | " << Times(u.roundToNineFloors)
       << " |\n"
       << "| round / nine client exchanges | " << Times(p.roundToNineClients) << " | " << Times(u.roundToNineClients)
       << " |\n\n";
}

void WriteRoundDone(std::ostream& md, const Figures& f) {
    const RoundDoneFigures& r = f.roundDone;
    md << "## 3. RoundDone\n\n"
       << "A bench device (`TestDevice` from tests/support on a no-op controller) whose `jsonData_` holds a value "
          "for every signal, filled once before the rounds (its `GenJsonData`, called every round, leaves it "
          "be). Mode 5: N entries dealt in turn to the up, up2, low and low2 tables, every tenth in alarm, so "
          "each round makes N `CheckThresholdBool` calls. Mode 1: N `aiSignalMap_` entries with 10-character "
          "ids, so each round makes N `CheckThreshold` calls and N `CheckAOReport` look-ups (no report "
          "settings). Per entry: (round − empty round) / N. Floor: a walk over a `std::map<std::string, ...>` "
          "of N entries doing the same hysteresis comparisons on floats kept in the entries. Empty round: mode 5 "
       << Us(r.mode5.emptyRound) << ", mode 1 " << Us(r.mode1.emptyRound) << ".\n\n"
       << "| mode | entries | RoundDone | per entry | floor per entry | per entry / floor |\n"
          "|---|---|---|---|---|---|\n";
    for (const RoundDoneMode* m : {&r.mode5, &r.mode1}) {
        for (const RoundDoneRow& row : m->rows) {
            md << "| " << m->mode << " | " << row.entries << " | " << Us(row.round) << " | " << Ns(row.perEntry)
               << " | " << Ns(row.floorPerEntry) << " | " << Times(row.perEntryToFloor) << " |\n";
        }
    }
    md << "\nGrowth — mode 5: " << LinearText(r.mode5, r.floorGrowthTo100000) << "; from 10 to 1,000: ×"
       << Num(r.mode5.growthFrom10, 2) << ". Mode 1: " << LinearText(r.mode1, r.floorGrowthTo100000)
       << "; from 10 to 1,000: ×" << Num(r.mode1.growthFrom10, 2) << ".\n\n";
}

void WriteSettings(std::ostream& md, const Figures& f) {
    md << "## 4. Settings loading\n\n"
       << "`UniDataDevice::InitSetting` on a fresh device for each call, against its library alone on the same "
          "input; only the call is timed. Mode 1: `./ini/<id>.ini` with N `[AI]` entries (`key = 10-char-id,name`) "
          "and one `[ALARM]` entry, against `boost::property_tree::read_ini` of that file. The loader prints one "
          "line per AI entry, so standard output goes to /dev/null while it runs (one `write` per line). Mode 5: "
          "settings with N signals in `thresholdSetting`, each with all four levels (4N table entries), handed "
          "over parsed, against jsoncpp's `CharReader::parse` of the same text.\n\n"
       << "| input | entries | loader | library alone | loader / library | loader per entry |\n"
          "|---|---|---|---|---|---|\n";
    for (const SettingsRow& row : f.settings) {
        md << "| " << (row.mode == 1 ? "mode 1, INI (read_ini)" : "mode 5, JSON (parse)") << " | " << row.entries
           << " | " << Us(row.loader) << " | " << Us(row.library) << " | " << Times(row.loaderToLibrary) << " | "
           << Ns(row.loaderPerEntry) << " |\n";
    }
    md << "\n";
}

void WriteMemory(std::ostream& md, const Figures& f) {
    const MemoryFigures& m = f.memory;
    md << "## 5. Memory of the dev host\n\n";
    if (m.missingTool) {
        md << "Not measured: " << *m.missingTool << " was not built.\n\n";
        return;
    }
    md << "`oskvel-host --config F --rounds 3` with N devices, all reading one bacnet-sim, under "
          "`/usr/bin/time -v` (peak RSS). `bench/host-memory.sh` also copies `/proc/<pid>/smaps` and "
          "`status` every 0.5 s; the copy taken at the highest resident size splits the resident pages into "
          "thread stacks (the anonymous mappings of the stack limit's size), heap (every other anonymous "
          "mapping, the malloc arenas included) and files. Per device: (figure at N − figure at 1) / (N − 1). "
          "A failed round is one a device ended with \"send failed\" or \"receive failed\"; a late interval "
          "is more than 5.5 s between two records of a device; a run with either is marked not clean.\n\n"
       << "| devices | stack limit | peak RSS | per device | stacks resident, per device | heap, per device | "
          "threads | descriptors | virtual peak | records | time | failed rounds, late intervals |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const MemoryRow& row : m.rows) {
        const bool one = row.devices == "1";
        const PairLine& l = row.line;
        md << "| " << row.devices << " | " << Kib(row.stackLimit) << " | " << Kib(row.peak) << " | "
           << (one ? "" : Kib(row.peakPerDevice)) << " | " << (one ? Kib(row.stack) : Kib(row.stackPerDevice)) << " | "
           << (one ? Kib(row.heap) : Kib(row.heapPerDevice)) << " | " << (l.count("threads") ? l.at("threads") : "")
           << " | " << (l.count("fds") ? l.at("fds") : "") << " | "
           << (row.vmPeak ? Num(*row.vmPeak / 1048576.0) + " GiB" : "n/a") << " | "
           << (l.count("records") ? l.at("records") : "") << " | " << (l.count("seconds") ? l.at("seconds") + " s" : "")
           << " | "
           << (l.count("clean") ? l.at("failed_rounds") + ", " + l.at("late_intervals") +
                                      (l.at("clean") == "yes" ? "" : " **not clean**")
                                : std::string("n/a"))
           << " |\n";
    }
    const Opt kibPerDevice = m.peakPerDeviceAt1000;
    md << "\nThe figures for one device are totals. Goal: under 256 KiB resident per device: "
       << (kibPerDevice ? Num(*kibPerDevice) + " KiB, " + std::string(*kibPerDevice < 256 ? "met" : "missed")
                        : std::string("not measured"))
       << ". Thread stacks: " << Kib(m.stackPerDeviceAt1000) << " of the " << Kib(kibPerDevice) << " per device.\n\n";
}

void WriteCpu(std::ostream& md, const Figures& f) {
    const CpuFigures& c = f.cpu;
    md << "## 6. The bare UDP floor, the dev host's CPU per exchange, instructions per round\n\n"
       << "`bench_floor` (bench/): a client thread and an echo thread in one process and nothing of the project, "
          "17-byte requests, 23-byte replies on loopback. Single-flight: one request in flight, `send` + `recv` "
          "against `recvfrom` + `sendto`, both threads on CPU "
       << Fact(f, "pinned_cpu") << " (one core) or the echo on CPU " << Fact(f, "second_cpu")
       << " (two cores); batched: 64 requests in flight, `sendmmsg` + `recvmmsg` on both sides, one core. "
          "CPU per exchange is the process's (both sides); the client's is its thread's alone. Each repetition "
          "runs the three modes in a new order, 100,000 exchanges each, then the dev host. Devices per core: "
          "5 s / (9 × CPU per exchange), a round of nine exchanges every 5 s and nothing else.\n\n"
       << "| floor, min / median / max of " << Fact(f, "repetitions")
       << " | wall per exchange | CPU per exchange, both sides | client's CPU | devices per core (median) |\n"
          "|---|---|---|---|---|\n";
    auto nsText = [](Opt v) { return v ? Num(*v / 1000.0) + " µs" : std::string("n/a"); };
    const std::map<std::string, std::string> modeNames = {{"single", "single-flight, one core"},
                                                          {"two", "single-flight, two cores"},
                                                          {"batched", "sendmmsg/recvmmsg, 64 in flight, one core"}};
    for (const FloorMode& mode : c.floor) {
        md << "| " << modeNames.at(mode.mode) << " | " << SpreadText(mode.wallNs, nsText) << " | "
           << SpreadText(mode.cpuNs, nsText) << " | " << SpreadText(mode.clientCpuNs, nsText) << " | "
           << CountText(mode.devicesPerCore) << " |\n";
    }
    md << "\n`bench/host-cpu.sh`: `oskvel-host` with 1,000 devices reading one bacnet-sim, its CPU time (all "
          "threads, user + system, `/proc/PID/stat`) over 8 s of steady rounds divided by the exchanges that "
          "ended in them (the value lines); pinned: host and simulator on CPU "
       << Fact(f, "pinned_cpu")
       << ". The ratio is taken per repetition against the single-flight floor's client CPU of the same "
          "repetition.\n\n"
       << "| dev host, 1,000 devices, min / median / max | pinned | unpinned |\n|---|---|---|\n"
       << "| CPU per exchange | " << SpreadText(c.pinned.cpuNsPerExchange, nsText) << " | "
       << SpreadText(c.unpinned.cpuNsPerExchange, nsText) << " |\n"
       << "| / the floor's client CPU (goal, pinned: median ≤ 2×, worst ≤ 3×) | "
       << SpreadTimes(c.pinned.toFloorClientCpu) << " | " << SpreadTimes(c.unpinned.toFloorClientCpu) << " |\n"
       << "| / the floor's CPU, both sides | " << SpreadTimes(c.pinned.toFloorCpu) << " | "
       << SpreadTimes(c.unpinned.toFloorCpu) << " |\n"
       << "| host CPU, % of one core | " << SpreadNum(c.pinned.cpuPercent) << " | " << SpreadNum(c.unpinned.cpuPercent)
       << " |\n"
       << "| devices per core (median), against the batched floor's " << CountText(c.batchedFloorDevicesPerCore)
       << " | " << CountText(c.pinned.devicesPerCore) << " | " << CountText(c.unpinned.devicesPerCore) << " |\n"
       << "| failed rounds in the windows | " << SpreadCount(c.pinned.failedRounds) << " | "
       << SpreadCount(c.unpinned.failedRounds) << " |\n"
       << "| load average at the runs' starts | " << SpreadNum(c.pinned.load) << " | " << SpreadNum(c.unpinned.load)
       << " |\n\n"
       << "`bench/host-instructions.sh`: the dev host with 100 devices run to `--rounds 1` and to `--rounds 3` "
          "against one bacnet-sim, user-space instructions of every thread; per device round: (count at 3 − count "
          "at 1) / (the rounds begun at 3 − at 1, the plug-in's status lines), so start-up and teardown cancel. "
          "x86-64: valgrind's callgrind on the release build; armhf: the cross build under qemu-arm, whose log "
          "of every translated block it runs (`-d in_asm,exec,nochain`) gives each block's instructions times "
          "its runs. Instructions carry over to another CPU better than time; the armhf figure is the "
          "controller's kind of core, whose 64-bit divisions and clock reads are calls.\n\n"
       << "| instructions per device round, min / median / max | x86-64 | armhf |\n|---|---|---|\n"
       << "| 100 devices | " << SpreadCount(c.instructionsX86) << " | " << SpreadCount(c.instructionsArmhf) << " |\n\n";
    const std::map<std::string, std::string> topTitles = {
        {"instructions-top-x86.txt", "x86-64, the ten largest inclusive costs per device round"},
        {"instructions-top-armhf.txt",
         "armhf, the ten functions that run most instructions of their own per device round (a "
         "library without a symbol table names the exported function before the code)"}};
    for (const InstructionsTop& top : c.tops) {
        if (top.costs.empty()) continue;
        md << "| " << topTitles.at(top.file) << " | instructions |\n|---|---|\n";
        for (const auto& [function, instructions] : top.costs) {
            std::string name = function;
            for (char& ch : name) ch = ch == '|' ? '/' : ch;
            md << "| `" << name << "` | " << CountText(instructions) << " |\n";
        }
        md << "\n";
    }
}

void WriteFindingsAndCommands(std::ostream& md, const Figures& f, const std::string& findings) {
    if (!findings.empty()) md << findings << (findings.back() == '\n' ? "" : "\n") << "\n";

    md << "## Commands\n\nFrom the project root, after `cmake --preset release -DOSKVEL_BUILD_BENCH=ON` and "
          "`cmake --build --preset release`. `node read9.js` runs in `$WORK/peers`, a copy of "
          "`../shared/peers/node` after `npm ci --no-audit --no-fund`; the last `host-memory.sh` runs under "
          "`ulimit -s 256`.\n\n```\n"
       << f.commands << "```\n";
}

std::string Report(const Figures& f, const std::string& findings) {
    std::ostringstream md;
    WriteMachine(md, f);
    WriteGoals(md, f);
    WriteExchange(md, f);
    WritePeer(md, f);
    WriteRound(md, f);
    WriteRoundDone(md, f);
    WriteSettings(md, f);
    WriteMemory(md, f);
    WriteCpu(md, f);
    WriteFindingsAndCommands(md, f, findings);
    return md.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_report RESULTS_DIR FINDINGS.md OUTPUT.md\n";
        return 2;
    }
    const std::string outputPath = argv[3];
    const Figures figures = FiguresOf(ResultsFolder(argv[1]));
    const std::string report = Report(figures, ReadText(argv[2]));

    std::ofstream out(outputPath);
    out << report;
    if (!out.flush()) {
        std::cerr << "bench_report: cannot write " << outputPath << "\n";
        return 1;
    }
    return 0;
}
