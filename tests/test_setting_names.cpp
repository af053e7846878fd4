// Members of a device's settings that nothing reads, each named with the closest known one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "host/config/SettingNames.h"

namespace {

// Turns one JSON text into a value for the tests below. The check is an EXPECT because a gtest
// ASSERT can't be used in a function that returns a value: bad JSON marks the test failed with the
// parser's own message, and the caller still goes on with whatever `v` holds.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors;
    return v;
}

// Each row's JSON goes through UnknownSettings and the whole list of messages is compared, so a
// change in wording, number or order fails the row. An empty list means there is nothing to
// report, which is also the answer for a value that isn't an object.
TEST(SettingNames, EachUnknownMemberIsAProblemWithTheClosestKnownName) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"every known member",
         R"({"appSetting": {}, "thresholdSetting": {}, "ip": "", "port": 1, "localPort": 0,
           "apduTimeoutMs": 1, "apduRetries": 0, "vmac": "", "localVmac": ""})",
         {}},
        {"a letter too many", R"({"ipp": "127.0.0.1"})", {R"("ipp" is not a setting; did you mean "ip"?)"}},
        {"letter case",
         R"({"apduTimeoutMS": 3000})",
         {R"("apduTimeoutMS" is not a setting; did you mean "apduTimeoutMs"?)"}},
        {"two letters swapped", R"({"prot": 47808})", {R"("prot" is not a setting; did you mean "port"?)"}},
        {"a plural", R"({"apduRetry": 2})", {R"("apduRetry" is not a setting; did you mean "apduRetries"?)"}},
        {"nothing close", R"({"colour": "red"})", {R"("colour" is not a setting)"}},
        {"several, in member order",
         R"({"vmak": "00002a", "ip": "::1", "zzzzzzzzzzzz": 1})",
         {R"("vmak" is not a setting; did you mean "vmac"?)", R"("zzzzzzzzzzzz" is not a setting)"}},
        {"a name that needs quoting", "{\"i\\np\": 1}", {R"("i\u000ap" is not a setting; did you mean "ip"?)"}},
        {"not an object", "[1, 2]", {}},
    };
    // The trace puts the row's name into a failure, and EXPECT lets the remaining rows run after
    // one fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::UnknownSettings(Parse(c.settings)), c.problems);
    }
}

// Inside appSetting and each signal's object of thresholdSetting as at the top; a recover value
// in the usual spelling is pointed to the plug-in's own. What is no object is not walked.
TEST(SettingNames, EveryLevelOfTheSettingsIsChecked) {
    // Here `problems` also carries where the member sits: no prefix at the top, `appSetting: `
    // inside that object, and `thresholdSetting.` plus the signal's name inside a signal.
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> problems;
    };
    // Within one object the order is by character: Up2RecoverValue comes before UpRecoverValue,
    // though written after it, because '2' sorts before 'R'. Signals are sorted too, so "a" is
    // reported before "b" in the row that writes "b" first.
    const std::vector<Case> cases = {
        {"every member the plug-in reads",
         R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"s": {"SignalName": "t", "ID": "A", "NMAlarmID": "N",
           "SignalNumber": "1", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1, "Up2Value": 1,
           "Up2ReconverValue": 1, "Up2AlarmLevel": 1, "LowValue": 1, "LowReconverValue": 1, "LowAlarmLevel": 1,
           "Low2Value": 1, "Low2ReconverValue": 1, "Low2AlarmLevel": 1}}})",
         {}},
        {"a typo in appSetting",
         R"({"appSetting": {"b_mdoe": 5}})",
         {R"(appSetting: "b_mdoe" is not a setting; did you mean "b_mode"?)"}},
        {"the usual spelling of a recover value",
         R"({"thresholdSetting": {"supply": {"UpRecoverValue": 28, "Up2RecoverValue": 29}}})",
         {R"(thresholdSetting.supply: "Up2RecoverValue" is not a setting; did you mean "Up2ReconverValue", the name the plug-in reads?)",
          R"(thresholdSetting.supply: "UpRecoverValue" is not a setting; did you mean "UpReconverValue", the name the plug-in reads?)"}},
        {"letter case and nothing close",
         R"({"thresholdSetting": {"a": {"signalName": "t", "colour": 1}}})",
         {R"(thresholdSetting.a: "colour" is not a setting)",
          R"(thresholdSetting.a: "signalName" is not a setting; did you mean "SignalName"?)"}},
        {"the top first, then appSetting, then the signals",
         R"({"thresholdSetting": {"b": {"IDs": "x"}, "a": {"Lowvalue": 1}}, "appSetting": {"mode": 1}, "ipp": ""})",
         {R"("ipp" is not a setting; did you mean "ip"?)",
          R"(appSetting: "mode" is not a setting; did you mean "b_mode"?)",
          R"(thresholdSetting.a: "Lowvalue" is not a setting; did you mean "LowValue"?)",
          R"(thresholdSetting.b: "IDs" is not a setting; did you mean "ID"?)"}},
        {"what is no object is not walked",
         R"({"appSetting": [1], "thresholdSetting": {"d": 7, "e": "UpRecoverValue"}})",
         {}},
        {"thresholdSetting no object", R"({"thresholdSetting": [{"UpRecoverValue": 1}]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::UnknownDeviceSettings(Parse(c.settings)), c.problems);
    }
}

