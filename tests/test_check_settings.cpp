// `oskvel-host check` against the plug-in's own load: the settings file both take for a table
// of INI fixtures, what check counts and passes over against the maps a device really holds,
// and the note that a device's thresholds never fire.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostHarness.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "TestDevice.h"

namespace {

using namespace harness;
using TextLines = std::vector<std::string>;

// The output of one check run, split into its device blocks.
std::map<unsigned, TextLines> Blocks(const std::string& out) {
    std::map<unsigned, TextLines> blocks;
    // Points into the map, which stays valid across later insertions because std::map does not
    // move its elements. Null means that no device block is open, so lines ahead of the first
    // device heading are dropped.
    TextLines* current = nullptr;
    for (const std::string& l : harness::Lines(out)) {
        // The prefix is ten characters long, so substr(10) starts at the id. std::stoul stops at
        // the first character that is no digit, and throws when there is no number at all, which
        // fails the test. Indexing creates the block, so a device with a heading and nothing under
        // it still counts as present.
        if (l.rfind("== device ", 0) == 0) {
            current = &blocks[static_cast<unsigned>(std::stoul(l.substr(10)))];
        } else if (l.rfind("== ", 0) == 0) {
            // Another kind of heading closes the block; without this its lines would be added to
            // the device before it.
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
        // Order and repeats are kept, so comparing the result with a one-element list also asserts
        // that the line was printed exactly once. A line that is nothing but the prefix gives an
        // empty string, not a missing element.
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

// The size test has to come first: for a shorter path the unsigned size() - 5 would wrap round.
bool EndsWithYaml(const std::string& path) { return path.size() > 5 && path.compare(path.size() - 5, 5, ".yaml") == 0; }

// This is compared with whole lines of output, so a change to check's wording, down to one
// character, has to be made here as well.
const char kNeverFires[] =
    "-- note:    this device's thresholds and analog reports never fire: the plug-in puts its readings in the "
    "record only and hands the checks no value by signal, so every round skips every signal; its records are "
    "published and saved all the same";

}  // namespace

// Devices 42 and 43 of model oskvel: the plug-in's "parse ini/yaml filename:" line and check's
// "-- file:" line name the same file, or both none.
TEST(CheckSettings, CheckTakesTheFileThePluginTakes) {
    const std::string ini = "[AI]\nsrc = 101-01-001\n[ALARM]\nx = y\n";
    struct Case {
        std::vector<std::string> files;  // a trailing "/" makes a directory
        std::string taken42, taken43;    // "" for none
    };
    // Read down, the rows rank ./ini ahead of ./ini/karsin, the device's id ahead of the model
    // within a directory, and .yaml ahead of .ini. In the third row device 42 takes ./ini/42.ini
    // although oskvel.yaml exists, while 43, having no file of its own, falls through to
    // ./ini/oskvel.yaml.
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
        // A new directory for each row, so that a file written for an earlier row cannot become a
        // candidate in this one.
        TempWorkDir work;
        for (const std::string& f : c.files) {
            // back() needs a name that is not empty, which holds for the rows above. The slash
            // stays in the path given to create_directories, which makes the parent directories
            // too.
            if (f.back() == '/') {
                std::filesystem::create_directories(work.Path() / f);
            } else {
                // The .yaml files are left empty because only the name of the file taken is
                // compared here, not what was loaded from it.
                work.Write(f, EndsWithYaml(f) ? "" : ini);
            }
        }
        work.Write("c.json", R"({"devices": [{"id": 42}, {"id": 43}]})");
        const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
        // Either code will do, since some rows name a file that cannot be read and the subject is
        // which file was chosen. Another code ends the test, with the output shown.
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out << r.err;
        const auto blocks = Blocks(r.out);
        for (const auto& [id, taken] : {std::make_pair(42u, c.taken42), std::make_pair(43u, c.taken43)}) {
            SCOPED_TRACE(id);
            ASSERT_EQ(blocks.count(id), 1u) << r.out;
            const TextLines& block = blocks.at(id);
            // With no file taken, the expected value is a list of one empty string, not an empty
            // list: the plug-in's line must still be printed, with nothing after the colon.
            EXPECT_EQ(After(block, "parse ini/yaml filename:"), TextLines{taken});
            // The one difference between the two lines: check spells out "none" where the plug-in
            // leaves the name blank.
            EXPECT_EQ(After(block, "-- file:    "), TextLines{taken.empty() ? "none" : taken});
        }
    }
}

// Modes 1 and 5 check what jsonData_ holds, which for oskvel is nothing; mode 3 and a mode that
// loads nothing check nothing at all.
TEST(CheckSettings, ThresholdsThatNeverFireAreNotedInModes1And5) {
    TempWorkDir work;
    work.Write("ini/oskvel.ini", "[AI]\nsrc = 101-01-001\n[ALARM]\nx = y\n");
    // Device 1 names no mode and so runs in the default one, and device 5 gives its mode as a
    // string, so both ways of arriving at a mode are covered. The empty thresholdSetting objects
    // show that the note does not depend on having thresholds.
    work.Write("c.json", R"({"devices": [
        {"id": 1, "settings": {"ip": "127.0.0.1"}},
        {"id": 3, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": 3}, "thresholdSetting": {}}},
        {"id": 5, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": "5"}, "thresholdSetting": {}}},
        {"id": 7, "settings": {"ip": "127.0.0.1", "appSetting": {"b_mode": 7}}}]})");
    const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out << r.err;
    const auto blocks = Blocks(r.out);
    // Device id to the number of notes expected; the ids are chosen to equal the modes.
    const std::map<unsigned, std::size_t> expected = {{1, 1}, {3, 0}, {5, 1}, {7, 0}};
    for (const auto& [id, notes] : expected) {
        SCOPED_TRACE(id);
        ASSERT_EQ(blocks.count(id), 1u) << r.out;
        const TextLines& block = blocks.at(id);
        // Counting whole lines catches a note printed twice as well as one left out. The cast is
        // there because std::count returns a signed type.
        EXPECT_EQ(static_cast<std::size_t>(std::count(block.begin(), block.end(), kNeverFires)), notes) << r.out;
    }
}

namespace {

// The stream operator throws on malformed JSON, so a mistyped fixture fails at once and is not
// compared as a half-read value.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

// The device's tables in the order check counts them.
std::vector<const std::map<std::string, ThresholdEntry>*> Tables(const TestDevice& d) {
    // The order is relied on below: positions 0 to 3 are matched with high, second high, low and
    // second low. The pointers lead into the device and must not outlive it.
    return {&d.upThresholdMap_, &d.up2ThresholdMap_, &d.lowThresholdMap_, &d.low2ThresholdMap_};
}

// The first capture group of each problem matching `pattern`.
std::set<std::string> Captured(const TextLines& problems, const std::string& pattern) {
    // A set, so neither the order of the problems nor a repeated one affects a comparison. The
    // pattern must bring its own anchors, since regex_search also matches in the middle of a line.
    std::set<std::string> out;
    const std::regex re(pattern);
    for (const std::string& p : problems) {
        std::smatch m;
        if (std::regex_search(p, m, re)) out.insert(m[1].str());
    }
    return out;
}

// Zero takes the plural, so an empty count reads "0 signal id lists".
std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Device 42 of model oskvel loaded in this process from the same files and settings check ran on:
// check's mode, its "loaded:" counts and what it says is passed over match the maps the device
// holds afterwards.
TEST(CheckSettings, CheckCountsWhatTheDeviceHolds) {
    const std::string nineIds = "[AI]\na = 101-01-001,A\nb = 101-02-001,B\n[ALARM]\nf = 101-17-001,F\ng = 101-18-001\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        // A JSON object as text. It is pasted into the config that check reads and parsed again
        // for the device in this process, so both sides start from the same settings.
        std::string settings;
    };
    // The rows carry no expected counts, because check's report is compared with the device's
    // maps; a new row needs only its input. For the id length, 101-01-001 has ten characters and
    // passes the limit of nine, while 101-01 has six and falls under it.
    const Case cases[] = {
        {"example ini", {{"ini/oskvel.ini", ReadFile(ExampleIni())}}, R"({})"},
        {"ids under nine characters",
         {{"ini/42.ini",
           "[AI]\nok = 101-01-001,A\nshort = 101-01,B\nbare = x\n"
           "[ALARM]\nf = 1\n"}},
         R"({"appSetting": {"b_mode": 1}})"},
        {"no ALARM section", {{"ini/42.ini", "[AI]\na = 101-01-001,A\n"}}, R"({})"},
        {"empty AI section", {{"ini/42.ini", "[AI]\n[ALARM]\nf = 1\n"}}, R"({})"},
        {"yaml taken", {{"ini/42.yaml", nineIds}}, R"({})"},
        {"no file", {}, R"({"appSetting": {"b_mode": "1"}})"},
        {"mode 3 lists",
         {},
         R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
             "full": {"NMAlarmID": "n", "ID": "i", "SignalNumber": 4, "SignalName": "s"},
             "partial": {"ID": "i"}, "none": {}, "text": "x", "list": [1, 2]}})"},
        {"mode 3 no object", {}, R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [1]})"},
        {"mode 3 absent", {}, R"({"appSetting": {"b_mode": 3}})"},
        {"mode 5 tables",
         {},
         R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
             "a": {"ID": "101-01-001", "SignalName": "sa", "UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": 2,
                   "LowValue": "x", "LowReconverValue": 6, "LowAlarmLevel": 1},
             "b": {"ID": "101-02-001", "SignalName": "sb", "Up2Value": 30, "Up2ReconverValue": "", "Up2AlarmLevel": 2,
                   "Low2Value": 1, "Low2ReconverValue": 2, "Low2AlarmLevel": 3},
             "c": {"ID": "101-03-001", "SignalName": "sc", "UpValue": 1, "UpAlarmLevel": 1},
             "d": {"SignalName": "sd", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "e": {"ID": "", "SignalName": "se", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "f": {"ID": "101-06-001", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "g": {"ID": "101-07-001", "SignalName": "", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "h": {"ID": [1], "SignalName": "sh", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "i": 7}})"},
        {"mode 5 same SignalName twice",
         {},
         R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
             "a": {"ID": "1", "SignalName": "s", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
             "b": {"ID": "2", "SignalName": "s", "LowValue": 1, "LowReconverValue": 1, "LowAlarmLevel": 1}}})"},
        {"mode 5 no object", {}, R"({"appSetting": {"b_mode": 5}, "thresholdSetting": "x"})"},
        {"mode 7", {}, R"({"appSetting": {"b_mode": 7}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        for (const auto& [path, text] : c.files) work.Write(path, text);
        // The settings text is spliced in unquoted, so it has to be valid JSON by itself.
        work.Write("c.json", R"({"devices": [{"id": 42, "settings": )" + c.settings + "}]}");
        const Result r = RunHost({"check", "--config", "c.json"}, work.Path().string());
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out << r.err;
        const auto blocks = Blocks(r.out);
        ASSERT_EQ(blocks.count(42u), 1u) << r.out;
        const TextLines& block = blocks.at(42u);
        const TextLines loadedLines = After(block, "-- loaded:  ");
        ASSERT_EQ(loadedLines.size(), 1u) << r.out;
        const std::string& loaded = loadedLines.front();
        const TextLines problems = After(block, "-- problem: ");

        const Json::Value settings = ParseJson(c.settings);
        auto controller = std::make_shared<RecordingController>();
        TestDevice dev;
        {
            // Limited to the load by the inner braces: the capture is destroyed before the
            // assertions below run.
            StdoutCapture quiet;
            // The id has to be known before InitSetting, because the search for the settings file
            // uses it; 42 matches both the config above and the ini/42 fixtures.
            dev.Bind(controller, 42);
            // An exception here does not end the case: the maps are compared in whatever state the
            // load left them.
            try {
                dev.InitSetting(settings);
            } catch (const std::exception&) {
                // The file that does not read: check reports it from InitSetting's own line.
            }
        }

        // The space after the number is part of the comparison, so mode 1 is not satisfied by a
        // line that starts with 15. If the mode line is missing, at(0) throws and the test fails.
        EXPECT_EQ(After(block, "-- mode:    ").at(0).substr(0, std::to_string(dev.b_mode_).size() + 1),
                  std::to_string(dev.b_mode_) + " ")
            << r.out;
        // Branches on the mode the device settled on and not on the settings text, which may leave
        // it out or give it as a string.
        if (dev.b_mode_ == 1) {
            if (dev.aiSignalMap_.empty()) {
                EXPECT_EQ(loaded.rfind("nothing", 0), 0u) << r.out;
                EXPECT_TRUE(dev.alarmSignalIdMap_.empty());
            } else {
                // With two AI entries and one ALARM entry the line reads "2 AI entries, 1 ALARM
                // entry".
                EXPECT_EQ(loaded, Plural(dev.aiSignalMap_.size(), "AI entry", "AI entries") + ", " +
                                      Plural(dev.alarmSignalIdMap_.size(), "ALARM entry", "ALARM entries"));
            }
            // The expectation is worked out from the map itself. As whole sets are compared, a
            // short id that check does not report fails, and so does a reported id that is long
            // enough.
            std::set<std::string> unchecked;
            for (const auto& [key, idName] : dev.aiSignalMap_) {
                if (idName.first.size() < 9) unchecked.insert(key);
            }
            EXPECT_EQ(Captured(problems, R"(^AI (\S+): signal id .* under 9: every round's checks skip it$)"),
                      unchecked)
                << r.out;
        } else if (dev.b_mode_ == 3) {
            const std::size_t n = dev.signalIdMap_.size();
            // No lists can be reported in two ways, as "nothing" or as "0 signal id lists"; the
            // next check ties both to an empty map.
            if (loaded != "nothing") {
                EXPECT_EQ(loaded, Plural(n, "signal id list", "signal id lists"));
            }
            EXPECT_EQ(n == 0, loaded == "nothing" || loaded == "0 signal id lists");
            // Every member either holds a list or is named as skipped, never both.
            const std::set<std::string> skipped = Captured(problems, R"(^thresholdSetting\.(\S+) is not an object)");
            // Indexing a const Json::Value yields null for a missing member and inserts nothing,
            // so an absent thresholdSetting simply has no members to walk. getMemberNames must not
            // be called on an array or a string, hence the isObject test.
            const Json::Value& ts = settings["thresholdSetting"];
            for (const std::string& member : ts.isObject() ? ts.getMemberNames() : std::vector<std::string>{}) {
                // Inequality of two flags is an exclusive or: it fails when the member is both
                // held and named as skipped, and also when it is neither.
                EXPECT_NE(dev.signalIdMap_.count(member) == 1, skipped.count(member) == 1) << member;
            }
            // A part named missing is empty in the device's list.
            for (const auto& [member, list] : dev.signalIdMap_) {
                // The order of the parts in the device's semicolon-separated list.
                const std::string parts[3] = {"NMAlarmID", "ID", "SignalNumber"};
                std::vector<std::string> slots;
                std::stringstream in(list);
                // std::getline yields no final empty part, so ";i;" splits into "" and "i" only.
                // The resize then supplies the third slot, and an empty list becomes three empty
                // slots, which keeps slots[k] in range.
                for (std::string slot; std::getline(in, slot, ';');) slots.push_back(slot);
                slots.resize(3);
                for (std::size_t k = 0; k < 3; ++k) {
                    // The member name goes into the pattern unescaped, so fixture names must be
                    // free of characters special to a regex.
                    const bool named =
                        Captured(problems, "^thresholdSetting\\.(" + member + ") has no " + parts[k] + "$")
                            .count(member) == 1;
                    if (named) {
                        EXPECT_EQ(slots[k], "") << member << " " << parts[k];
                    }
                }
            }
        } else if (dev.b_mode_ == 5) {
            const auto tables = Tables(dev);
            std::size_t all = 0;
            for (const auto* t : tables) all += t->size();
            // An empty result may also be written out as "0 threshold entries" with four zeros,
            // which the other branch checks.
            if (all == 0 && loaded == "no threshold entry") {
                // thresholdSetting missing or of another type
            } else {
                // One entry in the high table and one in the low table read "2 threshold entries
                // (high 1, second high 0, low 1, second low 0)". A signal with several levels
                // counts once in each table that holds it.
                EXPECT_EQ(loaded, Plural(all, "threshold entry", "threshold entries") + " (high " +
                                      std::to_string(tables[0]->size()) + ", second high " +
                                      std::to_string(tables[1]->size()) + ", low " + std::to_string(tables[2]->size()) +
                                      ", second low " + std::to_string(tables[3]->size()) + ")");
            }
            // A member passed over, or a level left out, holds no entry under its SignalName.
            const Json::Value& ts = settings["thresholdSetting"];
            // The tables are keyed by SignalName, not by the member's name. Without a usable name
            // this returns an empty string, so the checks below then require that no entry sits
            // under an empty key. The isObject test guards the lookup for members such as the
            // number 7.
            const auto signalName = [&ts](const std::string& member) {
                const Json::Value& m = ts[member];
                return m.isObject() && m["SignalName"].isString() ? m["SignalName"].asString() : std::string();
            };
            // The dot after thresholdSetting limits the match to problems about one member, so
            // signalName is not asked about a thresholdSetting that is itself no object. The lazy
            // group ends the name at the first " is not" or colon.
            for (const std::string& member :
                 Captured(problems, R"(^thresholdSetting\.(\S+?)(?: is not|:).*: skipped$)")) {
                for (const auto* t : tables) EXPECT_EQ(t->count(signalName(member)), 0u) << member;
            }
            // Must stay in the order that Tables returns.
            const char* levelNames[4] = {"high", "second high", "low", "second low"};
            for (std::size_t k = 0; k < 4; ++k) {
                // A line about "second high" does not match the pattern for "high": the level must
                // follow the colon directly, and the captured name cannot contain a space.
                const std::string pattern =
                    std::string(R"(^thresholdSetting\.(\S+): )") + levelNames[k] + " level left out as incomplete";
                for (const std::string& member : Captured(problems, pattern)) {
                    EXPECT_EQ(tables[k]->count(signalName(member)), 0u) << member << " " << levelNames[k];
                }
            }
        } else {
            // In a mode that loads nothing, the device's maps have to be empty too, not just the
            // report.
            EXPECT_EQ(loaded, "nothing");
            EXPECT_TRUE(dev.aiSignalMap_.empty() && dev.signalIdMap_.empty());
            for (const auto* t : Tables(dev)) EXPECT_TRUE(t->empty());
        }
    }
}
