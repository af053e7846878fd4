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

#include "DeviceStart.h"
#include "HostConfig.h"
#include "HostError.h"
#include "HostMessage.h"
#include "HostRun.h"
#include "IniPitfalls.h"
#include "LinkSettings.h"
#include "NullController.h"
#include "PluginHandle.h"
#include "QVXController.h"
#include "SettingNames.h"
#include "SettingsRules.h"
#include "StdoutTap.h"

namespace host {

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The count is part of the result, and only exactly 1 takes the singular: 0 gives "0 devices", 1
// gives "1 device".
std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A member's text as the plug-in takes it.
bool Text(const Json::Value& obj, const char* name, std::string& out) {
    // Callers take false as "missing" and true with an empty out as "given but empty", two cases
    // that CheckMode5 reports in different words.
    return settings_rules::Text(settings_rules::Member(obj, name), out);
}

// Whether atof (or atoi) finds a number at the start of the text, after white space.
bool HasNumber(const std::string& text, bool whole) {
    // The strto functions leave end at p when they convert nothing, so trailing text does not
    // matter: "12abc" has a number, "abc" and "" have none. The whole flag changes the answer for
    // text such as ".5", which strtod reads and strtol does not.
    const char* p = text.c_str();
    char* end = nullptr;
    if (whole) {
        std::strtol(p, &end, 10);
    } else {
        std::strtod(p, &end);
    }
    return end != p;
}

// What the checks for one device collect, printed by CheckDevice after all of them have run. Only
// problems decide whether the device passes; hints and notes are shown but leave the result at ok.
struct Report {
    std::vector<std::string> lines;  // "-- ..." lines but the problems, notes and result
    std::vector<std::string> problems;
    std::vector<std::string> hints;  // what loads, but not as it was probably meant
    std::vector<std::string> notes;
};

// Picks the loader rules that CheckDevice applies. A missing b_mode and an appSetting that is not
// an object both give mode 1, but a b_mode without a leading number becomes 0 through atoi and so
// ends in the branch for modes that load nothing.
int ReadMode(const Json::Value& settings, Report& r) {
    const Json::Value& app = settings["appSetting"];
    std::string text;
    if (app.isObject() && Text(app, "b_mode", text)) {
        const int mode = std::atoi(text.c_str());
        r.lines.push_back("mode:    " + std::to_string(mode) + " (appSetting.b_mode " + OneLineJson(app["b_mode"]) +
                          ")");
        return mode;
    }
    r.lines.push_back("mode:    1 (no appSetting.b_mode: the default)");
    return 1;
}

// The file's bytes, or "" for one that does not read (InitSetting says why).
std::string ReadText(const std::string& path) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception.
    // Directories and pipes stop here too, before an open that could block on a pipe.
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    try {
        text << file.rdbuf();
    } catch (const std::exception&) {
        return "";
    }
    // An empty file sets failbit on the string stream, not on file, and still gives "". A file
    // that did not open makes file false.
    return file ? text.str() : "";
}

// Follows the settings file from lookup to single entries and stops at the first stage that leaves
// nothing to load. Each way out adds its own "loaded:" line, so the report has exactly one from
// here.
void CheckMode1(uint32_t id, const std::string& model, Report& r) {
    const std::string ids = std::to_string(id);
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
    // Done before the parse, so a file that read_ini refuses still gets its hints. This assigns
    // rather than appends, which holds as long as nothing earlier in CheckDevice fills hints.
    r.hints = IniPitfalls(path, ReadText(path));

    // The exception, if any, is InitSetting's own and reported from there.
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(path, tree);
    } catch (const std::exception&) {
        r.lines.push_back("loaded:  nothing (the file does not read)");
        return;
    }
    // The optional lookup gives an empty result for a missing section, where get_child would throw
    // ptree_bad_path. A missing ALARM section is therefore simply counted as 0 entries.
    const auto ai = tree.get_child_optional("AI");
    if (!ai || ai->empty()) {
        r.lines.push_back("loaded:  nothing (no AI entries)");
        return;
    }
    const auto alarm = tree.get_child_optional("ALARM");
    const std::size_t alarms = alarm ? alarm->size() : 0;
    r.lines.push_back("loaded:  " + Plural(ai->size(), "AI entry", "AI entries") + ", " +
                      Plural(alarms, "ALARM entry", "ALARM entries"));
    for (const auto& entry : *ai) {
        const std::string& value = entry.second.data();
        // The signal id is the part before the first comma. "AI1,5" gives "AI1", which is reported
        // with 3 characters; without a comma find returns npos and the whole value is the id.
        const std::string signalId = value.substr(0, value.find(','));
        if (signalId.size() < 9) {
            r.problems.push_back("AI " + entry.first + ": signal id " + Quoted(signalId) + " has " +
                                 Plural(signalId.size(), "character", "characters") +
                                 ", under 9: every round's checks skip it");
        }
    }
}

