// The record cache: each device's last published record in DIR/ID.rec, replaced atomically so
// a crash leaves either the old record or the new one, never a mix. The cache writer keeps it
// off the publishing threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/Result.h"
#include "host/process/PeriodicWorker.h"
#include "host/run/FailureRun.h"
#include "os/UniqueFd.h"

namespace host {

class RecordCache {
public:
    // Creates the directory when missing, or says why it cannot be used, naming it. Temporary
    // files a killed run left are removed, with a line saying how many.
    static Result<std::unique_ptr<RecordCache>> Open(const std::string& dir);
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string PathOf(uint32_t device) const;
    // Each record to a temporary file in the directory; one sync of the file system for all
    // their data; each renamed over its ID.rec; one sync of the directory for the renames. The
    // records written; the cause of each one that was not goes to `failed`.
    std::size_t StoreBatch(const std::map<uint32_t, std::string>& records,
                           const std::function<void(const std::string&)>& failed) const;

    // The cached bytes of a device, nothing when it has no record, or why its record cannot be
    // read. Only a regular file is read, and opening it never waits (a FIFO in its place is
    // refused at once). What is not a regular file (a FIFO, a link, a directory) is left in place:
    // StoreBatch never renames a record over it. Safe to call for several devices at once.
    Result<std::optional<std::string>> Load(uint32_t device) const;

private:
    RecordCache(std::string dir, os::UniqueFd dirFd);
    void RemoveTemporaries() const;

    std::string dir_;
    os::UniqueFd dirFd_;
    mutable std::mutex leftMutex_;
    mutable std::set<uint32_t> leftInPlace_;  // devices whose ID.rec is no regular file
};

// Each device's newest record, written to the cache on a thread of its own: a publication costs
// a copy into memory, and a batch `every` after the first record since the last batch writes the
// newest of each device, so a power cut takes at most the records of about that long. Without
// records the thread sleeps.
class CacheWriter {
public:
    explicit CacheWriter(const RecordCache& cache, std::chrono::milliseconds every = std::chrono::milliseconds(1000));
    // Finishes.
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    void Put(uint32_t device, const unsigned char* data, std::size_t length);
    // Stops the thread and writes what is still pending.
    void Finish();
    // Batches written so far.
    uint64_t Batches() const { return batches_.load(); }

private:
    void WritePending();

    const RecordCache& cache_;
    std::mutex mutex_;
    std::map<uint32_t, std::string> pending_;
    std::mutex writeMutex_;  // one batch at a time, and the failure run with it
    FailureRun failures_;
    std::atomic<uint64_t> batches_{0};
    std::unique_ptr<PeriodicWorker> worker_;
};

}  // namespace host
