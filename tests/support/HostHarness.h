// What the end-to-end tests of oskvel-host share: where the binaries are, the simulator
// started on a free loopback port, and reading back the history database and the trace.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "ChildProcess.h"
#include "SimReady.h"
#include "TargetCommand.h"

namespace harness {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::string HostExe() { return OSKVEL_HOST_EXE; }
inline std::string PluginPath() { return Env("OSKVEL_PLUGIN"); }
inline std::string ExampleIni() { return Env("OSKVEL_SOURCE_DIR") + "/examples/ini/oskvel.ini"; }

// The project's simulator, built with the tests.
inline std::string SimulatorPath() { return Env("OSKVEL_BUILD_DIR") + "/tools/bacnet-sim"; }

// oskvel-host under prlimit; in a cross build prlimit starts the emulator, which runs the host.
inline std::vector<std::string> UnderPrlimit(const char* limit, std::vector<std::string> host) {
    std::vector<std::string> argv = TargetCommand(std::move(host));
    argv.insert(argv.begin(), {"/usr/bin/prlimit", limit});
    return argv;
}

struct Result {
    std::optional<int> code;  // nothing: it had to be killed
    std::string out, err;
};

// Runs oskvel-host to its end in `cwd`.
inline Result RunHost(const std::vector<std::string>& args, const std::string& cwd,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<std::string> argv = {HostExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, cwd);
    Result r;
    r.code = p.Wait(timeout);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

inline std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

// bacnet-sim on 127.0.0.1 (or the --host in `extra`) and a port of its own choosing; it ends by
// itself after three minutes, so that one a killed test leaves goes too, and a test that runs
// slowly on a loaded machine keeps it. A --port or --duration in `extra` takes the place of that
// default (the simulator refuses repeats). Its stdout and stderr are kept apart.
class Simulator {
public:
    // Ready: the constructor returns once the READY line is in, and throws when it is not.
    // Started: it returns at once, for a simulator that is meant to refuse its options.
    enum class Await { Ready, Started };

    explicit Simulator(const std::vector<std::string>& extra = {}, Await await = Await::Ready) {
        const std::string path = SimulatorPath();
        if (::access(path.c_str(), X_OK) != 0) throw std::runtime_error("bacnet-sim is missing: no " + path);
        std::vector<std::string> argv = {path};
        const std::pair<std::string, std::string> defaults[] = {{"--port", "0"}, {"--duration", "180"}};
        for (const auto& [option, value] : defaults) {
            if (std::find(extra.begin(), extra.end(), option) == extra.end()) argv.insert(argv.end(), {option, value});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv);
        if (await == Await::Started) return;
        const bool ready = process_->WaitForStdout([](const std::string& out) { return ParseReady(out).has_value(); },
                                                   std::chrono::seconds(10));
        if (!ready) throw std::runtime_error("bacnet-sim did not get ready: " + process_->Stderr());
        ready_ = *ParseReady(process_->Stdout());
        if (ready_.port == 0) throw std::runtime_error("bacnet-sim gave no port: " + process_->Stdout());
    }
    ~Simulator() {
        if (process_) Stop(std::chrono::seconds(5));
    }

    int Port() const { return ready_.port; }
    // The READY line: address ("127.0.0.1", "[::1]"), port and the receive buffer granted.
    const SimReady& Ready() const { return ready_; }
    // SIGSTOP keeps the port bound and answers nothing until SIGCONT.
    void Signal(int sig) const { process_->Signal(sig); }
    pid_t Pid() const { return process_->Pid(); }

    // SIGTERM, then its exit code (128 + signal number for a signal), or nothing when it had to
    // be killed after `timeout`.
    std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // A stopped one takes the SIGTERM only once it runs, so it is continued first: a SIGCONT
        // after the SIGTERM could come once the simulator is ending, and would cancel the stop
        // that LeakSanitizer's check at exit sends it (the check then waits for good).
        process_->Signal(SIGCONT);
        process_->Signal(SIGTERM);
        return process_->Wait(timeout);
    }
    // Its exit code once it ends by itself, as Stop's.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return process_->Wait(timeout);
    }
    // What it wrote so far; all of it once Stop or Wait returned.
    const std::string& Stdout() const { return process_->Stdout(); }
    const std::string& Stderr() const { return process_->Stderr(); }

private:
    std::unique_ptr<ChildProcess> process_;
    SimReady ready_;
};

