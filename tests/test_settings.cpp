// Settings loading: the settings mode, the INI file search and its sections, the mode-3 id
// lists, the mode-5 threshold tables, and a load running while rounds complete.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "TestDevice.h"

namespace {

using Lines = std::vector<std::string>;
using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using StrMap = std::map<std::string, std::string>;
// alarm id, threshold, recover value, active, level
using Rule = std::tuple<std::string, float, float, bool, int>;
using RuleMap = std::map<std::string, Rule>;

// Runs InitSetting on a TestDevice and compares the lines it prints, the maps it fills and the
// calls that reach a RecordingController. J builds the settings from JSON text, and the fixture's
// Load captures the output of one call. Mode 1 reads an INI file found relative to the working
// directory, mode 3 builds id lists and mode 5 builds threshold tables. Loads into one device
// build on its earlier state, so table-driven tests either use a fresh device per row or reset
// what they check.
Json::Value J(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) {
        ADD_FAILURE() << "bad JSON in test: " << errors << text;
    }
    return v;
}

// Copies each entry into a tuple, whose ready-made equality lets EXPECT_EQ compare a whole table
// at once. The floats are compared exactly, which also works for infinities.
RuleMap Rules(const std::map<std::string, ThresholdEntry>& table) {
    RuleMap out;
    for (const auto& e : table) {
        const ThresholdEntry& r = e.second;
        out[e.first] = Rule(r.alarmId, r.threshold, r.recoverValue, r.active, r.alarmLevel);
    }
    return out;
}

// volt_a carries an id and a name separated by a comma. volt_b has no comma, so its id is expected
// to serve as its name too.
const char* const kWorkedExample =
    "; device signals\n"
    "[AI]\n"
    "volt_a = 101-01-001,Voltage A\n"
    "volt_b = 101-02-001\n"
    "[ALARM]\n"
    "fault = 101-17-001,Device fault\n";

// Binds one device with data id 42 to a recording controller inside a temporary directory. The
// directory is declared first, so it is set up before the device and removed after it.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // A result of 7 differs from the initial -1 of the result member, so a test that sees 7
        // knows that the host base's answer came back through InitSetting.
        controller->initSettingResult = 7;
        dev.Bind(controller, 42);
    }

    // Returns the printed lines and leaves the return value in result, so one call lets a test
    // check both. The capture covers just this InitSetting.
    Lines Load(const Json::Value& settings) {
        StdoutCapture capture;
        result = dev.InitSetting(settings);
        return capture.Lines();
    }

    TempWorkDir dir;
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    TestDevice dev;
    int result = -1;
};

TEST_F(Settings, WorkedExample) {
    dir.Write("ini/oskvel.ini", kWorkedExample);
    const Json::Value settings = J(R"({"appSetting": {"b_mode": 1}, "other": "kept"})");

    // The alarm line comes before the AI list. "101-01-001,Voltage A" splits into id and name,
    // while volt_b prints its id twice because its value has no comma.
    EXPECT_EQ(Load(settings),
              (Lines{"InitSetting 42 b_mode_:1", "parse ini/yaml filename:./ini/oskvel.ini",
                     "alarmSignalIdMap_ fault : 101-17-001", "AI 42", "first:volt_a second:101-01-001 name:Voltage A",
                     "first:volt_b second:101-02-001 name:101-02-001"}));
    EXPECT_EQ(dev.aiSignalMap_,
              (AiMap{{"volt_a", {"101-01-001", "Voltage A"}}, {"volt_b", {"101-02-001", "101-02-001"}}}));
    EXPECT_EQ(dev.alarmSignalIdMap_, (StrMap{{"fault", "101-17-001"}}));
    EXPECT_EQ(dev.data_.id, 42u);
    EXPECT_EQ(dev.b_mode_, 1);

    // The host base's share comes last, with the same settings, and its result is the result.
    EXPECT_EQ(result, 7);
    const auto calls = controller->Of("InitSetting");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dataId, 42u);
    // The whole object reaches the base, including the member "other" that the device itself has
    // no use for.
    EXPECT_EQ(calls[0].settings, settings);
}

