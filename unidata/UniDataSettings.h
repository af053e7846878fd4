// UniDataDevice::InitSetting: the settings mode, and the maps it loads (INI signal maps in
// mode 1, signal id lists in mode 3, threshold tables in mode 5). Included from UniDataDevice.h.
#pragma once

#include <unistd.h>

#include <cfloat>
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
#include "ThresholdEntry.h"

namespace unidata_detail {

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

// atof narrowed to float. A magnitude beyond float's range becomes infinity, as IEEE narrowing
// gives, without the undefined out-of-range conversion.
inline float AtofFloat(const std::string& text) {
    const double d = std::atof(text.c_str());
    if (d > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Everything before the first ',' and everything after it; the whole value for both without one.
inline std::pair<std::string, std::string> SplitAtComma(const std::string& value) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return {value, value};
    return {value.substr(0, comma), value.substr(comma + 1)};
}

inline bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One level of a signal's thresholds into `table`, or nothing when the level is incomplete.
inline void ReadThresholdEntry(const Json::Value& entry, const std::string& signalName, const std::string& idText,
                               const char* valueKey, const char* recoverKey, const char* levelKey,
                               const char* suffix, std::map<std::string, ThresholdEntry>& table) {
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
    using unidata_detail::Member;
    using unidata_detail::Text;

    const uint32_t dataId = this->DataId();
    {
        std::lock_guard<std::recursive_mutex> round(roundMutex_);
        data_.id = dataId;
    }
    const std::string id = boost::lexical_cast<std::string>(dataId);

    const Json::Value* appSetting = Member(settings, "appSetting");
    std::string modeText;
    if (appSetting != nullptr && appSetting->isObject() && Text(Member(*appSetting, "b_mode"), modeText)) {
        const int mode = std::atoi(modeText.c_str());
        {
            std::lock_guard<std::recursive_mutex> round(roundMutex_);
            b_mode_ = mode;
        }
        oskvel_log::WriteLine("InitSetting " + id + " b_mode_:" + std::to_string(mode));
    }
    // Only this operation writes b_mode_, so reading it here needs no lock.
    const int mode = b_mode_;

    if (mode == 1) {
        const std::string& model = this->DeviceType();
        const std::string candidates[] = {
            "./ini/" + id + ".yaml",         "./ini/" + id + ".ini",
            "./ini/" + model + ".yaml",      "./ini/" + model + ".ini",
            "./ini/karsin/" + id + ".yaml",  "./ini/karsin/" + id + ".ini",
            "./ini/karsin/" + model + ".yaml", "./ini/karsin/" + model + ".ini",
        };
        std::string path;
        for (const std::string& candidate : candidates) {
            if (access(candidate.c_str(), F_OK) == 0) {
                path = candidate;
                break;
            }
        }
        if (path.empty()) oskvel_log::WriteLine("data_id:" + id + " model:" + model + " b ini not found");
        oskvel_log::WriteLine("parse ini/yaml filename:" + path);

        if (!path.empty()) {
            // A YAML file is selected but has no layout here: nothing is read from it.
            if (!unidata_detail::EndsWith(path, ".yaml")) {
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
                for (const auto& e : alarm) oskvel_log::WriteLine("alarmSignalIdMap_ " + e.first + " : " + e.second);
            }

            std::vector<std::string> lines;
            {
                std::lock_guard<std::mutex> lock(dataMutex_);
                for (const auto& e : aiSignalMap_) {
                    lines.push_back("first:" + e.first + " second:" + e.second.first + " name:" + e.second.second);
                }
            }
            oskvel_log::WriteLine("AI " + id);
            for (const auto& line : lines) oskvel_log::WriteLine(line);
        }
    } else if (mode == 3) {
        oskvel_log::WriteLine("here 1");
        const Json::Value* thresholds = Member(settings, "thresholdSetting");
        if (thresholds != nullptr && !thresholds->isNull()) {
            oskvel_log::WriteLine("here 2");
            // A thresholdSetting of another type than object has no members to visit.
            if (thresholds->isObject()) {
                for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
                    const std::string name = it.name();
                    oskvel_log::WriteLine("here " + name);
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
                            oskvel_log::WriteLine(id + " " + part + " is missing");
                        }
                        idList += ";";
                    }

                    std::ostringstream line;
                    line << "vostel:" << name << ":" << idList << " level:" << this->signalLevelMap_[name]
                         << " value:" << this->signalValueMap_[name];
                    oskvel_log::WriteLine(line.str());

                    std::lock_guard<std::mutex> lock(dataMutex_);
                    if (hasName) signalNameMap_[name] = signalName;
                    signalIdMap_[name] = idList;
                }
            }
        }
    } else if (mode == 5) {
        // The tables are rebuilt from nothing and swapped in whole.
        std::map<std::string, ThresholdEntry> up, up2, low, low2;
        const Json::Value* thresholds = Member(settings, "thresholdSetting");
        if (thresholds != nullptr && thresholds->isObject()) {
            for (const Json::Value& signal : *thresholds) {
                std::string idText, signalName;
                if (!signal.isObject()) continue;
                if (!Text(Member(signal, "ID"), idText) || idText.empty()) continue;
                if (!Text(Member(signal, "SignalName"), signalName) || signalName.empty()) continue;
                unidata_detail::ReadThresholdEntry(signal, signalName, idText, "UpValue", "UpReconverValue",
                                                   "UpAlarmLevel", "001", up);
                unidata_detail::ReadThresholdEntry(signal, signalName, idText, "Up2Value", "Up2ReconverValue",
                                                   "Up2AlarmLevel", "002", up2);
                unidata_detail::ReadThresholdEntry(signal, signalName, idText, "LowValue", "LowReconverValue",
                                                   "LowAlarmLevel", "003", low);
                unidata_detail::ReadThresholdEntry(signal, signalName, idText, "Low2Value", "Low2ReconverValue",
                                                   "Low2AlarmLevel", "004", low2);
            }
        }
        std::lock_guard<std::mutex> lock(dataMutex_);
        upThresholdMap_.swap(up);
        up2ThresholdMap_.swap(up2);
        lowThresholdMap_.swap(low);
        low2ThresholdMap_.swap(low2);
    }

    return this->QVXVDevice::InitSetting(settings);
}
