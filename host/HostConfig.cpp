// Reading the config: the file, the JSON syntax, then the shape of every device entry.
#include "HostConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "HostError.h"
#include "RegularFile.h"
#include "SettingNames.h"

namespace host {

namespace {

// Read with the stop signals already blocked, so a FIFO, which would wait for a writer for
// good, is refused like any file that is not a regular one.
std::string ReadWholeFile(const std::string& path) {
    std::string why;
    const int fd = OpenRegular(path, O_RDONLY, 0, why);
    if (fd < 0) throw HostError(kExitConfig, "cannot read config " + path + ": " + why);
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int e = errno;
            ::close(fd);
            throw HostError(kExitConfig, "cannot read config " + path + ": " + std::strerror(e));
        }
    }
    ::close(fd);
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

// Where the first comment starts, as "Line N, Column M", or "" when there is none. A '/' can
// stand only inside a string in JSON, so any other is the start of one; jsoncpp would skip some
// comments however it is set, so the text is looked at.
std::string FirstComment(const std::string& text) {
    bool inString = false, escaped = false;
    std::size_t line = 1, column = 1;
    for (const char c : text) {
        if (inString) {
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
            return "Line " + std::to_string(line) + ", Column " + std::to_string(column);
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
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

[[noreturn]] void Bad(const std::string& path, const std::string& what) {
    throw HostError(kExitConfig, "config " + path + ": " + what);
}

}  // namespace

std::string OneLineJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

HostConfig LoadConfig(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    const std::string comment = FirstComment(text);
    if (!comment.empty()) Bad(path, comment + ": a comment, which strict JSON does not allow");

    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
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
        Bad(path, e.what());
    }
    if (!parsed) Bad(path, FirstParseError(errs));

    if (!root.isObject() || !root.isMember("devices")) Bad(path, "the top level must be an object with \"devices\"");
    for (const std::string& name : root.getMemberNames()) {
        if (name != "devices")
            Bad(path, "unknown member \"" + name + "\" at the top level" + Closest(name, {"devices"}));
    }
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty()) Bad(path, "\"devices\" must be a non-empty array");

    HostConfig config;
    std::map<uint32_t, Json::ArrayIndex> seen;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        const Json::Value& d = devices[i];
        if (!d.isObject()) Bad(path, where + " must be an object");
        for (const std::string& name : d.getMemberNames()) {
            if (name != "id" && name != "settings") {
                Bad(path, where + ": unknown member \"" + name + "\"" + Closest(name, {"id", "settings"}));
            }
        }
        if (!d.isMember("id")) Bad(path, where + " has no \"id\"");
        const Json::Value& id = d["id"];
        const std::string raw = id.isNumeric()
                                    ? text.substr(static_cast<std::size_t>(id.getOffsetStart()),
                                                  static_cast<std::size_t>(id.getOffsetLimit() - id.getOffsetStart()))
                                    : OneLineJson(id);
        if (!id.isUInt() || !WrittenAsUnsigned(raw)) {
            Bad(path, where + ": \"id\" must be a whole number from 0 to 4294967295, not " + raw);
        }
        DeviceConfig device;
        device.id = id.asUInt();
        const auto dup = seen.emplace(device.id, i);
        if (!dup.second) {
            Bad(path, where + ": duplicate id " + std::to_string(device.id) + " (devices[" +
                          std::to_string(dup.first->second) + "] has it too)");
        }
        if (d.isMember("settings")) {
            if (!d["settings"].isObject()) Bad(path, where + ": \"settings\" must be an object");
            device.settings = d["settings"];
        }
        config.devices.push_back(std::move(device));
    }
    return config;
}

}  // namespace host
