// The independent BACnet/IP peers (shared/peers beside the source tree) for interop tests: the
// npm device simulator copied and installed once per test binary, started on a free loopback
// port with its request log read back, and the tshark wire check with its lines parsed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FixedPort.h"

namespace peers {

namespace fs = std::filesystem;

inline std::string SourceDir() {
    const char* v = std::getenv("OSKVEL_SOURCE_DIR");
    return v ? v : "";
}

// shared/peers next to the source tree (read-only in CI).
inline fs::path PeersDir() { return fs::path(SourceDir()).parent_path() / "shared" / "peers"; }

// A program found on PATH, or empty.
inline std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string p = (d.empty() ? "." : d) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}


struct Install {
    std::string dir;    // the installed copy, when ready
    std::string skip;   // set when there is nothing to run against here
    std::string error;  // set when preparing failed
};

namespace detail {

class Holder {
public:
    Holder() {
        const fs::path source = PeersDir() / "node";
        std::error_code ec;
        if (!fs::is_directory(source, ec)) {
            state.skip =
                "no independent BACnet peers at " + source.string() + " (shared/ is not beside the source tree)";
            return;
        }
        const std::string npm = OnPath("npm");
        if (OnPath("node").empty() || npm.empty()) {
            state.error = "node and npm must be on PATH to run the peers in " + source.string();
            return;
        }
        char tmpl[] = "/tmp/oskvel-peers-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            state.error = "mkdtemp failed";
            return;
        }
        root_ = tmpl;
        const fs::path copy = root_ / "node";
        if (const std::error_code copied = CopyWritable(source, copy)) {
            state.error = "cannot copy " + source.string() + " to " + copy.string() + ": " + copied.message();
            return;
        }
        ChildProcess install({npm, "ci", "--no-audit", "--no-fund"}, copy.string());
        const std::optional<int> code = install.Wait(std::chrono::seconds(240));
        if (!code) {
            state.error = "npm ci in " + copy.string() + " took longer than 240 s";
        } else if (*code != 0) {
            state.error = "npm ci in " + copy.string() + " failed with exit code " + std::to_string(*code) + ":\n" +
                          install.Stderr();
        } else if (!fs::exists(copy / "node_modules" / "@bacnet-js" / "client", ec)) {
            state.error = "npm ci installed no @bacnet-js/client in " + copy.string();
        } else {
            state.dir = copy.string();
        }
    }
    ~Holder() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    Install state;

private:
    // A copy that its owner can write to, whatever the source's modes: npm adds node_modules.
    // Nothing, or the first error.
    static std::error_code CopyWritable(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_directory(to, ec);
        for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path target = to / fs::relative(it->path(), from, ec);
            if (ec) break;
            const bool dir = it->is_directory(ec);
            if (ec) break;
            if (dir) {
                fs::create_directory(target, ec);
            } else {
                fs::copy_file(it->path(), target, ec);
            }
            const fs::perms owner = dir ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
            if (!ec) fs::permissions(target, owner, fs::perm_options::add, ec);
            if (ec) break;
        }
        return ec;
    }

    fs::path root_;
};

}  // namespace detail

// Copies node/ to a temporary directory and runs npm ci there, once per process; the copy is
// removed when the process ends.
inline const Install& Prepared() {
    static detail::Holder holder;
    return holder.state;
}

// One line of the simulator's request log.
struct SimLogLine {
    long long ms = 0;  // wall clock, ms since the epoch
    std::string kind;  // RP, WHOIS, OTHER
    std::map<std::string, std::string> fields;
    std::string text;
};

