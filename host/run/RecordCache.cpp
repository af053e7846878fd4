// Atomic replacement and reading of the cached records.
#include "host/run/RecordCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "host/files/OutputFile.h"
#include "host/files/RegularFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"

namespace host {

namespace {

// Anything longer is no record of ours; it is refused without being read.
constexpr off_t kMaxCachedBytes = 1 << 16;

std::string Errno(int e) { return std::strerror(e); }

// One write may take only part of the data, so the loop goes on from where it stopped, and a
// signal's interruption is retried. On false, errno still holds the cause for the caller.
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
    // For ".22229.rec.a1B2c3", `rec` is 6, the digits are at 1 to 5, `tail` is 11 and the length
    // must be 17. A `rec` below 2 would leave no digit for the device.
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

Result<std::unique_ptr<RecordCache>> RecordCache::Open(const std::string& dir) {
    using Opened = Result<std::unique_ptr<RecordCache>>;
    const auto refuse = [&](const std::string& why) {
        return Opened::Failed("cannot use cache directory " + dir + ": " + why);
    };
    const Result<Done> taken = RefusedOutput(dir, OutputUse::Directory);
    if (!taken) return refuse(taken.Problem());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) return refuse(ec.message());
    os::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return refuse(Errno(errno));
    if (::faccessat(dirFd.get(), ".", W_OK, AT_EACCESS) != 0) return refuse(Errno(errno));
    std::unique_ptr<RecordCache> cache(new RecordCache(dir, std::move(dirFd)));
    cache->RemoveTemporaries();
    return Opened(std::move(cache));
}

RecordCache::RecordCache(std::string dir, os::UniqueFd dirFd) : dir_(std::move(dir)), dirFd_(std::move(dirFd)) {}

// A run killed between mkostemp and rename leaves its temporary file. Two runs sharing one
// directory at once would also share their records, so another run's file is not guarded here.
void RecordCache::RemoveTemporaries() const {
    os::UniqueFd fd(::fcntl(dirFd_.get(), F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> d(fd ? ::fdopendir(fd.get()) : nullptr, ::closedir);
    if (d == nullptr) {
        PrintMessage("cache directory " + dir_ + ": cannot list it for temporary files: " + Errno(errno));
        return;
    }
    fd.Release();  // the stream owns it now
    std::size_t removed = 0, kept = 0;
    std::string failure;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (!IsTemporaryName(name)) continue;
        if (::unlinkat(dirFd_.get(), name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            ++kept;
            if (failure.empty()) failure = name + ": " + Errno(errno);
        }
    }
    if (removed > 0) {
        PrintMessage("cache directory " + dir_ + ": removed " + std::to_string(removed) +
                     " temporary file(s) of a run that ended before it could rename them");
    }
    if (kept > 0) {
        PrintMessage("cache directory " + dir_ + ": cannot remove " + std::to_string(kept) +
                     " temporary file(s), the first " + failure);
    }
}

std::string RecordCache::PathOf(uint32_t device) const { return dir_ + "/" + std::to_string(device) + ".rec"; }

std::size_t RecordCache::StoreBatch(const std::map<uint32_t, std::string>& records,
                                    const std::function<void(const std::string&)>& failed) const {
    struct Written {
        std::string tmp, path;
    };
    std::vector<Written> written;
    written.reserve(records.size());
    std::set<uint32_t> left;
    {
        const std::lock_guard<std::mutex> lock(leftMutex_);
        left = leftInPlace_;
    }
    for (const auto& [device, bytes] : records) {
        // Said at start, where its load was refused; each batch would say it again.
        if (left.count(device) != 0) continue;
        std::string tmp = dir_ + "/." + std::to_string(device) + ".rec.XXXXXX";
        os::UniqueFd fd(::mkostemp(&tmp[0], O_CLOEXEC));
        if (!fd) {
            failed("cannot create a file in " + dir_ + ": " + Errno(errno));
            continue;
        }
        int e = 0;
        if (::fchmod(fd.get(), 0644) != 0 ||
            !WriteAll(fd.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
            e = errno;
        } else {
            e = fd.Close();
        }
        if (e != 0) {
            failed("cannot write a file in " + dir_ + ": " + Errno(e));
            ::unlink(tmp.c_str());
            continue;
        }
        written.push_back({tmp, PathOf(device)});
    }
    if (written.empty()) return 0;
    // The data first, so that no rename can reach the disk ahead of what it names.
    if (::syncfs(dirFd_.get()) != 0) {
        const std::string why = "cannot sync " + dir_ + ": " + Errno(errno);
        for (const Written& w : written) {
            failed(why);
            ::unlink(w.tmp.c_str());
        }
        return 0;
    }
    std::size_t renamed = 0;
    for (const Written& w : written) {
        if (::rename(w.tmp.c_str(), w.path.c_str()) == 0) {
            ++renamed;
        } else {
            failed("cannot rename a file over its record in " + dir_ + ": " + Errno(errno));
            ::unlink(w.tmp.c_str());
        }
    }
    // The renames themselves are durable only once the directory is.
    if (renamed > 0 && ::fsync(dirFd_.get()) != 0) {
        const std::string why = "cannot sync " + dir_ + ": " + Errno(errno);
        for (std::size_t i = 0; i < renamed; ++i) failed(why);
        return 0;
    }
    return renamed;
}

Result<std::optional<std::string>> RecordCache::Load(uint32_t device) const {
    using Loaded = Result<std::optional<std::string>>;
    const std::string path = PathOf(device);
    // A symbolic link is refused as well: the directory's files are the host's own.
    Result<os::UniqueFd> opened = OpenRegular(path, O_RDONLY | O_NOFOLLOW);
    if (!opened) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return Loaded(std::nullopt);
        } else if (!S_ISREG(st.st_mode)) {
            const std::lock_guard<std::mutex> lock(leftMutex_);
            leftInPlace_.insert(device);
        }
        return Loaded::Failed(opened.Problem());
    }
    const os::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Loaded::Failed(Errno(errno));
    if (st.st_size > kMaxCachedBytes) {
        return Loaded::Failed(std::to_string(st.st_size) + " bytes, too large for a record");
    }
    std::string bytes;
    if (const int e = os::ReadToEnd(fd.get(), bytes)) return Loaded::Failed(Errno(e));
    return Loaded(std::move(bytes));
}

CacheWriter::CacheWriter(const RecordCache& cache, std::chrono::milliseconds every)
    : cache_(cache), failures_("cache directory " + cache.Dir()) {
    // A batch a second while records come; none while nothing changes.
    worker_ = std::make_unique<PeriodicWorker>(
        every,
        [this] {
            WritePending();
            return PeriodicWorker::kIdle;
        },
        "the cache writer's thread");
}

CacheWriter::~CacheWriter() { Finish(); }

void CacheWriter::Put(uint32_t device, const unsigned char* data, std::size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[device].assign(reinterpret_cast<const char*>(data), length);
    }
    worker_->Kick();
}

void CacheWriter::WritePending() {
    // Held for the whole write, so that an older batch cannot rename its records over a newer
    // one's. It is taken before mutex_, and that order must stay.
    std::lock_guard<std::mutex> write(writeMutex_);
    std::map<uint32_t, std::string> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The batch leaves the queue for good: a record that fails is not put back, and its
        // device's next Put brings a new one.
        batch.swap(pending_);
    }
    if (batch.empty()) return;
    std::size_t failed = 0;
    cache_.StoreBatch(batch, [&](const std::string& cause) {
        ++failed;
        failures_.Failed(cause);
    });
    // One failed record is enough to keep the run of failures open.
    if (failed == 0) failures_.End();
    ++batches_;
}

void CacheWriter::Finish() {
    worker_->Stop();
    WritePending();
    std::lock_guard<std::mutex> write(writeMutex_);
    failures_.End();
}

}  // namespace host
