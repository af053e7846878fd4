// The record cache: each device's last published record in DIR/ID.rec, replaced atomically so
// a crash leaves either the old record or the new one, never a mix.
#pragma once

#include <cstdint>
#include <string>

namespace host {

class RecordCache {
public:
    // Creates the directory when missing; throws HostError(kExitFiles) when it cannot be used.
    // Temporary files a killed run left are removed, with a line saying how many.
    explicit RecordCache(const std::string& dir);
    ~RecordCache();
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    std::string PathOf(uint32_t device) const;
    // Temporary file in the directory, fsync, rename over ID.rec, fsync the directory.
    bool Store(uint32_t device, const unsigned char* data, std::size_t length, std::string& error) const;

    enum class Lookup { Absent, Found, Unreadable };
    // The cached bytes of a device; on Unreadable, error says why. Only a regular file is read,
    // and opening it never waits (a FIFO in its place is Unreadable at once).
    Lookup Load(uint32_t device, std::string& bytes, std::string& error) const;

private:
    void RemoveTemporaries() const;

    std::string dir_;
    int dirFd_ = -1;
};

}  // namespace host
