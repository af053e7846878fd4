// bench_report: turns the results of scripts/bench.sh into BENCHMARKS.md: machine, medians,
// ratios against their floors and the goals, then bench/findings.md and the commands run.
//   bench_report RESULTS_DIR FINDINGS.md OUTPUT.md
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace {

using Opt = std::optional<double>;

std::string dir;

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
std::map<std::string, std::string> Pairs(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::map<std::string, std::string> Lines(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Google Benchmark JSON: the median and cv aggregates of each run, real time in ns.
struct Results {
    std::map<std::string, double> median, cv;
    std::map<std::string, int> repetitions;
    bool loaded = false;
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

Results LoadBenchmark(const std::string& file) {
    Results r;
    const auto root = ParseJson(WithoutNonFinite(ReadText(dir + "/" + file)));
    if (!root) return r;
    r.loaded = true;
    for (const Json::Value& b : (*root)["benchmarks"]) {
        if (b["run_type"].asString() != "aggregate" || b.isMember("error_occurred")) continue;
        const std::string unit = b["time_unit"].asString();
        const double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
        const std::string name = b["run_name"].asString();
        if (b["aggregate_name"].asString() == "median") {
            r.median[name] = b["real_time"].asDouble() * scale;
            r.repetitions[name] = b["repetitions"].asInt();
        } else if (b["aggregate_name"].asString() == "cv") {
            r.cv[name] = b["real_time"].asDouble() * 100.0;
        }
    }
    return r;
}

Opt Get(const Results& r, const std::string& name) {
    const auto it = r.median.find(name);
    if (it == r.median.end()) return std::nullopt;
    return it->second;
}

Opt Div(Opt a, Opt b) {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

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
std::string Pct(const Results& r, const std::string& name) {
    const auto it = r.cv.find(name);
    return it == r.cv.end() ? "n/a" : Num(it->second, 2) + " %";
}
std::string Verdict(Opt ratio, double limit, bool atMost) {
    if (!ratio) return "not measured";
    return (atMost ? *ratio <= limit : *ratio >= limit) ? "**met**" : "**missed**";
}

// The runs of one client that finished, as read9 summed them up.
std::vector<Json::Value> PeerRuns(const std::string& tag, const std::string& who) {
    std::vector<Json::Value> runs;
    for (int k = 1; k <= 9; ++k) {
        const std::string path = dir + "/read9-" + tag + "-" + who + "-" + std::to_string(k) + ".json";
        if (!Exists(path)) continue;
        const auto j = ParseJson(ReadText(path));
        if (j && j->isObject() && (*j)["reads_ok"].asInt() > 0) runs.push_back(*j);
    }
    return runs;
}

// The median over runs of one field of the JSON lines read9 wrote.
Opt PeerMedian(const std::string& tag, const std::string& who, const std::string& field) {
    std::vector<double> v;
    for (const Json::Value& run : PeerRuns(tag, who))
        if (run[field].isNumeric()) v.push_back(run[field].asDouble());
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every line of key=value pairs in a results file.
std::vector<std::map<std::string, std::string>> PairLines(const std::string& file) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(ReadText(dir + "/" + file));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(Pairs(line));
    return out;
}

Opt Field(const std::map<std::string, std::string>& m, const std::string& key) {
    const auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    try {
        return std::stod(it->second);
    } catch (...) {
        return std::nullopt;
    }
}

// Minimum, median and maximum of the repetitions that gave a figure.
struct Spread {
    Opt min, median, max;
    std::size_t n = 0;
};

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

template <class F>
std::string SpreadText(const Spread& s, F format) {
    if (!s.median) return "n/a";
    return format(s.min) + " / " + format(s.median) + " / " + format(s.max);
}

Spread PeerSpread(const std::string& tag, const std::string& who, const std::string& field) {
    std::vector<double> v;
    for (const Json::Value& run : PeerRuns(tag, who))
        if (run[field].isNumeric()) v.push_back(run[field].asDouble());
    return SpreadOf(v);
}

std::string PeerLib(const std::string& tag) {
    const auto runs = PeerRuns(tag, "node");
    return runs.empty() ? "the npm client" : runs.front()["lib"].asString();
}


// bench/syscalls-per-round.sh: per kind of device and count ("healthy-100", "healthy-1000", "unreachable-100",
// "strace-healthy-100"), per call (and TOTAL, stdout-lines), min / median / max per device round.
using CallCounts = std::map<std::string, std::map<std::string, Spread>>;

CallCounts LoadSyscalls(const std::string& file) {
    CallCounts out;
    std::istringstream in(ReadText(dir + "/" + file));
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

Opt MedianCalls(const CallCounts& c, const std::string& kind, const std::string& name) {
    const auto k = c.find(kind);
    if (k == c.end()) return std::nullopt;
    const auto n = k->second.find(name);
    return n == k->second.end() ? Opt() : n->second.median;
}

// Text on one line: its line breaks as "; ", at most 300 characters.
std::string OneLineOf(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& ch : text) ch = ch == '\n' ? ';' : ch;
    return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

// The calls that cost a kind of device most per round, "futex 8.1, write 11.0, ...".
std::string TopCalls(const CallCounts& c, const std::string& kind, std::size_t most) {
    const auto k = c.find(kind);
    if (k == c.end()) return "";
    std::vector<std::pair<double, std::string>> calls;
    for (const auto& [name, sp] : k->second) {
        if (name != "TOTAL" && name != "rounds" && name.find("-lines") == std::string::npos && sp.median)
            calls.emplace_back(*sp.median, name);
    }
    std::sort(calls.rbegin(), calls.rend());
    std::string text;
    for (std::size_t i = 0; i < calls.size() && i < most; ++i) {
        text += (i ? ", " : "") + calls[i].second + " " + Num(calls[i].first);
    }
    return text;
}

// One key of the lines of a results file whose other keys match, min / median / max.
Spread LineSpread(const std::vector<std::map<std::string, std::string>>& lines, const std::string& key,
                  const std::map<std::string, std::string>& match = {}) {
    std::vector<double> v;
    for (const auto& l : lines) {
        bool ok = true;
        for (const auto& [k, want] : match) ok = ok && l.count(k) && l.at(k) == want;
        if (!ok) continue;
        if (const Opt x = Field(l, key)) v.push_back(*x);
    }
    return SpreadOf(v);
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

std::string MetOrMissed(Opt measured, double limit) {
    if (!measured) return "not measured";
    return *measured <= limit ? "**met**" : "**missed**";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_report RESULTS_DIR FINDINGS.md OUTPUT.md\n";
        return 2;
    }
    dir = argv[1];
    const std::string findingsPath = argv[2];
    const std::string outputPath = argv[3];
    auto machine = Lines(dir + "/machine.txt");
    const Results pinned = LoadBenchmark("exchange-pinned.json");
    const Results free = LoadBenchmark("exchange.json");
    const Results rounds = LoadBenchmark("rounddone.json");
    const Results settings = LoadBenchmark("settings.json");

    std::ostringstream md;
    md << "# Benchmarks\n\n"
       << "Written by `./run bench` (scripts/bench.sh) on " << machine["date"] << " at commit " << machine["commit"]
       << ". Raw results: `build/release/bench-results/`. Do not edit: the next run rewrites it; the analysis "
          "comes from `bench/findings.md`.\n\n";

    md << "## Machine\n\n| | |\n|---|---|\n"
       << "| CPUs (`nproc`) | " << machine["nproc"] << " |\n"
       << "| CPU model | " << machine["cpu"] << " |\n"
       << "| memory | " << machine["memory"] << " |\n"
       << "| kernel | " << machine["kernel"] << " |\n"
       << "| compiler | " << machine["compiler"] << " |\n"
       << "| Google Benchmark | " << machine["benchmark"]
       << " (Debian's build calls itself a debug build; "
          "that touches only its own timing loop) |\n"
       << "| node | " << machine["node"] << " |\n"
       << "| load average at the start | " << machine["load"] << " |\n\n"
       << "Release build (`--preset release`, -O3). Each figure is a median over repetitions run in random "
          "interleaving, so a drift of the machine hits a figure and its floor alike. \"Pinned\" runs keep "
          "client, responder and floor on one CPU ("
       << machine["pinned_cpu"]
       << "), so a figure is the work of both sides; \"unpinned\" runs let the scheduler spread them, which "
          "adds cross-CPU wake-ups (on a VM those dominate and drift). The goals are judged on the pinned "
          "figures. The device's diagnostic lines go to /dev/null wherever a device runs.\n\n";

    // ---- figures ----
    const std::string kFloor = "BM_FloorExchange/real_time", kClient = "BM_ClientExchange/real_time",
                      kRound = "BM_DeviceRound/real_time", kHostRound = "BM_HostControllerRound/real_time",
                      kHostCacheRound = "BM_HostControllerRoundCache/real_time",
                      kHostFilesRound = "BM_HostControllerRoundCacheTrace/real_time";
    const Opt pf = Get(pinned, kFloor), pc = Get(pinned, kClient), pr = Get(pinned, kRound);
    const Opt ff = Get(free, kFloor), fc = Get(free, kClient), fr = Get(free, kRound);
    const Opt ph = Get(pinned, kHostRound), fh = Get(free, kHostRound);
    const Opt pcache = Get(pinned, kHostCacheRound), fcache = Get(free, kHostCacheRound);
    const Opt ptrace = Get(pinned, kHostFilesRound), ftrace = Get(free, kHostFilesRound);
    auto nine = [](Opt v) { return v ? Opt(*v * 9) : Opt(); };
    const Opt clientRatio = Div(pc, pf), roundRatio = Div(pr, nine(pf));

    const bool peer = !PeerRuns("pinned", "node").empty();
    const Opt sFloor = PeerMedian("pinned", "floor", "rp_median_us"),
              sProject = PeerMedian("pinned", "project", "rp_median_us"),
              sNode = PeerMedian("pinned", "node", "rp_median_us");
    const Opt nodeRatio = Div(sNode, sProject);
    // Time above the floor; nothing when it is within 5 % of the floor, lost in its noise.
    auto overhead = [](Opt a, Opt floor) {
        return a && floor && *a - *floor > 0.05 * *floor ? Opt(*a - *floor) : Opt();
    };
    const Opt overheadRatio = Div(overhead(sNode, sFloor), overhead(sProject, sFloor));

    const long sizes[] = {10, 1000, 100000};
    auto perEntry = [&](const std::string& family, long n) -> Opt {
        const Opt t = Get(rounds, family + "/" + std::to_string(n));
        const Opt t0 = Get(rounds, family + "/0");
        if (!t || !t0) return std::nullopt;
        return (*t - *t0) / static_cast<double>(n);
    };
    auto floorPerEntry = [&](long n) -> Opt {
        const Opt t = Get(rounds, "BM_MapWalkFloor/" + std::to_string(n));
        return t ? Opt(*t / static_cast<double>(n)) : Opt();
    };
    const Opt floorGrowth = Div(floorPerEntry(100000), floorPerEntry(1000));
    auto growth = [&](const std::string& family) { return Div(perEntry(family, 100000), perEntry(family, 1000)); };
    // Linear: the cost per entry at 100,000 stays within 1.5 times the cost at 1,000.
    auto linearText = [&](const std::string& family) -> std::string {
        const Opt g = growth(family);
        if (!g) return "not measured";
        return std::string(*g <= 1.5 ? "linear" : "**not linear**") + ": per entry ×" + Num(*g, 2) +
               " from 1,000 to 100,000 (the floor's walk: ×" + Num(floorGrowth, 2) + ")";
    };

    std::vector<std::map<std::string, std::string>> memory;
    {
        std::istringstream in(ReadText(dir + "/memory.txt"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) memory.push_back(Pairs(line));
    }
    auto memoryRow = [&](const std::string& devices, bool smallStack) -> const std::map<std::string, std::string>* {
        for (const auto& m : memory)
            if (m.count("devices") && m.at("devices") == devices && (m.count("small_stack") > 0) == smallStack)
                return &m;
        return nullptr;
    };
    auto field = [](const std::map<std::string, std::string>* m, const char* key) -> Opt {
        if (!m || !m->count(key)) return std::nullopt;
        try {
            return std::stod(m->at(key));
        } catch (...) {
            return std::nullopt;
        }
    };
    auto perDevice = [&](const std::string& n, const char* key, bool smallStack = false) -> Opt {
        const Opt a = field(memoryRow(n, smallStack), key), b = field(memoryRow("1", false), key);
        if (!a || !b) return std::nullopt;
        return (*a - *b) / (std::stod(n) - 1);
    };
    const Opt kibPerDevice = perDevice("1000", "peak_kib");

    // The bare floor and the dev host's CPU per exchange, repetition k of one beside k of the other.
    const auto floorLines = PairLines("floor.txt");
    const auto hostCpuLines = PairLines("host-cpu.txt");
    const auto instructionLines = PairLines("instructions.txt");
    auto floorSpread = [&](const std::string& mode, const std::string& key) {
        std::vector<double> v;
        for (const auto& l : floorLines)
            if (l.count("mode") && l.at("mode") == mode && Field(l, key)) v.push_back(*Field(l, key));
        return SpreadOf(v);
    };
    auto floorOf = [&](const std::string& mode, const std::string& rep, const std::string& key) -> Opt {
        for (const auto& l : floorLines)
            if (l.count("mode") && l.at("mode") == mode && l.count("rep") && l.at("rep") == rep) return Field(l, key);
        return std::nullopt;
    };
    auto hostSpread = [&](const std::string& tag, const std::string& key, const std::string& floorKey = "") {
        std::vector<double> v;
        for (const auto& l : hostCpuLines) {
            if (!l.count("tag") || l.at("tag") != tag || !l.count("k")) continue;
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
    // Devices one core holds at a round of nine exchanges every 5 s, at a CPU cost per exchange.
    auto devicesPerCore = [](Opt ns) { return ns && *ns > 0 ? Opt(5e9 / (9 * *ns)) : Opt(); };
    const Spread hostToFloor = hostSpread("pinned", "cpu_ns_per_exchange", "client_cpu_ns");
    auto perRoundOf = [&](const std::string& arch) {
        std::vector<double> v;
        for (const auto& l : instructionLines) {
            const Opt x = Field(l, "instructions_per_round");
            if (x && *x > 0 && l.count("arch") && l.at("arch") == arch) v.push_back(*x);
        }
        return SpreadOf(v);
    };
    // Whole process, repetition k of the npm client against k of the project's, pinned.
    const auto wholeLines = PairLines("read9-whole.txt");
    auto wholeOf = [&](const std::string& tag, const std::string& who, const std::string& k) -> Opt {
        for (const auto& l : wholeLines)
            if (l.count("tag") && l.at("tag") == tag && l.count("who") && l.at("who") == who && l.count("k") &&
                l.at("k") == k)
                return Field(l, "wall_ms");
        return std::nullopt;
    };
    auto wholeSpread = [&](const std::string& tag) {
        std::vector<double> v;
        for (int k = 1; k <= 9; ++k)
            if (const Opt r = Div(wholeOf(tag, "node", std::to_string(k)), wholeOf(tag, "project", std::to_string(k))))
                v.push_back(*r);
        return SpreadOf(v);
    };
    const Spread wholeRatio = wholeSpread("pinned");
    const Spread nodePinned = PeerSpread("pinned", "node", "rp_median_us"),
                 projectPinned = PeerSpread("pinned", "project", "rp_median_us");

    md << "## Goals\n\n### The client, the device and its memory\n\n| # | goal | measured (pinned) | |\n|---|---|---|---|\n"
       << "| 1 | a ReadProperty exchange of the project's client within 1.3× the bare UDP floor | "
       << Times(clientRatio) << " | " << Verdict(clientRatio, 1.3, true) << " |\n"
       << "| 1 | the npm peer's client at least 5× slower per exchange than the project's, same responder "
          "(steady state: median per read over 2,000 rounds of nine after 20 warm-up rounds) | "
       << (peer ? Times(nodeRatio) : std::string("not run")) << " | "
       << (peer ? Verdict(nodeRatio, 5.0, false) : std::string("not measured")) << " |\n"
       << "| 1 | the same, whole process (`node read9.js --rounds 0` against `oskvel-host read`: start-up and "
          "nine reads, wall time, median of the repetitions' ratios) | "
       << (peer ? Times(wholeRatio.median) + " (min / median / max " +
                      SpreadText(wholeRatio, [](Opt v) { return Times(v); }) + ")"
                : std::string("not run"))
       << " | reported |\n"
       << "| 2 | a whole round at most nine floor exchanges plus 10 % | " << Times(roundRatio) << " of nine floors | "
       << Verdict(roundRatio, 1.10, true) << " |\n"
       << "| 3 | RoundDone cost linear in the entries, mode 5 | " << linearText("BM_RoundDoneMode5") << " | |\n"
       << "| 3 | RoundDone cost linear in the entries, mode 1 | " << linearText("BM_RoundDoneMode1") << " | |\n"
       << "| 5 | under 256 KiB resident per device | " << (kibPerDevice ? Num(*kibPerDevice) + " KiB" : "n/a") << " | "
       << (kibPerDevice ? (*kibPerDevice < 256 ? "**met**" : "**missed**") : "not measured") << " |\n\n";

    // The goals of the dev host at scale, each with what was measured and why it stands so.
    const CallCounts calls = LoadSyscalls("syscalls.txt");
    const Opt deadCalls = MedianCalls(calls, "unreachable-100", "TOTAL");
    auto callsText = [&](const std::string& kind) {
        const Opt total = MedianCalls(calls, kind, "TOTAL");
        const auto k = calls.find(kind);
        const std::string spread =
            k != calls.end() && k->second.count("TOTAL")
                ? " (min / median / max " + SpreadText(k->second.at("TOTAL"), [](Opt v) { return Num(v); }) + ")"
                : "";
        return total ? Num(*total) + " per round" + spread + ": " + TopCalls(calls, kind, 12)
                     : std::string("not measured") +
                           (calls.empty() ? ": " + OneLineOf(ReadText(dir + "/syscalls.err")) : std::string());
    };
    md << "### The dev host\n\n| # | goal | measured, and why | |\n|---|---|---|---|\n";
    for (const char* n : {"100", "1000"}) {
        const std::string kind = std::string("healthy-") + n;
        md << "| 1 | system calls per healthy device round at most 32 at " << n
           << " devices (syscall tracepoints: `perf stat` of `raw_syscalls:sys_enter` and `syscalls:sys_enter_*` "
              "over 10 s of a steady host, the rounds counted in the same window; median of "
           << machine["repetitions"]
           << "). Floor with one write a line: 9 `sendto` + 9 `recvmsg` + 11 `write` + 1 "
              "`connect` + 1 `futex` (the pause) = 31, then the history's share | "
           << callsText(kind) << " | " << MetOrMissed(MedianCalls(calls, kind, "TOTAL"), 32) << " |\n";
    }
    const Opt healthyCalls = MedianCalls(calls, "healthy-100", "TOTAL");
    const bool deadNoDearer = healthyCalls && deadCalls && *deadCalls <= *healthyCalls;
    md << "| 1 | an unreachable device no dearer per round than a healthy one (100 devices) | unreachable: "
       << callsText("unreachable-100") << " | "
       << (healthyCalls && deadCalls ? (deadNoDearer ? "**met**" : "**missed**") : "not measured") << " |\n"
       << "| 1 | cross-check only: `strace -c -f` (ptrace stops every call, so threads meet where they would not "
          "and `futex` comes out too high), 100 healthy devices, one run | "
       << callsText("strace-healthy-100") << " | reported |\n";
    for (const char* kind : {"healthy-100", "unreachable-100"}) {
        const Opt writes = MedianCalls(calls, kind, "write"), out = MedianCalls(calls, kind, "stdout-lines"),
                  err = MedianCalls(calls, kind, "stderr-lines");
        const Opt lines = out && err ? Opt(*out + *err) : out;
        md << "| 3 | one `write` per line, " << kind << " devices | " << Num(writes) << " writes for " << Num(out)
           << " plug-in lines and " << Num(err) << " host lines per round | "
           << (writes && lines ? (*writes <= *lines + 0.05 ? "**met**" : "**missed**") : "not measured") << " |\n";
    }
    const auto scaleLines = PairLines("scale-files.txt");
    const Spread filesMax = LineSpread(scaleLines, "max_s", {{"files", "1"}}),
                 filesP99 = LineSpread(scaleLines, "p99_s", {{"files", "1"}}),
                 filesLate = LineSpread(scaleLines, "late", {{"files", "1"}}),
                 plainP99 = LineSpread(scaleLines, "p99_s", {{"files", "0"}}),
                 plainMax = LineSpread(scaleLines, "max_s", {{"files", "0"}});
    md << "| 4 | 1,000 devices with `--cache-dir` and `--trace`: every publish interval under 5.5 s (the longest "
          "of "
       << filesMax.n << " runs) | longest " << Seconds(filesMax.max) << ", intervals over 5.5 s "
       << SpreadText(filesLate, [](Opt v) { return Num(v); }) << " (min / median / max); without the files the longest "
       << Seconds(plainMax.max) << " | "
       << (filesMax.max ? (*filesMax.max < 5.5 ? "**met**" : "**missed**") : "not measured") << " |\n"
       << "| 4 | the same runs: p99 of the intervals within 5.1 s (median run) | " << SpreadSeconds(filesP99)
       << "; without the files " << SpreadSeconds(plainP99) << " | " << MetOrMissed(filesP99.median, 5.1) << " |\n"
       << "| 4 | a round through the dev host's controller with cache within 1.3× the no-op round (pinned) | "
       << Times(Div(pcache, pr)) << " (" << Us(pcache) << " against " << Us(pr) << ") | "
       << MetOrMissed(Div(pcache, pr), 1.3) << " |\n";
    const auto startLines = PairLines("startup.txt");
    const Spread startUp = LineSpread(startLines, "startup_s", {{"names", "yes"}}),
                 shutdown = LineSpread(startLines, "shutdown_s", {{"names", "yes"}}),
                 startLoad = LineSpread(startLines, "load");
    // The names read's resident memory per device: repetition k with it less k without.
    const Spread namesRss = [&] {
        std::map<std::string, std::map<std::string, double>> rss;
        for (const auto& l : startLines)
            if (l.count("k") && l.count("names") && Field(l, "rss_kib"))
                rss[l.at("k")][l.at("names")] = *Field(l, "rss_kib");
        std::vector<double> v;
        for (const auto& [k, both] : rss)
            if (both.count("yes") && both.count("no")) v.push_back((both.at("yes") - both.at("no")) / 10000.0);
        return SpreadOf(v);
    }();
    std::size_t incomplete = 0;
    for (const auto& l : startLines) incomplete += l.count("started") && l.at("started") != "all" ? 1 : 0;
    const std::string startRate =
        startUp.median && *startUp.median > 0 ? CountText(10000 / *startUp.median) + " devices a second" : "";
    md << "| 5 | 10,000 devices start within 3 s (median of " << startUp.n << ") | " << SpreadSeconds(startUp)
       << " (min / median / max), " << startRate << ", load " << SpreadText(startLoad, [](Opt v) { return Num(v); })
       << (incomplete ? ", " + std::to_string(incomplete) + " run(s) did not start them all" : std::string()) << " | "
       << MetOrMissed(startUp.median, 3.0) << " |\n"
       << "| 5 | and end within 1 s of SIGTERM (median) | " << SpreadSeconds(shutdown) << " | "
       << MetOrMissed(shutdown.median, 1.0) << " |\n"
       << "| 3 | dev host CPU per exchange (1,000 devices, pinned) within 2× a bare single-flight UDP exchange's "
          "client CPU, same repetition (median of the repetitions' ratios) | "
       << Times(hostToFloor.median)
       << " (min / median / max: " << SpreadText(hostToFloor, [](Opt v) { return Times(v); }) << "; unpinned "
       << SpreadText(hostSpread("free", "cpu_ns_per_exchange", "client_cpu_ns"), [](Opt v) { return Times(v); })
       << ") | " << Verdict(hostToFloor.median, 2.0, true) << " |\n"
       << "| 3 | and within 3× in the worst repetition | " << Times(hostToFloor.max) << " | "
       << Verdict(hostToFloor.max, 3.0, true) << " |\n";
    for (const auto& [arch, limit] : {std::make_pair("x86-64", 55000.0), std::make_pair("armhf", 75000.0)}) {
        const Spread sp = perRoundOf(arch);
        md << "| 2 | instructions per device round at most " << CountText(limit) << " on " << arch << " (100 devices; "
           << (std::string(arch) == "armhf" ? "qemu-arm's log of the blocks it ran" : "callgrind")
           << ", the difference of a run to 3 rounds and one to 1 over the rounds between; median of " << sp.n << ") | "
           << SpreadText(sp, [](Opt v) { return CountText(v); }) << " (min / median / max) | "
           << MetOrMissed(sp.median, limit) << " |\n";
    }
    md << "| 4 | the names read at start: one ReadPropertyMultiple per device, datagrams per device at 10,000 "
          "(`bench/names-read.sh`: the simulators' logs of what they received) | "
       << SpreadText(LineSpread(PairLines("names-read.txt"), "names_datagrams_per_device"),
                     [](Opt v) { return Num(v); })
       << " datagrams (a round: " << Num(LineSpread(PairLines("names-read.txt"), "round_datagrams_per_device").median)
       << "), ReadPropertyMultiple " << CountText(LineSpread(PairLines("names-read.txt"), "rpm_requests").median)
       << ", ReadProperty of names " << CountText(LineSpread(PairLines("names-read.txt"), "rp_name_requests").median)
       << " | " << MetOrMissed(LineSpread(PairLines("names-read.txt"), "names_datagrams_per_device").median, 2.0)
       << " |\n"
       << "| 4 | and no lasting memory for it: resident memory after 3 s of rounds, 10,000 devices, with the "
          "names read less without it (`--no-names`, the floor, in the same repetition), per device | "
       << SpreadText(namesRss, [](Opt v) { return v ? Num(*v) + " KiB" : std::string("n/a"); })
       << " (min / median / max); start-up with it "
       << SpreadSeconds(LineSpread(startLines, "startup_s", {{"names", "yes"}})) << ", without "
       << SpreadSeconds(LineSpread(startLines, "startup_s", {{"names", "no"}})) << " | reported |\n"
       << "| 6 | devices per core: the dev host (pinned, median) against the batched bare UDP floor | "
       << CountText(devicesPerCore(hostSpread("pinned", "cpu_ns_per_exchange").median)) << " against "
       << CountText(devicesPerCore(floorSpread("batched", "cpu_ns").median)) << " | reported |\n\n"
       << "Load average at the start and end of the run: " << machine["load"] << " and "
       << (machine.count("load_end") ? machine["load_end"] : std::string("n/a"))
       << ". The scale, start-up and system-call figures come from `bench/scale.sh`, `bench/startup.sh` and "
          "`bench/syscalls-per-round.sh` (method in each script's opening lines and in the findings below); "
          "their raw lines are in the results folder.\n\n";

    md << "## 1. One ReadProperty exchange\n\n"
       << "Responder: `bench/BenchResponder.h`, a thread in the benchmark process on a blocking UDP socket, one "
          "`recvfrom` and one `sendto` per request. For the project's client (`bacnet::ReadPropertyClient` Send + "
          "Receive, the nine instances in turn) it decodes each request and encodes its Complex-ACK with the "
          "project's codec. For the floor it echoes a pre-encoded 23-byte Complex-ACK to the same 17-byte "
          "request, sent from a plain blocking UDP socket (`sendto` + `recv`). Repetitions: "
       << (pinned.repetitions.count(kFloor) ? std::to_string(pinned.repetitions.at(kFloor)) : std::string("n/a"))
       << " × ≥ 0.05 s.\n\n"
       << "| | pinned | ratio | cv | unpinned | ratio | cv |\n|---|---|---|---|---|---|---|\n"
       << "| floor: bare UDP request/reply | " << Us(pf) << " | 1 | " << Pct(pinned, kFloor) << " | " << Us(ff)
       << " | 1 | " << Pct(free, kFloor) << " |\n"
       << "| project's client | " << Us(pc) << " | " << Times(clientRatio) << " | " << Pct(pinned, kClient) << " | "
       << Us(fc) << " | " << Times(Div(fc, ff)) << " | " << Pct(free, kClient) << " |\n\n"
       << "The codec's share, no I/O (pinned run): client side (encode the request and its frame, decode the "
          "Complex-ACK) "
       << Ns(Get(pinned, "BM_CodecClientSide"))
       << ", responder side (decode the request, "
          "encode the Complex-ACK) "
       << Ns(Get(pinned, "BM_CodecResponderSide")) << ".\n\n";

    md << "### The same nine reads against bacnet-sim, next to the npm peer\n\n";
    if (!peer) {
        const std::string why = ReadText(dir + "/peer-missing.txt");
        md << "The npm peer's client gave no figure: " << (why.empty() ? "no run finished." : why) << "\n\n";
    }
    md << "bacnet-sim (tools/) answers all three clients, each in its own process: the bare UDP floor and the "
          "project's client (`bench_read9`, `--floor` for the former), and "
       << (peer ? PeerLib("pinned") : std::string("the npm client"))
       << " (`read9.js` from the shared peers, `npm ci` in a temporary copy). Each does 20 warm-up rounds and 2,000 "
          "timed rounds of nine sequential reads. The three run in turn, pinned and unpinned alternate (which goes "
          "first changes every repetition), "
       << machine["repetitions"]
       << " repetitions of each; a figure is the median of the finished runs' per-read medians, and the second "
          "table gives min / median / max over the runs with the load average (1 min) each run started at. "
          "Pinned: the simulator and the client share one CPU.\n\n"
       << "| per ReadProperty, median | pinned | unpinned |\n|---|---|---|\n";
    auto finished = [&](const std::string& who) {
        return std::to_string(PeerRuns("pinned", who).size()) + " and " + std::to_string(PeerRuns("free", who).size());
    };
    const std::string runsLine = "Runs that finished, pinned and unpinned, out of " + machine["repetitions"] +
                                 " each: floor " + finished("floor") + ", project's client " + finished("project") +
                                 ", npm client " + finished("node") + ".\n\n";
    auto us = [](Opt v) { return v ? Num(*v) + " µs" : std::string("n/a"); };
    const Opt uFloor = PeerMedian("free", "floor", "rp_median_us"),
              uProject = PeerMedian("free", "project", "rp_median_us"),
              uNode = PeerMedian("free", "node", "rp_median_us");
    md << "| bare UDP floor | " << us(sFloor) << " | " << us(uFloor) << " |\n"
       << "| project's client | " << us(sProject) << " | " << us(uProject) << " |\n"
       << "| npm client | " << us(sNode) << " | " << us(uNode) << " |\n"
       << "| npm / project (goal ≥ 5×) | " << Times(nodeRatio) << " | " << Times(Div(uNode, uProject)) << " |\n"
       << "| time above the floor: npm / project (n/a: the project's within 5 % of the floor) | "
       << Times(overheadRatio) << " | " << Times(Div(overhead(uNode, uFloor), overhead(uProject, uFloor))) << " |\n"
       << "| reads per second: project / npm | "
       << Times(Div(PeerMedian("pinned", "project", "reads_per_s"), PeerMedian("pinned", "node", "reads_per_s")))
       << " | " << Times(Div(PeerMedian("free", "project", "reads_per_s"), PeerMedian("free", "node", "reads_per_s")))
       << " |\n\n"
       << runsLine;
    {
        std::map<std::string, std::vector<double>> loads;
        for (const auto& l : PairLines("read9-loads.txt")) {
            const Opt x = Field(l, "load");
            if (x && l.count("tag")) loads[l.at("tag")].push_back(*x);
        }
        auto loadText = [&](const std::string& tag) {
            return SpreadText(SpreadOf(loads[tag]), [](Opt v) { return Num(v, 3); });
        };
        auto usText = [](Opt v) { return v ? Num(*v) + " µs" : std::string("n/a"); };
        md << "| per ReadProperty, min / median / max over the runs | pinned | unpinned |\n|---|---|---|\n";
        for (const auto& who : {std::make_pair("floor", "bare UDP floor"),
                                std::make_pair("project", "project's client"), std::make_pair("node", "npm client")}) {
            md << "| " << who.second << " | " << SpreadText(PeerSpread("pinned", who.first, "rp_median_us"), usText)
               << " | " << SpreadText(PeerSpread("free", who.first, "rp_median_us"), usText) << " |\n";
        }
        md << "| npm / project, the medians' ratio | " << Times(Div(nodePinned.median, projectPinned.median)) << " | "
           << Times(Div(PeerSpread("free", "node", "rp_median_us").median,
                        PeerSpread("free", "project", "rp_median_us").median))
           << " |\n"
           << "| load average at the runs' starts | " << loadText("pinned") << " | " << loadText("free") << " |\n\n";
    }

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
       << "| round | " << Us(pr) << " | " << Us(fr) << " |\n"
       << "| round through the dev host's controller | " << Us(ph) << " | " << Us(fh) << " |\n"
       << "| dev host's controller / no-op (goal ≤ 1.30×) | " << Times(Div(ph, pr)) << " | " << Times(Div(fh, fr))
       << " |\n"
       << "| round through the dev host's controller with cache | " << Us(pcache) << " | " << Us(fcache) << " |\n"
       << "| with cache / no-op (goal ≤ 1.30×) | " << Times(Div(pcache, pr)) << " | " << Times(Div(fcache, fr))
       << " |\n"
       << "| round through the dev host's controller with cache and trace | " << Us(ptrace) << " | " << Us(ftrace)
       << " |\n"
       << "| with cache and trace / no-op | " << Times(Div(ptrace, pr)) << " | " << Times(Div(ftrace, fr)) << " |\n"
       << "| nine floor exchanges | " << Us(nine(pf)) << " | " << Us(nine(ff)) << " |\n"
       << "| round / nine floors (goal ≤ 1.10×) | " << Times(roundRatio) << " | " << Times(Div(fr, nine(ff))) << " |\n"
       << "| round / nine client exchanges | " << Times(Div(pr, nine(pc))) << " | " << Times(Div(fr, nine(fc)))
       << " |\n\n";

    md << "## 3. RoundDone\n\n"
       << "A bench device (`TestDevice` from tests/support on a no-op controller) whose `jsonData_` holds a value "
          "for every signal, filled once before the rounds (its `GenJsonData`, called every round, leaves it "
          "be). Mode 5: N entries dealt in turn to the up, up2, low and low2 tables, every tenth in alarm, so "
          "each round makes N `CheckThresholdBool` calls. Mode 1: N `aiSignalMap_` entries with 10-character "
          "ids, so each round makes N `CheckThreshold` calls and N `CheckAOReport` look-ups (no report "
          "settings). Per entry: (round − empty round) / N. Floor: a walk over a `std::map<std::string, ...>` "
          "of N entries doing the same hysteresis comparisons on floats kept in the entries. Empty round: mode 5 "
       << Us(Get(rounds, "BM_RoundDoneMode5/0")) << ", mode 1 " << Us(Get(rounds, "BM_RoundDoneMode1/0")) << ".\n\n"
       << "| mode | entries | RoundDone | per entry | floor per entry | per entry / floor |\n"
          "|---|---|---|---|---|---|\n";
    for (const char* family : {"BM_RoundDoneMode5", "BM_RoundDoneMode1"}) {
        for (long n : sizes) {
            const std::string f = family;
            md << "| " << (f.back() == '5' ? "5" : "1") << " | " << n << " | "
               << Us(Get(rounds, f + "/" + std::to_string(n))) << " | " << Ns(perEntry(f, n)) << " | "
               << Ns(floorPerEntry(n)) << " | " << Times(Div(perEntry(f, n), floorPerEntry(n))) << " |\n";
        }
    }
    md << "\nGrowth — mode 5: " << linearText("BM_RoundDoneMode5") << "; from 10 to 1,000: ×"
       << Num(Div(perEntry("BM_RoundDoneMode5", 1000), perEntry("BM_RoundDoneMode5", 10)), 2)
       << ". Mode 1: " << linearText("BM_RoundDoneMode1") << "; from 10 to 1,000: ×"
       << Num(Div(perEntry("BM_RoundDoneMode1", 1000), perEntry("BM_RoundDoneMode1", 10)), 2) << ".\n\n";

    md << "## 4. Settings loading\n\n"
       << "`UniDataDevice::InitSetting` on a fresh device for each call, against its library alone on the same "
          "input; only the call is timed. Mode 1: `./ini/<id>.ini` with N `[AI]` entries (`key = 10-char-id,name`) "
          "and one `[ALARM]` entry, against `boost::property_tree::read_ini` of that file. The loader prints one "
          "line per AI entry, so standard output goes to /dev/null while it runs (one `write` per line). Mode 5: "
          "settings with N signals in `thresholdSetting`, each with all four levels (4N table entries), handed "
          "over parsed, against jsoncpp's `CharReader::parse` of the same text.\n\n"
       << "| input | entries | loader | library alone | loader / library | loader per entry |\n"
          "|---|---|---|---|---|---|\n";
    for (int mode : {1, 5}) {
        for (long n : sizes) {
            const std::string arg = "/" + std::to_string(n) + "/manual_time";
            const Opt loader = Get(settings, (mode == 1 ? "BM_LoadIniMode1" : "BM_LoadJsonMode5") + arg);
            const Opt library = Get(settings, (mode == 1 ? "BM_ReadIniAlone" : "BM_ParseJsonAlone") + arg);
            md << "| " << (mode == 1 ? "mode 1, INI (read_ini)" : "mode 5, JSON (parse)") << " | " << n << " | "
               << Us(loader) << " | " << Us(library) << " | " << Times(Div(loader, library)) << " | "
               << Ns(loader ? Opt(*loader / static_cast<double>(n)) : Opt()) << " |\n";
        }
    }
    md << "\n";

    md << "## 5. Memory of the dev host\n\n";
    if (!memory.empty() && memory.front().count("missing")) {
        md << "Not measured: " << memory.front().at("missing") << " was not built.\n\n";
    } else {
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
        auto kib = [](Opt v) { return v ? Num(*v) + " KiB" : std::string("n/a"); };
        auto row = [&](const std::string& n, bool small) {
            const auto* m = memoryRow(n, small);
            if (!m) return;
            const bool one = n == "1";
            md << "| " << n << " | " << kib(field(m, "stack_limit_kib")) << " | " << kib(field(m, "peak_kib")) << " | "
               << (one ? "" : kib(perDevice(n, "peak_kib", small))) << " | "
               << (one ? kib(field(m, "stack_kib")) : kib(perDevice(n, "stack_kib", small))) << " | "
               << (one ? kib(field(m, "heap_kib")) : kib(perDevice(n, "heap_kib", small))) << " | "
               << (m->count("threads") ? m->at("threads") : "") << " | " << (m->count("fds") ? m->at("fds") : "")
               << " | " << (field(m, "vm_peak_kib") ? Num(*field(m, "vm_peak_kib") / 1048576.0) + " GiB" : "n/a")
               << " | " << (m->count("records") ? m->at("records") : "") << " | "
               << (m->count("seconds") ? m->at("seconds") + " s" : "") << " | "
               << (m->count("clean") ? m->at("failed_rounds") + ", " + m->at("late_intervals") +
                                           (m->at("clean") == "yes" ? "" : " **not clean**")
                                     : std::string("n/a"))
               << " |\n";
        };
        row("1", false);
        row("100", false);
        row("1000", false);
        row("1000", true);
        md << "\nThe figures for one device are totals. Goal: under 256 KiB resident per device: "
           << (kibPerDevice ? Num(*kibPerDevice) + " KiB, " + std::string(*kibPerDevice < 256 ? "met" : "missed")
                            : std::string("not measured"))
           << ". Thread stacks: " << kib(perDevice("1000", "stack_kib")) << " of the "
           << kib(perDevice("1000", "peak_kib")) << " per device.\n\n";
    }

    md << "## 6. The bare UDP floor, the dev host's CPU per exchange, instructions per round\n\n"
       << "`bench_floor` (bench/): a client thread and an echo thread in one process and nothing of the project, "
          "17-byte requests, 23-byte replies on loopback. Single-flight: one request in flight, `send` + `recv` "
          "against `recvfrom` + `sendto`, both threads on CPU "
       << machine["pinned_cpu"] << " (one core) or the echo on CPU " << machine["second_cpu"]
       << " (two cores); batched: 64 requests in flight, `sendmmsg` + `recvmmsg` on both sides, one core. "
          "CPU per exchange is the process's (both sides); the client's is its thread's alone. Each repetition "
          "runs the three modes in a new order, 100,000 exchanges each, then the dev host. Devices per core: "
          "5 s / (9 × CPU per exchange), a round of nine exchanges every 5 s and nothing else.\n\n"
       << "| floor, min / median / max of " << machine["repetitions"]
       << " | wall per exchange | CPU per exchange, both sides | client's CPU | devices per core (median) |\n"
          "|---|---|---|---|---|\n";
    auto nsText = [](Opt v) { return v ? Num(*v / 1000.0) + " µs" : std::string("n/a"); };
    const auto countText = [](Opt v) { return CountText(v); };
    for (const auto& mode :
         {std::make_pair("single", "single-flight, one core"), std::make_pair("two", "single-flight, two cores"),
          std::make_pair("batched", "sendmmsg/recvmmsg, 64 in flight, one core")}) {
        md << "| " << mode.second << " | " << SpreadText(floorSpread(mode.first, "wall_ns"), nsText) << " | "
           << SpreadText(floorSpread(mode.first, "cpu_ns"), nsText) << " | "
           << SpreadText(floorSpread(mode.first, "client_cpu_ns"), nsText) << " | "
           << countText(devicesPerCore(floorSpread(mode.first, "cpu_ns").median)) << " |\n";
    }
    md << "\n`bench/host-cpu.sh`: `oskvel-host` with 1,000 devices reading one bacnet-sim, its CPU time (all "
          "threads, user + system, `/proc/PID/stat`) over 8 s of steady rounds divided by the exchanges that "
          "ended in them (the value lines); pinned: host and simulator on CPU "
       << machine["pinned_cpu"]
       << ". The ratio is taken per repetition against the single-flight floor's client CPU of the same "
          "repetition.\n\n"
       << "| dev host, 1,000 devices, min / median / max | pinned | unpinned |\n|---|---|---|\n"
       << "| CPU per exchange | " << SpreadText(hostSpread("pinned", "cpu_ns_per_exchange"), nsText) << " | "
       << SpreadText(hostSpread("free", "cpu_ns_per_exchange"), nsText) << " |\n"
       << "| / the floor's client CPU (goal, pinned: median ≤ 2×, worst ≤ 3×) | "
       << SpreadText(hostToFloor, [](Opt v) { return Times(v); }) << " | "
       << SpreadText(hostSpread("free", "cpu_ns_per_exchange", "client_cpu_ns"), [](Opt v) { return Times(v); })
       << " |\n"
       << "| / the floor's CPU, both sides | "
       << SpreadText(hostSpread("pinned", "cpu_ns_per_exchange", "cpu_ns"), [](Opt v) { return Times(v); }) << " | "
       << SpreadText(hostSpread("free", "cpu_ns_per_exchange", "cpu_ns"), [](Opt v) { return Times(v); }) << " |\n"
       << "| host CPU, % of one core | " << SpreadText(hostSpread("pinned", "cpu_pct"), [](Opt v) { return Num(v); })
       << " | " << SpreadText(hostSpread("free", "cpu_pct"), [](Opt v) { return Num(v); }) << " |\n"
       << "| devices per core (median), against the batched floor's "
       << countText(devicesPerCore(floorSpread("batched", "cpu_ns").median)) << " | "
       << countText(devicesPerCore(hostSpread("pinned", "cpu_ns_per_exchange").median)) << " | "
       << countText(devicesPerCore(hostSpread("free", "cpu_ns_per_exchange").median)) << " |\n"
       << "| failed rounds in the windows | " << SpreadText(hostSpread("pinned", "failed_rounds"), countText) << " | "
       << SpreadText(hostSpread("free", "failed_rounds"), countText) << " |\n"
       << "| load average at the runs' starts | "
       << SpreadText(hostSpread("pinned", "load"), [](Opt v) { return Num(v); }) << " | "
       << SpreadText(hostSpread("free", "load"), [](Opt v) { return Num(v); }) << " |\n\n"
       << "`bench/host-instructions.sh`: the dev host with 100 devices run to `--rounds 1` and to `--rounds 3` "
          "against one bacnet-sim, user-space instructions of every thread; per device round: (count at 3 − count "
          "at 1) / (the rounds begun at 3 − at 1, the plug-in's status lines), so start-up and teardown cancel. "
          "x86-64: valgrind's callgrind on the release build; armhf: the cross build under qemu-arm, whose log "
          "of every translated block it runs (`-d in_asm,exec,nochain`) gives each block's instructions times "
          "its runs. Instructions carry over to another CPU better than time; the armhf figure is the "
          "controller's kind of core, whose 64-bit divisions and clock reads are calls.\n\n"
       << "| instructions per device round, min / median / max | x86-64 | armhf |\n|---|---|---|\n"
       << "| 100 devices | " << SpreadText(perRoundOf("x86-64"), countText) << " | "
       << SpreadText(perRoundOf("armhf"), countText) << " |\n\n";
    // The largest costs of the first repetition: callgrind's inclusive ones, qemu's per function.
    for (const auto& [file, title] :
         {std::make_pair("instructions-top-x86.txt", "x86-64, the ten largest inclusive costs per device round"),
          std::make_pair("instructions-top-armhf.txt",
                         "armhf, the ten functions that run most instructions of their own per device round (a "
                         "library without a symbol table names the exported function before the code)")}) {
        std::istringstream in(ReadText(dir + "/" + file));
        std::string line;
        bool any = false;
        while (std::getline(in, line)) {
            const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) continue;
            if (!any) md << "| " << title << " | instructions |\n|---|---|\n";
            any = true;
            std::string name = line.substr(t2 + 1);
            for (char& ch : name) ch = ch == '|' ? '/' : ch;
            md << "| `" << name << "` | " << CountText(std::stod(line.substr(0, t1))) << " |\n";
        }
        if (any) md << "\n";
    }

    const std::string findings = ReadText(findingsPath);
    if (!findings.empty()) md << findings << (findings.back() == '\n' ? "" : "\n") << "\n";

    md << "## Commands\n\nFrom the project root, after `cmake --preset release -DOSKVEL_BUILD_BENCH=ON` and "
          "`cmake --build --preset release`. `node read9.js` runs in `$WORK/peers`, a copy of "
          "`../shared/peers/node` after `npm ci --no-audit --no-fund`; the last `host-memory.sh` runs under "
          "`ulimit -s 256`.\n\n```\n"
       << ReadText(dir + "/commands.txt") << "```\n";

    std::ofstream out(outputPath);
    out << md.str();
    if (!out.flush()) {
        std::cerr << "bench_report: cannot write " << outputPath << "\n";
        return 1;
    }
    return 0;
}
