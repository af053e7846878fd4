// What caps the device count of one host: --thread-stack and the stack a thread then gets, the
// limits compared with what the devices need, and the descriptor limit raised by the host itself.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "HostResult.h"
#include "TempDir.h"
#include "host/command_line/CommandLine.h"
#include "host/history_db/HistoryDb.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/process/ResourceLimits.h"
#include "host/process/StopSignal.h"
#include "host/process/ThreadStart.h"
#include "host/run/HistoryWriter.h"
#include "host/run/RecordCache.h"
#include "host/run/SilenceWatch.h"
#include "host/run/StatusView.h"

namespace {

using namespace harness;

// Checks the settings and the arithmetic that decide how many devices one host can hold. The
// option parser, the default thread stack and the comparison of limits are called directly in the
// test process, the last with made-up limits. The descriptor limit is tried on real hosts started
// under prlimit, which leaves the test process's own limit alone. The stack test changes a default
// that later threads inherit, so it has to put the old value back before it ends.
TEST(HostLimits, ThreadStackTakesWholeKibInItsRange) {
    const std::string range = "a whole number from " + std::to_string(host::MinThreadStackKib()) + " to 1048576";
    struct Case {
        std::string value;
        unsigned long kib;  // 0: refused
    };
    // The least a thread may have is the platform's (64 KiB on x86-64 and armhf, 128 on arm64).
    const unsigned long least = host::MinThreadStackKib();
    // Both ends pass and their outer neighbours are refused. The row of twenty nines is more than
    // 64 bits can hold, so a conversion that wrapped around could not pass for a correct refusal
    // by range.
    const std::vector<Case> cases = {
        {std::to_string(least), least},
        {"256", 256},
        {"1048576", 1048576},
        {std::to_string(least - 1), 0},
        {"0", 0},
        {"1048577", 0},
        {"", 0},
        {"-1", 0},
        {"256k", 0},
        {"0x100", 0},
        {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        // Joined with = so that an empty value or -1 stays part of this one argument. argv points
        // into arg, which therefore has to outlive the parse.
        std::string arg = "--thread-stack=" + c.value;
        std::vector<char*> argv = {const_cast<char*>("oskvel-host"), const_cast<char*>("--config"),
                                   const_cast<char*>("c.json"), arg.data()};
        if (c.kib > 0) {
            EXPECT_EQ(host::ParseCommandLine(static_cast<int>(argv.size()), argv.data()).run.threadStackKib, c.kib);
            continue;
        }
        try {
            host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
            // Reached only when the parser did not throw; without it an accepted bad value would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.ExitCode(), 2);
            EXPECT_EQ(std::string(e.what()), "--thread-stack needs " + range + ", not '" + c.value + "' (see --help)");
        }
    }
    // Without it the stack stays glibc's.
    std::vector<char*> plain = {const_cast<char*>("oskvel-host"), const_cast<char*>("--config"),
                                const_cast<char*>("c.json")};
    EXPECT_EQ(host::ParseCommandLine(3, plain.data()).run.threadStackKib, 0u);
}

// Measures the calling thread, so it has to run inside the thread in question. The result stays 0
// if the attributes cannot be read, which matches no expected size. Once pthread_getattr_np has
// succeeded, attr must be destroyed.
std::size_t OwnStackSize() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(HostLimits, AThreadStartedAfterTheSettingHasThatStack) {
    const std::size_t before = host::DefaultThreadStackBytes();
    ASSERT_GT(before, 0u);
#if defined(__SANITIZE_THREAD__)
    // TSan's own bookkeeping refuses threads with stacks under about 1 MiB.
    const std::vector<unsigned long> sizes = {1024ul, 4096ul};
#else
    const std::vector<unsigned long> sizes = {host::MinThreadStackKib(), 256ul, 1024ul};
#endif
    for (const unsigned long kib : sizes) {
        SCOPED_TRACE(kib);
        const host::Result<host::Done> set = host::SetDefaultThreadStack(kib);
        ASSERT_TRUE(set) << set.Problem();
        EXPECT_EQ(host::DefaultThreadStackBytes(), kib * 1024);
        std::size_t seen = 0;
        std::thread([&seen] { seen = OwnStackSize(); }).join();
        EXPECT_EQ(seen, kib * 1024);
    }
    const host::Result<host::Done> restored = host::SetDefaultThreadStack(before / 1024);
    ASSERT_TRUE(restored) << restored.Problem();
    EXPECT_EQ(host::DefaultThreadStackBytes(), before);
}

// While it lives, every thread started gets a stack no address space holds, so none starts.
class NoThreadStarts {
public:
    NoThreadStarts() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        // 128 TiB, or 3 GiB where a size_t has 32 bits.
        const std::size_t huge = sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(std::uint64_t{1} << 47)
                                                            : std::size_t{3} << 30;
        pthread_attr_setstacksize(&attr, huge);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~NoThreadStarts() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

// Each of the host's threads that the system refuses is named as a thread that could not
// start, never as a fault of the database or file it serves; the messages fall back to being
// written by whoever prints them.
TEST(HostLimits, AThreadThatCannotStartIsNamedAsSuch) {
    TempWorkDir work;
    const std::string path = (work.Path() / "h.db").string();
    const auto dbHeld = OpenDb(path);
    host::HistoryDb& db = *dbHeld;
    const auto cache = Must(host::RecordCache::Open((work.Path() / "cache").string()));
    host::SilenceWatch watch({42}, host::SilenceWatch::Clock::now(), [](const std::string&) {});
    host::StatusView status(
        watch, [](uint64_t&, uint64_t&) {}, {}, host::StatusView::Clock::now(), std::chrono::seconds(1), false, "");
    const std::vector<std::pair<std::string, std::function<void()>>> starts = {
        {"the checkpoint thread of database " + path, [&path] { OpenDb(path); }},
        {"the history writer's thread", [&db] { host::HistoryWriter writer(db); }},
        {"the cache writer's thread", [&cache] { host::CacheWriter writer(*cache); }},
        {"the silence watch's thread", [&watch] { watch.StartThread(); }},
        {"the status view's thread", [&status] { status.StartThread(); }},
        {"the signal thread",
         [] {
             host::StopLatch latch;
             host::SignalWaiter waiter(latch);
         }},
    };
    for (const auto& [thread, start] : starts) {
        SCOPED_TRACE(thread);
        const NoThreadStarts refused;
        try {
            start();
            ADD_FAILURE() << "it started";
        } catch (const host::ThreadStartError& e) {
            EXPECT_EQ(host::ThreadStartExit(e).ExitCode(), 1);
            const std::string begins = "cannot start " + thread + ": " + std::strerror(EAGAIN);
            EXPECT_EQ(std::string(e.what()).rfind(begins, 0), 0u) << e.what();
        }
    }
    testing::internal::CaptureStderr();
    {
        const NoThreadStarts refused;
        const host::MessageThread messages;
        host::PrintMessage("still said");
    }
    // The stack size is said too once --thread-stack (or a test before) set one.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("oskvel-host: cannot start the message thread: " + std::string(std::strerror(EAGAIN)), 0), 0u)
        << err;
    const std::string ends = "; the host's lines are written by the threads that print them\noskvel-host: still said\n";
    EXPECT_EQ(err.size() > ends.size() ? err.substr(err.size() - ends.size()) : err, ends) << err;
}

// At the smallest --thread-stack a run either runs or says at once that no thread starts with
// it (a sanitizer's build needs more): never that the database could not be opened.
TEST(HostLimits, TheSmallestThreadStackRunsOrIsRefusedAsSuch) {
    TempWorkDir work;
    work.Write("c.json", R"({"devices": [{"id": 42}]})");
    const std::string kib = std::to_string(host::MinThreadStackKib());
    const Result r =
        RunHost({"--config", "c.json", "--db", "h.db", "--seconds", "1", "--thread-stack", kib}, work.Path().string());
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(r.err.find("cannot open database"), std::string::npos) << r.err;
    if (*r.code == 2) {
        EXPECT_EQ(r.err.rfind("oskvel-host: --thread-stack " + kib + ": no thread starts with a " + kib +
                                  " KiB stack in this build (",
                              0),
                  0u)
            << r.err;
    } else {
        EXPECT_EQ(r.code, 1) << r.err;  // a device without an address saves nothing
        EXPECT_NE(r.err.find("no record was saved"), std::string::npos) << r.err;
    }
}

TEST(HostLimits, EachLimitTheDevicesWouldNotFitInHasItsLine) {
    // A baseline that gives no line even for 10000 devices, so a line in a case below comes from
    // the limit that case sets.
    host::Limits roomy;
    roomy.threadStack = 8u << 20;
    EXPECT_EQ(host::LimitProblems(roomy, 10000), std::vector<std::string>{});

    struct Case {
        const char* what;
        host::Limits limits;
        std::size_t devices;
        std::string line;  // empty: it fits
    };
    auto with = [&](auto set) {
        host::Limits l = roomy;
        set(l);
        return l;
    };
    // Threads are the devices plus 8. For the map count, 32501 devices make 32509 threads, two
    // maps each are 65018, and 512 more give 65530, which just fits; one more device needs 65532.
    // With 256 KiB stacks, 10008 threads take 2502 MiB, which with 256 MiB for the host stays
    // below 3072.
    const std::vector<Case> cases = {
        {"descriptors just enough", with([](host::Limits& l) { l.descriptors = 1032; }), 1000, ""},
        {"descriptors short", with([](host::Limits& l) { l.descriptors = 1024; }), 1000,
         "the descriptor limit of 1024 is short of the 1032 descriptors 1000 device(s) need (one socket each, 32 for "
         "the host): devices past it cannot open their sockets"},
        {"user threads short", with([](host::Limits& l) { l.userThreads = 4096; }), 5000,
         "the thread limit (RLIMIT_NPROC) of 4096 for this user is short of the 5008 threads 5000 device(s) need "
         "(one each, 8 for the host), before the user's other threads"},
        {"kernel threads short", with([](host::Limits& l) { l.kernelThreads = 100; }), 100,
         "kernel.threads-max of 100 is short of the 108 threads 100 device(s) need"},
        {"pid_max just enough", with([](host::Limits& l) { l.pidMax = 32768; }), 32760, ""},
        {"pid_max short", with([](host::Limits& l) { l.pidMax = 32768; }), 100000,
         "kernel.pid_max of 32768 is short of the 100008 threads 100000 device(s) need (each thread takes a pid)"},
        {"map count just enough", with([](host::Limits& l) { l.mapCount = 65530; }), 32501, ""},
        {"map count short", with([](host::Limits& l) { l.mapCount = 65530; }), 32502,
         "vm.max_map_count of 65530 is short of the 65532 memory maps 32502 device(s) need (two per thread stack, "
         "512 for the host)"},
        // armhf with 8 MiB stacks: about 350 devices in 3 GiB.
        {"32-bit address space", with([](host::Limits& l) { l.addressSpace = 3ull << 30; }), 375,
         "383 thread stacks of 8192 KiB take 3065 MiB, which with 256 MiB for the host is more than the 3072 MiB of "
         "address space; --thread-stack makes them smaller"},
        {"32-bit with 256 KiB stacks", with([](host::Limits& l) {
             l.addressSpace = 3ull << 30;
             l.threadStack = 256u << 10;
         }),
         10000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole list is compared, so a second line nobody expected fails too.
        const std::vector<std::string> lines = host::LimitProblems(c.limits, c.devices);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// A config of `n` devices without an address: each starts its thread and reads nothing.
void WriteDevices(const TempWorkDir& work, int n) {
    std::ostringstream c;
    c << "{\"devices\": [";
    for (int i = 1; i <= n; ++i) c << (i > 1 ? ", " : "") << "{\"id\": " << i << "}";
    c << "]}";
    work.Write("c.json", c.str());
}

// Gives the soft and hard limit of a running process as "4096 4096", or an empty string when its
// limits cannot be read.
std::string OpenFilesLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Max open files", 0) == 0) {
            // The label is 14 characters long; the soft and the hard limit follow it, padded with
            // spaces.
            std::istringstream words(l.substr(14));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "";
}

// Twenty devices need 20 + 32 = 52 descriptors. At 40:4096 the host can raise its soft limit and
// must not complain; at 40:40 the hard limit stops it, and it must say so but still run.
TEST(HostLimits, TheHostRaisesItsDescriptorLimitAndSaysWhenTheHardOneIsShort) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    TempWorkDir work;
    WriteDevices(work, 20);
    const std::string line = "oskvel-host: the descriptor limit of 40 is short of the 52 descriptors 20 device(s) need";
    {
        ChildProcess host(UnderPrlimit("--nofile=40:4096", {HostExe(), "--config", "c.json", "--plugin", PluginPath(),
                                                            "--db", "h.db", "--seconds", "30"}),
                          work.Path().string());
        // The limit can only be read from a live process, so the run gets 30 seconds, is awaited
        // until device output appears, and is ended by a signal after the reading.
        ASSERT_TRUE(host.WaitForStdout(
            [](const std::string& out) { return out.find("oskvel::RefreshStatus") != std::string::npos; },
            std::chrono::seconds(20)));
        EXPECT_EQ(OpenFilesLimit(host.Pid()), "4096 4096");
        host.Signal(SIGTERM);
        // Devices without an address save no record, which a run reports with exit status 1.
        EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 1) << host.Stderr();
        EXPECT_EQ(host.Stderr().find("descriptor limit"), std::string::npos) << host.Stderr();
    }
    ChildProcess tight(UnderPrlimit("--nofile=40:40", {HostExe(), "--config", "c.json", "--plugin", PluginPath(),
                                                       "--db", "h.db", "--seconds", "0.5"}),
                       work.Path().string());
    ASSERT_EQ(tight.Wait(std::chrono::seconds(20)), 1) << tight.Stderr();
    const std::vector<std::string> err = Lines(tight.Stderr());
    ASSERT_FALSE(err.empty());
    // Only the start is compared, since the line goes on after "need".
    EXPECT_EQ(err.front().substr(0, line.size()), line) << tight.Stderr();
}

}  // namespace
