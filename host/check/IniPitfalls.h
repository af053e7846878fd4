// What in a mode-1 settings file is read differently from how it was meant: text the INI reader
// keeps that a person writing the file expects it to drop, or a section it does not match.
#pragma once

#include <string>
#include <vector>

namespace host {

// One hint per pitfall, naming `path` and the line ("./ini/42.ini line 3: ..."), in file order:
// a UTF-8 byte-order mark, a section [ai] or [Alarm] that is not [AI] or [ALARM], a "; ..." or
// "# ..." after an AI or ALARM value, quotes in such a value. `content` is the file's bytes.
std::vector<std::string> IniPitfalls(const std::string& path, const std::string& content);

}  // namespace host