// `node sim-device.js` on 127.0.0.1 and a free port, logging to `logPath`; ends by itself after
// 90 s, and with SIGTERM on the way out.
class NodeSim {
public:
    NodeSim(const std::string& installDir, const std::string& logPath, const std::vector<std::string>& extra = {})
        : log_(logPath) {
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = PortBelowEphemeralRange();
            std::vector<std::string> argv = {
                OnPath("node"), "sim-device.js", "--port", std::to_string(port_), "--duration", "90", "--log", logPath};
            argv.insert(argv.end(), extra.begin(), extra.end());
            auto p = std::make_unique<ChildProcess>(argv, installDir);
            const std::string ready = "READY 127.0.0.1:" + std::to_string(port_) + " ";
            if (p->WaitForStdout([&](const std::string& out) { return out.find(ready) != std::string::npos; },
                                 std::chrono::seconds(15))) {
                process_ = std::move(p);
            } else {
                lastError_ = p->Stdout() + p->Stderr();
            }
        }
        if (!process_) throw std::runtime_error("sim-device.js did not get ready: " + lastError_);
    }
    ~NodeSim() { Stop(); }
    NodeSim(const NodeSim&) = delete;
    NodeSim& operator=(const NodeSim&) = delete;

    int Port() const { return port_; }

    // SIGTERM; the "STOP ..." line it prints at exit.
    std::string Stop() {
        if (!process_) return stopLine_;
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(5));
        const std::string& out = process_->Stdout();
        const auto at = out.find("STOP ");
        stopLine_ = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        process_.reset();
        return stopLine_;
    }

    std::vector<SimLogLine> Log() const {
        std::vector<SimLogLine> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) {
            SimLogLine s;
            s.text = l;
            std::istringstream words(l);
            std::string time;
            words >> time >> s.kind;
            s.ms = EpochMs(time);
            for (std::string w; words >> w;) {
                const auto eq = w.find('=');
                if (eq != std::string::npos) s.fields[w.substr(0, eq)] = w.substr(eq + 1);
            }
            lines.push_back(std::move(s));
        }
        return lines;
    }

private:
    // "2026-12-21T08:30:58.590Z"
    static long long EpochMs(const std::string& iso) {
        std::tm tm{};
        int ms = 0;
        if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms) != 7) {
            return -1;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<long long>(::timegm(&tm)) * 1000 + ms;
    }

    std::string log_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string lastError_, stopLine_;
};

// Why the wire check cannot run here, or empty when it can.
inline std::string WireCheckUnavailable() {
    if (::geteuid() != 0) return "capturing on lo needs root";
    if (OnPath("tshark").empty()) return "tshark is not installed";
    if (!fs::exists(PeersDir() / "tshark-check.sh")) return "no " + (PeersDir() / "tshark-check.sh").string();
    return "";
}

// tshark's own settings for the wire checks: every dissector that claims a UDP port from 1024 up
// is disabled but BVLC's. A client's ephemeral port may be one of theirs (41170 is), and tshark
// tries the lower port of a datagram first, so a plain request would decode as another protocol
// and read as malformed. Made once per process, removed at its exit.
class TsharkSettings {
public:
    // "WIRESHARK_CONFIG_DIR=<dir>", for env(1) in front of tshark or tshark-check.sh.
    static std::string Env() {
        static const TsharkSettings settings;
        return "WIRESHARK_CONFIG_DIR=" + settings.dir_;
    }

    TsharkSettings(const TsharkSettings&) = delete;
    TsharkSettings& operator=(const TsharkSettings&) = delete;

private:
    TsharkSettings() {
        char dir[] = "/tmp/oskvel-tshark-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a directory for tshark's settings");
        dir_ = dir;
        ChildProcess decodes({OnPath("tshark"), "-G", "decodes"});
        decodes.Wait(std::chrono::seconds(60));
        std::set<std::string> off;
        std::istringstream in(decodes.Stdout());
        for (std::string line; std::getline(in, line);) {
            // "udp.port<TAB>41170<TAB>manolito"
            std::istringstream fields(line);
            std::string table, port, protocol;
            if (!std::getline(fields, table, '\t') || !std::getline(fields, port, '\t') || !std::getline(fields, protocol)) {
                continue;
            }
            if (table == "udp.port" && protocol != "bvlc" && std::atol(port.c_str()) >= 1024) off.insert(protocol);
        }
        std::ofstream out(dir_ + "/disabled_protos");
        for (const std::string& p : off) out << p << '\n';
    }
    ~TsharkSettings() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string dir_;
};

// One APDU line of tshark-check.sh.
struct Apdu {
    std::string src, dst;  // ADDRESS:PORT
    int type = -1;         // PDU type
    int service = -1;
    std::string invoke, obj, prop, real, err, hex;  // "-" when absent
};