inline std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

inline float FloatAt(const std::vector<unsigned char>& r, std::size_t offset) {
    const uint32_t bits = static_cast<uint32_t>(r[offset]) | static_cast<uint32_t>(r[offset + 1]) << 8 |
                          static_cast<uint32_t>(r[offset + 2]) << 16 | static_cast<uint32_t>(r[offset + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint32_t U32At(const std::vector<unsigned char>& r, std::size_t offset) {
    return static_cast<uint32_t>(r[offset]) | static_cast<uint32_t>(r[offset + 1]) << 8 |
           static_cast<uint32_t>(r[offset + 2]) << 16 | static_cast<uint32_t>(r[offset + 3]) << 24;
}

// A record: id, nine values, stamp (year LE, month, day, hour, minute, second).
inline std::vector<unsigned char> MakeRecord(uint32_t id, const float (&values)[9], const unsigned char (&stamp)[7]) {
    std::vector<unsigned char> r;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<unsigned char>(id >> (8 * i)));
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    r.insert(r.end(), stamp, stamp + 7);
    return r;
}

struct HistoryRow {
    int64_t seq = 0;
    uint32_t device = 0;
    std::string stamp;  // empty for NULL
    std::vector<unsigned char> record;
    std::vector<std::optional<double>> values;  // value0..value8
};

// Whether a value column holds the float exactly, bit for bit as a double (the sign of a zero
// too); a NaN is NULL there.
inline bool HoldsExactly(const std::optional<double>& column, float v) {
    if (v != v) return !column.has_value();
    if (!column) return false;
    const double want = static_cast<double>(v);
    return std::memcmp(&*column, &want, sizeof want) == 0;
}

// An open database, closed (and its write-ahead log folded back) with the object.
class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            const std::string e = db_ ? sqlite3_errmsg(db_) : "no memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("cannot open " + path + ": " + e);
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The first column of every row, as text.
    std::vector<std::string> Column(const std::string& sql) const {
        sqlite3_stmt* s = Prepare(sql);
        std::vector<std::string> out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out.push_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        sqlite3_finalize(s);
        return out;
    }
    std::vector<HistoryRow> History() const {
        sqlite3_stmt* s = Prepare(
            "SELECT seq, device, stamp, record, value0, value1, value2, value3, value4, value5, value6, value7,"
            " value8 FROM history ORDER BY seq");
        std::vector<HistoryRow> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            HistoryRow r;
            r.seq = sqlite3_column_int64(s, 0);
            r.device = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
            const unsigned char* t = sqlite3_column_text(s, 2);
            r.stamp = t ? reinterpret_cast<const char*>(t) : "";
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
            r.record.assign(b, b + sqlite3_column_bytes(s, 3));
            for (int i = 0; i < 9; ++i) {
                if (sqlite3_column_type(s, 4 + i) == SQLITE_NULL) {
                    r.values.push_back(std::nullopt);
                } else {
                    r.values.push_back(sqlite3_column_double(s, 4 + i));
                }
            }
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(s);
        return rows;
    }

private:
    sqlite3_stmt* Prepare(const std::string& sql) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        return s;
    }
    sqlite3* db_ = nullptr;
};

// The trace, one JSON object per line; a line that is not one fails the parse.
inline std::vector<Json::Value> ReadTrace(const std::string& path) {
    std::ifstream in(path);
    std::vector<Json::Value> lines;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    for (std::string l; std::getline(in, l);) {
        Json::Value v;
        std::string errs;
        if (!reader->parse(l.data(), l.data() + l.size(), &v, &errs)) {
            throw std::runtime_error("trace line is no JSON: " + l);
        }
        lines.push_back(v);
    }
    return lines;
}

inline std::vector<Json::Value> CallsOf(const std::vector<Json::Value>& trace, const std::string& call,
                                        uint32_t device) {
    std::vector<Json::Value> out;
    for (const auto& t : trace) {
        if (t["call"].asString() == call && t["device"].asUInt() == device) out.push_back(t);
    }
    return out;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace harness
