// The file is walked line by line as the INI reader walks it (lines trimmed of white space, a
// line starting with ';' or '#' a comment, '[' a section, else key = value), so that each hint
// speaks of what the reader makes of that line.
#include "host/check/IniPitfalls.h"

#include <cctype>
#include <sstream>

#include "framework/standin/LinkSettings.h"

namespace host {

namespace {

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && Space(s[begin])) ++begin;
    while (end > begin && Space(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool Quote(char c) { return c == '"' || c == '\''; }

// Where a "; ..." or "# ..." starts in a value: at its start or after white space.
std::size_t InlineComment(const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (i == 0 || Space(value[i - 1]))) return i;
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::string> IniPitfalls(const std::string& path, const std::string& content) {
    std::vector<std::string> hints;
    auto hint = [&](unsigned long line, const std::string& what) {
        hints.push_back(path + " line " + std::to_string(line) + ": " + what);
    };
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        hint(1,
             "the file starts with a UTF-8 byte-order mark, which the INI reader takes as text of this line; "
             "save the file without it");
    }
    std::istringstream in(content);
    std::string section;
    unsigned long number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const std::size_t end = line.find(']');
            if (end == std::string::npos) continue;
            section = Trim(line.substr(1, end - 1));
            const std::string upper = Upper(section);
            if ((upper == "AI" || upper == "ALARM") && section != upper) {
                hint(number, "section [" + section + "] is not [" + upper +
                                 "]: section names are case-sensitive, so its entries are not read");
            }
            continue;
        }
        if (section != "AI" && section != "ALARM") continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string where = section + " " + Trim(line.substr(0, eq)) + ": ";
        const std::string value = Trim(line.substr(eq + 1));
        const std::size_t comment = InlineComment(value);
        if (comment != std::string::npos) {
            hint(number,
                 where + QuoteText(value.substr(comment)) + " is part of its value: a comment needs a line of its own");
        }
        if (!value.empty() && (Quote(value.front()) || Quote(value.back()))) {
            hint(number, where + "the quote marks are part of its value: write it without them");
        }
    }
    return hints;
}

}  // namespace host