// Counts the members of thresholdSetting that are objects. One that lacks a part is still counted
// as a list and gets one problem for each part it lacks, while a member that is no object is only
// reported.
void CheckMode3(const Json::Value& settings, Report& r) {
    const Json::Value& ts = settings["thresholdSetting"];
    if (ts.isNull()) {
        r.lines.push_back("loaded:  nothing");
        r.problems.push_back("no thresholdSetting: nothing is loaded");
        return;
    }
    std::size_t lists = 0;
    if (ts.isObject()) {
        for (const std::string& name : ts.getMemberNames()) {
            const Json::Value& m = ts[name];
            if (!m.isObject()) {
                r.problems.push_back("thresholdSetting." + name + " is not an object: skipped");
                continue;
            }
            ++lists;
            std::string ignored;
            for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
                if (!Text(m, part, ignored)) r.problems.push_back("thresholdSetting." + name + " has no " + part);
            }
        }
    } else {
        r.problems.push_back("thresholdSetting is not an object: nothing is loaded");
    }
    r.lines.push_back("loaded:  " + Plural(lists, "signal id list", "signal id lists"));
    r.notes.push_back("mode 3 loads signal id lists that no round checks");
}

// Works out which threshold entries the settings give: members without an ID or a SignalName drop
// out whole, then the four levels of the rest are judged one by one.
void CheckMode5(const Json::Value& settings, Report& r) {
    const Json::Value& ts = settings["thresholdSetting"];
    if (!ts.isObject()) {
        r.lines.push_back("loaded:  no threshold entry");
        r.problems.push_back(std::string(ts.isNull() ? "no thresholdSetting" : "thresholdSetting is not an object") +
                             ": the four threshold tables stay empty");
        return;
    }
    // The index is the one of kThresholdLevels: high, second high, low, second low, as the summary
    // line prints them. With SignalName as key, two members that both set the high level of one
    // signal count as one entry.
    std::map<std::string, std::string> tables[4];  // SignalName to the member that set it
    std::map<std::string, std::string> firstWith;  // SignalName to the first member giving it
    for (const std::string& name : ts.getMemberNames()) {
        const std::string where = "thresholdSetting." + name;
        const Json::Value& m = ts[name];
        if (!m.isObject()) {
            r.problems.push_back(where + " is not an object: skipped");
            continue;
        }
        std::string idText, signalName;
        if (!Text(m, "ID", idText) || idText.empty()) {
            // The condition above is true both for no text and for empty text, so the member is
            // read again to tell which of the two to report.
            const bool given = Text(m, "ID", idText);
            r.problems.push_back(where + (given ? ": ID is empty" : ": no ID") + ": skipped");
            continue;
        }
        if (!Text(m, "SignalName", signalName) || signalName.empty()) {
            const bool given = Text(m, "SignalName", signalName);
            r.problems.push_back(where + (given ? ": SignalName is empty" : ": no SignalName") + ": skipped");
            continue;
        }
        // emplace keeps an existing entry, so a third member with the same SignalName is also
        // reported against the first. JsonCpp lists member names in sorted order, so "later" means
        // later by name, not by place in the file: "10" comes before "2".
        const auto first = firstWith.emplace(signalName, name);
        if (!first.second) {
            r.problems.push_back(where + ": SignalName " + Quoted(signalName) + " is also in thresholdSetting." +
                                 first.first->second + ": the later member's levels replace the earlier's");
        }
        for (std::size_t k = 0; k < 4; ++k) {
            const settings_rules::ThresholdLevel& l = settings_rules::kThresholdLevels[k];
            // Kept per level, so an incomplete level is left out without affecting the member's
            // other levels.
            std::vector<std::string> missing, empty;
            std::string texts[3];
            const char* keys[3] = {l.valueKey, l.recoverKey, l.levelKey};
            for (int j = 0; j < 3; ++j) {
                if (!Text(m, keys[j], texts[j])) {
                    missing.push_back(keys[j]);
                } else if (texts[j].empty()) {
                    empty.push_back(keys[j]);
                }
            }
            if (missing.size() == 3) continue;  // the level is not set at all
            if (!missing.empty() || !empty.empty()) {
                std::string why;
                // Both loops extend the same string, so the comma goes in whenever something is
                // already there, as in "a missing, b empty".
                for (const std::string& s : missing) why += (why.empty() ? "" : ", ") + s + " missing";
                for (const std::string& s : empty) why += (why.empty() ? "" : ", ") + s + " empty";
                r.problems.push_back(where + ": " + l.name + " level left out as incomplete (" + why + ")");
                continue;
            }
            for (int j = 0; j < 3; ++j) {
                // Index 2 is the level key, which is tested as a whole number; the value and
                // recover keys may be fractions. A text without a number is a problem, yet the
                // level still counts as loaded below.
                if (!HasNumber(texts[j], j == 2)) {
                    r.problems.push_back(where + ": " + keys[j] + " " + Quoted(texts[j]) + " is no number: taken as 0");
                }
            }
            tables[k][signalName] = name;
        }
    }
    // This counts levels, not members: a single member with all four levels complete adds 4.
    const std::size_t all = tables[0].size() + tables[1].size() + tables[2].size() + tables[3].size();
    r.lines.push_back("loaded:  " + Plural(all, "threshold entry", "threshold entries") + " (high " +
                      std::to_string(tables[0].size()) + ", second high " + std::to_string(tables[1].size()) +
                      ", low " + std::to_string(tables[2].size()) + ", second low " + std::to_string(tables[3].size()) +
                      ")");
}

