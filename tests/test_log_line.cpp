// The diagnostic lines: the value text against the stream's and printf's, the write loop's retries, and lines
// of many threads through a pipe or through a replaced std::cout buffer.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogLine.h"

namespace {

// Tests the diagnostic-line functions by comparing float text with a stream's, by driving
// WriteWhole with a scripted write, and by sending WriteLine's output through real descriptors.
// For the last, PipeStdout swaps a pipe in for descriptor 1, WriteFromThreads fills it with lines
// built by Line, and LinesByWriter sorts the collected text by writer.
// ExpectEveryLineWholeAndInOrder then builds each line again with Line and compares. The collected
// text is complete only once Finish has joined the reader thread.
std::string StreamText(float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// What the stream's default format is built on: printf's %g, six significant digits.
std::string PrintfText(float v) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return std::string(text, static_cast<std::size_t>(n));
}

float FromBits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The floats where a six-digit text is hard to get right: zeros and specials of both signs, the
// ends of the ranges, subnormals, where %g changes from fixed to exponent (1e-5 / 1e-4 and
// 999999.5 / 1e6), halfway cases that round to even or away (0.5 units of the sixth digit),
// and floats next to powers of ten.
std::vector<float> TrickyFloats() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f,
                            -0.0f,
                            nan,
                            -nan,
                            inf,
                            -inf,
                            1e-5f,
                            -1e-5f,
                            1e-4f,
                            9.99999e-5f,
                            9.999995e-5f,
                            0.0001234567f,
                            0.1f,
                            1.0f / 3.0f,
                            2.0f / 3.0f,
                            -2.5f,
                            21.5f,
                            123456.0f,
                            -123456.0f,
                            999999.0f,
                            999999.5f,
                            999999.4f,
                            1234567.0f,
                            1234565.0f,
                            1234575.0f,
                            16777216.0f,
                            1e38f,
                            FLT_MAX,
                            -FLT_MAX,
                            FLT_MIN,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            1e-40f,
                            std::nextafter(FLT_MIN, 0.0f),
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(1.0f, 0.0f),
                            0.5f,
                            100000.0f,
                            1e6f,
                            1.5f,
                            2.25f,
                            1.000005f,
                            1.0000049f,
                            9.5f,
                            0.000125f,
                            65535.8f,
                            -40.8627f,
                            FromBits(0x7fc00001),
                            FromBits(0xffc00001),
                            FromBits(0x7f800001)};
    for (int e = -45; e <= 38; ++e) {
        const float p = static_cast<float>(std::pow(10.0, e));
        v.push_back(p);
        v.push_back(std::nextafter(p, 0.0f));
        v.push_back(std::nextafter(p, inf));
        v.push_back(-p);
    }
    return v;
}

