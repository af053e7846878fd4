// Atomic replacement and reading of the cached records.
#include "RecordCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "HostError.h"

namespace host {

namespace {

// Anything longer is no record of ours; it is refused without being read.
constexpr off_t kMaxCachedBytes = 1 << 16;

std::string Errno(int e) { return std::strerror(e); }

bool WriteAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

RecordCache::RecordCache(const std::string& dir) : dir_(dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) {
        throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + ec.message());
    }
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + Errno(errno));
    if (::faccessat(dirFd_, ".", W_OK, AT_EACCESS) != 0) {
        const int e = errno;
        ::close(dirFd_);
        throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + Errno(e));
    }
}

RecordCache::~RecordCache() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::string RecordCache::PathOf(uint32_t device) const { return dir_ + "/" + std::to_string(device) + ".rec"; }

bool RecordCache::Store(uint32_t device, const unsigned char* data, std::size_t length, std::string& error) const {
    const std::string name = std::to_string(device) + ".rec";
    std::string tmp = dir_ + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + dir_ + ": " + Errno(errno);
        return false;
    }
    if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, data, length) || ::fsync(fd) != 0) {
        error = "cannot write " + tmp + ": " + Errno(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write " + tmp + ": " + Errno(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), PathOf(device).c_str()) != 0) {
        error = "cannot replace " + PathOf(device) + ": " + Errno(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    if (::fsync(dirFd_) != 0) {
        error = "cannot sync " + dir_ + ": " + Errno(errno);
        return false;
    }
    return true;
}

RecordCache::Lookup RecordCache::Load(uint32_t device, std::string& bytes, std::string& error) const {
    const std::string path = PathOf(device);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return Lookup::Absent;
        error = Errno(errno);
        return Lookup::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return Lookup::Unreadable;
    }
    if (st.st_size > kMaxCachedBytes) {
        error = std::to_string(st.st_size) + " bytes, too large for a record";
        ::close(fd);
        return Lookup::Unreadable;
    }
    bytes.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = Errno(errno);
            ::close(fd);
            return Lookup::Unreadable;
        }
    }
    ::close(fd);
    return Lookup::Found;
}

}  // namespace host
