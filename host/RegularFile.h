// Opening a file the host reads or writes itself. Opening a FIFO waits for its other end, for
// good, and a device may never end a read, so only regular files are taken, and the open never
// blocks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// open(2) of a regular file: symbolic links are followed unless flags hold O_NOFOLLOW. Anything
// else is refused before it is opened, and again after, for a file swapped in between. On
// failure -1, why says why, and errno is ENOENT when the file does not exist.
inline int OpenRegular(const std::string& path, int flags, mode_t mode, std::string& why) {
    struct stat st {};
    const bool follow = (flags & O_NOFOLLOW) == 0;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode)) {
        why = NotRegular(st.st_mode);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // O_WRONLY on a FIFO nobody reads fails with ENXIO rather than waiting.
        if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            why = NotRegular(st.st_mode);
        } else {
            why = std::strerror(e);
        }
        errno = e;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        why = std::strerror(e);
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = NotRegular(st.st_mode);
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Reads and writes of a regular file never wait anyway; the flag is dropped to say so.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace host
