// The one rule for the files the host writes: looked at first, never followed through a link,
// opened without waiting, replaced through a temporary file beside them.
#include "host/files/OutputFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "host/files/RegularFile.h"
#include "os/UniqueFd.h"

namespace host {

namespace {

// Past this, a temporary name built from the file's own would be longer than a name may be.
constexpr std::size_t kLongestBaseName = 200;

// Masking with 07777 drops the file type bits, so a regular file's 0100644 prints as "0644"; four
// octal digits at most then fit the buffer.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A path without a slash is its own base name, and one ending in a slash gives an empty string.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

using Refusal = Result<Done>;

// Whether this user may write the file or folder; the reason when not.
Refusal NotWritable(const std::string& path, const struct stat& st, bool folder) {
    // Kept apart from access(2), which grants root a write even to a file of mode 0444; here such
    // a file is refused for root too.
    const bool noBit = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    int e = 0;
    // Making an entry in a folder takes search permission as well as write permission, hence X_OK.
    if (::access(path.c_str(), folder ? (W_OK | X_OK) : W_OK) != 0) e = errno;
    // Tested ahead of the permission wording, since changing the mode would not help on a
    // read-only mount.
    if (e == EROFS) {
        return Refusal::Failed((folder ? "folder " + path + " is" : "it is") +
                               std::string(" on a read-only file system"));
    }
    if (!noBit && e == 0) return Done{};
    if (folder) {
        return Refusal::Failed("permission denied for " + UserName() + ": cannot create files in folder " + path +
                               " (mode " + Octal(st.st_mode) + ")");
    }
    return Refusal::Failed("read-only for " + UserName() + " (mode " + Octal(st.st_mode) + ")");
}

// Whether this user can make a file in the folder, or why not.
Refusal FolderRefused(const std::string& folder) {
    // stat follows links, so a folder reached through one is accepted; only the last part of an
    // output path may not be a link.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Saved at once, because building the message could change errno.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return Refusal::Failed("no such folder " + folder);
        return Refusal::Failed("folder " + folder + ": " + std::strerror(e));
    }
    if (!S_ISDIR(st.st_mode)) return Refusal::Failed(folder + " is not a folder");
    if (!KernelFileSystemOf(folder)) {
        return Refusal::Failed("folder " + folder + " is a kernel file system's, not one for files");
    }
    return NotWritable(folder, st, true);
}

std::string LinkTarget(const std::string& path) {
    std::vector<char> buf(4096);
    // readlink writes no terminating null, so the string is built from the count returned; a
    // target longer than the buffer is cut.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "?";
}

bool WriteAll(int fd, const std::string& text) {
    // One write may take only part of the text, so each turn goes on from what is already written.
    // Empty text skips the loop and succeeds, which ReplaceWithEmpty relies on.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, and the caller turns errno into its message.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The temporary file beside `path`, filled with `content`, its mode that of the file it
// replaces without set-id bits (0644 for a new one). Its descriptor, or why not; `temp` its name.
Result<os::UniqueFd> WriteTemporary(const std::string& path, const std::string& content, bool durable,
                                    std::string& temp) {
    using Written = Result<os::UniqueFd>;
    const std::string base = BaseName(path);
    // The folder part is kept, so "a/b.json" gives "a/.b.json.XXXXXX"; rename(2) cannot cross file
    // systems, so the temporary file has to sit beside its target.
    temp = path.substr(0, path.size() - base.size()) + "." + (base.size() > kLongestBaseName ? "oskvel-host" : base) +
           ".XXXXXX";
    // mkostemp replaces the X's in place, so from here `temp` holds the real name that callers
    // rename or unlink.
    os::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return Written::Failed(std::string("cannot create a file beside it: ") + std::strerror(errno));
    struct stat old {};
    // A file of mode 04755 is replaced by one of 0755. fchmod ignores the umask, so a new file
    // gets exactly 0644, unlike one made by OpenAppend.
    const mode_t mode = ::lstat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
    if (::fchmod(fd.get(), mode) != 0 || !WriteAll(fd.get(), content) || (durable && ::fsync(fd.get()) != 0)) {
        // The reason is taken before unlink, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return Written::Failed(why);
    }
    // On success the temporary file stays on disk, and the caller must rename it or remove it.
    return Written(std::move(fd));
}

// The temporary file renamed over `path`, unless what is there now is no longer to be replaced.
Result<Done> RenameOver(const std::string& temp, const std::string& path, bool durable) {
    // Looked at a second time because the path may have changed while the content was written; a
    // link or directory put there meanwhile is refused. An empty problem means it may go ahead.
    std::string why = RefusedOutput(path, OutputUse::Replaced).Problem();
    if (why.empty() && ::rename(temp.c_str(), path.c_str()) != 0) why = std::strerror(errno);
    if (!why.empty()) {
        ::unlink(temp.c_str());
        return Result<Done>::Failed(why);
    }
    // Syncing the folder makes the new name itself last through a crash. The rename has already
    // happened by now, so a failure here is not reported.
    if (durable) {
        const os::UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) ::fsync(folder.get());
    }
    return Done{};
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/c" the part before the slash is empty, so the root is named outright.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string UserName() {
    const uid_t uid = ::geteuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null. The name points
    // into `buf`, so it is copied into the result before returning.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name != nullptr) {
        return std::string("user ") + pw.pw_name;
    }
    return "user " + std::to_string(uid);
}

