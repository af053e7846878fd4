// UniDataDevice::InitSetting: the settings mode, and the maps it loads (INI signal maps in
// mode 1, signal id lists in mode 3, threshold tables in mode 5). Included from UniDataDevice.h.
#pragma once

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "LogLine.h"
#include "SettingsRules.h"
#include "ThresholdEntry.h"

namespace unidata_detail {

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

// Everything before the first ',' and everything after it; the whole value for both without one.
inline std::pair<std::string, std::string> SplitAtComma(const std::string& value) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return {value, value};
    return {value.substr(0, comma), value.substr(comma + 1)};
}

// One level of a signal's thresholds into `table`, or nothing when the level is incomplete.
inline void ReadThresholdEntry(const Json::Value& entry, const std::string& signalName, const std::string& idText,
                               const char* valueKey, const char* recoverKey, const char* levelKey, const char* suffix,
                               std::map<std::string, ThresholdEntry>& table) {
    using settings_rules::Member;
    using settings_rules::Text;
    std::string value, recover, level;
    if (!Text(Member(entry, valueKey), value) || !Text(Member(entry, recoverKey), recover) ||
        !Text(Member(entry, levelKey), level)) {
        return;
    }
    if (value.empty() || recover.empty() || level.empty()) return;

    ThresholdEntry rule;
    rule.alarmId = idText + suffix;
    rule.threshold = AtofFloat(value);
    rule.recoverValue = AtofFloat(recover);
    rule.active = false;
    rule.alarmLevel = std::atoi(level.c_str());
    table[signalName] = std::move(rule);
}

// A section of the INI tree. The reader drops a section without entries, so a child without
// entries is a key written above the first header: that is no section either.
inline const boost::property_tree::ptree& Section(const boost::property_tree::ptree& tree, const char* name) {
    const boost::property_tree::ptree& child = tree.get_child(name);
    if (child.empty()) {
        BOOST_PROPERTY_TREE_THROW(
            boost::property_tree::ptree_bad_path("No such node", boost::property_tree::ptree::path_type(name)));
    }
    return child;
}

}  // namespace unidata_detail

