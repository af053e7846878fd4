// Points file descriptor 1 at /dev/null for a scope, so the device's diagnostic lines cost a
// write to /dev/null and never reach the benchmark's own report on standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "os/UniqueFd.h"

class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_.Reset(::dup(1));
        const os::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!saved_ || !null || ::dup2(null.get(), 1) < 0)
            throw std::runtime_error("QuietStdout: cannot redirect fd 1");
    }
    ~QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_.get(), 1);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    os::UniqueFd saved_;
};
