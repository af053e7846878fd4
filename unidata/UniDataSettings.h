// UniDataDevice::InitSetting: the settings mode, and the maps it loads (INI signal maps in
// mode 1, signal id lists in mode 3, threshold tables in mode 5). Included from UniDataDevice.h.
#pragma once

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

// A section the loader needs: a missing or empty one throws, and that leaves for the host to see.
inline const boost::property_tree::ptree& Section(const boost::property_tree::ptree& tree, const char* name) {
    const boost::property_tree::ptree* section = settings_rules::IniSection(tree, name);
    if (section == nullptr) {
        BOOST_PROPERTY_TREE_THROW(
            boost::property_tree::ptree_bad_path("No such node", boost::property_tree::ptree::path_type(name)));
    }
    // The reference points into the caller's tree, so that tree must outlive every use of it;
    // LoadIniMaps keeps its tree local around both loops.
    return *section;
}

}  // namespace unidata_detail

// The maps are built aside and only inserted under dataMutex_, so a round on the sampling
// thread never walks a map in the middle of a write, and never waits on file reading.
template <class Data, class Base, int SpId>
int UniDataDevice<Data, Base, SpId>::InitSetting(const Json::Value& settings) {
    // The id goes into the record under roundMutex_ because a round sends and stores the record's
    // raw bytes.
    const uint32_t dataId = this->DataId();
    {
        std::lock_guard<std::mutex> round(roundMutex_);
        data_.id = dataId;
    }
    const std::string id = boost::lexical_cast<std::string>(dataId);

    // When the settings give no mode, b_mode_ keeps its value, which is 1 on a new device, so the
    // INI maps are loaded. A new mode applies before its maps are filled: a round in between walks
    // the maps as they stand.
    const settings_rules::ModeChoice choice = settings_rules::SettingsMode(settings);
    if (choice.given != nullptr) {
        {
            std::lock_guard<std::mutex> round(roundMutex_);
            b_mode_ = choice.mode;
        }
        unidata_log::WriteLine("InitSetting " + id + " b_mode_:" + std::to_string(choice.mode));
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

    // Reached for every mode, including those that load nothing here, but not when a loader
    // throws. No lock is held at this point.
    return this->QVXVDevice::InitSetting(settings);
}

// Merges the file into the maps: a key read again is overwritten, and a key gone from the file
// stays. If no file is found, the maps are left as they were.
template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadIniMaps(const std::string& id) {
    const std::string& model = this->DeviceType();
    const std::string path = settings_rules::FindSettingsFile(id, model);
    if (path.empty()) unidata_log::WriteLine("data_id:" + id + " model:" + model + " b ini not found");
    unidata_log::WriteLine("parse ini/yaml filename:" + path);
    if (path.empty()) return;

    if (!settings_rules::IsYaml(path)) {
        boost::property_tree::ptree tree;
        // A file that cannot be read or parsed throws out of InitSetting, before either map has
        // changed.
        boost::property_tree::read_ini(path, tree);

        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ai;
        for (const auto& entry : unidata_detail::Section(tree, "AI")) {
            ai.emplace_back(entry.first, settings_rules::SplitAtComma(entry.second.data()));
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            // The AI entries are stored before ALARM is looked up, so a missing ALARM section
            // throws with them already in place.
            for (auto& e : ai) aiSignalMap_[e.first] = std::move(e.second);
        }

        std::vector<std::pair<std::string, std::string>> alarm;
        for (const auto& entry : unidata_detail::Section(tree, "ALARM")) {
            alarm.emplace_back(entry.first, settings_rules::SplitAtComma(entry.second.data()).first);
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            for (const auto& e : alarm) alarmSignalIdMap_[e.first] = e.second;
        }
        for (const auto& e : alarm) unidata_log::WriteLine("alarmSignalIdMap_ " + e.first + " : " + e.second);
    }

    // The lines are copied under the lock and written after it, so a round does not wait on the
    // log. A YAML path also gets here, listing the entries already held.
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

// Adds to the id maps or overwrites by member name. Absent settings leave both maps unchanged, and
// a member without a name keeps any earlier entry in signalNameMap_.
template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadIdLists(const Json::Value& settings, const std::string& id) {
    unidata_log::WriteLine("here 1");
    bool given = false;
    const Json::Value* thresholds = settings_rules::ThresholdSetting(settings, given);
    if (!given) return;
    unidata_log::WriteLine("here 2");
    if (thresholds == nullptr) return;
    for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
        const std::string name = it.name();
        unidata_log::WriteLine("here " + name);
        if (!it->isObject()) continue;
        const settings_rules::IdList list = settings_rules::ReadIdList(*it);
        for (const char* part : list.missing) unidata_log::WriteLine(id + " " + part + " is missing");

        std::ostringstream line;
        line << "vostel:" << name << ":" << list.text << " level:" << this->signalLevelMap_[name]
             << " value:" << this->signalValueMap_[name];
        unidata_log::WriteLine(line.str());

        std::lock_guard<std::mutex> lock(dataMutex_);
        if (list.hasName) signalNameMap_[name] = list.signalName;
        signalIdMap_[name] = list.text;
    }
}

// Replaces all four tables, so settings without thresholds leave them empty. Alarm states start
// again as well: with a raise limit of 80 and a clear limit of 70, an alarm active at 75 becomes
// inactive after a reload and needs 80 to raise again.
template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::LoadThresholdTables(const Json::Value& settings) {
    // The tables are rebuilt from nothing and swapped in whole.
    std::map<std::string, ThresholdEntry> up, up2, low, low2;
    // The order must match signal.levels: indexes 0 and 1 are checked as upper limits, 2 and 3 as
    // lower ones. Swapping them would reverse the comparisons in CheckSignalThresholdMap.
    std::map<std::string, ThresholdEntry>* const tables[4] = {&up, &up2, &low, &low2};
    bool given = false;
    if (const Json::Value* thresholds = settings_rules::ThresholdSetting(settings, given)) {
        for (const Json::Value& member : *thresholds) {
            settings_rules::ThresholdSignal signal = settings_rules::ReadThresholdSignal(member);
            if (signal.skip != settings_rules::SignalSkip::None) continue;
            for (std::size_t k = 0; k < 4; ++k) {
                // A signal enters only the tables whose level is complete; with levels 0 and 2
                // complete it lands in up and low. The key is the name a round looks up in
                // jsonData_, and a later member with the same name replaces the earlier one.
                if (signal.levels[k].Complete()) (*tables[k])[signal.signalName] = std::move(signal.levels[k].entry);
            }
        }
    }
    // One lock covers the four swaps, so a round sees either all old or all new tables. The lock
    // is declared after the local maps and so is released first, and the old entries are freed
    // outside it.
    std::lock_guard<std::mutex> lock(dataMutex_);
    upThresholdMap_.swap(up);
    up2ThresholdMap_.swap(up2);
    lowThresholdMap_.swap(low);
    low2ThresholdMap_.swap(low2);
}
