// oskvel-host against odd files and a full disk: what is not a regular file is refused with its
// line and never waited on, a trace keeps whole lines only, and what a killed or refused run
// left beside its files goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "HostResult.h"
#include "TempDir.h"
#include "host/config/HostConfig.h"
#include "host/history_db/HistoryDb.h"
#include "host/history_db/Sqlite.h"
#include "host/run/RecordCache.h"
#include "host/run/TraceLog.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

TEST(HostFiles, OddCacheFilesAreReportedAndLeftWhileTheRunGoesOn) {
    TempWorkDir work;
    work.Write("c.json", R"({"devices": [{"id": 1}, {"id": 2}, {"id": 3}]})");
    fs::create_directories(work.Path() / "cache");
    ASSERT_EQ(::mkfifo((work.Path() / "cache/1.rec").c_str(), 0644), 0);
    work.Write("record", std::string(47, '\0'));
    fs::create_symlink(work.Path() / "record", work.Path() / "cache/2.rec");
    fs::create_directory(work.Path() / "cache/3.rec");

    // Long enough for the three to start under an emulator on a busy machine.
    const Result r = RunHost({"--config", "c.json", "--cache-dir", "cache", "--seconds", "4"}, work.Path().string(),
                             std::chrono::seconds(30));
    ASSERT_EQ(r.code, 1) << r.err;  // the run goes on, but with no address its devices save nothing
    const std::vector<std::string> err = Lines(r.err);
    for (const char* line :
         {"oskvel-host: device 1: cannot read cached record cache/1.rec: not a regular file (a FIFO); left in place",
          "oskvel-host: device 2: cannot read cached record cache/2.rec: not a regular file (a symbolic link); left "
          "in place",
          "oskvel-host: device 3: cannot read cached record cache/3.rec: Is a directory; left in place"}) {
        EXPECT_EQ(CountOf(err, line), 1u) << line << "\n" << r.err;
    }
    EXPECT_TRUE(fs::is_fifo(work.Path() / "cache/1.rec"));
    EXPECT_TRUE(fs::is_symlink(work.Path() / "cache/2.rec"));
}

// A record file that is no regular file is left in place for good: the records of its device
// are not renamed over it, while the others' are written.
TEST(HostFiles, ACacheRecordThatIsNoFileIsNeverReplaced) {
    TempWorkDir work;
    const fs::path dir = work.Path() / "cache";
    const auto cache = Must(host::RecordCache::Open(dir.string()));
    ASSERT_EQ(::mkfifo((dir / "1.rec").c_str(), 0644), 0);
    work.Write("elsewhere.rec", std::string(47, 'x'));
    fs::create_symlink(work.Path() / "elsewhere.rec", dir / "2.rec");
    EXPECT_FALSE(cache->Load(1)) << "a FIFO is unreadable";
    EXPECT_FALSE(cache->Load(2)) << "a symbolic link is unreadable";
    const auto absent = cache->Load(3);
    ASSERT_TRUE(absent) << absent.Problem();
    EXPECT_FALSE(*absent) << "no record is there";
    const std::string record(47, '\x2a');
    std::vector<std::string> failures;
    EXPECT_EQ(cache->StoreBatch({{1, record}, {2, record}, {3, record}},
                                [&](const std::string& why) { failures.push_back(why); }),
              1u);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "1.rec")));
    EXPECT_TRUE(fs::is_symlink(dir / "2.rec"));
    EXPECT_EQ(ReadFile((work.Path() / "elsewhere.rec").string()), std::string(47, 'x'));
    EXPECT_EQ(ReadFile((dir / "3.rec").string()), record);
}

TEST(HostFiles, TemporaryCacheFilesOfAKilledRunGoAtTheNextStart) {
    TempWorkDir work;
    work.Write("c.json", R"({"devices": [{"id": 42}]})");
    // Two of the kind a run writes before its rename, and names that only look alike.
    const std::vector<std::string> stale = {".42.rec.AbC123", ".4294967295.rec.zz00ZZ"};
    const std::vector<std::string> kept = {"42.rec",        ".42.rec.AbC12",  ".x.rec.abcdef", ".42.rec.AbC1234",
                                           "42.rec.AbC123", ".42.ini.AbC123", ".rec.AbC123"};
    for (const std::string& f : stale) work.Write("cache/" + f, "half a record");
    for (const std::string& f : kept) work.Write("cache/" + f, "");

    const Result r = RunHost({"--config", "c.json", "--cache-dir", "cache", "--seconds", "0.5"}, work.Path().string(),
                             std::chrono::seconds(20));
    ASSERT_EQ(r.code, 1) << r.err;  // no record saved: its device has no address
    EXPECT_EQ(CountOf(Lines(r.err),
                      "oskvel-host: cache directory cache: removed 2 temporary file(s) of a run that "
                      "ended before it could rename them"),
              1u)
        << r.err;
    for (const std::string& f : stale) EXPECT_FALSE(fs::exists(work.Path() / "cache" / f)) << f;
    for (const std::string& f : kept) EXPECT_TRUE(fs::exists(work.Path() / "cache" / f)) << f;
}

