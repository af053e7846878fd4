// Moving descriptor 1 onto the plug-in's log file and back.
#include "host/run/PluginLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/files/OutputFile.h"
#include "host/process/HostError.h"
#include "os/UniqueFd.h"

namespace host {

Result<std::unique_ptr<PluginLog>> PluginLog::Open(const std::string& path) {
    using Opened = Result<std::unique_ptr<PluginLog>>;
    const Result<os::UniqueFd> file = OpenAppend(path);
    if (!file) return Opened::Failed("--plugin-log " + path + ": " + file.Problem());
    std::cout.flush();
    std::fflush(stdout);
    os::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (::dup2(file->get(), STDOUT_FILENO) < 0)
        return Opened::Failed("--plugin-log " + path + ": " + std::strerror(errno));
    return Opened(std::unique_ptr<PluginLog>(new PluginLog(std::move(saved))));
}

PluginLog::~PluginLog() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_) ::dup2(saved_.get(), STDOUT_FILENO);
}

}  // namespace host
