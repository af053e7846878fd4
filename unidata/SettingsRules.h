// How a device's settings are read: the mode, where the mode-1 file is looked for and what of
// it loads, the text of a JSON settings value, the mode-3 id lists and the mode-5 threshold
// levels, each with why anything is passed over. Pure functions: the device template loads by
// them and `oskvel-host check` explains a load by the same ones.
#pragma once

#include <unistd.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "ThresholdEntry.h"

namespace settings_rules {

// The member `name` of `obj`, or nullptr when obj is no object or lacks it. Never inserts and
// never throws, whatever obj's type.
inline const Json::Value* Member(const Json::Value& obj, const char* name) {
    if (!obj.isObject()) return nullptr;
    return obj.find(name, name + std::strlen(name));
}

// The text of a settings value as the JSON library renders a scalar. False for a missing or
// null value, and for an array or object, which have no text: those are passed over alike.
inline bool Text(const Json::Value* v, std::string& out) {
    if (v == nullptr) return false;
    switch (v->type()) {
        case Json::nullValue:
        case Json::arrayValue:
        case Json::objectValue:
            return false;
        default:
            out = v->asString();
            return true;
    }
}

inline bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A .yaml file is taken by the search like an .ini file, but nothing reads it.
inline bool IsYaml(const std::string& path) { return EndsWith(path, ".yaml"); }

// The mode-1 settings file candidates, in search order; id is the data id in decimal.
inline std::array<std::string, 8> CandidatePaths(const std::string& id, const std::string& model) {
    return {
        "./ini/" + id + ".yaml",           "./ini/" + id + ".ini",           "./ini/" + model + ".yaml",
        "./ini/" + model + ".ini",         "./ini/karsin/" + id + ".yaml",   "./ini/karsin/" + id + ".ini",
        "./ini/karsin/" + model + ".yaml", "./ini/karsin/" + model + ".ini",
    };
}

// The first candidate that exists (readable or not), or "" when none does.
inline std::string FindSettingsFile(const std::string& id, const std::string& model) {
    for (const std::string& candidate : CandidatePaths(id, model)) {
        if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    return "";
}

// One mode-5 threshold level: its three member names and the suffix of its alarm id.
struct ThresholdLevel {
    const char* name;  // as check names it
    const char* valueKey;
    const char* recoverKey;
    const char* levelKey;
    const char* suffix;
};

// In the order the four tables are loaded and walked: up, up2, low, low2.
inline constexpr ThresholdLevel kThresholdLevels[4] = {
    {"high", "UpValue", "UpReconverValue", "UpAlarmLevel", "001"},
    {"second high", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002"},
    {"low", "LowValue", "LowReconverValue", "LowAlarmLevel", "003"},
    {"second low", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004"},
};

// The settings mode InitSetting loads by, and the appSetting.b_mode value it was read from.
struct ModeChoice {
    int mode = 1;                        // atoi of b_mode's text, else the 1 a device is made with
    const Json::Value* given = nullptr;  // the b_mode value, nullptr when the default applies
};

// The library's own lookup of appSetting: settings that are neither an object nor null make it
// throw, and a device's InitSetting lets that leave for the host to see.
inline ModeChoice SettingsMode(const Json::Value& settings) {
    const Json::Value& app = settings["appSetting"];
    ModeChoice choice;
    std::string text;
    const Json::Value* mode = app.isObject() ? Member(app, "b_mode") : nullptr;
    if (Text(mode, text)) {
        choice.mode = std::atoi(text.c_str());
        choice.given = mode;
    }
    return choice;
}

// Mode 1: an INI section, or nullptr where the loader stops. The reader drops a section without
// entries, so a child without entries is a key written above the first header: no section either.
inline const boost::property_tree::ptree* IniSection(const boost::property_tree::ptree& tree, const char* name) {
    const auto child = tree.get_child_optional(name);
    if (!child || child->empty()) return nullptr;
    return &*child;
}

// Everything before the first ',' and everything after it; the whole value for both without one.
// An AI entry is "signal id,name"; an ALARM entry's signal id is its first part.
inline std::pair<std::string, std::string> SplitAtComma(const std::string& value) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return {value, value};
    return {value.substr(0, comma), value.substr(comma + 1)};
}

// A round checks an AI signal under its id with indexes 3 and 8 rewritten, the host's id rewrite;
// a shorter id has no such indexes and is passed over.
inline constexpr std::size_t kCheckedIdLength = 9;

inline bool IdIsChecked(const std::string& id) { return id.size() >= kCheckedIdLength; }

// The rewritten id of a checked signal id.
inline std::string CheckedId(std::string id) {
    id[3] = '6';
    id[8] = '1';
    return id;
}

// Modes 3 and 5: settings.thresholdSetting when it is an object, else nullptr. `given` tells one
// of another type (passed over whole) from a missing or null one.
inline const Json::Value* ThresholdSetting(const Json::Value& settings, bool& given) {
    const Json::Value* ts = Member(settings, "thresholdSetting");
    given = ts != nullptr && !ts->isNull();
    return given && ts->isObject() ? ts : nullptr;
}

// Mode 3: a member's signal id list, its parts in this order, each followed by ';'.
inline constexpr const char* kIdListParts[3] = {"NMAlarmID", "ID", "SignalNumber"};

struct IdList {
    std::string text;                  // "NMAlarmID;ID;SignalNumber;", a missing part left empty
    std::vector<const char*> missing;  // the parts without a text, in order
    bool hasName = false;              // signalNameMap_ gains only a member with a SignalName
    std::string signalName;
};

// A member that is no object is passed over; every object member gives a list.
inline IdList ReadIdList(const Json::Value& signal) {
    IdList list;
    list.hasName = Text(Member(signal, "SignalName"), list.signalName);
    for (const char* part : kIdListParts) {
        std::string text;
        if (Text(Member(signal, part), text)) {
            list.text += text;
        } else {
            list.missing.push_back(part);
        }
        list.text += ";";
    }
    return list;
}

// atof narrowed to the nearest float. Past FLT_MAX the nearest is still FLT_MAX up to half a
// step above it; from there on (ties go to the even side) it is infinity. A double outside
// float's range may not be converted, so those are settled here.
inline float AtofFloat(const std::string& text) {
    const double d = std::atof(text.c_str());
    const double halfStepAboveMax = 0x1.ffffffp+127;
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= halfStepAboveMax) return std::signbit(d) ? -inf : inf;
    if (std::fabs(d) > static_cast<double>(FLT_MAX)) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

// Mode 5: why a member of thresholdSetting gives no threshold entry at all.
enum class SignalSkip { None, NotObject, NoId, EmptyId, NoSignalName, EmptySignalName };

inline const char* SkipText(SignalSkip skip) {
    switch (skip) {
        case SignalSkip::None:
            return "";
        case SignalSkip::NotObject:
            return "is not an object";
        case SignalSkip::NoId:
            return "no ID";
        case SignalSkip::EmptyId:
            return "ID is empty";
        case SignalSkip::NoSignalName:
            return "no SignalName";
        case SignalSkip::EmptySignalName:
            return "SignalName is empty";
    }
    return "";
}

// One threshold level of a member. It loads only complete: all three members with a non-empty
// text. A level none of whose members is given is simply not set.
struct LevelRead {
    std::string texts[3];              // value, recover value and level, as given
    std::vector<const char*> missing;  // member names without a text
    std::vector<const char*> empty;    // member names with an empty text
    bool Complete() const { return missing.empty() && empty.empty(); }
    bool Set() const { return missing.size() < 3; }
    ThresholdEntry entry;  // when complete
};

struct ThresholdSignal {
    SignalSkip skip = SignalSkip::None;
    std::string id, signalName;  // the tables are keyed by SignalName, so a later member replaces
    LevelRead levels[4];         // in kThresholdLevels order
};

inline ThresholdSignal ReadThresholdSignal(const Json::Value& signal) {
    ThresholdSignal s;
    if (!signal.isObject()) {
        s.skip = SignalSkip::NotObject;
        return s;
    }
    if (!Text(Member(signal, "ID"), s.id)) {
        s.skip = SignalSkip::NoId;
        return s;
    }
    if (s.id.empty()) {
        s.skip = SignalSkip::EmptyId;
        return s;
    }
    if (!Text(Member(signal, "SignalName"), s.signalName)) {
        s.skip = SignalSkip::NoSignalName;
        return s;
    }
    if (s.signalName.empty()) {
        s.skip = SignalSkip::EmptySignalName;
        return s;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        const ThresholdLevel& l = kThresholdLevels[k];
        LevelRead& r = s.levels[k];
        const char* const keys[3] = {l.valueKey, l.recoverKey, l.levelKey};
        for (std::size_t j = 0; j < 3; ++j) {
            if (!Text(Member(signal, keys[j]), r.texts[j])) {
                r.missing.push_back(keys[j]);
            } else if (r.texts[j].empty()) {
                r.empty.push_back(keys[j]);
            }
        }
        if (!r.Complete()) continue;
        r.entry.alarmId = s.id + l.suffix;
        r.entry.threshold = AtofFloat(r.texts[0]);
        r.entry.recoverValue = AtofFloat(r.texts[1]);
        r.entry.active = false;
        r.entry.alarmLevel = std::atoi(r.texts[2].c_str());
    }
    return s;
}

}  // namespace settings_rules