// None of these give a mode: b_mode_ stays 1 and the (absent) settings file is searched for.
TEST_F(Settings, SettingsWithoutModeKeepMode1) {
    // The rows fail at different depths: no appSetting at all, an appSetting that is no object, or
    // a b_mode that is null, an array or an object and so has no plain text.
    const char* const cases[] = {
        "{}",
        "null",
        R"({"appSetting": null})",
        R"({"appSetting": "b_mode"})",
        R"({"appSetting": [{"b_mode": 5}]})",
        R"({"appSetting": {}})",
        R"({"appSetting": {"b_mode": null}})",
        R"({"appSetting": {"b_mode": [5]}})",
        R"({"appSetting": {"b_mode": {"v": 5}}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        controller->Clear();
        // The device is shared by all rows, so the mode is put back before each load.
        dev.b_mode_ = 1;
        // The line "InitSetting 42 b_mode_:..." is missing because no mode was given. With no
        // settings file the name is printed empty, nothing is parsed, and the load still ends
        // normally with the base's result.
        EXPECT_EQ(Load(J(text)), (Lines{"data_id:42 model:oskvel b ini not found", "parse ini/yaml filename:"}));
        EXPECT_EQ(dev.b_mode_, 1);
        EXPECT_TRUE(dev.aiSignalMap_.empty());
        EXPECT_EQ(result, 7);
        EXPECT_EQ(controller->Count("InitSetting"), 1u);
    }
}

// Settings that are no object (nor null) have no members to look up: the JSON library's own
// refusal leaves InitSetting, after the data id and before anything is loaded or printed.
TEST_F(Settings, SettingsOtherThanAnObjectFailInTheJsonLibrary) {
    // The file is there so that a row which gets past the lookup loads two signals. An empty
    // aiSignalMap_ in the failing rows then proves that the exception came first.
    dir.Write("ini/oskvel.ini", kWorkedExample);
    const struct {
        const char* settings;
        bool fails;
    } cases[] = {
        {"[1, 2]", true},    {"[]", true},
        {R"("text")", true}, {R"("")", true},
        {"5", true},         {"-1.5", true},
        {"true", true},      {"false", true},
        {"null", false},     {R"({"appSetting": {"b_mode": 1}})", false},
    };
    // Each row gets its own device, since signals loaded by one row would otherwise still be in
    // the map for the next. The controller is shared and therefore cleared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        TestDevice fresh;
        fresh.Bind(controller, 42);
        controller->Clear();
        StdoutCapture capture;
        std::string what = "none";
        try {
            fresh.InitSetting(J(c.settings));
        } catch (const Json::LogicError& e) {
            what = e.what();
        }
        const Lines lines = capture.Lines();
        // The data id is checked for failing rows too: it is stored before the settings are looked
        // into, so it survives the exception.
        EXPECT_EQ(fresh.data_.id, 42u);
        EXPECT_EQ(fresh.b_mode_, 1);
        if (c.fails) {
            EXPECT_EQ(what, "in Json::Value::find(begin, end): requires objectValue or nullValue");
            EXPECT_EQ(lines, Lines{});
            EXPECT_TRUE(fresh.aiSignalMap_.empty());
            EXPECT_EQ(controller->Count("InitSetting"), 0u);
        } else {
            EXPECT_EQ(what, "none");
            // Only the last line is compared, because the two succeeding rows start differently:
            // null gives no mode and prints no mode line, the object does.
            EXPECT_EQ(lines.back(), "first:volt_b second:101-02-001 name:101-02-001");
            EXPECT_EQ(fresh.aiSignalMap_.size(), 2u);
            EXPECT_EQ(controller->Count("InitSetting"), 1u);
        }
    }
}

