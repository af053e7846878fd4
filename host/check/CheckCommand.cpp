// `oskvel-host check`: each device's settings loaded as a run would load them, but with no
// address to sample, then what was loaded and every problem found in the same inputs.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "QVXController.h"
#include "SettingsRules.h"
#include "framework/standin/LinkSettings.h"
#include "framework/standin/NullController.h"
#include "host/check/CheckCommand.h"
#include "host/check/IniPitfalls.h"
#include "host/check/StdoutTap.h"
#include "host/config/HostConfig.h"
#include "host/config/SettingNames.h"
#include "host/discover/Discovery.h"
#include "host/plugin/DeviceStart.h"
#include "host/plugin/PluginHandle.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/run/StartNames.h"
#include "oskvel_facts.h"

namespace host {

namespace {

// Dry-runs each configured device and prints a report on it. RunCheck loads the config and the
// plug-in, then hands the devices one by one to CheckDevice, which starts the device without its
// address, keeps what the plug-in printed and destroys it again. After that, the same settings are
// read a second time by the settings_rules functions, and the CheckMode functions, CheckLink and
// CheckDiscovered add their findings to one shared Report. Problems alone decide a device's result
// and the exit code; hints and notes are only printed.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Whether atof (or atoi) finds a number at the start of the text, after white space.
bool HasNumber(const std::string& text, bool whole) {
    // strtol and strtod leave end at the start when they convert nothing, so "abc" and "" give
    // false. Text after a number does not matter: "12abc" gives true, just as atoi would take 12
    // from it.
    const char* p = text.c_str();
    char* end = nullptr;
    if (whole) {
        std::strtol(p, &end, 10);
    } else {
        std::strtod(p, &end);
    }
    return end != p;
}

// One device's findings, filled in the order the checks run and printed by CheckDevice group by
// group. An entry in problems makes the device fail, so anything that loads and merely deserves a
// mention belongs in hints or notes.
struct Report {
    std::vector<std::string> lines;  // "-- ..." lines but the problems, notes and result
    std::vector<std::string> problems;
    std::vector<std::string> hints;  // what loads, but not as it was probably meant
    std::vector<std::string> notes;
};

// Adds the mode line and returns the mode that CheckDevice branches on. The line shows the setting
// as it was written beside the number taken from it, so a text that was converted to an unexpected
// mode can be recognised.
int ReadMode(const Json::Value& settings, Report& r) {
    const settings_rules::ModeChoice choice = settings_rules::SettingsMode(settings);
    if (choice.given != nullptr) {
        r.lines.push_back("mode:    " + std::to_string(choice.mode) + " (appSetting.b_mode " +
                          OneLineJson(*choice.given) + ")");
    } else {
        r.lines.push_back("mode:    1 (no appSetting.b_mode: the default)");
    }
    return choice.mode;
}

// The file's bytes, or "" for one that does not read (InitSetting says why).
std::string ReadText(const std::string& path) {
    // The error_code overload keeps a missing or inaccessible path from throwing. Directories and
    // other non-regular files end here too, before anything tries to open them.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    try {
        text << file.rdbuf();
    } catch (const std::exception&) {
        return "";
    }
    return file ? text.str() : "";
}

// "value0-value8", "value0, value2-value4": slots as a list of runs.
std::string Slots(const std::vector<bool>& named, bool want) {
    // Collects runs of slots equal to want. With slots 0, 1, 2, 4 and 5 of nine named, want true
    // gives "value0-value2, value4, value5" and want false gives "value3, value6-value8". A run of
    // two is written as two names, not as a range. No matching slot gives an empty string, which
    // NamesOrigin uses to leave that half out.
    std::string out;
    for (std::size_t i = 0; i < named.size();) {
        if (named[i] != want) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < named.size() && named[j + 1] == want) ++j;
        if (j == i + 1) {
            out += (out.empty() ? "" : ", ") + std::string("value") + std::to_string(i) + ", value" + std::to_string(j);
        } else {
            out += (out.empty() ? "" : ", ") + std::string("value") + std::to_string(i) +
                   (j > i ? "-value" + std::to_string(j) : "");
        }
        i = j + 1;
    }
    return out;
}