// The maps are built aside and only inserted under dataMutex_, so a round on the sampling
// thread never walks a map in the middle of a write, and never waits on file reading.
template <class Data, class Base, int SpId>
int UniDataDevice<Data, Base, SpId>::InitSetting(const Json::Value& settings) {
    using settings_rules::Member;
    using settings_rules::Text;

    const uint32_t dataId = this->DataId();
    {
        std::lock_guard<std::recursive_mutex> round(roundMutex_);
        data_.id = dataId;
    }
    const std::string id = boost::lexical_cast<std::string>(dataId);

    // The library's own lookup: settings that are neither an object nor null make it throw,
    // and that leaves here for the host to see.
    const Json::Value& appSetting = settings["appSetting"];
    std::string modeText;
    if (appSetting.isObject() && Text(Member(appSetting, "b_mode"), modeText)) {
        const int mode = std::atoi(modeText.c_str());
        {
            std::lock_guard<std::recursive_mutex> round(roundMutex_);
            b_mode_ = mode;
        }
        unidata_log::WriteLine("InitSetting " + id + " b_mode_:" + std::to_string(mode));
    }
    // Only this operation writes b_mode_, so reading it here needs no lock.
    const int mode = b_mode_;

    if (mode == 1) {
        LoadIniMaps(id);
    } else if (mode == 3) {
        LoadIdLists(settings, id);
    } else if (mode == 5) {
        LoadThresholdTables(settings);
    }

    return this->QVXVDevice::InitSetting(settings);
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadIniMaps(const std::string& id) {
    const std::string& model = this->DeviceType();
    const std::string path = settings_rules::FindSettingsFile(id, model);
    if (path.empty()) unidata_log::WriteLine("data_id:" + id + " model:" + model + " b ini not found");
    unidata_log::WriteLine("parse ini/yaml filename:" + path);
    if (path.empty()) return;

    if (!settings_rules::IsYaml(path)) {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);

        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ai;
        for (const auto& entry : unidata_detail::Section(tree, "AI")) {
            ai.emplace_back(entry.first, unidata_detail::SplitAtComma(entry.second.data()));
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            for (auto& e : ai) aiSignalMap_[e.first] = std::move(e.second);
        }

        std::vector<std::pair<std::string, std::string>> alarm;
        for (const auto& entry : unidata_detail::Section(tree, "ALARM")) {
            alarm.emplace_back(entry.first, unidata_detail::SplitAtComma(entry.second.data()).first);
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            for (const auto& e : alarm) alarmSignalIdMap_[e.first] = e.second;
        }
        for (const auto& e : alarm) unidata_log::WriteLine("alarmSignalIdMap_ " + e.first + " : " + e.second);
    }

    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        for (const auto& e : aiSignalMap_) {
            lines.push_back("first:" + e.first + " second:" + e.second.first + " name:" + e.second.second);
        }
    }
    unidata_log::WriteLine("AI " + id);
    for (const auto& line : lines) unidata_log::WriteLine(line);
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadIdLists(const Json::Value& settings, const std::string& id) {
    using settings_rules::Member;
    using settings_rules::Text;

    unidata_log::WriteLine("here 1");
    const Json::Value* thresholds = Member(settings, "thresholdSetting");
    if (thresholds == nullptr || thresholds->isNull()) return;
    unidata_log::WriteLine("here 2");
    // A thresholdSetting of another type than object has no members to visit.
    if (!thresholds->isObject()) return;
    for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
        const std::string name = it.name();
        unidata_log::WriteLine("here " + name);
        const Json::Value& signal = *it;
        if (!signal.isObject()) continue;

        std::string signalName;
        const bool hasName = Text(Member(signal, "SignalName"), signalName);

        std::string idList;
        for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
            std::string text;
            if (Text(Member(signal, part), text)) {
                idList += text;
            } else {
                unidata_log::WriteLine(id + " " + part + " is missing");
            }
            idList += ";";
        }

        std::ostringstream line;
        line << "vostel:" << name << ":" << idList << " level:" << this->signalLevelMap_[name]
             << " value:" << this->signalValueMap_[name];
        unidata_log::WriteLine(line.str());

        std::lock_guard<std::mutex> lock(dataMutex_);
        if (hasName) signalNameMap_[name] = signalName;
        signalIdMap_[name] = idList;
    }
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadThresholdTables(const Json::Value& settings) {
    using settings_rules::Member;
    using settings_rules::Text;

    // The tables are rebuilt from nothing and swapped in whole.
    std::map<std::string, ThresholdEntry> up, up2, low, low2;
    std::map<std::string, ThresholdEntry>* const tables[4] = {&up, &up2, &low, &low2};
    const Json::Value* thresholds = Member(settings, "thresholdSetting");
    if (thresholds != nullptr && thresholds->isObject()) {
        for (const Json::Value& signal : *thresholds) {
            std::string idText, signalName;
            if (!signal.isObject()) continue;
            if (!Text(Member(signal, "ID"), idText) || idText.empty()) continue;
            if (!Text(Member(signal, "SignalName"), signalName) || signalName.empty()) continue;
            for (std::size_t k = 0; k < 4; ++k) {
                const settings_rules::ThresholdLevel& l = settings_rules::kThresholdLevels[k];
                unidata_detail::ReadThresholdEntry(signal, signalName, idText, l.valueKey, l.recoverKey, l.levelKey,
                                                   l.suffix, *tables[k]);
            }
        }
    }
    std::lock_guard<std::mutex> lock(dataMutex_);
    upThresholdMap_.swap(up);
    up2ThresholdMap_.swap(up2);
    lowThresholdMap_.swap(low);
    low2ThresholdMap_.swap(low2);
}
