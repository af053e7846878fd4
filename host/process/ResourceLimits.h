// What caps the number of devices one host process holds, checked once at start: each device
// takes a socket and a sampling thread, each thread a stack (two memory maps, its guard page
// being the second) out of the address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/Result.h"

namespace host {

// The range of --thread-stack, in KiB.
unsigned long MinThreadStackKib();
constexpr unsigned long kMaxThreadStackKib = 1024 * 1024;

// Sets the stack size of every thread created from now on that does not ask for one (glibc's
// default thread attributes); or the system's reason why not.
Result<Done> SetDefaultThreadStack(unsigned long kib);
// The stack size in bytes such a thread gets now.
std::size_t DefaultThreadStackBytes();
// For a line saying a thread could not start: "; each thread's stack is 64 KiB
// (--thread-stack)" once SetDefaultThreadStack set one, else "".
std::string ThreadStackNote();

// Starts this program again (same process, arguments and descriptors) with glibc told to keep
// every ended thread's stack for reuse. Past its usual 40 MiB, glibc unmaps a stack in the thread
// that joins it, and each unmapping waits for every CPU the host runs on in turn, so a teardown
// of thousands of devices spent seconds on it; at exit the kernel drops the kept stacks in one
// go. Their pages are already given back when a thread ends, so keeping them costs address space
// only. Does nothing where the setting is there already, under valgrind, or without glibc; call
// it before any thread exists. Returns only if the program could not be started again.
void ReexecWithThreadStackCache(char** argv);

// The limits that matter, as found; kUnlimited where there is none.
constexpr uint64_t kUnlimited = UINT64_MAX;
struct Limits {
    uint64_t descriptors = kUnlimited;    // RLIMIT_NOFILE, soft (after raising it)
    uint64_t userThreads = kUnlimited;    // RLIMIT_NPROC, soft: every thread of the user counts
    uint64_t kernelThreads = kUnlimited;  // kernel.threads-max
    uint64_t pidMax = kUnlimited;         // kernel.pid_max: every thread takes a pid too
    uint64_t mapCount = kUnlimited;       // vm.max_map_count
    uint64_t addressSpace = kUnlimited;   // bytes: the user address space, or RLIMIT_AS if lower
    uint64_t threadStack = 0;             // bytes a new thread's stack takes
};

// Raises the soft descriptor and thread limits to their hard ones, then reads every limit.
// Lines about what could not be raised go to `notes`.
Limits RaiseAndReadLimits(std::vector<std::string>& notes);

// One line per limit `devices` would not fit in; none when all fit.
std::vector<std::string> LimitProblems(const Limits& limits, std::size_t devices);

}  // namespace host