Result<Done> RefusedOutput(const std::string& path, OutputUse use) {
    if (path.empty()) return Refusal::Failed("no file named");
    struct stat st {};
    // lstat looks at the link itself, where stat would report its target and hide the link.
    if (::lstat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR) return Refusal::Failed(std::strerror(e));
        // A cache directory is made with its parents.
        if (use == OutputUse::Directory) return Done{};
        return FolderRefused(FolderOf(path));
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        const bool dangling = ::stat(path.c_str(), &target) != 0;
        return Refusal::Failed("a symbolic link to " + LinkTarget(path) + (dangling ? ", which does not exist" : "") +
                               ": not followed; give the " + (use == OutputUse::Directory ? "folder" : "file") +
                               " itself");
    }
    if (use == OutputUse::Directory) {
        // Asked before the kind of file, so that anything under /proc or /sys is refused for where
        // it is.
        const Refusal ordinary = KernelFileSystemOf(path);
        if (!ordinary) return ordinary;
        if (S_ISREG(st.st_mode)) return Refusal::Failed("not a folder (a regular file)");
        if (!S_ISDIR(st.st_mode)) return Refusal::Failed(std::string("not a folder (") + FileKind(st.st_mode) + ")");
        return NotWritable(path, st, true);
    }
    if (S_ISDIR(st.st_mode)) return Refusal::Failed(std::string("not a regular file (") + FileKind(st.st_mode) + ")");
    if (!S_ISREG(st.st_mode)) return Refusal::Failed(NotRegular(st.st_mode));
    const Refusal ordinary = KernelFileSystemOf(path);
    if (!ordinary) return ordinary;
    // A rename needs only the folder's permission, so without this check a write-protected file
    // could still be replaced.
    const Refusal writable = NotWritable(path, st, false);
    if (!writable) return writable;
    // A replacement is made beside it, and so are a database's -wal and -shm files.
    if (use == OutputUse::Replaced || use == OutputUse::Database) return FolderRefused(FolderOf(path));
    // Appending to an existing file makes no new name, so its folder need not be writable.
    return Done{};
}

Result<Done> ReplaceFile(const std::string& path, const std::string& content, bool durable) {
    const Refusal refused = RefusedOutput(path, OutputUse::Replaced);
    if (!refused) return refused;
    std::string temp;
    Result<os::UniqueFd> written = WriteTemporary(path, content, durable, temp);
    if (!written) return Result<Done>::Failed(written.Problem());
    // Closed before the rename because some file systems report a failed write only at close; the
    // old file is then still in place.
    if (const int e = written->Close()) {
        ::unlink(temp.c_str());
        return Result<Done>::Failed(std::strerror(e));
    }
    return RenameOver(temp, path, durable);
}

Result<os::UniqueFd> ReplaceWithEmpty(const std::string& path) {
    using Opened = Result<os::UniqueFd>;
    const Refusal refused = RefusedOutput(path, OutputUse::Replaced);
    if (!refused) return Opened::Failed(refused.Problem());
    std::string temp;
    Opened written = WriteTemporary(path, "", false, temp);
    if (!written) return written;
    // mkostemp opened the file without O_APPEND, so it is added to the flags already set; each
    // write then goes to the current end of the file.
    if (::fcntl(written->get(), F_SETFL, ::fcntl(written->get(), F_GETFL) | O_APPEND) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return Opened::Failed(why);
    }
    // RenameOver removes the temporary file itself when it fails, so nothing is unlinked here.
    const Result<Done> renamed = RenameOver(temp, path, false);
    if (!renamed) return Opened::Failed(renamed.Problem());
    // The descriptor belongs to the file, not to its name, so it stays valid after the rename and
    // now writes to `path`.
    return written;
}

Result<os::UniqueFd> OpenAppend(const std::string& path) {
    using Opened = Result<os::UniqueFd>;
    const Refusal refused = RefusedOutput(path, OutputUse::Appended);
    if (!refused) return Opened::Failed(refused.Problem());
    os::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) {
        // Saved first, since looking at the path again changes errno. If that look finds a reason
        // it is given, otherwise the error of the open is.
        const int e = errno;
        // Something else was put there since it was looked at.
        const Refusal now = RefusedOutput(path, OutputUse::Appended);
        return Opened::Failed(now ? std::strerror(e) : now.Problem());
    }
    // Checks what was really opened, not what the path names now: a FIFO that has a reader opens
    // without error even with O_NONBLOCK.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Opened::Failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Opened::Failed(NotRegular(st.st_mode));
    struct statfs fs {};
    // When the file system cannot be told the file is accepted, as KernelFileSystemOf does.
    if (::fstatfs(fd.get(), &fs) == 0) {
        const Refusal ordinary = KernelFileSystem(fs);
        if (!ordinary) return Opened::Failed(ordinary.Problem());
    }
    // Writes to a regular file never wait anyway; the flag goes so that nothing else sees it.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return Opened(std::move(fd));
}

}  // namespace host