TEST(LogLine, LogLineFloatIsTheStreamsDefaultTextByteForByte) {
    for (const float v : TrickyFloats()) {
        SCOPED_TRACE(PrintfText(v));
        EXPECT_EQ(unidata_log::LogLineFloat(v), StreamText(v));
        EXPECT_EQ(unidata_log::LogLineFloat(v), PrintfText(v));
    }
    // Spelled out, so that all three cannot drift together.
    const std::map<float, std::string> known = {{1234567.0f, "1.23457e+06"},
                                                {123456.0f, "123456"},
                                                {1e-5f, "1e-05"},
                                                {21.5f, "21.5"},
                                                {-2.5f, "-2.5"},
                                                {0.1f, "0.1"},
                                                {999999.5f, "1e+06"},
                                                {0.0001234567f, "0.000123457"}};
    for (const auto& k : known) EXPECT_EQ(unidata_log::LogLineFloat(k.first), k.second);
    EXPECT_EQ(unidata_log::LogLineFloat(-0.0f), "-0");
    EXPECT_EQ(unidata_log::LogLineFloat(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(unidata_log::LogLineFloat(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(unidata_log::LogLineFloat(1e-40f), "9.99995e-41");  // a subnormal keeps fewer bits
}

// Random bit patterns cover every exponent and sign alike (NaNs included); random values near the
// sensors' range cover the texts a round prints most. Fixed seeds: a failure comes back.
TEST(LogLine, LogLineFloatMatchesPrintfOverRandomFloats) {
    std::mt19937 bits(20261221);
    std::mt19937 near(5156);
    std::uniform_real_distribution<float> sensor(-1000.0f, 70000.0f);
    std::size_t differ = 0;
    for (int i = 0; i < 200000; ++i) {
        const float a = FromBits(static_cast<uint32_t>(bits()));
        const float b = sensor(near);
        for (const float v : {a, b}) {
            if (unidata_log::LogLineFloat(v) == PrintfText(v)) continue;
            if (++differ <= 5) ADD_FAILURE() << PrintfText(v) << " came out as " << unidata_log::LogLineFloat(v);
        }
    }
    EXPECT_EQ(differ, 0u);
}

// What a scripted write returns, call by call: a count taken, or -1 with an errno.
struct Step {
    // Zero or more is the most this call takes, capped at what is offered; below zero the call
    // fails with `error`.
    ssize_t result;
    int error;
};

// Each case checks the result, the bytes taken and the exact number of calls. In "interrupted
// between partials" the calls take 1 byte, fail, take 5, fail, and the fifth, beyond the script,
// takes the rest: 5 calls. The count also shows that a failure ends the loop: after EBADF on the
// second call there is no third.
TEST(LogLine, WriteWholeRetriesInterruptsAndPartialWrites) {
    struct Case {
        const char* name;
        std::vector<Step> script;  // beyond it, each call takes everything offered
        bool ok;
        std::string written;
        std::size_t calls;
    };
    const std::string line = "10.0.0.7 get 0 22220 value:21.5\n";
    const Case cases[] = {
        {"whole at once", {}, true, line, 1},
        {"interrupted first", {{-1, EINTR}}, true, line, 2},
        {"partial, then the rest", {{3, 0}}, true, line, 2},
        {"interrupted between partials", {{1, 0}, {-1, EINTR}, {5, 0}, {-1, EINTR}}, true, line, 5},
        {"an error drops the rest", {{4, 0}, {-1, EBADF}}, false, line.substr(0, 4), 2},
        {"nothing taken is an error", {{0, 0}}, false, "", 1},
        {"a full pipe of a non-blocking descriptor", {{-1, EAGAIN}}, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        std::size_t calls = 0;
        const bool ok = unidata_log::WriteWhole(
            [&](const char* p, std::size_t n) -> ssize_t {
                // Counted before the script is looked at, so failed calls count too.
                const std::size_t k = calls++;
                if (k < c.script.size()) {
                    const Step s = c.script[k];
                    if (s.result < 0) {
                        // errno is what tells the write loop an interrupt from a real error: EINTR
                        // must bring another call, EBADF and EAGAIN none.
                        errno = s.error;
                        return -1;
                    }
                    const std::size_t take = std::min(n, static_cast<std::size_t>(s.result));
                    written.append(p, take);
                    return static_cast<ssize_t>(take);
                }
                written.append(p, n);
                return static_cast<ssize_t>(n);
            },
            line.data(), line.size());
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(calls, c.calls);
    }
}

// Descriptor 1 into a pipe for a scope, read to the end by a thread of its own.
class PipeStdout {
public:
    PipeStdout() {
        // Text buffered earlier must leave before the switch, or it would turn up in the pipe and
        // in the result.
        std::cout.flush();
        std::fflush(stdout);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        saved_ = ::dup(1);
        if (saved_ < 0 || ::dup2(fds[1], 1) < 0) throw std::runtime_error("cannot redirect fd 1");
        ::close(fds[1]);
        // With the original write end closed above, descriptor 1 is the one left in this process,
        // so putting it back in Finish ends the stream.
        readFd_ = fds[0];
        // The pipe is drained while the test writes; otherwise writers would block once it was
        // full and never reach Finish.
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(readFd_, buf, sizeof buf);
                if (n > 0) {
                    text_.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
        });
    }
    // Puts descriptor 1 back and returns all that went into the pipe.
    std::string Finish() {
        // Both buffers are emptied while descriptor 1 is still the pipe; later, their text would
        // go to the real output and be missing from the result.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);  // the pipe's last write end closes: the reader sees its end
        ::close(saved_);
        // Tells the destructor that Finish has run, so the thread is not joined twice.
        saved_ = -1;
        // Joining before descriptor 1 is restored would wait forever. After the join text_ belongs
        // to this thread alone and needs no lock.
        reader_.join();
        ::close(readFd_);
        return text_;
    }
    // Covers a test that leaves early: descriptor 1 is restored, and reader_ is joined, as
    // destroying a joinable std::thread ends the process.
    ~PipeStdout() {
        if (saved_ >= 0) Finish();
    }

private:
    int saved_ = -1;
    int readFd_ = -1;
    std::thread reader_;
    std::string text_;
};

// Each writer's lines, split out of the text by their writer's tag, in the order they came.
std::map<int, std::vector<std::string>> LinesByWriter(const std::string& text, std::size_t& stray) {
    std::map<int, std::vector<std::string>> by;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        int w = -1;
        std::size_t used = 0;
        if (l.rfind("writer ", 0) == 0) w = std::stoi(l.substr(7), &used);
        if (w < 0) {
            ++stray;
            continue;
        }
        by[w].push_back(l);
    }
    return by;
}

std::string Line(int writer, int k) {
    // Lengths vary, so torn writes would show as lines of the wrong shape.
    return "writer " + std::to_string(writer) + " line " + std::to_string(k) + " " +
           std::string(static_cast<std::size_t>(k % 97), static_cast<char>('a' + writer));
}

void WriteFromThreads(int writers, int lines) {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is captured by value because the loop changes it while earlier threads run.
        threads.emplace_back([w, lines] {
            for (int k = 0; k < lines; ++k) unidata_log::WriteLine(Line(w, k));
        });
    }
    for (auto& t : threads) t.join();
}

void ExpectEveryLineWholeAndInOrder(const std::string& text, int writers, int lines) {
    std::size_t stray = 0;
    const auto by = LinesByWriter(text, stray);
    EXPECT_EQ(stray, 0u);
    ASSERT_EQ(by.size(), static_cast<std::size_t>(writers));
    for (const auto& p : by) {
        // Stops here on a wrong count, which keeps the indexing below in range.
        ASSERT_EQ(p.second.size(), static_cast<std::size_t>(lines)) << "writer " << p.first;
        for (int k = 0; k < lines; ++k) EXPECT_EQ(p.second[static_cast<std::size_t>(k)], Line(p.first, k));
    }
}

TEST(LogLine, LinesOfManyThreadsArriveWholeThroughAPipe) {
    constexpr int kWriters = 8, kLines = 400;  // far more than the pipe holds at once
    PipeStdout out;
    WriteFromThreads(kWriters, kLines);
    // Finishing before the checks lets their failure messages reach the real output.
    const std::string text = out.Finish();
    ExpectEveryLineWholeAndInOrder(text, kWriters, kLines);
}

TEST(LogLine, TextLeftInStdoutsBufferComesBeforeTheNextLine) {
    PipeStdout out;
    std::cout << "host text, not flushed; ";
    std::printf("printf text; ");
    // WriteLine has to push out what std::cout and stdio still hold before its own line, and it
    // adds the newline itself.
    unidata_log::WriteLine("oskvel::RefreshStatus");
    std::cout << "after\n";
    EXPECT_EQ(out.Finish(), "host text, not flushed; printf text; oskvel::RefreshStatus\nafter\n");
}

TEST(LogLine, AReplacedCoutBufferGetsTheLinesAndDescriptorOneNone) {
    constexpr int kWriters = 4, kLines = 200;
    PipeStdout out;
    std::stringbuf below;
    std::streambuf* real = std::cout.rdbuf(&below);
    WriteFromThreads(kWriters, kLines);
    // Put back before `below` goes out of scope, and before Finish flushes std::cout.
    std::cout.rdbuf(real);
    EXPECT_EQ(out.Finish(), "");
    ExpectEveryLineWholeAndInOrder(below.str(), kWriters, kLines);
}

// A line the descriptor refuses (its reader gone) goes on through std::cout, whose state then
// shows the failure as it would for a line written through it.
TEST(LogLine, ALineTheDescriptorRefusesShowsInCoutsState) {
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    ASSERT_TRUE(unidata_log::CoutIsPlainStdout());
    ASSERT_TRUE(std::cout.good());
    unidata_log::WriteLine("oskvel::RefreshStatus");
    const bool bad = std::cout.bad();
    __fpurge(stdout);
    std::clearerr(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::cout.clear();
    std::signal(SIGPIPE, oldPipe);
    EXPECT_TRUE(bad);
}

}  // namespace