// Where the labels of a mode-1 device's values come from: its settings file's AI entries, and
// whose names those are (the demo's example, or a device's as discover wrote them), else the
// object-names a run reads at start.
void NamesOrigin(uint32_t id, const std::string& path, Report& r) {
    std::vector<bool> named(oskvel_facts::kValueCount, false);
    // A slot beyond the values a device has is ignored; without the bound it would write past the
    // vector.
    for (const auto& [slot, name] : IniSignalNames(path)) {
        if (slot < named.size()) named[slot] = true;
    }
    std::string origin;
    std::istringstream lines(ReadText(path));
    // Only the unbroken block of ';' lines at the top of the file is searched. The first empty
    // line or line of another kind ends the search, so an origin line further down is not seen. An
    // unreadable file gives no lines and leaves origin empty.
    for (std::string line; origin.empty() && std::getline(lines, line) && !line.empty() && line[0] == ';';) {
        if (line.rfind(kSignalMapOrigin, 0) == 0) origin = line.substr(std::string(kSignalMapOrigin).size());
    }
    std::string whose;
    // The rfind calls with position 0 are prefix tests. An origin that matches neither prefix, or
    // none at all, leaves whose empty, and the names line then gives the file without saying who
    // wrote the names.
    if (origin.rfind(kExampleOrigin, 0) == 0) {
        whose = ", the demo's example names, not this site's";
        r.hints.push_back(path +
                          " holds the demo's example names: write the devices' own with discover --ini-out "
                          "ini, or edit them");
    } else if (origin.rfind(kDiscoverOrigin, 0) == 0) {
        const std::string rest = origin.substr(std::string(kDiscoverOrigin).size());
        // Takes the leading digits as the device id; if nothing follows them, find_first_not_of
        // gives npos and substr keeps the whole rest. The id is compared as text with this
        // device's own, so a file copied from another device earns a hint.
        const std::string device = rest.substr(0, rest.find_first_not_of("0123456789"));
        whose = ", as discover wrote them from device " + device + "'s object-names";
        if (device != std::to_string(id)) {
            r.hints.push_back(path + " holds the names discover read from device " + device + ", not from device " +
                              std::to_string(id));
        }
    }
    // The two lists complement each other: each slot appears in exactly one of them, so at least
    // one half of the names line is filled.
    const std::string fromFile = Slots(named, true), fromDevice = Slots(named, false);
    std::string line;
    if (!fromFile.empty()) line = fromFile + " from " + path + whose;
    if (!fromDevice.empty()) {
        line += (line.empty() ? "" : "; ") + fromDevice + " from the object-names a run reads at start";
    }
    r.lines.push_back("names:   " + line);
}

// What discover found of the device when it wrote the config.
void CheckDiscovered(const Json::Value& discovered, Report& r) {
    // A config without a "discovered" object has nothing to report, and leaving here also keeps
    // the member lookups below off a value that is not an object.
    if (!discovered.isObject()) return;
    const Json::Value& missing = discovered["missing"];
    if (missing.isArray() && !missing.empty()) {
        std::string which;
        for (Json::ArrayIndex i = 0; i < missing.size(); ++i) {
            // An unsigned number is printed plainly; whatever else stands in the array is shown as
            // its JSON text, because asUInt could throw on it.
            which += (i == 0 ? "" : ", ") +
                     (missing[i].isUInt() ? std::to_string(missing[i].asUInt()) : OneLineJson(missing[i]));
        }
        r.problems.push_back("discover found the device lacking analog-input " + which +
                             " (\"discovered\".\"missing\"): every round fails at the first of them");
    }
    const Json::Value& notRead = discovered["notRead"];
    if (notRead.isString()) {
        // A note and not a problem: it says that the inputs are unknown, not that one is lacking,
        // so it must not fail the device.
        r.notes.push_back("discover did not read its analog inputs (" + QuoteText(notRead.asString()) +
                          "): whether it has the nine is not known");
    }
}

