// What a run keeps in its history besides the records: each failed round of a device, each change
// between publishing, slow and silent, and the run's own start and stop with its settings.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// The `kind` column of the events table, as stored.
namespace event_kind {
constexpr const char* kRoundFailed = "round-failed";
constexpr const char* kSilent = "silent";
constexpr const char* kPublishing = "publishing";  // again, after being silent
constexpr const char* kSlow = "slow";
constexpr const char* kNotSlow = "not-slow";
constexpr const char* kRunStart = "run-start";
constexpr const char* kRunStop = "run-stop";
}  // namespace event_kind

// The run's own, of no device: its device column is NULL.
inline bool IsRunEvent(const std::string& kind) {
    return kind == event_kind::kRunStart || kind == event_kind::kRunStop;
}

struct LinkEvent {
    uint32_t device = 0;  // none for the run's own
    int64_t atMs = 0;     // host time, ms since the epoch (UTC)
    std::string kind;     // one of event_kind
    std::string object;   // a failed round: where it failed, "analog-input 22229"
    // A failed round: the cause words of the call ("Error object/unknown-object"). A change of
    // the silence watch: its message without "device ID: ". A stop: why.
    std::string cause;
    unsigned retries = 0;  // a failed round: the requests sent again before it gave up
    std::string detail;    // a JSON object: the run's settings, what a failed call was (send or receive)
};

}  // namespace host
