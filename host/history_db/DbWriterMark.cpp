// The writer's mark on a history database, and whose it is when another process has it.
#include "host/history_db/DbWriterMark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace host {

namespace {

// The process holding a flock on the file, from /proc/locks ("1: FLOCK ADVISORY WRITE 4242
// 08:01:131 0 EOF"), or 0 when it does not say.
long FlockHolder(const struct stat& st) {
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(in >> number >> kind)) continue;
        if (kind == "->") in >> kind;  // a waiter
        if (in >> mode >> access >> pid >> file && kind == "FLOCK" && file == id) return pid;
    }
    return 0;
}

}  // namespace

std::string DbWriterMark::Take(const std::string& path) {
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) return "";  // SQLite has it open; nothing to say of a file this cannot open
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return "";
    if (errno != EWOULDBLOCK) return "";
    struct stat st {};
    const long holder = ::fstat(fd_.get(), &st) == 0 ? FlockHolder(st) : 0;
    return "another oskvel-host" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
           " is writing " + path +
           ": both runs' records and events go into one history, each run's start and stop among the other's; "
           "give each run a --db of its own";
}

}  // namespace host