void CheckMode1(uint32_t id, const std::string& model, Report& r) {
    const std::string ids = std::to_string(id);
    // Searches by device id and by the model the plug-in reported. Finding no file, or a .yaml
    // one, ends the check with a problem, since there are then no entries to count or name.
    const std::string path = settings_rules::FindSettingsFile(ids, model);
    if (path.empty()) {
        r.lines.push_back("file:    none");
        r.lines.push_back("loaded:  nothing");
        r.problems.push_back("no settings file: none of ./ini/ or ./ini/karsin/ + " + ids + " or " + model +
                             " + .yaml or .ini exists, so no signal is checked");
        return;
    }
    r.lines.push_back("file:    " + path);
    if (settings_rules::IsYaml(path)) {
        r.lines.push_back("loaded:  nothing");
        r.problems.push_back(path + " is taken but a .yaml file is never read, so no signal is checked");
        return;
    }
    // This assignment replaces the whole list, so it has to come before NamesOrigin and the later
    // checks, which append their own hints. It also comes before parsing, so a file that read_ini
    // rejects still gets its pitfalls listed.
    r.hints = IniPitfalls(path, ReadText(path));

    // The exception, if any, is InitSetting's own and reported from there.
    boost::property_tree::ptree tree;
    // Parses the file a second time just for the counts. A failure adds only a "loaded" line here,
    // because the plug-in's own exception was already recorded as a problem while the device was
    // loading; adding it again would count one fault twice.
    try {
        boost::property_tree::read_ini(path, tree);
    } catch (const std::exception&) {
        r.lines.push_back("loaded:  nothing (the file does not read)");
        return;
    }
    const boost::property_tree::ptree* ai = settings_rules::IniSection(tree, "AI");
    if (ai == nullptr) {
        r.lines.push_back("loaded:  nothing (no AI entries)");
        return;
    }
    const boost::property_tree::ptree* alarm = settings_rules::IniSection(tree, "ALARM");
    // A missing ALARM section counts as 0 entries here and adds no problem of its own.
    const std::size_t alarms = alarm != nullptr ? alarm->size() : 0;
    r.lines.push_back("loaded:  " + Plural(ai->size(), "AI entry", "AI entries") + ", " +
                      Plural(alarms, "ALARM entry", "ALARM entries"));
    for (const auto& entry : *ai) {
        // The first part of the value is the signal id. Each id that is too short gets its own
        // problem line, but its entry stays in the AI count above, because it is loaded and only
        // skipped by the checks.
        const std::string signalId = settings_rules::SplitAtComma(entry.second.data()).first;
        if (!settings_rules::IdIsChecked(signalId)) {
            r.problems.push_back("AI " + entry.first + ": signal id " + Quoted(signalId) + " has " +
                                 Plural(signalId.size(), "character", "characters") + ", under " +
                                 std::to_string(settings_rules::kCheckedIdLength) + ": every round's checks skip it");
        }
    }
    NamesOrigin(id, path, r);
}

void CheckMode3(const Json::Value& settings, Report& r) {
    bool given = false;
    // Three outcomes are told apart: no thresholdSetting (given is false), one that is not an
    // object (given is true, ts is null), and an object to walk through.
    const Json::Value* ts = settings_rules::ThresholdSetting(settings, given);
    if (!given) {
        r.lines.push_back("loaded:  nothing");
        r.problems.push_back("no thresholdSetting: nothing is loaded");
        return;
    }
    std::size_t lists = 0;
    if (ts != nullptr) {
        for (auto it = ts->begin(); it != ts->end(); ++it) {
            const std::string where = "thresholdSetting." + it.name();
            if (!it->isObject()) {
                r.problems.push_back(where + " is not an object: skipped");
                continue;
            }
            // Counted before its parts are looked at, so a list that lacks a part is both counted
            // as loaded and reported as a problem.
            ++lists;
            for (const char* part : settings_rules::ReadIdList(*it).missing) {
                r.problems.push_back(where + " has no " + part);
            }
        }
    } else {
        r.problems.push_back("thresholdSetting is not an object: nothing is loaded");
    }
    r.lines.push_back("loaded:  " + Plural(lists, "signal id list", "signal id lists"));
    r.notes.push_back("mode 3 loads signal id lists that no round checks");
}

