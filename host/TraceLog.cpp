// Writing trace lines.
#include "TraceLog.h"

#include <cerrno>
#include <cstring>

#include "HostConfig.h"
#include "HostError.h"

namespace host {

TraceLog::TraceLog(const std::string& path) : path_(path) {
    // "w" truncates an earlier trace; "e" keeps the descriptor from programs the process executes.
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr) throw HostError(kExitFiles, "cannot open trace file " + path + ": " + std::strerror(errno));
}

TraceLog::~TraceLog() {
    if (file_ != nullptr) std::fclose(file_);
}

bool TraceLog::Write(const Json::Value& line, std::string& error) {
    std::string text = OneLineJson(line);
    text.push_back('\n');
    // The newline is already in text, so one call hands over the whole line. The error text is
    // taken before the stream's lasting error flag is cleared for the next Write.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
        error = "cannot write trace file " + path_ + ": " + std::strerror(errno);
        std::clearerr(file_);
        return false;
    }
    return true;
}

}  // namespace host
