// The trace: one JSON object per line for each host operation a device calls, flushed as
// written. Not thread-safe: its one user serialises the calls, which keeps call order.
#pragma once

#include <cstdio>
#include <string>

#include <json/value.h>

namespace host {

class TraceLog {
public:
    // Creates or truncates the file; throws HostError(kExitFiles).
    explicit TraceLog(const std::string& path);
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // False with the reason when the line could not be written.
    bool Write(const Json::Value& line, std::string& error);

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

}  // namespace host