void CheckMode5(const Json::Value& settings, Report& r) {
    bool given = false;
    const Json::Value* ts = settings_rules::ThresholdSetting(settings, given);
    // A null ts covers both a missing thresholdSetting and one of the wrong type; given only picks
    // the wording.
    if (ts == nullptr) {
        r.lines.push_back("loaded:  no threshold entry");
        r.problems.push_back(std::string(given ? "thresholdSetting is not an object" : "no thresholdSetting") +
                             ": the four threshold tables stay empty");
        return;
    }
    // One table per threshold level, indexed like settings_rules::kThresholdLevels: high, second
    // high, low, second low. The summary line at the end relies on that order.
    std::map<std::string, std::string> tables[4];  // SignalName to the member that set it
    std::map<std::string, std::string> firstWith;  // SignalName to the first member giving it
    for (auto it = ts->begin(); it != ts->end(); ++it) {
        const std::string name = it.name();
        const std::string where = "thresholdSetting." + name;
        const settings_rules::ThresholdSignal signal = settings_rules::ReadThresholdSignal(*it);
        if (signal.skip == settings_rules::SignalSkip::NotObject) {
            r.problems.push_back(where + " " + settings_rules::SkipText(signal.skip) + ": skipped");
            continue;
        }
        if (signal.skip != settings_rules::SignalSkip::None) {
            r.problems.push_back(where + ": " + settings_rules::SkipText(signal.skip) + ": skipped");
            continue;
        }
        // emplace does not overwrite, so firstWith keeps the first member for a SignalName. If
        // members a, b and c share one name, the problems for b and c both point to a. JsonCpp
        // walks an object's members sorted by name, so "later" follows that order and not the
        // order in the file.
        const auto first = firstWith.emplace(signal.signalName, name);
        if (!first.second) {
            r.problems.push_back(where + ": SignalName " + Quoted(signal.signalName) + " is also in thresholdSetting." +
                                 first.first->second + ": the later member's levels replace the earlier's");
        }
        for (std::size_t k = 0; k < 4; ++k) {
            const settings_rules::ThresholdLevel& l = settings_rules::kThresholdLevels[k];
            const settings_rules::LevelRead& level = signal.levels[k];
            // A level that is not set is passed over in silence; only one that was begun and left
            // incomplete is a problem.
            if (!level.Set()) continue;
            if (!level.Complete()) {
                std::string why;
                for (const char* m : level.missing) why += (why.empty() ? "" : ", ") + std::string(m) + " missing";
                for (const char* e : level.empty) why += (why.empty() ? "" : ", ") + std::string(e) + " empty";
                r.problems.push_back(where + ": " + l.name + " level left out as incomplete (" + why + ")");
                continue;
            }
            // The order matches level.texts: value, recover, level. The third is tested as a whole
            // number, the first two as floating point. A text without a number is reported, yet
            // the level still goes into the table, because it is taken as 0 and not left out.
            const char* const keys[3] = {l.valueKey, l.recoverKey, l.levelKey};
            for (std::size_t j = 0; j < 3; ++j) {
                if (!HasNumber(level.texts[j], j == 2)) {
                    r.problems.push_back(where + ": " + keys[j] + " " + Quoted(level.texts[j]) +
                                         " is no number: taken as 0");
                }
            }
            // Keyed by SignalName, so two members that set the same level of one signal count as
            // one entry, the later replacing the earlier. An incomplete level never gets here and
            // replaces nothing.
            tables[k][signal.signalName] = name;
        }
    }
    const std::size_t all = tables[0].size() + tables[1].size() + tables[2].size() + tables[3].size();
    r.lines.push_back("loaded:  " + Plural(all, "threshold entry", "threshold entries") + " (high " +
                      std::to_string(tables[0].size()) + ", second high " + std::to_string(tables[1].size()) +
                      ", low " + std::to_string(tables[2].size()) + ", second low " + std::to_string(tables[3].size()) +
                      ")");
}

