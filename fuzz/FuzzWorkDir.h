// Per-process setup for the device fuzz targets: a private working directory (so "./ini/"
// lookups see only what the target writes) and standard output sent to /dev/null, since the
// settings loader prints lines for every input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fuzz {

inline void SilenceStdout() {
    std::cout.flush();
    std::fflush(stdout);
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        std::abort();
    }
    close(fd);
}

// Creates the directory once, makes it the working directory and removes it at exit. In memory
// where possible: a target rewrites a file there for every input. Never destroyed, so the exit
// handler still has it after the statics are gone.
inline const std::filesystem::path& PrivateWorkDir() {
    static const std::filesystem::path* dir = [] {
        const bool shm = access("/dev/shm", W_OK) == 0;
        std::string base = std::string(shm ? "/dev/shm" : "/tmp") + "/oskvel-fuzz-XXXXXX";
        if (mkdtemp(base.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        auto* path = new std::filesystem::path(base.c_str());
        std::filesystem::current_path(*path);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(PrivateWorkDir(), ec);
        });
        return path;
    }();
    return *dir;
}

// libFuzzer reads its corpus files one by one while it runs them: relative paths on the command
// line would break once a target changes its working directory, so they are made absolute first.
inline void AbsolutePathArguments(int* argc, char*** argv) {
    // Kept for the life of the process, as libFuzzer keeps argv.
    static auto* storage = new std::vector<std::string>();
    static auto* args = new std::vector<char*>();
    for (int i = 0; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        storage->emplace_back(i > 0 && arg[0] != '-' ? std::filesystem::absolute(arg).string() : std::string(arg));
    }
    for (auto& a : *storage) args->push_back(a.data());
    args->push_back(nullptr);
    *argv = args->data();
}

}  // namespace fuzz

// Only libFuzzer calls this; the replay reads every input before the first run. Include this
// header from the one source file of a target.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::AbsolutePathArguments(argc, argv);
    return 0;
}
