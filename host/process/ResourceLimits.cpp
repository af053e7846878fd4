// Descriptor and thread limits raised where a process may, the rest compared with what the
// devices need.
#include "host/process/ResourceLimits.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace host {

namespace {

// Besides one socket per device: the database and its log, the trace, standard streams, the
// plug-in and what libraries open.
constexpr uint64_t kHostDescriptors = 32;
// Besides one sampling thread per device: the signal waiter, the silence watch, the main thread.
constexpr uint64_t kHostThreads = 8;
// Besides two per thread stack: libraries, heap, malloc arenas.
constexpr uint64_t kHostMaps = 512;
constexpr uint64_t kGuardBytes = 4096;
// Besides the stacks: code, heap and malloc arenas.
constexpr uint64_t kHostAddressBytes = uint64_t{256} << 20;

uint64_t Value(rlim_t v) { return v == RLIM_INFINITY ? kUnlimited : static_cast<uint64_t>(v); }

uint64_t ProcNumber(const char* path) {
    std::ifstream in(path);
    uint64_t v = 0;
    return in >> v ? v : kUnlimited;
}

// The soft limit raised to the hard one; a note when it could not be.
uint64_t RaiseSoft(int resource, const char* name, std::vector<std::string>& notes) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0) return kUnlimited;
    if (r.rlim_cur != r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (::setrlimit(resource, &raised) == 0) {
            r = raised;
        } else {
            notes.push_back(std::string("cannot raise ") + name + " from " + std::to_string(r.rlim_cur) +
                            " to its hard limit: " + std::strerror(errno));
        }
    }
    return Value(r.rlim_cur);
}

std::string KiB(uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }
std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

unsigned long MinThreadStackKib() {
    const unsigned long min = (static_cast<unsigned long>(PTHREAD_STACK_MIN) + 1023) / 1024;
    return min > 64 ? min : 64;
}

void ReexecWithThreadStackCache(char** argv) {
#if defined(__GLIBC__)
    static const char kTunable[] = "glibc.pthread.stack_cache_size";
    // Looked for in the environment as the program was started with: glibc cuts GLIBC_TUNABLES
    // at its first ':' while it reads it, so getenv may show only the first setting.
    std::ifstream started("/proc/self/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
    if (!started.is_open() || environment.find(kTunable) != std::string::npos) return;
    const char* current = std::getenv("GLIBC_TUNABLES");
    // Under valgrind a new program would run without it.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) return;
    // The program's own path, as an emulator (qemu-user) reports it too; "/proc/self/exe" itself
    // would start the emulator.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    const std::string before = current != nullptr ? current : "";
    const std::string value = (before.empty() ? "" : before + ":") + kTunable + "=" + std::to_string(SIZE_MAX / 2);
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    std::cout.flush();
    std::fflush(nullptr);
    ::execv(self, argv);
    // Not started again (an emulator's guest program without binfmt): run on with glibc's usual cache.
    if (current != nullptr) {
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
#else
    (void)argv;
#endif
}

namespace {
std::atomic<unsigned long> gThreadStackKib{0};  // set by --thread-stack, 0 before
}  // namespace

Result<Done> SetDefaultThreadStack(unsigned long kib) {
    pthread_attr_t attr;
    int rc = ::pthread_getattr_default_np(&attr);
    if (rc == 0) {
        rc = ::pthread_attr_setstacksize(&attr, static_cast<std::size_t>(kib) * 1024);
        if (rc == 0) rc = ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
    if (rc != 0) return Result<Done>::Failed(std::strerror(rc));
    gThreadStackKib = kib;
    return Done{};
}

std::string ThreadStackNote() {
    const unsigned long kib = gThreadStackKib.load();
    if (kib == 0) return "";
    return "; each thread's stack is " + std::to_string(kib) + " KiB (--thread-stack)";
}

std::size_t DefaultThreadStackBytes() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

Limits RaiseAndReadLimits(std::vector<std::string>& notes) {
    Limits l;
    l.descriptors = RaiseSoft(RLIMIT_NOFILE, "the descriptor limit (RLIMIT_NOFILE)", notes);
    l.userThreads = RaiseSoft(RLIMIT_NPROC, "the thread limit (RLIMIT_NPROC)", notes);
    l.kernelThreads = ProcNumber("/proc/sys/kernel/threads-max");
    l.pidMax = ProcNumber("/proc/sys/kernel/pid_max");
    l.mapCount = ProcNumber("/proc/sys/vm/max_map_count");
    // 32-bit: the usual 3 GiB split; 64-bit: 47 bits.
    l.addressSpace = sizeof(void*) == 4 ? uint64_t{3} << 30 : uint64_t{1} << 47;
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && Value(as.rlim_cur) < l.addressSpace) l.addressSpace = Value(as.rlim_cur);
    l.threadStack = DefaultThreadStackBytes();
    return l;
}

std::vector<std::string> LimitProblems(const Limits& l, std::size_t devices) {
    const uint64_t n = devices;
    const std::string of = std::to_string(n) + " device(s) need";
    const uint64_t threads = n + kHostThreads;
    std::vector<std::string> lines;
    if (l.descriptors != kUnlimited && l.descriptors < n + kHostDescriptors) {
        lines.push_back("the descriptor limit of " + std::to_string(l.descriptors) + " is short of the " +
                        std::to_string(n + kHostDescriptors) + " descriptors " + of + " (one socket each, " +
                        std::to_string(kHostDescriptors) + " for the host): devices past it cannot open their sockets");
    }
    if (l.userThreads != kUnlimited && l.userThreads < threads) {
        lines.push_back("the thread limit (RLIMIT_NPROC) of " + std::to_string(l.userThreads) +
                        " for this user is short of the " + std::to_string(threads) + " threads " + of +
                        " (one each, " + std::to_string(kHostThreads) +
                        " for the host), before the user's other threads");
    }
    if (l.kernelThreads != kUnlimited && l.kernelThreads < threads) {
        lines.push_back("kernel.threads-max of " + std::to_string(l.kernelThreads) + " is short of the " +
                        std::to_string(threads) + " threads " + of);
    }
    // The pids of the whole machine: a host that takes them all leaves none for anything else.
    if (l.pidMax != kUnlimited && l.pidMax < threads) {
        lines.push_back("kernel.pid_max of " + std::to_string(l.pidMax) + " is short of the " +
                        std::to_string(threads) + " threads " + of + " (each thread takes a pid)");
    }
    if (l.mapCount != kUnlimited && l.mapCount < 2 * threads + kHostMaps) {
        lines.push_back("vm.max_map_count of " + std::to_string(l.mapCount) + " is short of the " +
                        std::to_string(2 * threads + kHostMaps) + " memory maps " + of + " (two per thread stack, " +
                        std::to_string(kHostMaps) + " for the host)");
    }
    const uint64_t stacks = threads * (l.threadStack + kGuardBytes);
    if (l.addressSpace != kUnlimited && stacks + kHostAddressBytes > l.addressSpace) {
        lines.push_back(std::to_string(threads) + " thread stacks of " + KiB(l.threadStack) + " take " + MiB(stacks) +
                        ", which with " + MiB(kHostAddressBytes) + " for the host is more than the " +
                        MiB(l.addressSpace) + " of address space; --thread-stack makes them smaller");
    }
    return lines;
}

}  // namespace host