// The link settings by the device's own rules, and a given local port tried as the device would
// bind it: on the wildcard address of the ip's family.
void CheckLink(const Json::Value& settings, Report& r) {
    // Works on the full settings, "ip" included, unlike the device that was started without it.
    // What the parser found wrong goes into the report unchanged.
    const LinkSettings link = ParseLinkSettings(settings);
    r.problems.insert(r.problems.end(), link.problems.begin(), link.problems.end());
    r.notes.insert(r.notes.end(), link.notes.begin(), link.notes.end());
    const bacnet::ClientConfig& c = link.config;
    // The link lines are given only when the link settings have no problem, since otherwise they
    // would describe a link the device refuses to use. The wait is (retries + 1) times the
    // timeout: 3 retries at 3000 ms make 12000 ms for an object, and a round multiplies that by
    // the number of values.
    if (!c.address.empty() && link.problems.empty()) {
        // What a round may cost at worst, retries included: what an integrator sizes timeouts by.
        const unsigned long long perObject = static_cast<unsigned long long>(c.apduRetries + 1) * c.apduTimeoutMs;
        const Json::Value& ip = settings["ip"];
        const std::string written = ip.isString() && ip.asString() != c.address
                                        ? " (IPv4-mapped " + ip.asString() + ", spoken to as IPv4)"
                                        : "";
        std::string routed;
        if (c.network) routed = " (a router), device on network " + std::to_string(*c.network) + " MAC " + MacText(c.mac);
        r.lines.push_back("link:    " + c.address + written + " port " + std::to_string(c.port) + routed +
                          ", APDU timeout " + std::to_string(c.apduTimeoutMs) + " ms, " +
                          Plural(c.apduRetries, "retry", "retries") + ": an object waits at most " +
                          std::to_string(perObject) + " ms, a round " +
                          std::to_string(oskvel_facts::kValueCount * perObject) + " ms");
        // Renewal is at half the time-to-live, but at least 1 s: 60 gives 30, while 1 would give 0
        // by integer division and is raised to 1.
        if (c.bbmd) {
            r.lines.push_back("link:    registers as a foreign device with BBMD " + c.bbmd->address + ":" +
                              std::to_string(c.bbmd->port) + ", renewed every " +
                              std::to_string(std::max(1, c.bbmd->timeToLiveSeconds / 2)) + " s (time-to-live " +
                              std::to_string(c.bbmd->timeToLiveSeconds) + " s)");
        }
        if (link.deviceInstance) {
            r.lines.push_back("link:    device instance " + std::to_string(*link.deviceInstance) +
                              " must answer there: a run checks it once at start");
        }
    }
    // Port 0 lets the system pick a free port, so trying to bind it would prove nothing about the
    // configuration.
    if (c.localPort == 0) return;
    boost::system::error_code ec;
    // make_address sets ec before the right-hand side reads it. An empty or malformed address
    // therefore counts as not IPv6, and the port is tried on IPv4.
    const bool v6 = boost::asio::ip::make_address(c.address, ec).is_v6() && !ec;
    const boost::asio::ip::udp protocol = v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io);
    socket.open(protocol, ec);
    // Bound only if the socket opened, so ec holds the first failure of the two. The socket closes
    // when the function returns, which frees the port again.
    if (!ec) socket.bind(boost::asio::ip::udp::endpoint(protocol, c.localPort), ec);
    if (ec) {
        r.problems.push_back("\"localPort\" " + std::to_string(c.localPort) + " cannot be bound: " + ec.message());
    }
}

