// `oskvel-host history` from a fixture database: each device's gaps in the table and none in
// the CSV, --since in local time or milliseconds, and the refused uses; the databases taken as
// ours, and one of the previous schema version migrated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "HistoryDbAssert.h"
#include "HistoryFixture.h"
#include "HostHarness.h"
#include "host/history_db/HistoryMigrations.h"
#include "host/history_db/Sqlite.h"
#include "host/process/HostError.h"
#include "host/record/Record.h"
#include "host/run/HistoryWriter.h"

namespace {

using namespace harness;

class HostHistory : public HistoryFixture {};

TEST_F(HostHistory, TheTableMarksEachGapOfADeviceAndCsvHasNone) {
    for (const bool oneDevice : {true, false}) {
        SCOPED_TRACE(oneDevice ? "--device 42" : "every device");
        const Result r = History(oneDevice ? std::vector<std::string>{"--device", "42"} : std::vector<std::string>{});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(WithPrefix(lines, "--"), std::vector<std::string>{"-- gap of 40 s (device 42) --"}) << r.out;
        // Right before device 42's first record after the gap, the one received at T0 + 65 s.
        const auto at = std::find(lines.begin(), lines.end(), "-- gap of 40 s (device 42) --");
        ASSERT_NE(at + 1, lines.end());
        std::istringstream next(*(at + 1));
        std::string seq, device;
        next >> seq >> device;
        EXPECT_EQ(device, "42");
        const Result csv = History({"--csv", "--device", "42"});
        ASSERT_EQ(csv.code, 0);
        bool found = false;
        for (const std::string& l : Lines(csv.out)) {
            EXPECT_EQ(l.find("gap"), std::string::npos) << l;
            found = found || l.find(",42," + std::to_string(kT0 + 65000) + ",") != std::string::npos;
        }
        EXPECT_TRUE(found) << csv.out;
        if (oneDevice) {
            ASSERT_GE(at - lines.begin(), 1);
            std::istringstream before(*(at - 1));
            before >> seq >> device;
            EXPECT_EQ(device, "42");
        }
    }
}

TEST_F(HostHistory, SinceTakesLocalTimeOrMillisecondsAndBadUsesAreRefused) {
    // The local wall-clock time of the record received at T0 + 65 s.
    const std::time_t secs = static_cast<std::time_t>((kT0 + 65000) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char local[32];
    std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);
    for (const std::string& since : {std::string(local), std::to_string(kT0 + 65000)}) {
        SCOPED_TRACE(since);
        const Result r = History({"--device", "42", "--since", since});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Lines(r.out).size(), 1u + 4u) << r.out;
    }

    struct Bad {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Bad> bad = {
        {{"--svg", "c.svg"}, 2, "oskvel-host: --svg needs --device ID[,ID...] (see --help)\n"},
        {{"--device", "42", "--svg", "c.svg", "--csv"},
         2,
         "oskvel-host: --svg and --csv do not go together (see --help)\n"},
        {{"--since", "2026-02-30"},
         2,
         "oskvel-host: --since needs a time YYYY-MM-DD[ HH:MM[:SS]] (local, or UTC with --utc) with an optional Z or "
         "+HH:MM, or milliseconds since the epoch, not '2026-02-30' (see --help)\n"},
        {{"--since", "yesterday"},
         2,
         "oskvel-host: --since needs a time YYYY-MM-DD[ HH:MM[:SS]] (local, or UTC with --utc) with an optional Z or "
         "+HH:MM, or milliseconds since the epoch, not 'yesterday' (see --help)\n"},
        {{"--long"}, 2, "oskvel-host: --long needs --csv (see --help)\n"},
        {{"--csv", "--events", "--long"}, 2, "oskvel-host: --long and --events do not go together (see --help)\n"},
        {{"--device", "5", "--svg", "c.svg"},
         1,
         "oskvel-host: no records of device 5 in h.db to chart; c.svg not written\n"},
        {{"--device", "42", "--svg", "nodir/c.svg"},
         5,
         "oskvel-host: cannot write chart nodir/c.svg: no such folder nodir\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.back());
        const Result r = History(b.args);
        EXPECT_EQ(r.code, b.code);
        EXPECT_EQ(r.err, b.err);
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "c.svg"));
    }
}

