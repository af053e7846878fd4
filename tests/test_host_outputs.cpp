// Every file oskvel-host writes, by one rule: what is not a file it may write (a FIFO nobody
// reads, a device node, a socket, a link, a directory, a file of /proc, a read-only file) is
// refused before anything is opened and left exactly as it was; a file that is replaced is a new
// file renamed over the old one, which its other names and readers keep whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "TempDir.h"
#include "host/history_db/HistoryDb.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One option that writes a file: how a command is given it, and how its refusal begins.
struct Output {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the path
    std::string prefix;             // "@" too
    bool directory = false;         // a folder the host writes into (the cache)
};

std::vector<Output> Outputs() {
    const std::vector<std::string> run = {"--config", "c.json", "--seconds", "1"};
    auto with = [&run](std::vector<std::string> more) {
        std::vector<std::string> all = run;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    return {
        {"--status-file", with({"--db", "h.db", "--status-file", "@"}), "--status-file @: "},
        {"--plugin-log", with({"--db", "h.db", "--plugin-log", "@"}), "--plugin-log @: "},
        {"--trace", with({"--db", "h.db", "--trace", "@"}), "cannot open trace file @: "},
        {"--db", with({"--db", "@"}), "cannot open database @ (--db): "},
        {"--cache-dir", with({"--db", "h.db", "--cache-dir", "@"}), "cannot use cache directory @: ", true},
        {"history --svg", {"history", "--db", "h.db", "--device", "42", "--svg", "@"}, "cannot write chart @: "},
        // Port 9 (discard): the refusal comes before anything is sent.
        {"discover --config-out",
         {"discover", "--target", "127.0.0.1:9", "--timeout", "1", "--config-out", "@"},
         "discover: cannot write the config @: "},
    };
}

std::string Replaced(std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
    return text;
}

// What a path is, to compare before and after: its kind, device number, link target and bytes.
struct Kind {
    mode_t type = 0;
    dev_t rdev = 0;
    std::string target, bytes;
    std::set<std::string> entries;
    bool operator==(const Kind& o) const {
        return type == o.type && rdev == o.rdev && target == o.target && bytes == o.bytes && entries == o.entries;
    }
};

Kind KindOf(const fs::path& p) {
    Kind k;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return k;
    k.type = st.st_mode & S_IFMT;
    k.rdev = st.st_rdev;
    if (S_ISLNK(st.st_mode)) k.target = fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) k.bytes = ReadFile(p.string());
    if (S_ISDIR(st.st_mode)) {
        for (const auto& e : fs::directory_iterator(p)) k.entries.insert(e.path().filename().string());
    }
    return k;
}

std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().lexically_relative(dir).string());
    return names;
}

// A socket file, as a server leaves one.
bool MakeSocket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || p.string().size() >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, p.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

