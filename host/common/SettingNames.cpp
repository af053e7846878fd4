// The closest name by edit distance over lower-case letters: short names forgive two edits,
// longer ones a third of their length.
#include "SettingNames.h"

#include <algorithm>
#include <cctype>

#include "LinkSettings.h"

namespace host {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Levenshtein distance, one row at a time.
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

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
    const std::size_t allowed = std::max<std::size_t>(2, lower.size() / 3);
    std::string best;
    std::size_t bestDistance = allowed + 1;
    for (const std::string& k : known) {
        const std::size_t d = Distance(lower, Lower(k));
        if (d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> UnknownSettings(const Json::Value& settings, const std::vector<std::string>& known) {
    std::vector<std::string> problems;
    if (!settings.isObject()) return problems;
    for (const std::string& name : settings.getMemberNames()) {
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        const std::string closest = ClosestName(name, known);
        problems.push_back(QuoteText(name) + " is not a setting" +
                           (closest.empty() ? "" : "; did you mean " + QuoteText(closest) + "?"));
    }
    return problems;
}

}  // namespace host