// Receive times no run can have written: the table and CSV show them as such with one line,
// the chart leaves them out, and no gap is computed across them (UBSan failed the process).
TEST_F(HostHistory, ImpossibleReceiveTimesAreNamedNotComputedWith) {
    {
        const auto dbHeld = OpenDb((work.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
        const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        const std::vector<unsigned char> r = MakeRecord(42, v, stamp);
        for (const int64_t ms : {INT64_MAX, INT64_MIN, int64_t{-1}, INT64_MAX, kT0 + 200000}) {
            ASSERT_TRUE(Stored(db.SaveRecord(42, ms, r.data(), r.size())));
        }
        ASSERT_TRUE(Closed(db.Close()));
    }
    const std::string line =
        "oskvel-host: 4 record(s) in h.db have a received_ms that is no possible time (before "
        "1970 or after 9999), ";
    const std::string first = "; the first is seq 25 with " + std::to_string(INT64_MAX) + "\n";
    const Result table = History({"--device", "42"});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.err, line + "shown as received (impossible) and in no gap" + first);
    const std::vector<std::string> lines = Lines(table.out);
    // The gap of the fixture, then the one from its last record to the one at T0 + 200 s.
    EXPECT_EQ(WithPrefix(lines, "--"),
              (std::vector<std::string>{"-- gap of 40 s (device 42) --", "-- gap of 120 s (device 42) --"}));
    ASSERT_EQ(lines.size(), 1u + 10u + 5u + 2u) << table.out;
    for (std::size_t i = lines.size() - 6; i + 2 < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(" (impossible) "), std::string::npos) << lines[i];
    }

    const Result csv = History({"--csv", "--device", "42"});
    ASSERT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(csv.err, line + "shown as received (impossible)" + first);
    EXPECT_NE(csv.out.find(",42," + std::to_string(INT64_MIN) + ",(impossible),"), std::string::npos) << csv.out;

    const Result chart = History({"--device", "42", "--svg", "c.svg"});
    ASSERT_EQ(chart.code, 0) << chart.err;
    EXPECT_EQ(Lines(chart.err).front() + "\n", line + "left out of the chart" + first);
    EXPECT_NE(chart.err.find("chart of 11 record(s)"), std::string::npos) << chart.err;
}

// The writer never checkpoints; the thread does, so the log is reused instead of growing with
// every record, and what it holds reaches the database file whole.
TEST_F(HostHistory, TheCheckpointThreadKeepsTheLogBoundedAndTheDatabaseWhole) {
    const std::string path = (work.Path() / "w.db").string();
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
    const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<unsigned char> r = MakeRecord(42, v, stamp);
    constexpr int kBatches = 15, kPerBatch = 200;
    // Each commit appends at least one 4 KiB page to the log: unchecked by the thread (the
    // writer's own checkpoint waits for 10,000 pages), 3,000 records make over 12 MB of it, and
    // a batch between checkpoints about a fifteenth of that.
    constexpr std::uintmax_t kBound = 8u << 20;
    {
        const auto dbHeld = OpenDb(path, std::chrono::milliseconds(10));
        host::HistoryDb& db = *dbHeld;
        for (int b = 0; b < kBatches; ++b) {
            uint64_t seen = 0;
            for (int i = 0; i < kPerBatch; ++i) {
                // The last commit asks for a checkpoint, which ends after this count was taken.
                if (i == kPerBatch - 1) seen = db.Checkpoints();
                ASSERT_TRUE(Stored(db.SaveRecord(42, kT0 + b * kPerBatch + i, r.data(), r.size())));
            }
            for (int wait = 0; wait < 1000 && db.Checkpoints() < seen + 1; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GE(db.Checkpoints(), seen + 1) << "no checkpoint within 10 s of a commit";
        }
        EXPECT_LT(std::filesystem::file_size(path + "-wal"), kBound);
        ASSERT_TRUE(Closed(db.Close()));
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> check(raw, sqlite3_close);
    for (const auto& [sql, want] : std::vector<std::pair<const char*, std::string>>{
             {"PRAGMA integrity_check", "ok"},
             {"SELECT count(*) FROM history", std::to_string(kBatches * kPerBatch)}}) {
        host::Statement s = Take(host::Statement::Prepare(raw, sql));
        ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW) << sql;
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), want) << sql;
    }
}

