// The plug-in's standard output sent to a file for a run: descriptor 1 itself is moved, so the
// plug-in's lines stay one write each, and the host's own messages stay on standard error.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/Result.h"
#include "os/UniqueFd.h"

namespace host {

class PluginLog {
public:
    // Appends to `path`, created 0644 (less the umask) when missing; a link, a FIFO or anything
    // else OutputFile.h refuses is refused, naming the file and the cause.
    static Result<std::unique_ptr<PluginLog>> Open(const std::string& path);
    // Standard output goes back to where it went before.
    ~PluginLog();
    PluginLog(const PluginLog&) = delete;
    PluginLog& operator=(const PluginLog&) = delete;

private:
    explicit PluginLog(os::UniqueFd saved) : saved_(std::move(saved)) {}

    os::UniqueFd saved_;  // the descriptor standard output had
};

}  // namespace host
