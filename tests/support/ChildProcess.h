// A program under test started with posix_spawn (under the emulator in a cross build): its
// output captured through pipes, its end awaited with a deadline, and killed and reaped on the
// way out whatever happens.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TargetCommand.h"

extern char** environ;

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // program[0] is the path of the program; cwd empty keeps the current directory.
    explicit ChildProcess(const std::vector<std::string>& program, const std::string& cwd = "") {
        const std::vector<std::string> argv = TargetCommand(program);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // The child starts with no blocked signals and default dispositions, whatever the test has.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            CloseFds();
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        CloseFds();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const {
        if (pid_ > 0 && !status_) ::kill(pid_, sig);
    }

    // Reads output until `pred` holds for the stdout seen so far or the time is up.
    bool WaitForStdout(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!pred(out_)) {
            if (Clock::now() >= deadline || !Pump(deadline)) return pred(out_);
        }
        return true;
    }

    // The exit code (128 + signal number for a signal), or nothing when it did not end in time;
    // then it is killed, and what it was doing then is the last line of Stderr().
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (Clock::now() >= deadline) {
                const std::string doing = WhatItIsDoing();
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                status_ = -1;
                Drain();
                if (!err_.empty() && err_.back() != '\n') err_ += '\n';
                err_ += "[killed, still running after " + std::to_string(timeout.count()) + " ms: " + doing + "]\n";
                return std::nullopt;
            }
            // With both pipes closed or stalled there is nothing to wait on but the time.
            if (!Pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        Drain();
        return status_;
    }

    const std::string& Stdout() const { return out_; }
    const std::string& Stderr() const { return err_; }

    // A reader that stalls: the program's stdout (1) or stderr (2) pipe is no longer read and
    // is filled to the brim, so that its next write there waits for good.
    void Stall(int stream) {
        int& fd = stream == 1 ? outFd_ : errFd_;
        if (fd < 0) return;
        // A write end of its own, through /proc: a flag set on the program's would be its too.
        const int w = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) throw std::runtime_error(std::string("cannot stall the pipe: ") + std::strerror(errno));
        ::fcntl(w, F_SETPIPE_SZ, 4096);
        // Whole pages first, then byte by byte into what is left of a page the program wrote.
        const std::string fill(4096, '#');
        for (const std::size_t size : {fill.size(), std::size_t{1}}) {
            for (int i = 0; i < 65536 && ::write(w, fill.data(), size) > 0; ++i) {
            }
        }
        ::close(w);
        (stream == 1 ? stalledOut_ : stalledErr_) = fd;
        fd = -1;
    }
    // A reader that went away: the program's stdout pipe has no reader any more.
    void CloseStdout() {
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
    }

private:
    // Each thread's state and where in the kernel it waits, from /proc (its stack too, for root).
    std::string WhatItIsDoing() const {
        const std::string proc = "/proc/" + std::to_string(pid_) + "/task";
        std::string what;
        DIR* dir = ::opendir(proc.c_str());
        if (dir == nullptr) return "no " + proc;
        for (dirent* e = ::readdir(dir); e != nullptr; e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = proc + "/" + e->d_name;
            const std::string stat = FirstLine(task + "/stat");
            const std::size_t close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            what += std::string(what.empty() ? "" : "; ") + "thread " + e->d_name + " " + state + " in " +
                    FirstLine(task + "/wchan");
            std::ifstream frames(task + "/stack");
            std::string stack;
            std::string frame;
            for (int i = 0; i < 4 && std::getline(frames, frame); ++i) stack += (i ? " < " : "") + frame;
            if (!stack.empty()) what += " (" + stack + ")";
        }
        ::closedir(dir);
        return what;
    }
    static std::string FirstLine(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Reads what is there until the deadline; false once both pipes are closed.
    bool Pump(Clock::time_point deadline) {
        if (outFd_ < 0 && errFd_ < 0) return false;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int r = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (r <= 0) return r == 0 || errno == EINTR;
        ReadFrom(fds[0], outFd_, out_);
        ReadFrom(fds[1], errFd_, err_);
        return outFd_ >= 0 || errFd_ >= 0;
    }
    static void ReadFrom(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    // Whatever is left in the pipes once the program is gone, for a bounded time.
    void Drain() {
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until && Pump(until)) {
        }
    }
    void CloseFds() {
        for (int* fd : {&outFd_, &errFd_, &stalledOut_, &stalledErr_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    int stalledOut_ = -1, stalledErr_ = -1;  // kept open, never read
    std::string out_, err_;
    std::optional<int> status_;
};
