// The host's tap on standard output: the plug-in's lines, whole and attributed to the thread
// that wrote them, passed through or captured; and the run's watch on it, which leaves the
// plug-in's lines their lock-free way and still sees the first failed write.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogLine.h"
#include "host/check/StdoutTap.h"
#include "host/run/StdoutWatch.h"

namespace {

TEST(HostStdoutTap, LinesKeepTheirBytesAndTheirWriterWhileThreadsInterleave) {
    for (const bool pass : {true, false}) {
        SCOPED_TRACE(pass ? "passing through" : "capturing");
        std::stringbuf below;
        std::streambuf* real = std::cout.rdbuf(&below);
        std::vector<std::pair<std::thread::id, std::string>> lines;
        std::thread::id other;
        {
            host::StdoutTap tap([&](std::thread::id w, const std::string& l) { lines.emplace_back(w, l); }, pass);
            std::cout << "abc" << std::flush;
            std::thread t([] { std::cout.write("xyz\n12", 6).flush(); });
            other = t.get_id();
            t.join();
            std::cout << "def\nlast, no newline";
        }
        std::cout.rdbuf(real);
        EXPECT_EQ(below.str(), pass ? "abcxyz\n12def\nlast, no newline" : "");
        const auto self = std::this_thread::get_id();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], std::make_pair(other, std::string("xyz")));
        EXPECT_EQ(lines[1], std::make_pair(self, std::string("abcdef")));
        // At the end, what each writer left without '\n', in no particular order.
        const std::set<std::pair<std::thread::id, std::string>> rest(lines.begin() + 2, lines.end());
        EXPECT_EQ(rest, (std::set<std::pair<std::thread::id, std::string>>{{self, "last, no newline"}, {other, "12"}}));
    }
}

// Descriptor 1 on a pipe for the scope; what went into it, or nothing read once the reader is gone.
class PipeOnStdout {
public:
    explicit PipeOnStdout(bool readerGone) {
        std::cout.flush();
        std::fflush(stdout);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        read_ = fds[0];
        if (readerGone) {
            ::close(read_);
            read_ = -1;
        }
    }
    ~PipeOnStdout() {
        // What stdio still holds of a failed write is not for the test's own output.
        __fpurge(stdout);
        std::clearerr(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        if (read_ >= 0) ::close(read_);
    }
    std::string Taken() const {
        std::string text;
        char buf[4096];
        for (ssize_t n; read_ >= 0 && (n = ::read(read_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    int saved_ = -1, read_ = -1;
};

// The lines of many threads go straight to descriptor 1, without the plug-in's lock: one thread
// holding it does not hold them up. (Through the lock they would wait until it is let go, after
// at most 10 s.)
TEST(HostStdoutWatch, LeavesThePluginsLinesTheirLockFreeWay) {
    PipeOnStdout pipe(false);
    std::vector<std::string> failures;
    std::atomic<int> finished{0};
    {
        host::StdoutWatch watch([&](const std::string& why) { failures.push_back(why); });
        EXPECT_TRUE(unidata_log::CoutIsPlainStdout());
        std::vector<std::thread> writers;
        {
            std::unique_lock<std::mutex> held(unidata_log::LineMutex());
            for (int w = 0; w < 4; ++w) {
                writers.emplace_back([w, &finished] {
                    for (int k = 0; k < 50; ++k) {
                        unidata_log::WriteLine("writer " + std::to_string(w) + " line " + std::to_string(k));
                    }
                    ++finished;
                });
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (finished < 4 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(finished.load(), 4) << "the lines waited for the plug-in's lock";
        }
        for (std::thread& t : writers) t.join();
    }
    std::istringstream in(pipe.Taken());
    std::size_t lines = 0;
    for (std::string l; std::getline(in, l); ++lines) EXPECT_EQ(l.rfind("writer ", 0), 0u) << l;
    EXPECT_EQ(lines, 200u);
    EXPECT_TRUE(failures.empty());
}

// A reader that went away: the plug-in's line, refused by the descriptor, goes on through the
// watch, which says so once with the system's words; the host's own writes through std::cout too.
TEST(HostStdoutWatch, SeesTheFirstFailedWriteOfTheLockFreeWayOrTheHosts) {
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    for (const bool pluginFirst : {true, false}) {
        SCOPED_TRACE(pluginFirst ? "a plug-in line first" : "the host's write first");
        PipeOnStdout pipe(true);
        std::vector<std::string> failures;
        {
            host::StdoutWatch watch([&](const std::string& why) { failures.push_back(why); });
            if (pluginFirst) unidata_log::WriteLine("oskvel::RefreshStatus");
            std::cout << "host text" << std::flush;
            unidata_log::WriteLine("rvSize is 0");
        }
        std::cout.clear();
        EXPECT_EQ(failures, std::vector<std::string>{"Broken pipe"});
    }
    std::signal(SIGPIPE, oldPipe);
}

}  // namespace
