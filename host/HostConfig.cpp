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

namespace host {

namespace {

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw HostError(kExitConfig, "cannot read config " + path + ": " + std::strerror(errno));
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

    Json::CharReaderBuilder builder;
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
        if (name != "devices") Bad(path, "unknown member \"" + name + "\" at the top level");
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
            if (name != "id" && name != "settings") Bad(path, where + ": unknown member \"" + name + "\"");
        }
        if (!d.isMember("id")) Bad(path, where + " has no \"id\"");
        const Json::Value& id = d["id"];
        if (!id.isUInt()) {
            Bad(path, where + ": \"id\" must be a whole number from 0 to 4294967295, not " + OneLineJson(id));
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
