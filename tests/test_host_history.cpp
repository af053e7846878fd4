// `oskvel-host history` from a fixture database: each device's gaps in the table and none in
// the CSV, --since in local time or milliseconds, and the refused uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "HistoryFixture.h"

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
        {{"--svg", "c.svg"}, 2, "oskvel-host: --svg needs --device ID (see --help)\n"},
        {{"--device", "42", "--svg", "c.svg", "--csv"},
         2,
         "oskvel-host: --svg and --csv do not go together (see --help)\n"},
        {{"--since", "2026-02-30"},
         2,
         "oskvel-host: --since needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not "
         "'2026-02-30' (see --help)\n"},
        {{"--since", "yesterday"},
         2,
         "oskvel-host: --since needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not "
         "'yesterday' (see --help)\n"},
        {{"--device", "5", "--svg", "c.svg"},
         1,
         "oskvel-host: no records of device 5 in h.db to chart; c.svg not written\n"},
        {{"--device", "42", "--svg", "nodir/c.svg"},
         5,
         "oskvel-host: cannot write chart nodir/c.svg: No such file or directory\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.back());
        const Result r = History(b.args);
        EXPECT_EQ(r.code, b.code);
        EXPECT_EQ(r.err, b.err);
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "c.svg"));
    }
}


}  // namespace
