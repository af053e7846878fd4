// How a device's settings are read: where the mode-1 file is looked for, the text of a JSON
// settings value, and the member names of the four mode-5 threshold levels. The device
// template loads by these rules and `oskvel-host check` explains a load by the same ones.
#pragma once

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include <json/value.h>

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

}  // namespace settings_rules