// SQLite makes a rollback journal beside the path before it finds that a device is no database.
TEST(HostFiles, ARefusedDeviceAsDatabaseLeavesNoJournal) {
    TempWorkDir work;
    work.Write("c.json", R"({"devices": [{"id": 42}]})");
    for (const std::string db : {"/dev/null", "/dev/full"}) {
        SCOPED_TRACE(db);
        if (fs::exists(db + "-journal")) GTEST_SKIP() << db << "-journal was there before";
        const Result r = RunHost({"--config", "c.json", "--db", db}, work.Path().string());
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(fs::exists(db + "-journal"));
        EXPECT_TRUE(fs::is_character_file(db));
    }
}

// Only a '/' outside a string starts a comment; a .yaml candidate is never opened, so it may be
// a FIFO.
TEST(HostFiles, WhatLooksOddButIsNeverReadIsAccepted) {
    TempWorkDir work;
    work.Write("c.json", R"({"devices": [{"id": 42, "settings": {"note": "http://x/* y */ \"//\""}}]})");
    fs::create_directories(work.Path() / "ini");
    ASSERT_EQ(::mkfifo((work.Path() / "ini/42.yaml").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((work.Path() / "ini/42.ini").c_str(), 0644), 0);  // behind the .yaml
    const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.err;
    EXPECT_NE(r.out.find("-- file:    ./ini/42.yaml\n"), std::string::npos) << r.out;
}

// The file size limit stands in for a full disk: a write past it is cut short, the next one
// fails with EFBIG (SIGXFSZ ignored). Both are restored on the way out.
constexpr int kFullRows = 8;

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        Set(bytes);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    void Set(rlim_t bytes) {
        rlimit l = old_;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    void Lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
    sighandler_t oldHandler_{};
};

// Lines 10 to 99 are all of one length.
Json::Value Line(int i) {
    Json::Value v;
    v["call"] = "SendSP";
    v["device"] = 42;
    v["n"] = i;
    return v;
}

TEST(HostFiles, ATraceOnAFullDiskKeepsWholeLinesAndSaysSoOnce) {
    TempWorkDir work;
    const std::string path = (work.Path() / "t.jsonl").string();
    const std::uintmax_t length = host::OneLineJson(Line(10)).size() + 1;
    std::size_t reported = 0;
    std::string firstError, stderrText;
    {
        const auto trace = Must(host::TraceLog::Open(path));
        testing::internal::CaptureStderr();
        {
            FileSizeLimit limit(0);  // every write fails
            for (int i = 10; i < 30; ++i) {
                const auto written = trace->Write(Line(i));
                if (!written) {
                    ++reported;
                    firstError = written.Problem();
                }
            }
            EXPECT_EQ(trace->Dropped(), 20u);
            EXPECT_EQ(fs::file_size(path), 0u);

            limit.Lift();
            for (int i = 30; i < 35; ++i) {
                const auto written = trace->Write(Line(i));
                EXPECT_TRUE(written) << written.Problem();
            }
            // Room for ten lines and half of one: the eleventh is written in part, then taken back.
            limit.Set(static_cast<rlim_t>(5 * length + 10 * length + length / 2));
            for (int i = 35; i < 100; ++i) {
                if (!trace->Write(Line(i))) ++reported;
            }
            EXPECT_EQ(fs::file_size(path), 15 * length) << "a piece of a line was left";
        }
        const auto written = trace->Write(Line(100));
        EXPECT_TRUE(written) << written.Problem();
        EXPECT_EQ(trace->Dropped(), 20u + 55u);
        stderrText = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(reported, 2u) << "one line per run of failures";
    EXPECT_EQ(firstError, "cannot write trace file " + path + ": " + std::strerror(EFBIG) +
                              "; trace lines are dropped until it can be");
    EXPECT_EQ(stderrText, "oskvel-host: trace file " + path +
                              " written again; 20 line(s) before this one were dropped\n" + "oskvel-host: trace file " +
                              path + " written again; 55 line(s) before this one were dropped\n");

    const std::vector<Json::Value> lines = ReadTrace(path);  // throws on a line that is no JSON
    ASSERT_EQ(lines.size(), 16u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)]["n"].asInt(), 30 + i);
    EXPECT_EQ(lines.back()["n"].asInt(), 100);
}

TEST(HostFiles, LinesATraceCouldNotWriteAtTheEndAreCounted) {
    TempWorkDir work;
    const std::string path = (work.Path() / "t.jsonl").string();
    testing::internal::CaptureStderr();
    {
        const auto trace = Must(host::TraceLog::Open(path));
        FileSizeLimit limit(0);
        for (int i = 0; i < 3; ++i) trace->Write(Line(i));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "oskvel-host: trace file " + path + ": its last 3 line(s) could not be written\n");
}

// A database of ours whose pages are full, so that each new row needs a page the file does not
// have; its size in bytes. Under a file-size limit of that size its checkpoints fail, and its
// write-ahead log fills after a few batches.
std::uintmax_t FullDatabase(const std::string& path) {
    const auto dbHeld = OpenDb(path);
    host::HistoryDb& db = *dbHeld;
    const std::string big(3000, 'x');
    for (int i = 0; i < kFullRows; ++i) {
        EXPECT_TRUE(Stored(db.SaveRecord(0, i, reinterpret_cast<const unsigned char*>(big.data()), big.size())));
    }
    EXPECT_TRUE(Closed(db.Close()));
    return fs::file_size(path);
}

std::string TwentyDevices(int port) {
    std::string config = "{\"devices\": [";
    for (int id = 1; id <= 20; ++id) {
        config += (id > 1 ? ", " : "") + std::string("{\"id\": ") + std::to_string(id) +
                  ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                  ", \"apduTimeoutMs\": 2000}}";
    }
    return config + "]}";
}

// The database's file-size limit reached after a few records: the rest are counted as lost, the
// run says how many and ends with status 1, and what was committed stays readable. The database
// file cannot grow, so the last checkpoint fails too: the count and the status come all the same.
TEST(HostFiles, ARunThatLostRecordsSaysHowManyAndFails) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    // How full the log gets depends on how the writer's batches fall, which the emulator's pace
    // changes: there all 60 records can fit before the limit.
    if (std::getenv("OSKVEL_EMULATOR") != nullptr) GTEST_SKIP() << "the log may not fill under the emulator";
    Simulator sim;
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("c.json", TwentyDevices(sim.Port()));
    const std::string fsize = "--fsize=" + std::to_string(FullDatabase((work.Path() / "h.db").string()));

    // Records are written in batches: the log is full after a few rounds of them.
    ChildProcess host(UnderPrlimit(fsize.c_str(), {HostExe(), "--config", "c.json", "--plugin", PluginPath(), "--db",
                                                   "h.db", "--rounds", "3", "--seconds", "20"}),
                      work.Path().string());
    ASSERT_EQ(host.Wait(std::chrono::seconds(60)), 1) << host.Stderr();
    const std::vector<std::string> lost = WithPrefix(Lines(host.Stderr()), "oskvel-host: ");
    const std::string tail = " record(s) lost: h.db refused them (see above)";
    std::size_t count = 0;
    for (const std::string& l : lost) {
        if (l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
            count = std::stoul(l.substr(std::strlen("oskvel-host: ")));
        }
    }
    ASSERT_GT(count, 0u) << host.Stderr();
    ASSERT_EQ(CountOf(lost, "oskvel-host: stopping: 3 rounds done"), 1u) << host.Stderr();
    // A line when the refusals start and one with their count, not one per record.
    std::size_t starts = 0, counts = 0;
    for (const std::string& l : lost) {
        starts += l.rfind("oskvel-host: history database h.db refuses writes: ", 0) == 0 ? 1 : 0;
        counts += l.rfind("oskvel-host: history database h.db refused ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(starts, 1u) << host.Stderr();
    EXPECT_EQ(starts, counts) << host.Stderr();
    EXPECT_LT(starts, count) << host.Stderr();
    std::size_t closing = 0, lostLines = 0;
    for (const std::string& l : lost) {
        closing += l.rfind("oskvel-host: closing database h.db: checkpoint: ", 0) == 0 ? 1 : 0;
        lostLines += l.find(tail) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(closing, 1u) << host.Stderr();
    EXPECT_EQ(lostLines, 1u) << host.Stderr();

    // Each of the 60 records is in the database or counted as lost.
    Db db((work.Path() / "h.db").string());
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.History().size() - kFullRows + count, 60u) << host.Stderr();
}

// The lines of a run of failures: one when it starts and one with the count when it ends, not
// one per refused write.
TEST(HostFiles, ACacheThatRefusesWritesSaysSoOnceAndCountsThem) {
    TempWorkDir work;
    const auto cache = Must(host::RecordCache::Open((work.Path() / "cache").string()));
    const std::string dir = (work.Path() / "cache").string();
    const unsigned char rec[47] = {1, 2, 3};
    testing::internal::CaptureStderr();
    {
        host::CacheWriter writer(*cache, std::chrono::milliseconds(10));
        // A file where the directory was: every write fails.
        fs::rename(dir, dir + ".away");
        work.Write("cache", "");
        for (int batch = 0; batch < 5; ++batch) {
            const uint64_t before = writer.Batches();
            for (uint32_t id = 1; id <= 3; ++id) writer.Put(id, rec, sizeof rec);
            for (int wait = 0; wait < 1000 && writer.Batches() == before; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(writer.Batches(), before);
        }
        fs::remove(dir);
        fs::rename(dir + ".away", dir);
        writer.Put(1, rec, sizeof rec);
        writer.Finish();
    }
    const std::string cause = "cannot create a file in " + dir + ": " + std::strerror(ENOTDIR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "oskvel-host: cache directory " + dir + " refuses writes: " + cause +
                  "; they are counted until one succeeds\n" + "oskvel-host: cache directory " + dir +
                  " refused 15 write(s): " + cause + "\n");
    EXPECT_EQ(ReadFile(dir + "/1.rec"), std::string(reinterpret_cast<const char*>(rec), sizeof rec));
    EXPECT_FALSE(fs::exists(dir + "/2.rec"));
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "1.rec");
}

// Another process holds the database's write lock for the whole run: the devices go on sampling
// and none goes silent, the lock is named once with its holder, and SIGTERM ends the run at
// once, counting what was never saved.
TEST(HostFiles, ADatabaseLockedByAnotherProcessHoldsUpNoDeviceNorTheStop) {
    Simulator sim;
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    constexpr int kDevices = 8;
    std::string config = "{\"devices\": [";
    for (int id = 1; id <= kDevices; ++id) {
        config += (id > 1 ? ", " : "") + std::string("{\"id\": ") + std::to_string(id) +
                  ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.Port()) + "}}";
    }
    work.Write("c.json", config + "]}");
    const std::string path = (work.Path() / "h.db").string();
    { OpenDb(path); }
    host::Database other = Take(host::Database::Open(path, SQLITE_OPEN_READWRITE));
    Take(host::RunOnce(other.get(), "BEGIN IMMEDIATE"));
    Take(host::RunOnce(other.get(), "INSERT INTO history (device, received_ms, record) VALUES (0, 0, x'00')"));

    ChildProcess host({HostExe(), "--config", "c.json", "--plugin", PluginPath(), "--db", "h.db", "--seconds", "60"},
                      work.Path().string());
    const std::string lockLine =
        "oskvel-host: history database h.db locked by another process (pid " + std::to_string(::getpid()) + ")";
    // Two rounds of every device: each writes "rvSize is" just before its record goes to history.
    const bool sampled = host.WaitForStdout(
        [&](const std::string& out) {
            std::size_t rounds = 0;
            for (auto at = out.find("rvSize is"); at != std::string::npos; at = out.find("rvSize is", at + 1)) ++rounds;
            return rounds >= 2 * kDevices && host.Stderr().find(lockLine) != std::string::npos;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(sampled) << host.Stderr();
    host.Signal(SIGTERM);
    // Within the stop's own 5 s, which a stop held up by the lock would run out.
    const std::optional<int> code = host.Wait(std::chrono::milliseconds(4500));
    ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the run within 4.5 s\n" << host.Stderr();
    EXPECT_EQ(*code, 1) << host.Stderr();
    const std::vector<std::string> err = Lines(host.Stderr());
    std::size_t lockLines = 0, silent = 0, notSaved = 0;
    for (const std::string& l : err) {
        lockLines += l.rfind(lockLine, 0) == 0 ? 1 : 0;
        silent += l.find(": silent for ") != std::string::npos ? 1 : 0;
        notSaved += l.find(" not saved: history database h.db still locked by another process") != std::string::npos;
    }
    EXPECT_EQ(lockLines, 1u) << host.Stderr();
    EXPECT_EQ(silent, 0u) << host.Stderr();
    EXPECT_EQ(notSaved, 1u) << host.Stderr();
    EXPECT_EQ(CountOf(err, "oskvel-host: stopped; 0 record(s) saved to h.db"), 1u) << host.Stderr();
    Take(host::RunOnce(other.get(), "ROLLBACK"));
    EXPECT_EQ(Db(path).History().size(), 0u);
}

}  // namespace
