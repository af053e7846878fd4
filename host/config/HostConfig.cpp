// Reading the config: the file, the JSON syntax, then the shape of every device entry.
#include "host/config/HostConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "host/config/SettingNames.h"
#include "host/files/RegularFile.h"
#include "host/process/HostError.h"
#include "os/UniqueFd.h"

namespace host {

namespace {

// A FIFO, which would wait for a writer for good, and a file of /proc, whose read may never
// end, are refused like any file that is not a regular one; and a file is read only up to a
// bound, also when it grows while it is read.
Result<std::string> ReadWholeFile(const std::string& path) {
    using Text = Result<std::string>;
    Result<os::UniqueFd> opened = OpenRegular(path, O_RDONLY);
    if (!opened) return Text::Failed("cannot read config " + path + ": " + opened.Problem());
    const os::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
        const Result<Done> size = TooLarge(static_cast<std::uint64_t>(st.st_size));
        if (!size) return Text::Failed("config " + path + " is " + size.Problem());
    }
    std::string text;
    if (const int e = os::ReadToEnd(fd.get(), text, kMaxReadBytes)) {
        if (e == EFBIG) {
            return Text::Failed("config " + path + " grew while it was read: " + TooLarge(text.size()).Problem());
        }
        return Text::Failed("cannot read config " + path + ": " + std::strerror(e));
    }
    return text;
}

// jsoncpp reports "* Line N, Column M\n  message\n..." per error; the first one, on one line.
std::string FirstParseError(const std::string& errs) {
    std::istringstream in(errs);
    std::string where, what;
    std::getline(in, where);
    std::getline(in, what);
    if (where.rfind("* ", 0) == 0) where.erase(0, 2);
    const auto start = what.find_first_not_of(' ');
    what = start == std::string::npos ? std::string() : what.substr(start);
    if (where.empty()) return "not valid JSON";
    return what.empty() ? where : where + ": " + what;
}

// The length of the UTF-8 sequence at text[i], or 0 when it is not a valid one (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned b = at(0);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at(1) < lo || at(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF) return 0;
    }
    return n;
}

std::string Hex(unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

// What jsoncpp would let through however it is set, or what it would report with a wrong
// reason: the first comment, trailing comma, NUL byte, raw control character in a string or
// invalid UTF-8, as "Line N, Column M: why" (columns count bytes, as jsoncpp's do), or "".
std::string FirstStrictProblem(const std::string& text) {
    bool inString = false, escaped = false;
    std::size_t line = 1, lineStart = 0;
    const auto where = [&](std::size_t i) {
        return "Line " + std::to_string(line) + ", Column " + std::to_string(i - lineStart + 1) + ": ";
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\0') {
            return where(i) + (inString ? "a NUL byte inside a string" : "a NUL byte, which JSON text cannot hold");
        }
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) return where(i) + "invalid UTF-8 (byte " + Hex(u) + ")";
        if (inString) {
            if (u < 0x20) {
                return where(i) + "a raw control character (" + Hex(u) + ") inside a string; write it as \\u00" +
                       Hex(u).substr(2);
            }
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '/') {
            // A '/' can stand only inside a string in JSON, so any other starts a comment.
            return where(i) + "a comment, which strict JSON does not allow";
        } else if (c == ',') {
            const std::size_t next = text.find_first_not_of(" \t\r\n", i + 1);
            if (next != std::string::npos && (text[next] == '}' || text[next] == ']')) {
                return where(i) + "a trailing comma before '" + text[next] + "', which strict JSON does not allow";
            }
        }
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
        }
        i += n;
    }
    return "";
}