// The link settings by the device's own rules, and a given local port tried as the device would
// bind it: on the wildcard address of the ip's family.
void CheckLink(const Json::Value& settings, Report& r) {
    const LinkSettings link = ParseLinkSettings(settings);
    r.problems.insert(r.problems.end(), link.problems.begin(), link.problems.end());
    r.notes.insert(r.notes.end(), link.notes.begin(), link.notes.end());
    const bacnet::ClientConfig& c = link.config;
    if (!c.address.empty() && link.problems.empty()) {
        // What a round may cost at worst, retries included: what an integrator sizes timeouts by.
        const unsigned long long perObject = static_cast<unsigned long long>(c.apduRetries + 1) * c.apduTimeoutMs;
        r.lines.push_back("link:    " + c.address + " port " + std::to_string(c.port) + ", APDU timeout " +
                          std::to_string(c.apduTimeoutMs) + " ms, " + Plural(c.apduRetries, "retry", "retries") +
                          ": an object waits at most " + std::to_string(perObject) + " ms, a round " +
                          std::to_string(9 * perObject) + " ms");
    }
    // Port 0 asks for no particular port, so there is nothing to try.
    if (c.localPort == 0) return;
    boost::system::error_code ec;
    // An empty or malformed address sets ec and yields a default IPv4 address, so the trial then
    // uses IPv4. The bad address itself is not reported here.
    const bool v6 = boost::asio::ip::make_address(c.address, ec).is_v6() && !ec;
    const boost::asio::ip::udp protocol = v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io);
    socket.open(protocol, ec);
    // Bind is skipped after a failed open so that ec keeps the first error for the message. The
    // socket closes when the function returns, which releases the port again.
    if (!ec) socket.bind(boost::asio::ip::udp::endpoint(protocol, c.localPort), ec);
    if (ec) {
        r.problems.push_back("\"localPort\" " + std::to_string(c.localPort) + " cannot be bound: " + ec.message());
    }
}

// One device: created, loaded without an address and destroyed again, with its lines.
bool CheckDevice(const DeviceProvider& provider, const std::shared_ptr<NullController>& controller,
                 const DeviceConfig& config) {
    // Only this copy loses "ip". The checks further down use config.settings, because CheckLink
    // needs the address and the closing note depends on whether one was given.
    Json::Value settings = config.settings;
    settings.removeMember("ip");

    Report r;
    // Declared outside the block because the tap's callback writes to it and the text is printed
    // after the tap is gone.
    std::vector<std::string> loading;
    std::string model;
    {
        const std::thread::id self = std::this_thread::get_id();
        StdoutTap tap(
            [&loading, self](std::thread::id writer, const std::string& line) {
                // Lines from other threads, such as the device's sampling thread, are dropped, so
                // the vector is only touched by the thread that loads the device.
                if (writer == self) loading.push_back(line);
            },
            false);
        DevicePtr device = StartDevice(provider, controller, config.id, settings,
                                       [&r](StartStep, const std::string& what) { r.problems.push_back(what); });
        // Must be read before the reset below; CheckMode1 needs it as the second name to look for
        // a settings file under.
        model = device->DeviceType();
        device.reset();  // its sampling thread ends here, before the tap goes
    }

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
            "this device's thresholds never fire: oskvel keeps the default GenJsonData, so its "
            "jsonData_ holds no values and every round's checks skip every signal");
    }
    CheckLink(config.settings, r);
    for (const std::string& p : UnknownSettings(config.settings)) r.problems.push_back(p);
    const Json::Value& ip = config.settings["ip"];
    if (!ip.isString() || ip.asString().empty()) r.notes.push_back("no \"ip\": a run would read nothing");

    // Built as one string and written after the tap's scope has ended, so the report does not pass
    // through the tap and a device's lines stay together.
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

int RunCheck(const CheckOptions& o) {
    const HostConfig config = LoadConfig(o.configPath);
    // The PluginHandle is a temporary that is destroyed at the end of this statement, so the
    // provider has to remain usable without it.
    const DeviceProvider provider = PluginHandle(o.pluginPath).SocketDeviceProvider();
    // Goes over all devices before the first one is created, since creating a device already loads
    // its settings.
    RefuseSettingsFilesThatBlock(provider, config.devices);

    const auto controller = std::make_shared<NullController>();
    std::size_t clean = 0;
    // A device with problems does not stop the loop, so one run reports on every configured
    // device. All of them share the one controller.
    for (const DeviceConfig& d : config.devices) clean += CheckDevice(provider, controller, d) ? 1 : 0;
    const std::size_t n = config.devices.size();
    std::cout << "== " << Plural(n, "device", "devices") << ": " << clean << " ok, " << (n - clean)
              << " with problems\n"
              << std::flush;
    // One device with problems is enough for kExitFailure. An empty device list compares 0 with 0
    // and gives kExitOk.
    return clean == n ? kExitOk : kExitFailure;
}

}  // namespace host
