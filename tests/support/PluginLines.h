// The shapes of the lines the plug-in prints on standard output while it loads the example INI
// file and runs rounds, for tests that check no line was cut into by another.
#pragma once

#include <regex>
#include <string>

namespace plugin_lines {

// Every line but the value lines, whose address each test knows.
inline bool IsKnownNonValueLine(const std::string& line) {
    static const std::regex kShapes[] = {
        std::regex(R"(oskvel::RefreshStatus)"),
        std::regex(R"(rvSize is 0)"),
        std::regex(R"(send failed|receive failed)"),
        std::regex(R"(InitSetting 1[01][0-9][0-9] b_mode_:1)"),
        std::regex(R"(parse ini/yaml filename:\./ini/oskvel\.ini)"),
        std::regex(R"(alarmSignalIdMap_ [a-z_]+ : 101-1[78]-001)"),
        std::regex(R"(AI 1[01][0-9][0-9])"),
        std::regex(R"(first:[a-z0-9_]+ second:101-0[1-9]-001 name:[A-Za-z0-9 ]+)"),
    };
    for (const auto& shape : kShapes) {
        if (std::regex_match(line, shape)) return true;
    }
    return false;
}

}  // namespace plugin_lines