// What is not a regular file is refused before SQLite opens it, by a run and by `history`,
// and leaves no journal: SQLite made /dev/null-journal before it gave up on /dev/null.
TEST_F(HostHistory, ADatabaseThatIsNoRegularFileIsRefusedAndLeavesNoJournal) {
    ASSERT_EQ(::mkfifo((work.Path() / "fifo.db").c_str(), 0600), 0);
    std::filesystem::create_directory(work.Path() / "dir.db");
    std::filesystem::create_symlink("/dev/null", work.Path() / "null.db");
    work.Write("c.json", "{\"devices\": [{\"id\": 42}]}");
    const bool nullJournalBefore = std::filesystem::exists("/dev/null-journal");
    struct Case {
        std::string db, why, runWhy;  // runWhy: where a run, which never writes through a link, says otherwise
    };
    const std::vector<Case> cases = {
        {"fifo.db", "not a regular file (a FIFO)", ""},
        {"dir.db", "not a regular file (a directory)", ""},
        {"null.db", "not a regular file (a character device)",
         "a symbolic link to /dev/null: not followed; give the file itself"},
        {"/dev/null", "not a regular file (a character device)", ""},
    };
    for (const Case& c : cases) {
        for (const bool run : {true, false}) {
            SCOPED_TRACE(c.db + (run ? " run" : " history"));
            const std::vector<std::string> args =
                run ? std::vector<std::string>{"--config", "c.json", "--plugin", PluginPath(), "--db", c.db}
                    : std::vector<std::string>{"history", "--db", c.db};
            const Result r = RunHost(args, work.Path().string(), std::chrono::seconds(20));
            ASSERT_TRUE(r.code.has_value()) << "it hung";
            EXPECT_EQ(*r.code, 5);
            EXPECT_EQ(r.err, "oskvel-host: cannot open database " + c.db +
                                 " (--db): " + (run && !c.runWhy.empty() ? c.runWhy : c.why) + "\n");
            EXPECT_EQ(r.out, "");
            for (const auto& e : std::filesystem::directory_iterator(work.Path())) {
                EXPECT_EQ(e.path().string().find("-journal"), std::string::npos) << e.path();
            }
            EXPECT_EQ(std::filesystem::exists("/dev/null-journal"), nullJournalBefore);
        }
    }
}

}  // namespace

namespace {

// A second connection holding the write lock, as another program writing to the file would.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) : db_(Take(host::Database::Open(path, SQLITE_OPEN_READWRITE))) {
        Take(host::RunOnce(db_.get(), "BEGIN IMMEDIATE"));
    }
    void Release() { Take(host::RunOnce(db_.get(), "ROLLBACK")); }

