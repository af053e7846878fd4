// The trace: one JSON object per line for each host operation a device calls, written as each
// call is made. Not thread-safe: its one user serialises the calls, which keeps call order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "host/Result.h"
#include "os/UniqueFd.h"

namespace host {

class TraceLog {
public:
    // Puts an empty file in place of `path` (OutputFile.h's ReplaceWithEmpty), or says why it
    // cannot, naming the file.
    static Result<std::unique_ptr<TraceLog>> Open(const std::string& path);
    // Says how many lines were dropped at the end, if any were.
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Writes the line whole or not at all, so the file parses line by line whatever the disk
    // did. The first line of a run of lines that could not be written fails with the reason.
    // The rest of that run do not fail: they are only counted, and the next line written says
    // on standard error how many were dropped.
    Result<Done> Write(const Json::Value& line);

    uint64_t Dropped() const { return dropped_; }

private:
    TraceLog(std::string path, os::UniqueFd fd);
    Result<Done> Append(const std::string& text);

    std::string path_;
    os::UniqueFd fd_;
    uint64_t dropped_ = 0;     // lines lost in all
    uint64_t droppedRun_ = 0;  // lines lost since the last one written
    bool cutShort_ = false;    // part of a line is still at the end of the file
    off_t end_ = 0;            // where the last whole line ends
};

}  // namespace host
