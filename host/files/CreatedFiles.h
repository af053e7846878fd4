// The files a start-up creates, removed again when it fails, so that a refused run leaves
// nothing behind.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace host {

// Files a failed start-up made are removed again, so a refused run leaves nothing behind.
class CreatedFiles {
public:
    ~CreatedFiles() {
        if (keep_) return;
        std::error_code ec;
        for (const std::string& f : files_) std::filesystem::remove(f, ec);
        for (const std::string& d : dirs_) std::filesystem::remove(d, ec);  // only if still empty
    }
    // Companions are watched beside a new file, and beside a device or other odd file that is
    // no database (SQLite leaves "/dev/null-journal" behind when it gives up on /dev/null).
    void Watch(const std::string& path, std::initializer_list<const char*> companions = {}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            if (std::filesystem::is_regular_file(std::filesystem::status(path, ec))) return;
        } else {
            files_.push_back(path);
        }
        for (const char* suffix : companions) {
            if (!std::filesystem::exists(std::filesystem::symlink_status(path + suffix, ec))) {
                files_.push_back(path + suffix);
            }
        }
    }
    void WatchDir(const std::string& path) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) dirs_.push_back(path);
    }
    void Keep() { keep_ = true; }

private:
    std::vector<std::string> files_, dirs_;
    bool keep_ = false;
};

}  // namespace host