struct WireResult {
    std::optional<int> code;
    std::vector<Apdu> apdus;
    std::map<std::string, long long> summary;  // the SUMMARY counters
    std::string text;                          // everything it printed
};

// tshark-check.sh capturing UDP on lo for one port during `seconds` (counted from before the
// constructor's one-second settling wait), then decoding it. A port number is one in IPv4 and
// one in IPv6: another test's socket may hold the same number in the other family, so `keep`
// (a display filter such as "ipv6") leaves out what is not this test's before the decode.
class WireCapture {
public:
    WireCapture(int port, int seconds, const std::string& pcapPath, std::string keep = "")
        : process_({"env", TsharkSettings::Env(), "bash", "-c", "HEX=1 exec bash \"$0\" \"$@\" 2>&1",
                    (PeersDir() / "tshark-check.sh").string(),
                    std::to_string(port), std::to_string(seconds), pcapPath}),
          seconds_(seconds),
          port_(port),
          pcap_(pcapPath),
          keep_(std::move(keep)) {
        started_ = process_.WaitForStdout(
            [](const std::string& out) { return out.find("tshark-check: capturing on") != std::string::npos; },
            std::chrono::seconds(20));
        // tshark says so a moment before its capture really takes packets.
        if (started_) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    bool Started() const { return started_; }
    const std::string& Output() const { return process_.Stdout(); }

    WireResult Finish() {
        WireResult r;
        r.code = process_.Wait(std::chrono::seconds(seconds_ + 60));
        r.text = process_.Stdout();
        if (!keep_.empty() && r.code) {
            // Decode again only what the filter keeps (tshark-check.sh's SECONDS=0 mode).
            const std::string kept = pcap_ + ".kept.pcapng";
            ChildProcess filter({"env", TsharkSettings::Env(), "tshark", "-r", pcap_, "-Y", keep_, "-w", kept});
            const auto filtered = filter.Wait(std::chrono::seconds(60));
            if (!filtered || *filtered != 0) {
                r.code.reset();
                r.text += "\ncould not filter the capture with \"" + keep_ + "\": " + filter.Stderr();
                return r;
            }
            ChildProcess decode({"env", TsharkSettings::Env(), "bash", "-c", "HEX=1 exec bash \"$0\" \"$@\" 2>&1",
                                 (PeersDir() / "tshark-check.sh").string(), std::to_string(port_), "0", kept});
            r.code = decode.Wait(std::chrono::seconds(60));
            r.text = "capture:\n" + r.text + "\nkept (" + keep_ + "):\n" + decode.Stdout();
            std::istringstream lines(decode.Stdout());
            ParseLines(lines, r);
            return r;
        }
        std::istringstream lines(r.text);
        ParseLines(lines, r);
        return r;
    }

private:
    static void ParseLines(std::istream& lines, WireResult& r) {
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("APDU ", 0) == 0) {
                r.apdus.push_back(ParseApdu(l.substr(0, l.find(" | info="))));
            } else if (l.rfind("SUMMARY ", 0) == 0) {
                std::istringstream words(l.substr(8));
                for (std::string w; words >> w;) {
                    const auto eq = w.find('=');
                    if (eq != std::string::npos) r.summary[w.substr(0, eq)] = std::atoll(w.c_str() + eq + 1);
                }
            }
        }
    }

    static Apdu ParseApdu(const std::string& line) {
        Apdu a;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const auto eq = w.find('=');
            if (eq == std::string::npos) {
                const auto gt = w.find('>');
                if (gt != std::string::npos) {
                    a.src = w.substr(0, gt);
                    a.dst = w.substr(gt + 1);
                }
                continue;
            }
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            if (key == "type") a.type = std::atoi(value.c_str());
            else if (key == "service") a.service = value[0] == '-' ? -1 : std::atoi(value.c_str());
            else if (key == "invoke") a.invoke = value;
            else if (key == "obj") a.obj = value;
            else if (key == "prop") a.prop = value;
            else if (key == "real") a.real = value;
            else if (key == "err") a.err = value;
            else if (key == "hex") a.hex = value;
        }
        return a;
    }

    ChildProcess process_;
    int seconds_;
    int port_;
    std::string pcap_, keep_;
    bool started_ = false;
};

}  // namespace peers