// A JSON number as it stands in the text: a whole one is written with digits only, no sign, no
// fraction, no exponent and no leading zero (jsoncpp takes 42.0, 1e3, -0 and 042 as whole).
bool WrittenAsUnsigned(const std::string& raw) {
    if (raw.empty() || (raw[0] == '0' && raw.size() > 1)) return false;
    for (const char c : raw) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "; did you mean \"devices\"?" for a misspelt member, else nothing.
std::string Closest(const std::string& name, const std::vector<std::string>& known) {
    const std::string closest = ClosestName(name, known);
    return closest.empty() ? "" : "; did you mean \"" + closest + "\"?";
}

// A device's settings file given where the config goes: its first line that is neither blank
// nor a comment is a section header, and some line is an entry; or it opens with an INI comment.
// JSON can be neither.
bool LooksLikeIni(const std::string& text) {
    static const std::regex header(R"(\s*\[[A-Za-z_][A-Za-z0-9_ .-]*\]\s*)");
    static const std::regex entry(R"(\s*[^\s=\[\]{}"][^=]*=.*)");
    std::istringstream in(text);
    bool first = true, headerFirst = false, entries = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        if (first && (line[start] == ';' || line[start] == '#')) return true;
        if (line[start] == ';' || line[start] == '#') continue;
        if (first) headerFirst = std::regex_match(line, header);
        entries = entries || std::regex_match(line, entry);
        first = false;
    }
    return headerFirst && entries;
}

}  // namespace

std::string OneLineJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

Result<HostConfig> LoadConfig(const std::string& path) {
    const auto refuse = [&](const std::string& what) {
        return Result<HostConfig>::Failed("config " + path + ": " + what);
    };
    Result<std::string> read = ReadWholeFile(path);
    if (!read) return Result<HostConfig>::Failed(read.Problem());
    std::string text = std::move(*read);
    // A byte order mark is taken as the UTF-8 it announces: some editors write one.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (LooksLikeIni(text)) {
        return Result<HostConfig>::Failed("config " + path +
                                          " is an INI settings file (a device's signal map, which each device reads "
                                          "from ./ini/ itself), not a config: --config takes JSON, {\"devices\": "
                                          "[{\"id\": 42, \"settings\": {...}}]}");
    }
    const std::string problem = FirstStrictProblem(text);
    if (!problem.empty()) return refuse(problem);

    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errs);
    } catch (const Json::Exception& e) {
        // The reader throws rather than fails past its nesting limit.
        return refuse(e.what());
    }
    if (!parsed) return refuse(FirstParseError(errs));

    if (!root.isObject() || !root.isMember("devices"))
        return refuse("the top level must be an object with \"devices\"");
    for (const std::string& name : root.getMemberNames()) {
        if (name != "devices")
            return refuse("unknown member \"" + name + "\" at the top level" + Closest(name, {"devices"}));
    }
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty()) return refuse("\"devices\" must be a non-empty array");

    HostConfig config;
    std::map<uint32_t, Json::ArrayIndex> seen;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        const Json::Value& d = devices[i];
        if (!d.isObject()) return refuse(where + " must be an object");
        for (const std::string& name : d.getMemberNames()) {
            if (name != "id" && name != "settings" && name != "discovered") {
                return refuse(where + ": unknown member \"" + name + "\"" +
                              Closest(name, {"id", "settings", "discovered"}));
            }
        }
        if (!d.isMember("id")) return refuse(where + " has no \"id\"");
        const Json::Value& id = d["id"];
        const std::string raw = id.isNumeric()
                                    ? text.substr(static_cast<std::size_t>(id.getOffsetStart()),
                                                  static_cast<std::size_t>(id.getOffsetLimit() - id.getOffsetStart()))
                                    : OneLineJson(id);
        if (!id.isUInt() || !WrittenAsUnsigned(raw)) {
            return refuse(where + ": \"id\" must be a whole number from 0 to 4294967295, not " + raw);
        }
        DeviceConfig device;
        device.id = id.asUInt();
        const auto dup = seen.emplace(device.id, i);
        if (!dup.second) {
            return refuse(where + ": duplicate id " + std::to_string(device.id) + " (devices[" +
                          std::to_string(dup.first->second) + "] has it too)");
        }
        if (d.isMember("settings")) {
            if (!d["settings"].isObject()) return refuse(where + ": \"settings\" must be an object");
            device.settings = d["settings"];
        }
        if (d.isMember("discovered")) {
            if (!d["discovered"].isObject()) return refuse(where + ": \"discovered\" must be an object");
            device.discovered = d["discovered"];
        }
        config.devices.push_back(std::move(device));
    }
    return Result<HostConfig>(std::move(config));
}

}  // namespace host