TEST(HostOutputs, WhatIsNoFileTheHostMayWriteIsRefusedForEveryOutputAndLeftAsItWas) {
    struct Odd {
        const char* name;
        std::string path;           // in the test's folder unless absolute
        std::string why;            // in the line
        std::string whyForAFolder;  // for the cache directory; "" when it is taken
    };
    const std::vector<Odd> odds = {
        {"a FIFO nobody reads", "fifo", "not a regular file (a FIFO)", "not a folder (a FIFO)"},
        {"a character device made here", "null", "not a regular file (a character device)",
         "not a folder (a character device)"},
        {"a socket", "sock", "not a regular file (a socket)", "not a folder (a socket)"},
        {"a link to a file elsewhere", "link", "a symbolic link to elsewhere/secret.txt: not followed",
         "a symbolic link to elsewhere/secret.txt: not followed"},
        {"a dangling link", "dangling", "a symbolic link to nowhere.txt, which does not exist: not followed",
         "a symbolic link to nowhere.txt, which does not exist: not followed"},
        {"a directory", "dir", "not a regular file (a directory)", ""},
        {"a file of /proc", "/proc/self/status", "a file of /proc, not a regular file",
         "a file of /proc, not a regular file"},
        {"a read-only file", "ro.txt", "read-only for user ", "not a folder (a regular file)"},
    };
    for (const Output& out : Outputs()) {
        for (const Odd& odd : odds) {
            SCOPED_TRACE(std::string(out.name) + " to " + odd.name);
            TempWorkDir work;
            work.Write("c.json", R"({"devices": [{"id": 42}]})");
            work.Write("elsewhere/secret.txt", "kept\n");
            work.Write("ro.txt", "kept\n");
            ::chmod((work.Path() / "ro.txt").c_str(), 0444);
            fs::create_directory(work.Path() / "dir");
            ASSERT_EQ(::mkfifo((work.Path() / "fifo").c_str(), 0644), 0);
            fs::create_symlink("elsewhere/secret.txt", work.Path() / "link");
            fs::create_symlink("nowhere.txt", work.Path() / "dangling");
            ASSERT_TRUE(MakeSocket(work.Path() / "sock"));
            // The null device's numbers, on a node of the test's own: never the machine's.
            const bool haveDevice = ::mknod((work.Path() / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
            if (odd.path == "null" && !haveDevice) {
                std::cout << "[ SKIPPED  ] no character device without CAP_MKNOD\n";
                continue;
            }
            const fs::path where = odd.path[0] == '/' ? fs::path(odd.path) : work.Path() / odd.path;
            const Kind before = KindOf(where);
            const Kind secret = KindOf(work.Path() / "elsewhere/secret.txt");
            const std::set<std::string> entries = Entries(work.Path());

            std::vector<std::string> args = out.args;
            for (std::string& a : args) a = Replaced(a, odd.path);
            const auto started = std::chrono::steady_clock::now();
            const Result r = RunHost(args, work.Path().string(), 20s);
            ASSERT_TRUE(r.code.has_value()) << "it waited on the file";
            const std::string why = out.directory ? odd.whyForAFolder : odd.why;
            if (why.empty()) {
                // A folder for the cache: taken, and the run goes on (its device has no address).
                EXPECT_EQ(r.code, 1) << r.err;
                EXPECT_NE(r.err.find("no record was saved"), std::string::npos) << r.err;
                continue;
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "refused only after a wait";
            EXPECT_EQ(r.code, 5) << r.err;
            const std::vector<std::string> lines = Lines(r.err);
            ASSERT_EQ(lines.size(), 1u) << r.err;
            const std::string begins = "oskvel-host: " + Replaced(out.prefix, odd.path);
            EXPECT_EQ(lines[0].rfind(begins, 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(why, begins.size()), std::string::npos) << lines[0];
            EXPECT_EQ(r.out, "");
            if (odd.path[0] != '/') {
                EXPECT_TRUE(KindOf(where) == before) << "the file changed";
            }
            EXPECT_TRUE(KindOf(work.Path() / "elsewhere/secret.txt") == secret) << "the link's target changed";
            EXPECT_EQ(Entries(work.Path()), entries) << "a refused command left files behind";
        }
    }
}

// Each file that is replaced gets a new file in its place: another name of the old one (a hard
// link, as a reader holding it open) keeps the old bytes, the permissions stay, and no temporary
// file is left beside it.
TEST(HostOutputs, AReplacedFileIsANewFileAndTheOldOneStaysWholeForWhoeverHoldsIt) {
    Simulator sim;
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        std::string begins;  // of the new content
    };
    const std::vector<Case> cases = {
        {"--status-file",
         "s.txt",
         {"--config", "c.json", "--db", "run.db", "--seconds", "1", "--status-file", "s.txt"},
         "stopped after "},
        {"--trace",
         "t.jsonl",
         {"--config", "c.json", "--db", "run.db", "--seconds", "1", "--trace", "t.jsonl"},
         "{\"call\":"},
        {"history --svg", "c.svg", {"history", "--db", "h.db", "--device", "42", "--svg", "c.svg"}, "<?xml"},
        {"discover --config-out",
         "site.json",
         {"discover", "--target", "127.0.0.1:" + std::to_string(sim.Port()), "--no-objects", "--config-out",
          "site.json"},
         "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        work.Write("c.json", R"({"devices": [{"id": 42}]})");
        {
            const auto dbHeld = OpenDb((work.Path() / "h.db").string());
            host::HistoryDb& db = *dbHeld;
            const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
            const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
            const std::vector<unsigned char> rec = MakeRecord(42, v, stamp);
            ASSERT_TRUE(Stored(db.SaveRecord(42, 1766300000000, rec.data(), rec.size())));
            ASSERT_TRUE(Closed(db.Close()));
        }
        const fs::path file = work.Path() / c.file, other = work.Path() / "other-name";
        work.Write(c.file, "the old content\n");
        ::chmod(file.c_str(), 0640);
        fs::create_hard_link(file, other);

        const Result r = RunHost(c.args, work.Path().string(), 30s);
        ASSERT_TRUE(r.code.has_value());
        EXPECT_TRUE(*r.code == 0 || *r.code == 1) << r.err;  // a run of a device without an address saves nothing
        EXPECT_EQ(ReadFile(file.string()).rfind(c.begins, 0), 0u) << ReadFile(file.string());
        EXPECT_EQ(ReadFile(other.string()), "the old content\n") << "written in place";
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        for (const auto& e : fs::directory_iterator(work.Path())) {
            EXPECT_EQ(e.path().filename().string().rfind("." + c.file + ".", 0), std::string::npos) << e.path();
        }
    }
}

}  // namespace
