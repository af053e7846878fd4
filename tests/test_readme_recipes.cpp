// The README's copy-paste recipes, run as a reader would run them: each block marked
// `<!-- recipe: NAME -->` is taken from README.md, the device's address swapped for bacnet-sim's,
// and run by bash -e from a scratch copy of the source tree whose build/default/oskvel-host is
// this build's (behind the emulator in a cross build).
// A recipe that no longer works, or a marker without a case here, fails the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "HostHarness.h"
#include "TargetCommand.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

struct Recipe {
    std::vector<std::string> lines;  // the block, its indent removed
    int exit = 0;                    // `exit=N` in the marker
};

// Each marker's block: the indented lines after it, up to the first line that is not.
std::map<std::string, Recipe> Recipes(const std::string& readme) {
    static const std::regex marker(R"(<!-- recipe: ([a-z0-9-]+)( exit=([0-9]+))? -->)");
    std::map<std::string, Recipe> out;
    const std::vector<std::string> lines = Lines(readme);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker)) continue;
        Recipe& r = out[m[1].str()];
        if (m[3].matched) r.exit = std::stoi(m[3].str());
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j].empty()) ++j;
        for (; j < lines.size() && (lines[j].empty() || lines[j].rfind("    ", 0) == 0); ++j) {
            r.lines.push_back(lines[j].empty() ? "" : lines[j].substr(4));
        }
        while (!r.lines.empty() && r.lines.back().empty()) r.lines.pop_back();
    }
    return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the recipe no longer has " + from);
    for (std::size_t p = at; p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// A transcript ("$ command", then its output, "..." for lines left out) splits into its commands
// and the lines expected in that order; a plain block is all commands.
void Split(const Recipe& r, std::string& script, std::vector<std::string>& expected) {
    bool transcript = false;
    for (const std::string& l : r.lines) transcript = transcript || l.rfind("$ ", 0) == 0;
    for (const std::string& l : r.lines) {
        if (!transcript || l.rfind("$ ", 0) == 0) {
            script += (transcript ? l.substr(2) : l) + "\n";
        } else if (l != "...") {
            expected.push_back(l);
        }
    }
}

struct Ran {
    std::optional<int> code;
    std::string out, err;
};

// The source tree as a reader has it after the build: examples/ copied, and
// build/default/oskvel-host starting this build's host, which finds its plug-in beside itself.
Ran RunRecipe(const std::string& script) {
    TempWorkDir tree;
    std::filesystem::copy(Env("OSKVEL_SOURCE_DIR") + "/examples", tree.Path() / "examples",
                          std::filesystem::copy_options::recursive);
    std::string exec = "exec";
    for (const std::string& word : TargetCommand({HostExe()})) exec += " '" + word + "'";
    const std::filesystem::path host = tree.Path() / "build" / "default" / "oskvel-host";
    tree.Write("build/default/oskvel-host", "#!/bin/sh\n" + exec + " \"$@\"\n");
    ::chmod(host.c_str(), 0755);
    // A recipe's own scratch directories land in the tree too, and go with it.
    std::filesystem::create_directories(tree.Path() / "tmp");
    const std::string scoped = "export TMPDIR='" + (tree.Path() / "tmp").string() + "'\n" + script;
    ChildProcess shell({"/bin/bash", "-e", "-o", "pipefail", "-c", scoped}, tree.Path().string());
    Ran r;
    r.code = shell.Wait(120s);
    r.out = shell.Stdout();
    r.err = shell.Stderr();
    return r;
}

bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected, std::string& missing) {
    auto at = lines.begin();
    for (const std::string& e : expected) {
        at = std::find(at, lines.end(), e);
        if (at == lines.end()) {
            missing = e;
            return false;
        }
        ++at;
    }
    return true;
}

TEST(ReadmeRecipes, EveryMarkedRecipeRunsAsWritten) {
    const std::map<std::string, Recipe> recipes = Recipes(ReadFile(Env("OSKVEL_SOURCE_DIR") + "/README.md"));
    Simulator sim;

    // Per recipe: how it is pointed at the simulator, and what its run must show beyond the
    // transcript's own lines.
    struct Case {
        std::vector<std::pair<std::string, std::string>> swaps;
        std::vector<std::string> stderrLines;  // in order
        std::size_t historyRows42 = 0;         // rows of device 42 that `history` prints
    };
    const std::map<std::string, Case> cases = {
        {"real-device",
         Case{{{"192.168.1.50", "127.0.0.1"}, {"\"port\": 47808", "\"port\": " + std::to_string(sim.Port())}},
              {"oskvel-host: stopping: 3 rounds done", "oskvel-host: stopped; 3 record(s) saved to history.db"},
              3}},
        {"check-broken", Case{}},
        {"commissioning",
         Case{{{"--target 192.168.1.50", "--target 127.0.0.1:" + std::to_string(sim.Port())},
               {"--ip 192.168.1.50", "--ip 127.0.0.1 --port " + std::to_string(sim.Port())}},
              {"oskvel-host: stopping: 1 round done", "oskvel-host: stopped; 1 record(s) saved to history.db"},
              0}},
    };
    std::set<std::string> named;
    for (const auto& [name, recipe] : recipes) named.insert(name);
    std::set<std::string> tested;
    for (const auto& [name, c] : cases) tested.insert(name);
    EXPECT_EQ(named, tested) << "each README recipe marker needs its case here, and each case its marker";

    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        const auto found = recipes.find(name);
        if (found == recipes.end()) continue;
        ASSERT_FALSE(found->second.lines.empty()) << "no indented block after the marker";
        std::string script;
        std::vector<std::string> expected;
        Split(found->second, script, expected);
        for (const auto& [from, to] : c.swaps) script = Replaced(script, from, to);

        const Ran r = RunRecipe(script);
        ASSERT_TRUE(r.code.has_value()) << "did not end within 120 s\n" << script << r.err;
        EXPECT_EQ(*r.code, found->second.exit) << script << r.out << r.err;
        std::string missing;
        EXPECT_TRUE(InOrder(Lines(r.out), expected, missing)) << "not in the output: " << missing << "\n" << r.out;
        EXPECT_TRUE(InOrder(Lines(r.err), c.stderrLines, missing)) << "not on stderr: " << missing << "\n" << r.err;
        std::size_t rows = 0;
        for (const std::string& l : Lines(r.out)) {
            std::istringstream fields(l);
            std::string seq, device;
            fields >> seq >> device;
            if (device == "42" && !seq.empty() && std::isdigit(static_cast<unsigned char>(seq[0]))) ++rows;
        }
        EXPECT_EQ(rows, c.historyRows42) << r.out;
    }
}

}  // namespace
