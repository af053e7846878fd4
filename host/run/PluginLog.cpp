// Moving descriptor 1 onto the plug-in's log file and back.
#include "PluginLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "HostError.h"
#include "OutputFile.h"
#include "os/UniqueFd.h"

namespace host {

PluginLog::PluginLog(const std::string& path) {
    const Result<os::UniqueFd> file = OpenAppend(path);
    if (!file) throw HostError(kExitFiles, "--plugin-log " + path + ": " + file.Problem());
    std::cout.flush();
    std::fflush(stdout);
    saved_.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (::dup2(file->get(), STDOUT_FILENO) < 0) {
        const int e = errno;
        throw HostError(kExitFiles, "--plugin-log " + path + ": " + std::strerror(e));
    }
}

PluginLog::~PluginLog() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_) ::dup2(saved_.get(), STDOUT_FILENO);
}

}  // namespace host
