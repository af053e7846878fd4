// Writing trace lines.
#include "host/run/TraceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/config/HostConfig.h"
#include "host/files/OutputFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"

namespace host {

Result<std::unique_ptr<TraceLog>> TraceLog::Open(const std::string& path) {
    // A new file in its place, not the old one cut: a reader of the last run's keeps it whole.
    Result<os::UniqueFd> opened = ReplaceWithEmpty(path);
    if (!opened) {
        return Result<std::unique_ptr<TraceLog>>::Failed("cannot open trace file " + path + ": " + opened.Problem());
    }
    return Result<std::unique_ptr<TraceLog>>(std::unique_ptr<TraceLog>(new TraceLog(path, std::move(*opened))));
}

TraceLog::TraceLog(std::string path, os::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

TraceLog::~TraceLog() {
    if (droppedRun_ > 0) {
        PrintMessage("trace file " + path_ + ": its last " + std::to_string(droppedRun_) +
                     " line(s) could not be written");
    }
}

// One write(2) of the whole line as a rule; a short one is taken back, so that no half line
// is left for the next one to be glued to.
Result<Done> TraceLog::Append(const std::string& text) {
    if (cutShort_) {
        if (::ftruncate(fd_.get(), end_) != 0) return Result<Done>::Failed(std::strerror(errno));
        cutShort_ = false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
            if (done > 0) {
                cutShort_ = true;
                if (::ftruncate(fd_.get(), end_) == 0) cutShort_ = false;
            }
            return Result<Done>::Failed(why);
        }
    }
    end_ += static_cast<off_t>(text.size());
    return Done{};
}

Result<Done> TraceLog::Write(const Json::Value& line) {
    std::string text = OneLineJson(line);
    text.push_back('\n');
    const Result<Done> appended = Append(text);
    if (!appended) {
        ++dropped_;
        if (++droppedRun_ > 1) return Done{};
        return Result<Done>::Failed("cannot write trace file " + path_ + ": " + appended.Problem() +
                                    "; trace lines are dropped until it can be");
    }
    if (droppedRun_ > 0) {
        PrintMessage("trace file " + path_ + " written again; " + std::to_string(droppedRun_) +
                     " line(s) before this one were dropped");
        droppedRun_ = 0;
    }
    return Done{};
}

}  // namespace host
