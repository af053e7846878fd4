// Opening a file the host reads or writes itself. Opening a FIFO waits for its other end, for
// good, and a device or a file of /proc may never end a read, so only regular files of ordinary
// file systems are taken, the open never blocks, and what is read is bounded.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "host/Result.h"
#include "os/UniqueFd.h"

namespace host {

// What a file is, for the line that refuses it.
inline const char* FileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    return "an unknown kind of file";
}

// Why a file of this mode is refused; a directory is worded as the system words it.
inline std::string NotRegular(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    return std::string("not a regular file (") + FileKind(mode) + ")";
}

// The most the host reads of a config or a settings file.
constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;

// The kernel's own file systems: their files look regular, but a read may never end
// (/proc/kmsg) and their sizes say nothing. Refused there, with why; Done elsewhere.
inline Result<Done> KernelFileSystem(const struct statfs& fs) {
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
            return Result<Done>::Failed("a file of /proc, not a regular file");
        case SYSFS_MAGIC:
            return Result<Done>::Failed("a file of /sys, not a regular file");
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
            return Result<Done>::Failed("a file of a kernel file system, not a regular file");
        default:
            return Done{};
    }
}

// KernelFileSystem of the file system holding path; Done when that cannot be told.
inline Result<Done> KernelFileSystemOf(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return Done{};
    return KernelFileSystem(fs);
}

// Whether the host refuses the file at path before opening it, and why: Done when it is a
// regular file of an ordinary file system or does not exist. Symbolic links are followed.
inline Result<Done> RefusedFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Done{};
    if (!S_ISREG(st.st_mode)) return Result<Done>::Failed(NotRegular(st.st_mode));
    return KernelFileSystemOf(path);
}

// Whether a size is refused for a file the host reads whole, and why.
inline Result<Done> TooLarge(std::uint64_t bytes) {
    if (bytes <= kMaxReadBytes) return Done{};
    return Result<Done>::Failed(std::to_string(bytes) + " bytes, more than the " + std::to_string(kMaxReadBytes >> 20) +
                                " MiB the host reads");
}

// open(2) of a regular file: symbolic links are followed unless flags hold O_NOFOLLOW. Anything
// else is refused before it is opened, and again after, for a file swapped in between. The
// descriptor, or why not ("No such file or directory" for a file that is not there).
inline Result<os::UniqueFd> OpenRegular(const std::string& path, int flags, mode_t mode = 0) {
    using Opened = Result<os::UniqueFd>;
    struct stat st {};
    const bool follow = (flags & O_NOFOLLOW) == 0;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode)) {
        return Opened::Failed(NotRegular(st.st_mode));
    }
    // Not even opened: opening some files of /proc and /sys has effects of its own.
    const Result<Done> ordinary = KernelFileSystemOf(path);
    if (!ordinary) return Opened::Failed(ordinary.Problem());
    int raw;
    do {
        raw = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int e = errno;
        // O_WRONLY on a FIFO nobody reads fails with ENXIO rather than waiting.
        if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return Opened::Failed(NotRegular(st.st_mode));
        }
        return Opened::Failed(std::strerror(e));
    }
    os::UniqueFd fd(raw);
    if (::fstat(fd.get(), &st) != 0) return Opened::Failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Opened::Failed(NotRegular(st.st_mode));
    struct statfs fs {};
    if (::fstatfs(fd.get(), &fs) == 0) {
        const Result<Done> stillOrdinary = KernelFileSystem(fs);
        if (!stillOrdinary) return Opened::Failed(stillOrdinary.Problem());
    }
    // Reads and writes of a regular file never wait anyway; the flag is dropped to say so.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return Opened(std::move(fd));
}

}  // namespace host
