// The closest name by edit distance over lower-case letters: short names forgive two edits,
// longer ones a third of their length.
#include "host/config/SettingNames.h"

#include <algorithm>
#include <cctype>

#include "SettingsRules.h"
#include "framework/standin/LinkSettings.h"
#include "host/config/SettingsMembers.h"

namespace host {

namespace {

// Works on its own copy, so the caller's spelling stays as it was for messages.
std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for a negative value other
    // than EOF, which a plain char above 127 can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Levenshtein distance, one row at a time.
std::size_t Distance(const std::string& a, const std::string& b) {
    // After pass i, row[j] is the distance between the first i letters of a and the first j of b.
    // The start row is for an empty a, where reaching j letters takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's entry at j - 1, which the inner loop overwrites before the next
        // column needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a letter of a, adding one of b, or replacing one (free when
            // they match). For "ipp" against "ip" the rows run 0 1 2, 1 0 1, 2 1 0, 3 2 1, so the
            // distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Built on first use and kept for the whole run, so the reference stays valid. A setting read
// elsewhere but absent here is reported as unknown.
const std::vector<std::string>& KnownDeviceSettings() {
    static const std::vector<std::string> kKnown = {
        "appSetting", "thresholdSetting", "ip",      "port", "localPort", "apduTimeoutMs", "apduRetries",
        "vmac",       "localVmac",        "network", "mac",  "bbmd",      "bbmdTtl",       "deviceInstance"};
    return kKnown;
}

std::string ClosestName(const std::string& name, const std::vector<std::string>& known) {
    // Past this a name is no one's typo, and the distance would cost its square.
    if (name.size() > 200) return "";
    const std::string lower = Lower(name);
    // Names of up to 8 letters get 2 edits, and from 9 on the third counts: "UpRecoverValue" has
    // 14 letters and may be 4 off.
    const std::size_t allowed = std::max<std::size_t>(2, lower.size() / 3);
    std::string best;
    // Starting one past the limit lets the strict comparison below accept a distance of exactly
    // `allowed`. On a tie the earlier name in `known` stays, and with no match `best` stays empty.
    std::size_t bestDistance = allowed + 1;
    for (const std::string& k : known) {
        const std::size_t d = Distance(lower, Lower(k));
        if (d < bestDistance) {
            // Keeps the name as `known` spells it, not the lower-case form that was compared.
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

const std::vector<std::string>& KnownAppSettings() {
    static const std::vector<std::string> kKnown = {"b_mode"};
    return kKnown;
}

const std::vector<std::string>& KnownSignalSettings() {
    // The lambda runs once, on the first call. It takes the names from the settings_rules tables,
    // so a part or level added there is known here too.
    static const std::vector<std::string> kKnown = [] {
        std::vector<std::string> names = {"SignalName"};
        for (const char* part : settings_rules::kIdListParts) names.emplace_back(part);
        for (const settings_rules::ThresholdLevel& l : settings_rules::kThresholdLevels) {
            // Each level brings three members: its value, its recover value and its level.
            names.insert(names.end(), {l.valueKey, l.recoverKey, l.levelKey});
        }
        return names;
    }();
    return kKnown;
}

std::string SettingsReference() {
    std::string text =
        "The config (--config) is JSON: {\"devices\": [{\"id\": 42, \"settings\": {...}}, ...]}, each id a "
        "whole number from 0 to 4294967295, once; examples/settings.example.json holds every member. A device's "
        "settings go to Init and InitSetting as written; check --config names a member nothing reads, at every "
        "level, with the closest name.\n\n";
    // The reference itself, its first line its title; its table lines kept as they are.
    const std::string members = kSettingsMembers;
    const std::size_t firstLine = members.find('\n');
    // Skips the title line with its newline. Without a newline, substr starts at the very end and
    // adds nothing.
    text += members.substr(firstLine == std::string::npos ? members.size() : firstLine + 1);
    text +=
        "\nThe settings file (mode 1), under the working directory: the first that exists of\n"
        " ./ini/ID.yaml ./ini/ID.ini ./ini/MODEL.yaml ./ini/MODEL.ini\n"
        " ./ini/karsin/ID.yaml ./ini/karsin/ID.ini ./ini/karsin/MODEL.yaml ./ini/karsin/MODEL.ini\n"
        "\n"
        "(ID the device id, MODEL oskvel; a .yaml file is taken but never read). Its [AI] entries are\n"
        "\"key = signal id,signal name\", its [ALARM] entries \"key = alarm signal id[,remark]\"; both\n"
        "sections must hold an entry. A signal id has 9 characters at least; section names and keys\n"
        "are case-sensitive, and a \"; remark\" after a value is part of the value.\n";
    return text;
}

std::vector<std::string> UnknownSettings(const Json::Value& settings, const std::vector<std::string>& known,
                                         const std::string& where) {
    std::vector<std::string> problems;
    // Callers may pass a value of any JSON type: getMemberNames must not be called on a number,
    // string or array, so those end here with no problems.
    if (!settings.isObject()) return problems;
    for (const std::string& name : settings.getMemberNames()) {
        // The match is exact, letter case included: "Port" is reported, and ClosestName, which
        // ignores case, then offers "port".
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        const std::string closest = ClosestName(name, known);
        // The recover values are read as the plug-in spells them, which no one guesses.
        const bool odd = closest.find("Reconver") != std::string::npos;
        problems.push_back(
            (where.empty() ? "" : where + ": ") + QuoteText(name) + " is not a setting" +
            (closest.empty() ? ""
                             : "; did you mean " + QuoteText(closest) + (odd ? ", the name the plug-in reads?" : "?")));
    }
    return problems;
}

// Problems come in a fixed order: the device's own members, then appSetting's, then each signal's.
std::vector<std::string> UnknownDeviceSettings(const Json::Value& settings) {
    std::vector<std::string> problems = UnknownSettings(settings);
    // The lookups below need an object; for anything else the list is still empty here.
    if (!settings.isObject()) return problems;
    const auto add = [&problems](std::vector<std::string> more) {
        problems.insert(problems.end(), more.begin(), more.end());
    };
    if (const Json::Value* app = settings_rules::Member(settings, "appSetting")) {
        add(UnknownSettings(*app, KnownAppSettings(), "appSetting"));
    }
    const Json::Value* ts = settings_rules::Member(settings, "thresholdSetting");
    // An array can be iterated too, but its elements have no member names to put in the message.
    if (ts != nullptr && ts->isObject()) {
        for (auto it = ts->begin(); it != ts->end(); ++it) {
            // The signal's key goes into the prefix, as in "thresholdSetting.supply". An entry
            // that is not an object adds nothing.
            add(UnknownSettings(*it, KnownSignalSettings(), "thresholdSetting." + it.name()));
        }
    }
    return problems;
}

}  // namespace host