// One device: created, loaded without an address and destroyed again, with its lines.
bool CheckDevice(const DeviceProvider& provider, const std::shared_ptr<NullController>& controller,
                 const DeviceConfig& config) {
    // A copy loses its "ip", which keeps the device from sampling. The checks further down use
    // config.settings, where the address is still present.
    Json::Value settings = config.settings;
    settings.removeMember("ip");

    Report r;
    // Declared before the tap because the tap's callback holds a reference to it, so it must
    // outlive the tap.
    std::vector<std::string> loading;
    std::string model;
    {
        // Keeps only lines written by this thread, the one that loads the settings. Lines from the
        // device's sampling thread arrive at varying moments and would make the report differ from
        // one check to the next.
        const std::thread::id self = std::this_thread::get_id();
        StdoutTap tap(
            [&loading, self](std::thread::id writer, const std::string& line) {
                if (writer == self) loading.push_back(line);
            },
            false);
        DevicePtr device = StartDevice(provider, controller, config.id, settings,
                                       [&r](StartStep, const std::string& what) { r.problems.push_back(what); });
        // Has to be read before the reset below. If no device came back, model stays empty, and
        // what StartDevice reported is already among the problems.
        if (device) model = device->DeviceType();
        device.reset();  // its sampling thread ends here, before the tap goes
    }

    // From here on nothing depends on the device, which is already destroyed; the checks read the
    // config and the settings file for themselves.
    const int mode = ReadMode(config.settings, r);
    if (mode == 1) {
        CheckMode1(config.id, model, r);
    } else if (mode == 3) {
        CheckMode3(config.settings, r);
    } else if (mode == 5) {
        CheckMode5(config.settings, r);
    } else {
        r.lines.push_back("loaded:  nothing");
        r.problems.push_back("mode " + std::to_string(mode) + " loads nothing and every round checks nothing");
    }
    if (mode == 1 || mode == 5) {
        r.notes.push_back(
            "this device's thresholds and analog reports never fire: the plug-in puts its readings in the record "
            "only and hands the checks no value by signal, so every round skips every signal; its records are "
            "published and saved all the same");
    }
    const Json::Value* ts = settings_rules::Member(config.settings, "thresholdSetting");
    // An explicit null counts as not given. Modes 3 and 5 are left out because their own checks
    // have already dealt with thresholdSetting.
    if (mode != 3 && mode != 5 && ts != nullptr && !ts->isNull()) {
        r.hints.push_back("thresholdSetting is given but mode " + std::to_string(mode) +
                          " reads none of it: only modes 3 and 5 do (appSetting.b_mode)");
    }
    CheckLink(config.settings, r);
    CheckDiscovered(config.discovered, r);
    for (const std::string& p : UnknownDeviceSettings(config.settings)) r.problems.push_back(p);
    const Json::Value& ip = config.settings["ip"];
    // A missing "ip" reads as a null value and so fails isString. It is only a note, because the
    // settings still load without it.
    if (!ip.isString() || ip.asString().empty()) r.notes.push_back("no \"ip\": a run would read nothing");

    // Built as one string and written only after the tap's scope has ended, so the report does not
    // pass through its own capture. The plug-in's lines come first, without the "-- " that marks
    // the host's own.
    std::string out = "== device " + std::to_string(config.id) + "\n";
    for (const std::string& l : loading) out += l + "\n";
    for (const std::string& l : r.lines) out += "-- " + l + "\n";
    for (const std::string& p : r.problems) out += "-- problem: " + p + "\n";
    for (const std::string& h : r.hints) out += "-- hint:    " + h + "\n";
    for (const std::string& n : r.notes) out += "-- note:    " + n + "\n";
    const std::string result = r.problems.empty() ? "ok" : Plural(r.problems.size(), "problem", "problems");
    out += "-- result:  " + result + "\n";
    std::cout << out << std::flush;
    return r.problems.empty();
}

}  // namespace

// Start-up faults leave through OrExit before any device is touched, so they produce no partial
// report. After that, a device's problems never stop the loop: each device gets its report, and a
// single one with a problem turns the exit code into kExitFailure.
int RunCheck(const CheckOptions& o) {
    const HostConfig config = OrExit(LoadConfig(o.configPath), kExitConfig);
    const DeviceProvider provider =
        OrExit(OrExit(PluginHandle::Load(o.pluginPath), kExitPlugin).SocketDeviceProvider(), kExitPlugin);
    // Must come before the loop, because CheckDevice lets the plug-in open the settings files, and
    // a file that blocks would hang the command there.
    OrExit(RefuseSettingsFilesThatBlock(provider, config.devices), kExitConfig);

    const auto controller = std::make_shared<NullController>();
    std::size_t clean = 0;
    for (const DeviceConfig& d : config.devices) clean += CheckDevice(provider, controller, d) ? 1 : 0;
    const std::size_t n = config.devices.size();
    std::cout << "== " << Plural(n, "device", "devices") << ": " << clean << " ok, " << (n - clean)
              << " with problems\n"
              << std::flush;
    return clean == n ? kExitOk : kExitFailure;
}

}  // namespace host
