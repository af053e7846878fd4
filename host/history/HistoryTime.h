// How `history` shows and reads times: one formatter for the table, the events, the CSV and the
// chart, in local time or UTC, always saying which; and the --since/--until forms.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace host {

class HistoryTime {
public:
    HistoryTime() = default;
    explicit HistoryTime(bool utc) : utc_(utc) {}
    bool Utc() const { return utc_; }

    // ms since the epoch broken down in the zone shown; false for a time no run can have written.
    bool Parts(int64_t ms, std::tm& tm) const;
    // Seconds east of UTC at that time: 0 in UTC.
    long OffsetSeconds(int64_t ms) const;

    // "2026-12-21 08:30:58.590"
    std::string DateTime(int64_t ms) const;
    // "08:30:58"
    std::string Clock(int64_t ms) const;
    // ISO 8601 with the zone: "2026-12-21T08:30:58.590+01:00", "...Z" in UTC.
    std::string Iso(int64_t ms) const;
    // strftime of the time, for the chart's ticks.
    std::string Format(int64_t ms, const char* format) const;
    // The zone as a header shows it: "UTC", or "UTC+01:00" for the local offset at that time.
    std::string Zone(int64_t ms) const;
    // "+01:00", "-05:30", "Z" in UTC.
    std::string Offset(int64_t ms) const;

private:
    bool utc_ = false;
};

// A time no run can have written, shown as such.
inline constexpr const char* kImpossibleTime = "(impossible)";

// --since and --until: "YYYY-MM-DD[ HH:MM[:SS]]" (or with a 'T') in local time, or UTC when
// `utc`, unless it ends in "Z" or an offset "+HH:MM", "-HHMM", "+HH"; or ms since the epoch.
// False for anything else, a day that does not exist included.
bool ParseHistoryTime(const std::string& text, bool utc, int64_t& ms);

// What a --since or --until takes, for its refusal and its help.
inline constexpr const char* kHistoryTimeForms =
    "a time YYYY-MM-DD[ HH:MM[:SS]] (local, or UTC with --utc) with an optional Z or +HH:MM, or milliseconds "
    "since the epoch";

}  // namespace host