TEST_F(Settings, ModeIsTheTextOfBModeAsByAtoi) {
    // A file and thresholds for every mode, so the mode shows in what gets loaded.
    dir.Write("ini/oskvel.ini", kWorkedExample);
    // The rule "t" is complete for an upper threshold in mode 5 and also gives an id list in mode
    // 3. The other modes tested ignore it, so the sizes of the two maps tell which branch ran.
    const std::string thresholds =
        R"("thresholdSetting": {"t": {"ID": "A1", "SignalName": "temp", "UpValue": 30,
                                      "UpReconverValue": 28, "UpAlarmLevel": 2}})";
    struct Case {
        const char* mode;
        int expected;
        Lines lines;
    };
    // The text is read as atoi reads it: leading space is skipped and reading stops at the first
    // character that is no digit, so " 3x" gives 3 and 5.9 gives 5. Text without a leading number,
    // such as "abc" or true, gives 0. In mode 3 the rule has an ID but no NMAlarmID or
    // SignalNumber, hence two messages and the list ";A1;;".
    const Case cases[] = {
        {R"("5")", 5, {"InitSetting 42 b_mode_:5"}},
        {"5", 5, {"InitSetting 42 b_mode_:5"}},
        {"5.9", 5, {"InitSetting 42 b_mode_:5"}},  // the text 5.9000000000000004
        {R"(" 3x")",
         3,
         {"InitSetting 42 b_mode_:3", "here 1", "here 2", "here t", "42 NMAlarmID is missing",
          "42 SignalNumber is missing", "vostel:t:;A1;; level:0 value:0"}},
        {R"("abc")", 0, {"InitSetting 42 b_mode_:0"}},
        {"true", 0, {"InitSetting 42 b_mode_:0"}},
        {"-1", -1, {"InitSetting 42 b_mode_:-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestDevice fresh;
        fresh.Bind(controller, 42);
        Lines lines;
        {
            StdoutCapture capture;
            // The mode is pasted in as raw JSON, so a row chooses the type as well as the value:
            // "5" in quotes is a string, 5 without them a number.
            fresh.InitSetting(J(std::string(R"({"appSetting": {"b_mode": )") + c.mode + "}, " + thresholds + "}"));
            lines = capture.Lines();
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(fresh.b_mode_, c.expected);
        // The INI file is present for every row, so an empty map shows that none of these modes
        // reads it.
        EXPECT_TRUE(fresh.aiSignalMap_.empty());
        EXPECT_EQ(fresh.upThresholdMap_.size(), c.expected == 5 ? 1u : 0u);
        EXPECT_EQ(fresh.signalIdMap_.size(), c.expected == 3 ? 1u : 0u);
    }
}

TEST_F(Settings, SearchTakesTheFirstExistingCandidate) {
    // Highest priority first. The directory ini comes before ini/karsin, within a directory the
    // data id comes before the model, and for the same name .yaml comes before .ini.
    const std::string order[] = {
        "ini/42.yaml",        "ini/42.ini",        "ini/oskvel.yaml",        "ini/oskvel.ini",
        "ini/karsin/42.yaml", "ini/karsin/42.ini", "ini/karsin/oskvel.yaml", "ini/karsin/oskvel.ini",
    };
    struct Case {
        std::vector<std::string> present;
        std::string taken;
    };
    std::vector<Case> cases;
    // Each candidate wins over all that follow it.
    for (std::size_t first = 0; first < 8; ++first) {
        // Takes the tail of the list from first on. For first = 0 all eight files exist and
        // ini/42.yaml must win; for first = 7 only ini/karsin/oskvel.ini is left.
        cases.push_back({std::vector<std::string>(order + first, order + 8), order[first]});
    }
    // Pairs with gaps between them: a model file directly in ini beats a data id file in
    // ini/karsin, and within ini/karsin the data id beats the model.
    cases.push_back({{"ini/oskvel.ini", "ini/karsin/42.ini"}, "ini/oskvel.ini"});
    cases.push_back({{"ini/karsin/oskvel.ini", "ini/karsin/42.yaml"}, "ini/karsin/42.yaml"});
    // Another model's or data id's file is no candidate.
    cases.push_back({{"ini/43.ini", "ini/other.ini", "ini/042.ini", "ini/karsin/oskvel.ini"}, "ini/karsin/oskvel.ini"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        TempWorkDir work;
        // An INI file names itself in its AI section; a YAML file is never read, so it may hold anything.
        for (const std::string& path : c.present) {
            // The length test keeps path.size() - 5 from wrapping around, as the size is unsigned.
            const bool yaml = path.size() > 5 && path.compare(path.size() - 5, 5, ".yaml") == 0;
            // The INI text stores its own path as the value of src, so the printed id tells which
            // file was really read. The YAML text has an unmatched bracket and would raise a
            // reader error if it were parsed.
            work.Write(path, yaml ? "[[ not an ini file\n" : "[AI]\nsrc = " + path + "\n[ALARM]\nx = y\n");
        }
        TestDevice fresh;
        fresh.Bind(controller, 42);
        StdoutCapture capture;
        fresh.InitSetting(J("{}"));
        const Lines lines = capture.Lines();
        const bool yaml = c.taken.compare(c.taken.size() - 5, 5, ".yaml") == 0;
        if (yaml) {
            // A YAML file is named as the one chosen, but nothing is loaded from it. On a fresh
            // device the heading "AI 42" is therefore followed by no signals.
            EXPECT_EQ(lines, (Lines{"parse ini/yaml filename:./" + c.taken, "AI 42"}));
            EXPECT_TRUE(fresh.aiSignalMap_.empty());
            EXPECT_TRUE(fresh.alarmSignalIdMap_.empty());
        } else {
            EXPECT_EQ(lines, (Lines{"parse ini/yaml filename:./" + c.taken, "alarmSignalIdMap_ x : y", "AI 42",
                                    "first:src second:" + c.taken + " name:" + c.taken}));
            EXPECT_EQ(fresh.aiSignalMap_, (AiMap{{"src", {c.taken, c.taken}}}));
        }
    }
}

TEST_F(Settings, ModelNamesTheFile) {
    dir.Write("ini/karsin/other-model.ini", "[AI]\nk = id,name\n[ALARM]\nx = y\n");
    // A model other than the one the fixture's device uses, with data id 7, so that both the file
    // name and the number in the heading must come from this device.
    TestDevice other("other-model");
    other.Bind(controller, 7);
    StdoutCapture capture;
    other.InitSetting(J("{}"));
    EXPECT_EQ(capture.Lines(), (Lines{"parse ini/yaml filename:./ini/karsin/other-model.ini", "alarmSignalIdMap_ x : y",
                                      "AI 7", "first:k second:id name:name"}));
}

// A later load adds to the mode-1 maps; a YAML file then shows what they already hold.
TEST_F(Settings, Mode1AddsToWhatIsLoaded) {
    dir.Write("ini/oskvel.ini", kWorkedExample);
    Load(J("{}"));
    dir.Write("ini/42.ini", "[AI]\nvolt_a = 9,Nine\nvolt_c = 3\n[ALARM]\nother = 5\n");
    // ini/42.ini now wins over ini/oskvel.ini, as the data id goes before the model. volt_a is
    // replaced, volt_b stays from the first load and volt_c is new. The AI list shows the whole
    // map, whereas the alarm lines show just what this file brought.
    EXPECT_EQ(Load(J("{}")), (Lines{"parse ini/yaml filename:./ini/42.ini", "alarmSignalIdMap_ other : 5", "AI 42",
                                    "first:volt_a second:9 name:Nine", "first:volt_b second:101-02-001 name:101-02-001",
                                    "first:volt_c second:3 name:3"}));
    // "fault" was not printed by the second load, yet it is still in the map.
    EXPECT_EQ(dev.alarmSignalIdMap_, (StrMap{{"fault", "101-17-001"}, {"other", "5"}}));

    // The empty file outranks ini/42.ini. It contributes nothing, so the three signals listed
    // afterwards come from the earlier loads.
    dir.Write("ini/42.yaml", "");
    EXPECT_EQ(Load(J("{}")), (Lines{"parse ini/yaml filename:./ini/42.yaml", "AI 42", "first:volt_a second:9 name:Nine",
                                    "first:volt_b second:101-02-001 name:101-02-001", "first:volt_c second:3 name:3"}));
    EXPECT_EQ(dev.aiSignalMap_.size(), 3u);
    EXPECT_EQ(controller->Count("InitSetting"), 3u);
}

TEST_F(Settings, SectionValuesSplitAtTheFirstComma) {
    dir.Write("ini/oskvel.ini",
              "[AI]\n"
              "k7 = a,b ; remark\n"
              "k1 = a,b,c\n"
              "k2 = a\n"
              "k3 = a,\n"
              "k4 = ,b\n"
              "k5 =  a , b  \n"
              "k6 =\n"
              "# a comment; [ALARM] = x\n"
              "[OTHER]\n"
              "k8 = ignored,section\n"
              "[ALARM]\n"
              "z = x\n"
              "a = x,y\n"
              "m = ,y,z\n");
    // Alarms are printed in file order (z, a, m), AI signals in key order because they are listed
    // from the std::map; k7 stands first in the file and last here. k8 is absent since its section
    // is neither AI nor ALARM.
    EXPECT_EQ(Load(J("{}")),
              (Lines{"parse ini/yaml filename:./ini/oskvel.ini", "alarmSignalIdMap_ z : x", "alarmSignalIdMap_ a : x",
                     "alarmSignalIdMap_ m : ", "AI 42", "first:k1 second:a name:b,c", "first:k2 second:a name:a",
                     "first:k3 second:a name:", "first:k4 second: name:b", "first:k5 second:a  name: b",
                     "first:k6 second: name:", "first:k7 second:a name:b ; remark"}));
    // Only the first comma splits, so k1 keeps "b,c" as its name. A missing comma copies the id
    // into the name (k2), a trailing comma leaves the name empty (k3). The reader trims the ends
    // of a value but not the spaces around the comma, which gives "a " and " b" for k5. A
    // semicolon inside a line starts no comment, so k7 keeps its remark.
    EXPECT_EQ(dev.aiSignalMap_, (AiMap{{"k1", {"a", "b,c"}},
                                       {"k2", {"a", "a"}},
                                       {"k3", {"a", ""}},
                                       {"k4", {"", "b"}},
                                       {"k5", {"a ", " b"}},
                                       {"k6", {"", ""}},
                                       {"k7", {"a", "b ; remark"}}}));
    // An alarm keeps just the part before the first comma: "x,y" becomes x and ",y,z" becomes
    // empty.
    EXPECT_EQ(dev.alarmSignalIdMap_, (StrMap{{"z", "x"}, {"a", "x"}, {"m", ""}}));
}

// Reader and section failures leave InitSetting as Boost's exceptions; the host base is not called.
TEST_F(Settings, BrokenFilesFailWithTheReadersMessage) {
    struct Case {
        const char* name;
        std::string text;  // the file's text; "" for the fixtures made below
        std::string type, what;
        AiMap ai;  // what aiSignalMap_ holds afterwards, beside the earlier entry
    };
    const std::string path = "./ini/oskvel.ini";
    const Case cases[] = {
        {"duplicate key",
         "[AI]\na = 1\n; again\na = 2\n[ALARM]\nx = 1\n",
         "ini_parser_error",
         path + "(4): duplicate key name",
         {}},
        {"duplicate section",
         "[AI]\na = 1\n[AI]\nb = 2\n",
         "ini_parser_error",
         path + "(3): duplicate section name",
         {}},
        {"unmatched bracket", "[AI\na = 1\n", "ini_parser_error", path + "(1): unmatched '['", {}},
        {"no equals sign",
         "[AI]\na = 1\nfree text\n",
         "ini_parser_error",
         path + "(3): '=' character not found in line",
         {}},
        {"no key", "[AI]\n= 1\n", "ini_parser_error", path + "(2): key expected", {}},
        {"no AI", "[ALARM]\nx = 1\n", "ptree_bad_path", "No such node (AI)", {}},
        {"lower-case ai", "[ai]\na = 1\n[ALARM]\nx = 1\n", "ptree_bad_path", "No such node (AI)", {}},
        {"empty AI", "[AI]\n[ALARM]\nx = 1\n", "ptree_bad_path", "No such node (AI)", {}},
        // Keys above the first header belong to no section, whatever their name.
        {"AI key above the headers", "AI = 101-01-001\n[ALARM]\nf = 1\n", "ptree_bad_path", "No such node (AI)", {}},
        {"ALARM key above the headers",
         "ALARM = x\n[AI]\na = 1\n",
         "ptree_bad_path",
         "No such node (ALARM)",
         {{"a", {"1", "1"}}}},
        // AI is loaded in full before ALARM is looked for.
        {"no ALARM",
         "[AI]\na = 1,one\nb = 2\n[alarm]\nx = 1\n",
         "ptree_bad_path",
         "No such node (ALARM)",
         {{"a", {"1", "one"}}, {"b", {"2", "2"}}}},
        {"directory", "", "ini_parser_error", path + "(1): read error", {}},
        {"socket", "", "ini_parser_error", path + ": cannot open file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        // The directory and socket rows create their entry at path themselves and need the parent
        // directory to exist first.
        std::filesystem::create_directories("ini");
        if (std::string(c.name) == "directory") {
            // A directory can be opened for reading but not read, so this row ends in a read error
            // while the socket row already fails to open.
            std::filesystem::create_directory(path);
        } else if (std::string(c.name) == "socket") {
            // Exists for access(), yet open() refuses it, also for root.
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The address was zeroed and the copy stops one byte short of the array, so the path
            // stays terminated. Being relative, it also stays short enough for the small sun_path
            // array.
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            // Binding is what creates the socket's entry in the file system. Closing the
            // descriptor leaves that entry behind for InitSetting to find.
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
            close(fd);
        } else {
            work.Write(path, c.text);
        }
        TestDevice fresh;
        fresh.Bind(controller, 42);
        // Entries from before the load show that a failure neither clears the maps nor undoes what
        // was added to them.
        fresh.aiSignalMap_["earlier"] = {"e", "E"};
        fresh.alarmSignalIdMap_["earlier"] = "e";
        controller->Clear();

        StdoutCapture capture;
        // "none" remains if nothing is thrown, which then fails the comparison of the type. An
        // exception of another type is not caught here and fails the test by itself.
        std::string type = "none", what;
        try {
            fresh.InitSetting(J("{}"));
        } catch (const boost::property_tree::ini_parser_error& e) {
            type = "ini_parser_error";
            what = e.what();
        } catch (const boost::property_tree::ptree_bad_path& e) {
            type = "ptree_bad_path";
            what = e.what();
        }
        // Even when AI was loaded and only ALARM is missing, nothing follows the file name: the AI
        // list would be printed after the alarms.
        EXPECT_EQ(capture.Lines(), (Lines{"parse ini/yaml filename:" + path}));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(what, c.what);
        AiMap ai = c.ai;
        ai["earlier"] = {"e", "E"};
        EXPECT_EQ(fresh.aiSignalMap_, ai);
        EXPECT_EQ(fresh.alarmSignalIdMap_, (StrMap{{"earlier", "e"}}));
        EXPECT_EQ(fresh.data_.id, 42u);
        EXPECT_EQ(controller->Count("InitSetting"), 0u);
    }
}

TEST_F(Settings, Mode3BuildsIdLists) {
    // Only b has a level and a value beforehand. They must survive the load and appear in its
    // line, while the other members that get a list start at 0.
    dev.signalLevelMap_["b"] = 3;
    dev.signalValueMap_["b"] = 3.14159265f;
    // The list is NMAlarmID, ID and SignalNumber, each followed by a semicolon, so b gives
    // "N1;7;S1;". Null, arrays and objects count as missing, but an empty string does not: d gets
    // two messages and none for its SignalNumber. c is no object, so it prints its name and is
    // then skipped.
    EXPECT_EQ(
        Load(J(R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
                    "b": {"SignalName": "Bee", "NMAlarmID": "N1", "ID": 7, "SignalNumber": "S1"},
                    "a": {},
                    "c": 5,
                    "d": {"SignalName": [1], "NMAlarmID": {"x": 1}, "ID": null, "SignalNumber": ""},
                    "e": {"SignalName": "", "NMAlarmID": 1.5, "ID": true, "SignalNumber": -2}}})")),
        (Lines{"InitSetting 42 b_mode_:3", "here 1", "here 2", "here a", "42 NMAlarmID is missing", "42 ID is missing",
               "42 SignalNumber is missing", "vostel:a:;;; level:0 value:0", "here b",
               "vostel:b:N1;7;S1; level:3 value:3.14159", "here c", "here d", "42 NMAlarmID is missing",
               "42 ID is missing", "vostel:d:;;; level:0 value:0", "here e", "vostel:e:1.5;true;-2; level:0 value:0"}));
    EXPECT_EQ(dev.signalIdMap_, (StrMap{{"a", ";;;"}, {"b", "N1;7;S1;"}, {"d", ";;;"}, {"e", "1.5;true;-2;"}}));
    // An empty SignalName is stored (e), while an absent one (a) or an array (d) leaves no entry.
    EXPECT_EQ(dev.signalNameMap_, (StrMap{{"b", "Bee"}, {"e", ""}}));
    // The levels and values gain a 0 entry for a, d and e merely by being built into a list; c has
    // none.
    EXPECT_EQ(dev.signalLevelMap_, (std::map<std::string, int>{{"a", 0}, {"b", 3}, {"d", 0}, {"e", 0}}));
    EXPECT_EQ(dev.signalValueMap_,
              (std::map<std::string, float>{{"a", 0.0f}, {"b", 3.14159265f}, {"d", 0.0f}, {"e", 0.0f}}));
    EXPECT_TRUE(dev.aiSignalMap_.empty());
    EXPECT_TRUE(dev.upThresholdMap_.empty());
    EXPECT_EQ(result, 7);
}

TEST_F(Settings, Mode3WithoutMembers) {
    // An absent or null thresholdSetting stops after "here 1". Any other type here gets to "here
    // 2", but an array or a string has no named members, so no "here" line with a name follows.
    const struct {
        const char* thresholds;
        Lines lines;
    } cases[] = {
        {"", {"InitSetting 42 b_mode_:3", "here 1"}},
        {R"(, "thresholdSetting": null)", {"InitSetting 42 b_mode_:3", "here 1"}},
        {R"(, "thresholdSetting": {})", {"InitSetting 42 b_mode_:3", "here 1", "here 2"}},
        {R"(, "thresholdSetting": [{"ID": "x"}])", {"InitSetting 42 b_mode_:3", "here 1", "here 2"}},
        {R"(, "thresholdSetting": "text")", {"InitSetting 42 b_mode_:3", "here 1", "here 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thresholds);
        EXPECT_EQ(Load(J(std::string(R"({"appSetting": {"b_mode": 3})") + c.thresholds + "}")), c.lines);
        EXPECT_TRUE(dev.signalIdMap_.empty());
        EXPECT_EQ(controller->Count("InitSetting"), 1u);
        // Clearing at the end of each row keeps the count of base calls at one for the next.
        controller->Clear();
    }
}

TEST_F(Settings, Mode5BuildsThresholdTables) {
    // Earlier contents go: the tables are rebuilt.
    dev.upThresholdMap_["old"] = ThresholdEntry{"X001", 1, 1, true, 1};
    dev.low2ThresholdMap_["old"] = ThresholdEntry{"X004", 1, 1, true, 1};
    // A threshold needs a non-empty plain ID and SignalName, and a value, a recover value and a
    // level that are all present and plain. m2 lacks the level, m3 has an empty one and Up2 of n3
    // has an array, so none of them gives an entry. Numbers and numeric strings are both accepted.
    EXPECT_EQ(Load(J(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
        "m1": {"ID": "A1", "SignalName": "temp", "UpValue": 30, "UpReconverValue": "28.5", "UpAlarmLevel": 2},
        "m2": {"ID": "B", "SignalName": "hum", "Up2Value": 1, "Up2ReconverValue": 2},
        "m3": {"ID": "C", "SignalName": "pres", "Up2Value": 1, "Up2ReconverValue": 2, "Up2AlarmLevel": ""},
        "m4": {"ID": "D", "SignalName": "text", "LowValue": "abc", "LowReconverValue": " 5x", "LowAlarmLevel": "3y"},
        "m5": {"ID": "", "SignalName": "e", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "m6": {"ID": "F", "SignalName": "", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "m7": {"ID": ["G"], "SignalName": "g", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "m8": {"ID": "H", "SignalName": {"n": 1}, "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "m9": 7,
        "n1": {"ID": "I", "SignalName": "dup", "UpValue": 1, "UpReconverValue": 2, "UpAlarmLevel": 1,
               "LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": 4},
        "n2": {"ID": "J", "SignalName": "dup", "UpValue": 10, "UpReconverValue": 20, "UpAlarmLevel": 9,
               "LowValue": 50, "LowReconverValue": 60},
        "n3": {"ID": 12, "SignalName": "all",
               "UpValue": 1.5, "UpReconverValue": 1, "UpAlarmLevel": 2.7,
               "Up2Value": 2, "Up2ReconverValue": 2, "Up2AlarmLevel": [2],
               "LowValue": -1e300, "LowReconverValue": 1e39, "LowAlarmLevel": true,
               "Low2Value": -4, "Low2ReconverValue": -3, "Low2AlarmLevel": "4"}}})")),
              (Lines{"InitSetting 42 b_mode_:5"}));
    const float inf = std::numeric_limits<float>::infinity();
    // The entry is keyed by SignalName, and its alarm id is the ID plus a suffix for the table, so
    // "A1" becomes "A1001". Both n1 and n2 are named "dup": the later one in member order replaces
    // the earlier. A level of 2.7 is cut to 2.
    EXPECT_EQ(Rules(dev.upThresholdMap_), (RuleMap{{"temp", Rule("A1001", 30.0f, 28.5f, false, 2)},
                                                   {"dup", Rule("J001", 10.0f, 20.0f, false, 9)},
                                                   {"all", Rule("12001", 1.5f, 1.0f, false, 2)}}));
    EXPECT_EQ(Rules(dev.up2ThresholdMap_), RuleMap{});
    // For "dup" the low rule of n1 stands, because n2 has no LowAlarmLevel and so never replaces
    // it. Text is read up to the first character that does not fit: "abc" gives 0, " 5x" gives 5
    // and "3y" gives 3. The values -1e300 and 1e39 exceed a float and become infinities; the level
    // true gives 0.
    EXPECT_EQ(Rules(dev.lowThresholdMap_), (RuleMap{{"text", Rule("D003", 0.0f, 5.0f, false, 3)},
                                                    {"dup", Rule("I003", 5.0f, 6.0f, false, 4)},
                                                    {"all", Rule("12003", -inf, inf, false, 0)}}));
    EXPECT_EQ(Rules(dev.low2ThresholdMap_), (RuleMap{{"all", Rule("12004", -4.0f, -3.0f, false, 4)}}));
    EXPECT_TRUE(dev.aiSignalMap_.empty());
    EXPECT_TRUE(dev.signalIdMap_.empty());
    EXPECT_EQ(result, 7);
}

// atof's double rounded to the nearest float: only from FLT_MAX plus half its step
// (0x1.ffffffp+127) on is a value too large for a float.
TEST_F(Settings, Mode5ThresholdsRoundToTheNearestFloat) {
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    // FLT_MAX is 0x1.fffffep+127 and the next step would be 2^128, so the midpoint is
    // 0x1.ffffffp+127. One double below it still rounds down to FLT_MAX, the midpoint itself
    // becomes infinite. Tiny values go to zero and keep their sign.
    const struct {
        const char* text;
        float expected;
    } cases[] = {
        {"3.4028235e38", max},  // how FLT_MAX prints
        {"-3.4028235e38", -max},
        {"3.40282346638528859811704183484516925440e38", max},
        {"0x1.fffffefffffffp+127", max},  // the last double below the midpoint
        {"-0x1.fffffefffffffp+127", -max},
        {"0x1.ffffffp+127", inf},  // the midpoint: ties go to the even side, beyond the range
        {"-0x1.ffffffp+127", -inf},
        {"340282356779733661637539395458142568448", inf},  // the midpoint in decimal
        {"340282356779733661637539395458142568447", inf},  // atof already rounds it to the midpoint
        {"3.5e38", inf},
        {"-1e300", -inf},
        {"1.5", 1.5f},
        {"0.1", 0.1f},
        {"1e-50", 0.0f},
        {"-1e-50", -0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value settings = J(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"m": {"ID": "A",
                                   "SignalName": "s", "UpReconverValue": 0, "UpAlarmLevel": 1}}})");
        // The value is set as a string, so the text arrives digit for digit. Written as a JSON
        // number it would first pass through the JSON parser, which has no hexadecimal form.
        settings["thresholdSetting"]["m"]["UpValue"] = c.text;
        Load(settings);
        // Checked before the lookup below, since operator[] would create a missing entry and hide
        // a rule that was not loaded.
        ASSERT_EQ(dev.upThresholdMap_.count("s"), 1u);
        const float got = dev.upThresholdMap_["s"].threshold;
        EXPECT_EQ(got, c.expected);
        // -0.0f and 0.0f compare equal, so only the sign bit shows that -1e-50 became a negative
        // zero.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
    }
}

TEST_F(Settings, Mode5WithoutThresholdsClearsTables) {
    // The last row holds a complete rule, but inside an array instead of under a member name, so
    // it gives no entry.
    const char* const cases[] = {"", R"(, "thresholdSetting": null)", R"(, "thresholdSetting": "x")",
                                 R"(, "thresholdSetting": [{"ID": "A", "SignalName": "s", "UpValue": 1,
                                                            "UpReconverValue": 1, "UpAlarmLevel": 1}])"};
    for (const char* thresholds : cases) {
        SCOPED_TRACE(thresholds);
        // All four tables are filled again for each row, as the load before has emptied them. Mode
        // 5 clears them even when there is nothing to put in.
        dev.upThresholdMap_["old"] = ThresholdEntry{"X001", 1, 1, false, 1};
        dev.up2ThresholdMap_["old"] = ThresholdEntry{"X002", 1, 1, false, 1};
        dev.lowThresholdMap_["old"] = ThresholdEntry{"X003", 1, 1, false, 1};
        dev.low2ThresholdMap_["old"] = ThresholdEntry{"X004", 1, 1, false, 1};
        EXPECT_EQ(Load(J(std::string(R"({"appSetting": {"b_mode": 5})") + thresholds + "}")),
                  (Lines{"InitSetting 42 b_mode_:5"}));
        EXPECT_TRUE(dev.upThresholdMap_.empty());
        EXPECT_TRUE(dev.up2ThresholdMap_.empty());
        EXPECT_TRUE(dev.lowThresholdMap_.empty());
        EXPECT_TRUE(dev.low2ThresholdMap_.empty());
    }
}

// Loads of both kinds while another thread completes rounds: clean under TSan.
TEST_F(Settings, LoadWhileRoundsRun) {
    // 300 signals for mode 1 and 50 rules for mode 5 give each load many map changes for the
    // rounds to run into.
    std::string ini = "[AI]\n";
    for (int i = 0; i < 300; ++i) ini += "s" + std::to_string(i) + " = 101-01-" + std::to_string(i) + ",n\n";
    ini += "[ALARM]\nx = 1\n";
    dir.Write("ini/oskvel.ini", ini);
    std::string thresholds = R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {)";
    for (int i = 0; i < 50; ++i) {
        // The comma goes before each member but the first. Each rule has its own SignalName, s0 to
        // s49, so none replaces another.
        thresholds += (i ? "," : "") + std::string("\"m") + std::to_string(i) + R"(": {"ID": "A", "SignalName": "s)" +
                      std::to_string(i) + R"(", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1})";
    }
    thresholds += "}}";
    const Json::Value mode1 = J(R"({"appSetting": {"b_mode": 1}})");
    const Json::Value mode5 = J(thresholds);

    StdoutCapture capture;
    // Both flags are atomic because the two threads share them without a lock. started becomes
    // true after the first round, so the loads begin only when the other thread is known to be at
    // work.
    std::atomic<bool> started{false}, done{false};
    std::thread rounds([&] {
        while (!done) {
            dev.RoundDone();
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    // Alternating the modes changes both the signal map and the threshold tables while rounds go
    // on.
    for (int i = 0; i < 10; ++i) {
        dev.InitSetting(mode1);
        dev.InitSetting(mode5);
    }
    done = true;
    // Joining comes before the checks below, which read the device's maps directly and must not
    // overlap with a round.
    rounds.join();
    capture.Lines();

    // Repeated mode 1 loads write the same 300 keys again, and the mode 5 loads between them leave
    // the signals alone.
    EXPECT_EQ(dev.aiSignalMap_.size(), 300u);
    EXPECT_EQ(dev.upThresholdMap_.size(), 50u);
    EXPECT_EQ(dev.b_mode_, 5);
    // Ten passes with two loads each give 20 calls, so every load got as far as the host base.
    EXPECT_EQ(controller->Count("InitSetting"), 20u);
}

}  // namespace
