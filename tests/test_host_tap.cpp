// The host's tap on standard output: the plug-in's lines, whole and attributed to the thread
// that wrote them, passed through or captured.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "StdoutTap.h"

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

}  // namespace