private:
    host::Database db_;
};

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::size_t LinesWith(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (const std::string& l : Lines(text)) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Writes queue while another connection holds the lock, and nothing that hands them over
// waits: they are saved once it lets go, or counted at the finish, and the lock is named once.
TEST(HistoryWriter, ALockedDatabaseKeepsWritesQueuedUpToTheBoundAndNamesTheLockOnce) {
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
    const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<unsigned char> rec = MakeRecord(42, v, stamp);
    struct Case {
        const char* name;
        bool releaseBeforeFinish;
        uint64_t saved, lost, unsaved;
        std::vector<std::string> lines;  // each once, in part
    };
    // 15 records, an alarm batch and a report into a queue of 12.
    const std::vector<Case> cases = {
        {"released",
         true,
         10,
         5,
         0,
         {"locked by another process; 12 write(s) waiting", "history queue full: 12 write(s) waiting for ",
          "no longer locked; the 12 write(s) waiting are being saved"}},
        {"still locked at the finish",
         false,
         0,
         5,
         10,
         {"locked by another process; 12 write(s) waiting", "history queue full: 12 write(s) waiting for ",
          "stopping with 10 record(s) (12 write(s) in all) not saved: history database ",
          " still locked by another process", "history queue: 5 write(s) lost while it was full"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        const std::string path = (work.Path() / "h.db").string();
        const auto dbHeld = OpenDb(path);
        host::HistoryDb& db = *dbHeld;
        WriteLock lock(path);
        testing::internal::CaptureStderr();
        host::HistoryWriter::Outcome o;
        {
            host::HistoryWriter writer(db, nullptr, 12);
            EXPECT_TRUE(writer.Alarms(42, kT0, {{2, "temp", "101601-011", "31.5", "high", true}}));
            EXPECT_TRUE(writer.AoReport(42, kT0, "101-01-001", 12.5f));
            for (int i = 0; i < 15; ++i) EXPECT_EQ(writer.Record(42, kT0 + i, rec.data(), rec.size(), false), i < 10);
            EXPECT_TRUE(WaitFor([&] { return writer.Locked(); }));
            EXPECT_EQ(writer.Counts().saved, 0u);
            if (c.releaseBeforeFinish) lock.Release();
            o = writer.Finish(std::chrono::steady_clock::now() + std::chrono::seconds(c.releaseBeforeFinish ? 10 : 0));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.saved, c.saved);
        EXPECT_EQ(o.lost, c.lost);
        EXPECT_EQ(o.unsaved, c.unsaved);
        for (const std::string& line : c.lines) EXPECT_EQ(LinesWith(err, line), 1u) << line << "\n" << err;
        EXPECT_EQ(LinesWith(err, "locked by another process"), c.releaseBeforeFinish ? 1u : 2u) << err;
        if (c.releaseBeforeFinish) {
            ASSERT_TRUE(Closed(db.Close()));
            Db d(path);
            EXPECT_EQ(d.History().size(), 10u);
            EXPECT_EQ(d.Column("SELECT count(*) FROM alarms"), std::vector<std::string>{"1"});
            EXPECT_EQ(d.Column("SELECT count(*) FROM ao_reports"), std::vector<std::string>{"1"});
        }
    }
}

// The lock holder is named from /proc/locks: another process's write lock gives its pid, and
// asking leaves this process's own locks on the shared-memory file in place (a descriptor of it
// opened and closed would drop them all, SQLite's among them).
std::size_t LocksOf(long pid, const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    std::size_t n = 0;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string ordinal, kind, mode, access;
        long holder = 0;
        if ((in >> ordinal >> kind >> mode >> access >> holder) && kind == "POSIX" && holder == pid &&
            line.find(inode) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TEST(HistoryDbLocks, TheHolderIsNamedAndThisProcesssOwnLocksStay) {
    TempWorkDir work;
    const std::string path = (work.Path() / "h.db").string();
    const auto dbHeld = OpenDb(path);
    host::HistoryDb& db = *dbHeld;
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
    const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<unsigned char> rec = MakeRecord(42, v, stamp);
    ASSERT_TRUE(Stored(db.SaveRecord(42, kT0, rec.data(), rec.size())));
    const std::string shm = path + "-shm";
    const std::size_t own = LocksOf(::getpid(), shm);
    ASSERT_GT(own, 0u) << "SQLite holds no lock on " << shm;
    EXPECT_EQ(db.LockHolder(), 0);

    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another writer: the write lock on byte 120, held until the parent's end closes.
        ::close(done[1]);
        const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 120;
        lock.l_len = 1;
        const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        char c;
        (void)::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(db.LockHolder(), static_cast<long>(child));
    EXPECT_EQ(LocksOf(::getpid(), shm), own);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
    EXPECT_EQ(db.LockHolder(), 0);
    ASSERT_TRUE(Stored(db.SaveRecord(42, kT0 + 1, rec.data(), rec.size())));
    ASSERT_TRUE(Closed(db.Close()));
}

// The database a run is given: one of ours is taken (the first version's, with application_id
// 0 and exactly its tables, is stamped), any other that holds anything is refused with what it
// is, before anything in it changes.
// The tables as the first version made them, with one row of a record too short to decode.
const char* const kFirstVersion =
    "CREATE TABLE history (seq INTEGER PRIMARY KEY, device INTEGER NOT NULL, received_ms INTEGER NOT NULL,"
    " stamp TEXT, record BLOB NOT NULL, value0 REAL, value1 REAL, value2 REAL, value3 REAL, value4 REAL,"
    " value5 REAL, value6 REAL, value7 REAL, value8 REAL);"
    "CREATE INDEX history_device ON history (device, seq);"
    "CREATE TABLE alarms (seq INTEGER PRIMARY KEY, device INTEGER NOT NULL, received_ms INTEGER NOT NULL,"
    " level INTEGER, signal_key TEXT, alarm_id TEXT, value TEXT, message TEXT, active INTEGER);"
    "CREATE TABLE ao_reports (seq INTEGER PRIMARY KEY, device INTEGER NOT NULL, received_ms INTEGER NOT NULL,"
    " signal_id TEXT, value REAL);"
    "INSERT INTO history (device, received_ms, record) VALUES (7, 1, x'01');";

TEST(HistoryDbIdentity, OnlyOurDatabasesAreTakenAndOthersAreLeftAsTheyWere) {
    struct Case {
        const char* name;
        std::string sql;      // run on a new file first; "" leaves it at 0 bytes
        std::string refusal;  // "" when taken
    };
    const std::vector<Case> cases = {
        {"empty file", "", ""},
        {"the first version's", kFirstVersion, ""},
        {"a history table of another kind", "CREATE TABLE history (id INTEGER, note TEXT)",
         "not a history database of oskvel-host (application_id 0x00000000, tables history); left as it was"},
        {"another application's", "PRAGMA application_id=1234; CREATE TABLE history (id INTEGER)",
         "not a history database of oskvel-host (application_id 0x000004d2); left as it was"},
        {"the first version's with one table more", std::string(kFirstVersion) + "CREATE TABLE notes (n TEXT);",
         "not a history database of oskvel-host (application_id 0x00000000, tables alarms, ao_reports, history, "
         "notes); left as it was"},
        {"ours from a later version",
         "PRAGMA application_id=" + std::to_string(host::kHistoryApplicationId) + "; PRAGMA user_version=99;",
         "schema version 99 (this build knows 1 to " + std::to_string(host::kHistorySchemaVersion) +
             "); left as it was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        const std::string path = (work.Path() / "x.db").string();
        work.Write("x.db", "");
        if (!c.sql.empty()) {
            host::Database made = Take(host::Database::Open(path, SQLITE_OPEN_READWRITE));
            Take(host::RunOnce(made.get(), "PRAGMA journal_mode=DELETE"));
            ASSERT_EQ(sqlite3_exec(made.get(), c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.sql;
        }
        const std::string before = ReadFile(path);
        if (!c.refusal.empty()) {
            try {
                // As the run says it.
                host::OrExit(host::HistoryDb::Open(path), host::kExitFiles);
                ADD_FAILURE() << "taken";
            } catch (const host::HostError& e) {
                EXPECT_EQ(e.ExitCode(), 5);
                EXPECT_EQ(std::string(e.what()), "cannot open database " + path + " (--db): " + c.refusal);
            }
            EXPECT_EQ(ReadFile(path), before) << "the file changed";
            for (const char* companion : {"-wal", "-shm", "-journal"}) {
                EXPECT_FALSE(std::filesystem::exists(path + companion)) << companion;
            }
            continue;
        }
        {
            const auto dbHeld = OpenDb(path);
            host::HistoryDb& db = *dbHeld;
            const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
            const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
            const std::vector<unsigned char> rec = MakeRecord(7, v, stamp);
            ASSERT_TRUE(Stored(db.SaveRecord(7, 2, rec.data(), rec.size(), true)));
            ASSERT_TRUE(Closed(db.Close()));
        }
        Db d(path);
        EXPECT_EQ(d.Column("PRAGMA application_id"),
                  std::vector<std::string>{std::to_string(host::kHistoryApplicationId)});
        EXPECT_EQ(d.Column("PRAGMA user_version"),
                  std::vector<std::string>{std::to_string(host::kHistorySchemaVersion)});
        // Every version's tables, the events table of the latest among them.
        EXPECT_EQ(d.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                  (std::vector<std::string>{"alarms", "ao_reports", "events", "history", "names"}));
        const std::vector<std::string> replayed = d.Column("SELECT replayed FROM history ORDER BY seq");
        const std::vector<std::string> want =
            c.sql.empty() ? std::vector<std::string>{"1"} : std::vector<std::string>{"0", "1"};
        EXPECT_EQ(replayed, want);
        // Taken again as it is now.
        EXPECT_NO_THROW(OpenDb(path));
    }
}

// A database of ours made the way a test needs it: a current one changed by `sql`, in the
// rollback-journal mode a database has before a run first opens it, so that a switch to WAL mode
// would show in its header.
void OursChanged(const std::string& path, const std::string& sql) {
    {
        const auto madeHeld = OpenDb(path);
        host::HistoryDb& made = *madeHeld;
        ASSERT_TRUE(Closed(made.Close()));
    }
    host::Database db = Take(host::Database::Open(path, SQLITE_OPEN_READWRITE));
    Take(host::RunOnce(db.get(), "PRAGMA journal_mode=DELETE"));
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Taken only once accepted: what is not ours, or does not read, is refused, a migration that fails
// is rolled back, and either way the file is left byte for byte as it was, with no -wal, -shm or
// -journal beside it. `history` refuses what the run refuses.
TEST(HistoryDbIdentity, ARefusedOrFailedOpenLeavesTheFileByteForByteAsItWas) {
    const std::string ours = "not a history database of oskvel-host (stamped as schema version ";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string refusal;
        bool fullDisk = false;  // the run under a file-size limit at the database's size
    };
    const std::vector<Case> cases = {
        {"version 3 with a foreign names table",
         [](const std::string& p) {
             OursChanged(p, "DROP TABLE names; CREATE TABLE names (id INTEGER, note TEXT); PRAGMA user_version=3;");
         },
         ours + "3, but table names not oskvel-host's); left as it was"},
        {"version 4 with a foreign events table",
         [](const std::string& p) { OursChanged(p, "DROP TABLE events; CREATE TABLE events (x TEXT);"); },
         ours + "4, but table events not oskvel-host's); left as it was"},
        {"version 4 without its names table", [](const std::string& p) { OursChanged(p, "DROP TABLE names;"); },
         ours + "4, but table names missing); left as it was"},
        {"ours with a damaged schema",
         [](const std::string& p) {
             OursChanged(p, "");
             // A table's CREATE statement in the schema made unreadable; the header still says ours.
             std::string bytes = ReadFile(p);
             const std::size_t at = bytes.find("CREATE TABLE events");
             ASSERT_NE(at, std::string::npos);
             bytes.replace(at, 6, "CREATX");
             std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
         },
         "damaged (malformed database schema (events) - near \"CREATX\": syntax error); left as it was"},
        {"version 1 migrated on a full disk",
         [](const std::string& p) {
             host::Database made = Take(host::Database::Open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
             Take(host::RunOnce(made.get(), "PRAGMA journal_mode=DELETE"));
             std::string v1 = std::string(kFirstVersion) +
                              "ALTER TABLE history ADD COLUMN replayed INTEGER NOT NULL DEFAULT 0;"
                              "PRAGMA application_id=" +
                              std::to_string(host::kHistoryApplicationId) + "; PRAGMA user_version=1;";
             // Enough rows that the rebuilt table needs pages the limit does not allow.
             for (int i = 0; i < 2000; ++i)
                 v1 += "INSERT INTO history (device, received_ms, record) VALUES (7, 1, zeroblob(47));";
             ASSERT_EQ(sqlite3_exec(made.get(), v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         },
         // The file-size limit stands in for a full disk, which says "database or disk is full"
         // and how much is free.
         "disk I/O error (a file size limit of @ bytes, ulimit -f)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        work.Write("c.json", R"({"devices": [{"id": 42}]})");
        const std::string path = (work.Path() / "h.db").string();
        c.make(path);
        const std::string before = ReadFile(path);
        const auto unchanged = [&] {
            EXPECT_EQ(ReadFile(path), before) << "the file changed";
            for (const char* companion : {"-wal", "-shm", "-journal"}) {
                EXPECT_FALSE(std::filesystem::exists(path + companion)) << companion;
            }
        };
        std::vector<std::string> run = {HostExe(), "--config", "c.json",    "--plugin", PluginPath(),
                                        "--db",    "h.db",     "--seconds", "1"};
        const std::string fsize = "--fsize=" + std::to_string(before.size());
        ChildProcess host(c.fullDisk ? UnderPrlimit(fsize.c_str(), run) : run, work.Path().string());
        EXPECT_EQ(host.Wait(std::chrono::seconds(30)), 5) << host.Stderr();
        std::string refusal = c.refusal;
        if (refusal.find('@') != std::string::npos)
            refusal.replace(refusal.find('@'), 1, std::to_string(before.size()));
        EXPECT_EQ(host.Stderr(), "oskvel-host: cannot open database h.db (--db): " + refusal + "\n");
        unchanged();
        if (c.fullDisk) continue;  // without the limit it is taken, as the migration test shows
        const Result history = RunHost({"history", "--db", "h.db"}, work.Path().string());
        EXPECT_EQ(history.code, 5);
        EXPECT_EQ(history.err, "oskvel-host: cannot read history from h.db: " + c.refusal + "\n");
        unchanged();
    }
}

// A database of schema version 1, whose REAL value columns turned -0.0 into 0: opened, it is
// rebuilt with untyped ones, every row kept and each lost sign read back from its record.
TEST(HistoryDbMigration, AVersionOneDatabaseKeepsEveryRowAndGetsItsZerosSignsBack) {
    const float inf = std::numeric_limits<float>::infinity();
    const float v[9] = {-0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                        inf,   -inf, std::numeric_limits<float>::quiet_NaN(),  21.7f,
                        -0.0f};
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
    const std::vector<unsigned char> rec = MakeRecord(42, v, stamp);
    TempWorkDir work;
    const std::string path = (work.Path() / "v1.db").string();
    {
        host::Database made = Take(host::Database::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        Take(host::RunOnce(made.get(), "PRAGMA journal_mode=DELETE"));
        const std::string v1 = std::string(kFirstVersion) +
                               "ALTER TABLE history ADD COLUMN replayed INTEGER NOT NULL DEFAULT 0;"
                               "PRAGMA application_id=" +
                               std::to_string(host::kHistoryApplicationId) + "; PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(made.get(), v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // As version 1 saved a record: every value bound as a double.
        host::Statement insert = Take(host::Statement::Prepare(
            made.get(),
            "INSERT INTO history (device, received_ms, stamp, record, value0, value1, value2, value3,"
            " value4, value5, value6, value7, value8, replayed)"
            " VALUES (42, 2, '2026-12-21 08:00:00', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1)"));
        sqlite3_bind_blob(insert.get(), 1, rec.data(), static_cast<int>(rec.size()), SQLITE_TRANSIENT);
        for (int i = 0; i < 9; ++i) sqlite3_bind_double(insert.get(), 2 + i, static_cast<double>(v[i]));
        ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
    }
    // The fault being mended: the old column gives +0 back.
    EXPECT_FALSE(HoldsExactly(Db(path).History()[1].values[0], -0.0f));

    {
        const auto dbHeld = OpenDb(path);
        host::HistoryDb& db = *dbHeld;
        ASSERT_TRUE(Stored(db.SaveRecord(42, 3, rec.data(), rec.size())));
        ASSERT_TRUE(Closed(db.Close()));
    }
    Db d(path);
    EXPECT_EQ(d.Column("PRAGMA user_version"), std::vector<std::string>{std::to_string(host::kHistorySchemaVersion)});
    EXPECT_EQ(d.Column("SELECT type FROM pragma_table_info('history') WHERE name LIKE 'value_'"),
              std::vector<std::string>(9, ""));
    EXPECT_EQ(d.Column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'history'"),
              std::vector<std::string>{"history_device"});
    EXPECT_EQ(d.Column("SELECT seq || ' ' || device || ' ' || replayed FROM history ORDER BY seq"),
              (std::vector<std::string>{"1 7 0", "2 42 1", "3 42 0"}));
    const std::vector<HistoryRow> rows = d.History();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].record, std::vector<unsigned char>{0x01});
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(rows[0].values[i].has_value()) << "value" << i;
    for (const std::size_t r : {1, 2}) {
        EXPECT_EQ(rows[r].record, rec);
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(HoldsExactly(rows[r].values[i], v[i])) << "row " << r << " value" << i;
    }
}

// The stamp column's text is printf's "%04u-%02u-%02u %02u:%02u:%02u" of the record's fields,
// whatever bytes a device sent; saved, it reads back as that text.
TEST(HistoryRecordStamp, TheTextIsPrintfsForEveryFieldWidth) {
    const std::vector<host::RecordStamp> stamps = {{2026, 12, 21, 8, 30, 58},   {0, 0, 0, 0, 0, 0},
                                                   {9, 1, 2, 3, 4, 5},          {999, 9, 10, 59, 59, 60},
                                                   {10000, 99, 99, 99, 99, 99}, {65535, 255, 255, 255, 255, 255},
                                                   {1000, 100, 31, 23, 100, 1}};
    for (const host::RecordStamp& t : stamps) {
        char want[64];
        std::snprintf(want, sizeof want, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        EXPECT_EQ(t.Text(), want);
    }
    TempWorkDir work;
    const std::string path = (work.Path() / "s.db").string();
    const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const unsigned char stamp[7] = {0xFF, 0xFF, 255, 1, 0, 9, 100};
    const std::vector<unsigned char> r = MakeRecord(42, v, stamp);
    {
        const auto dbHeld = OpenDb(path);
        host::HistoryDb& db = *dbHeld;
        ASSERT_TRUE(Stored(db.SaveRecord(42, 1, r.data(), r.size())));
    }
    host::Database check = Take(host::Database::Open(path, SQLITE_OPEN_READONLY));
    host::Statement s = Take(host::Statement::Prepare(check.get(), "SELECT stamp FROM history"));
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), std::string("65535-255-01 00:09:100"));
}

// Records saved a few to a statement are the rows SaveRecord would make of each, in order: odd
// counts (16 + 16 + 4 + 1 of 37), a NaN, a negative zero, a record of the wrong size (no stamp, no
// values) and a replayed one among them.
TEST(HistoryRecords, RecordsSavedTogetherAreTheRowsOfEachSavedAlone) {
    TempWorkDir work;
    std::vector<std::vector<unsigned char>> records;
    for (int i = 0; i < 37; ++i) {
        const float v[9] = {static_cast<float>(i), -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, 2, 3, 4, 5,
                            static_cast<float>(-i)};
        const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, static_cast<unsigned char>(i), 0};
        records.push_back(MakeRecord(static_cast<uint32_t>(40 + i % 3), v, stamp));
    }
    records[5].resize(10);
    std::vector<host::HistoryDb::RecordRow> rows;
    for (std::size_t i = 0; i < records.size(); ++i) {
        rows.push_back({static_cast<uint32_t>(40 + i % 3), static_cast<int64_t>(1000 + i), records[i].data(),
                        records[i].size(), i == 7});
    }
    const std::string together = (work.Path() / "together.db").string(), alone = (work.Path() / "alone.db").string();
    {
        const auto dbHeld = OpenDb(together);
        host::HistoryDb& db = *dbHeld;
        ASSERT_TRUE(Stored(db.Begin()));
        ASSERT_TRUE(Stored(db.SaveRecords(rows.data(), rows.size())));
        ASSERT_TRUE(Stored(db.Commit()));
    }
    {
        const auto dbHeld = OpenDb(alone);
        host::HistoryDb& db = *dbHeld;
        for (const auto& r : rows) {
            ASSERT_TRUE(Stored(db.SaveRecord(r.device, r.receivedMs, r.data, r.length, r.replayed)));
        }
    }
    const auto table = [](const std::string& path) {
        return Db(path).Column(
            "SELECT seq || '|' || device || '|' || received_ms || '|' || coalesce(stamp, 'NULL') || '|' || hex(record)"
            " || '|' || coalesce(value0, 'NULL') || '|' || coalesce(value1, 'NULL') || '|' || coalesce(value2, 'NULL')"
            " || '|' || quote(value3) || '|' || quote(value8) || '|' || replayed FROM history ORDER BY seq");
    };
    const std::vector<std::string> a = table(together), b = table(alone);
    ASSERT_EQ(a.size(), 37u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[5].find("|NULL|"), std::string::npos) << a[5];
}

}  // namespace
