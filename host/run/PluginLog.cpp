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

PluginLog::PluginLog(const std::string& path) {
    std::string why;
    const os::UniqueFd file(OpenAppend(path, why));
    if (!file) throw HostError(kExitFiles, "--plugin-log " + path + ": " + why);
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(file.get(), STDOUT_FILENO) < 0) {
        const int e = errno;
        if (saved_ >= 0) ::close(saved_);
        throw HostError(kExitFiles, "--plugin-log " + path + ": " + std::strerror(e));
    }
}

PluginLog::~PluginLog() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

}  // namespace host
