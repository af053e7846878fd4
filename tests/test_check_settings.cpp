// `oskvel-host check` against the plug-in's own load: the settings file both take for a table
// of INI fixtures, and the note that a device's thresholds never fire.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostHarness.h"
#include "TempDir.h"

namespace {

using namespace harness;
using TextLines = std::vector<std::string>;

// The output of one check run, split into its device blocks.
std::map<unsigned, TextLines> Blocks(const std::string& out) {
    std::map<unsigned, TextLines> blocks;
    TextLines* current = nullptr;
    for (const std::string& l : harness::Lines(out)) {
        if (l.rfind("== device ", 0) == 0) {
            current = &blocks[static_cast<unsigned>(std::stoul(l.substr(10)))];
        } else if (l.rfind("== ", 0) == 0) {
            current = nullptr;
        } else if (current != nullptr) {
            current->push_back(l);
        }
    }
    return blocks;
}

// What follows `prefix` on the block's lines that start with it.
TextLines After(const TextLines& block, const std::string& prefix) {
    TextLines out;
    for (const std::string& l : block) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

bool EndsWithYaml(const std::string& path) { return path.size() > 5 && path.compare(path.size() - 5, 5, ".yaml") == 0; }

const char kNeverFires[] =
    "-- note:    this device's thresholds never fire: oskvel keeps the default GenJsonData, so its jsonData_ holds "
    "no values and every round's checks skip every signal";

}  // namespace

// Devices 42 and 43 of model oskvel: the plug-in's "parse ini/yaml filename:" line and check's
// "-- file:" line name the same file, or both none.
TEST(CheckSettings, CheckTakesTheFileThePluginTakes) {
    const std::string ini = "[AI]\nsrc = 101-01-001\n[ALARM]\nx = y\n";
    struct Case {
        std::vector<std::string> files;  // a trailing "/" makes a directory
        std::string taken42, taken43;    // "" for none
    };
    const Case cases[] = {
        {{}, "", ""},
        {{"ini/42.yaml", "ini/42.ini", "ini/43.ini"}, "./ini/42.yaml", "./ini/43.ini"},
        {{"ini/42.ini", "ini/oskvel.yaml"}, "./ini/42.ini", "./ini/oskvel.yaml"},
        {{"ini/oskvel.yaml", "ini/oskvel.ini"}, "./ini/oskvel.yaml", "./ini/oskvel.yaml"},
        {{"ini/oskvel.ini", "ini/karsin/42.ini", "ini/karsin/43.yaml"}, "./ini/oskvel.ini", "./ini/oskvel.ini"},
        {{"ini/karsin/42.yaml", "ini/karsin/oskvel.ini"}, "./ini/karsin/42.yaml", "./ini/karsin/oskvel.ini"},
        {{"ini/karsin/42.ini", "ini/karsin/oskvel.yaml"}, "./ini/karsin/42.ini", "./ini/karsin/oskvel.yaml"},
        {{"ini/karsin/oskvel.yaml", "ini/karsin/oskvel.ini"}, "./ini/karsin/oskvel.yaml", "./ini/karsin/oskvel.yaml"},
        {{"ini/karsin/43.ini"}, "", "./ini/karsin/43.ini"},
        // Another model's or data id's file, and a file in neither directory, are no candidates.
        {{"ini/042.ini", "ini/other.ini", "42.ini", "ini/other/42.ini", "ini/karsin/oskvel.ini"},
         "./ini/karsin/oskvel.ini",
         "./ini/karsin/oskvel.ini"},
        // Existence is all the search asks: a directory is taken, and then fails to read.
        {{"ini/42.ini/", "ini/oskvel.ini"}, "./ini/42.ini", "./ini/oskvel.ini"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& f : c.files) name += f + " ";
        SCOPED_TRACE(name);
        TempWorkDir work;
        for (const std::string& f : c.files) {
            if (f.back() == '/') {
                std::filesystem::create_directories(work.Path() / f);
            } else {
                work.Write(f, EndsWithYaml(f) ? "" : ini);
            }
        }
        work.Write("c.json", R"({"devices": [{"id": 42}, {"id": 43}]})");
        const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out << r.err;
        const auto blocks = Blocks(r.out);
        for (const auto& [id, taken] : {std::make_pair(42u, c.taken42), std::make_pair(43u, c.taken43)}) {
            SCOPED_TRACE(id);
            ASSERT_EQ(blocks.count(id), 1u) << r.out;
            const TextLines& block = blocks.at(id);
            EXPECT_EQ(After(block, "parse ini/yaml filename:"), TextLines{taken});
            EXPECT_EQ(After(block, "-- file:    "), TextLines{taken.empty() ? "none" : taken});
        }
    }
}

// Modes 1 and 5 check what jsonData_ holds, which for oskvel is nothing; mode 3 and a mode that
// loads nothing check nothing at all.
TEST(CheckSettings, ThresholdsThatNeverFireAreNotedInModes1And5) {
    TempWorkDir work;
    work.Write("ini/oskvel.ini", "[AI]\nsrc = 101-01-001\n[ALARM]\nx = y\n");
    work.Write("c.json", R"({"devices": [
        {"id": 1, "settings": {"ip": "127.0.0.1"}},
        {"id": 3, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": 3}, "thresholdSetting": {}}},
        {"id": 5, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": "5"}, "thresholdSetting": {}}},
        {"id": 7, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": 7}}}]})");
    const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out << r.err;
    const auto blocks = Blocks(r.out);
    const std::map<unsigned, std::size_t> expected = {{1, 1}, {3, 0}, {5, 1}, {7, 0}};
    for (const auto& [id, notes] : expected) {
        SCOPED_TRACE(id);
        ASSERT_EQ(blocks.count(id), 1u) << r.out;
        const TextLines& block = blocks.at(id);
        EXPECT_EQ(static_cast<std::size_t>(std::count(block.begin(), block.end(), kNeverFires)), notes) << r.out;
    }
}
