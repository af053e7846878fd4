// Writing trace lines.
#include "host/run/TraceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/config/HostConfig.h"
#include "host/files/OutputFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"

namespace host {

TraceLog::TraceLog(const std::string& path) : path_(path) {
    std::string why;
    // A new file in its place, not the old one cut: a reader of the last run's keeps it whole.
    fd_ = ReplaceWithEmpty(path, why);
    if (fd_ < 0) throw HostError(kExitFiles, "cannot open trace file " + path + ": " + why);
}

TraceLog::~TraceLog() {
    if (droppedRun_ > 0) {
        PrintMessage("trace file " + path_ + ": its last " + std::to_string(droppedRun_) +
                     " line(s) could not be written");
    }
    ::close(fd_);
}

// One write(2) of the whole line as a rule; a short one is taken back, so that no half line
// is left for the next one to be glued to.
bool TraceLog::Append(const std::string& text, std::string& error) {
    if (cutShort_) {
        if (::ftruncate(fd_, end_) != 0) {
            error = std::strerror(errno);
            return false;
        }
        cutShort_ = false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? std::strerror(errno) : "nothing written";
            if (done > 0) {
                cutShort_ = true;
                if (::ftruncate(fd_, end_) == 0) cutShort_ = false;
            }
            return false;
        }
    }
    end_ += static_cast<off_t>(text.size());
    return true;
}

bool TraceLog::Write(const Json::Value& line, std::string& error) {
    std::string text = OneLineJson(line);
    text.push_back('\n');
    std::string why;
    if (!Append(text, why)) {
        ++dropped_;
        if (++droppedRun_ > 1) return true;
        error = "cannot write trace file " + path_ + ": " + why + "; trace lines are dropped until it can be";
        return false;
    }
    if (droppedRun_ > 0) {
        PrintMessage("trace file " + path_ + " written again; " + std::to_string(droppedRun_) +
                     " line(s) before this one were dropped");
        droppedRun_ = 0;
    }
    return true;
}

}  // namespace host