// A caller can pass its own list of known names. `known` is a local copy, so adding to it leaves
// the host's list as it was for the other tests. The added initMs must be both accepted as a
// member and offered as the suggestion for initMS, which shows that matching is case-sensitive.
TEST(SettingNames, AnotherPluginsNamesExtendTheList) {
    std::vector<std::string> known = host::KnownDeviceSettings();
    known.push_back("initMs");
    EXPECT_EQ(host::UnknownSettings(Parse(R"({"initMs": 5, "initMS": 5})"), known),
              std::vector<std::string>{R"("initMS" is not a setting; did you mean "initMs"?)"});
}

// The package's settings.example.json and the text INSTALL explains it with: every member the
// host knows is in the example, and every member of the example is said there, first on its line.
TEST(SettingNames, TheExampleHoldsEveryKnownMemberAndEachIsExplained) {
    // The test needs the source tree's root from the environment. ASSERT ends it here, since
    // building a std::string from a null pointer below would be undefined.
    const char* source = std::getenv("OSKVEL_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    // A file that can't be opened is recorded as a failure with its path and reads as an empty
    // string.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        EXPECT_TRUE(in) << path;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const Json::Value example = Parse(read(std::string(source) + "/examples/settings.example.json"));
    std::istringstream text(read(std::string(source) + "/examples/settings.members.txt"));
    std::set<std::string> explained;
    // Just the first word of a line counts, and a blank line adds nothing. First words of running
    // text land in the set as well, which does no harm: the set is only asked whether it holds a
    // given name.
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string first;
        if (words >> first) explained.insert(first);
    }

    // `written` gathers what the text must explain, starting with the three names that lie outside
    // the settings objects the loop walks. `settingsMembers` gathers the top-level settings names
    // of all devices together.
    std::set<std::string> written = {"devices", "id", "settings"};
    std::set<std::string> settingsMembers;
    for (const Json::Value& device : example["devices"]) {
        for (const std::string& name : device["settings"].getMemberNames()) {
            settingsMembers.insert(name);
            const Json::Value& member = device["settings"][name];
            // Members of appSetting are looked up with their parent, as in `appSetting.b_mode`,
            // and appSetting alone isn't required in the text.
            if (name == "appSetting") {
                for (const std::string& inner : member.getMemberNames()) written.insert(name + "." + inner);
            } else if (name == "thresholdSetting") {
                written.insert(name);
                for (const std::string& signal : member.getMemberNames()) {
                    // Signal members go in without a prefix, so a name used by several signals
                    // needs one explanation. UpValue is kept, while UpReconverValue and
                    // UpAlarmLevel are passed over.
                    for (const std::string& inner : member[signal].getMemberNames()) {
                        // A level's recovery value and alarm level are said with the level.
                        if (inner.find("Reconver") == std::string::npos && inner.find("AlarmLevel") == std::string::npos)
                            written.insert(inner);
                    }
                }
            } else {
                written.insert(name);
            }
        }
    }
    // One device holding the name is enough; the examples may split the known members among them.
    for (const std::string& known : host::KnownDeviceSettings())
        EXPECT_EQ(1u, settingsMembers.count(known)) << known << " is in no device of settings.example.json";
    for (const std::string& name : written)
        EXPECT_EQ(1u, explained.count(name)) << name << " is not explained in settings.members.txt";
    // The other direction: no device in the example may use a name the host doesn't know.
    for (const Json::Value& device : example["devices"])
        EXPECT_TRUE(host::UnknownSettings(device["settings"], host::KnownDeviceSettings()).empty());
}

// A near name is returned and a far one gives an empty string. "device" lacks one letter and
// "Devises" differs in two, yet both still find "devices"; "plugin" is too far off.
TEST(SettingNames, ClosestNameHasALimit) {
    // With a single candidate, the result depends on the limit alone and not on how several names
    // rank.
    const std::vector<std::string> known = {"devices"};
    EXPECT_EQ(host::ClosestName("device", known), "devices");
    EXPECT_EQ(host::ClosestName("Devises", known), "devices");
    EXPECT_EQ(host::ClosestName("plugin", known), "");
    EXPECT_EQ(host::ClosestName(std::string(100000, 'd'), known), "");  // no quadratic cost
}

}  // namespace
