// Hostile start-up input for oskvel-host: a config file built to exhaust the JSON reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "HostHarness.h"
#include "TempDir.h"

using namespace harness;

// jsoncpp refuses nesting beyond its stack limit by throwing, not by failing the parse: that is
// still a config error, with the config's exit code and line.
TEST(HostHostileInput, AConfigNestedPastTheReadersLimitIsAConfigError) {
    TempWorkDir work;
    work.Write("deep.json", "{\"devices\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    const Result r = RunHost({"--config", "deep.json", "--db", "h.db"}, work.Path());
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err.rfind("oskvel-host: config deep.json: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work.Path() / "h.db"));
}
