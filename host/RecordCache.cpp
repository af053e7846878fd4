// Atomic replacement and reading of the cached records.
#include "RecordCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "HostError.h"
#include "HostMessage.h"
#include "RegularFile.h"

namespace host {

namespace {

// Anything longer is no record of ours; it is refused without being read.
constexpr off_t kMaxCachedBytes = 1 << 16;

std::string Errno(int e) { return std::strerror(e); }

// Loops until the whole buffer is handed over, since write may take only part of it. On false,
// errno is still that of the failing write, and Store puts it in its message.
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

// Store's temporary name, ".ID.rec.XXXXXX" as mkostemp fills it in, and nothing else.
bool IsTemporaryName(const std::string& name) {
    // For ".12.rec.aB3xYz", rec is 3, the digits are at 1 and 2, tail is 3 + 5 = 8 and the size
    // must be 8 + 6 = 14. A finished "12.rec" fails on its first character, so the cleanup cannot
    // delete a record.
    const std::size_t rec = name.find(".rec.");
    if (name.size() < 2 || name[0] != '.' || rec == std::string::npos || rec < 2) return false;
    for (std::size_t i = 1; i < rec; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    const std::size_t tail = rec + 5;
    if (name.size() != tail + 6) return false;
    for (std::size_t i = tail; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

}  // namespace

RecordCache::RecordCache(const std::string& dir) : dir_(dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error is forgiven when the path is a directory all the same.
    if (ec && !std::filesystem::is_directory(dir)) {
        throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + ec.message());
    }
    // Held for the object's life: the cleanup unlinks relative to it and Store syncs it after each
    // rename.
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + Errno(errno));
    // AT_EACCESS tests the effective user, whose rights later writes use; the default would test
    // the real one.
    if (::faccessat(dirFd_, ".", W_OK, AT_EACCESS) != 0) {
        // Saved first because close may change errno. The close is needed here, as no destructor
        // runs for an object whose constructor throws.
        const int e = errno;
        ::close(dirFd_);
        throw HostError(kExitFiles, "cannot use cache directory " + dir + ": " + Errno(e));
    }
    RemoveTemporaries();
}

// A run killed between mkostemp and rename leaves its temporary file. Two runs sharing one
// directory at once would also share their records, so another run's file is not guarded here.
void RecordCache::RemoveTemporaries() const {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dirFd_
    // stays open for unlinkat and Store.
    const int fd = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        PrintMessage("cache directory " + dir_ + ": cannot list it for temporary files: " + Errno(errno));
        return;
    }
    std::size_t removed = 0, kept = 0;
    std::string failure;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!IsTemporaryName(name)) continue;
        if (::unlinkat(dirFd_, name.c_str(), 0) == 0) {
            // A file that is already gone (ENOENT) counts neither as removed nor as kept. Of those
            // that stay, the first failure's text is kept for the message.
            ++removed;
        } else if (errno != ENOENT) {
            ++kept;
            if (failure.empty()) failure = name + ": " + Errno(errno);
        }
    }
    ::closedir(d);
    if (removed > 0) {
        PrintMessage("cache directory " + dir_ + ": removed " + std::to_string(removed) +
                     " temporary file(s) of a run that ended before it could rename them");
    }
    if (kept > 0) {
        PrintMessage("cache directory " + dir_ + ": cannot remove " + std::to_string(kept) +
                     " temporary file(s), the first " + failure);
    }
}

RecordCache::~RecordCache() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

// Device 12 in "cache" gives "cache/12.rec". A relative directory is resolved anew at each use,
// while dirFd_ stays on the directory first opened.
std::string RecordCache::PathOf(uint32_t device) const { return dir_ + "/" + std::to_string(device) + ".rec"; }

bool RecordCache::Store(uint32_t device, const unsigned char* data, std::size_t length, std::string& error) const {
    const std::string name = std::to_string(device) + ".rec";
    // The temporary file is in the same directory because rename cannot cross file systems. The
    // name's shape must stay in step with IsTemporaryName, or leftovers are no longer found.
    std::string tmp = dir_ + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + dir_ + ": " + Errno(errno);
        return false;
    }
    // mkostemp creates the file readable by its owner alone, hence the fchmod. The fsync comes
    // before the rename, so ID.rec never names data that could still be lost in a crash.
    if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, data, length) || ::fsync(fd) != 0) {
        error = "cannot write " + tmp + ": " + Errno(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // Some file systems report a failed write only at close, so its result counts too.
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
        // The new record already stands under its name here; false says that it may not survive a
        // crash, not that the old one is still there.
        error = "cannot sync " + dir_ + ": " + Errno(errno);
        return false;
    }
    return true;
}

// An empty file is Found with empty bytes. Absent, or a refusal before reading starts, leaves
// bytes as the caller passed it; a failed read may leave part of the file in it.
RecordCache::Lookup RecordCache::Load(uint32_t device, std::string& bytes, std::string& error) const {
    const std::string path = PathOf(device);
    // A symbolic link is refused as well: the directory's files are the host's own.
    const int fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW, 0, error);
    if (fd < 0) {
        if (errno == ENOENT) return Lookup::Absent;
        return Lookup::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = Errno(errno);
        ::close(fd);
        return Lookup::Unreadable;
    }
    // 65536 bytes are still accepted, 65537 are not.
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
