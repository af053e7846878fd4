// The link events of a history as `oskvel-host history` shows them: their lines between the
// records, and the summary per device (records, failed rounds by cause, longest outage).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/Result.h"
#include "host/history/HistoryTime.h"
#include "host/history_db/LinkEvent.h"

namespace host {

// A time the host can have written: from the epoch to the end of the year 9999 (UTC). Anything
// else came from elsewhere and is shown as such, never computed with.
bool PossibleMs(int64_t ms);

struct EventRow {
    int64_t seq = 0;
    bool run = false;  // the run's own start or stop, of no device
    LinkEvent event;
    std::optional<int64_t> retries;  // as stored; none but for a failed round
};

// What of the history is read: the devices (empty: all), [sinceMs, untilMs) and the last N.
struct HistoryFilter {
    std::vector<uint32_t> devices;
    std::optional<int64_t> sinceMs, untilMs;
    unsigned long last = 0;  // 0: all; else the last N of each device (the run's own together)
};

// " AND device IN (42, 43)" for the filter's devices, or "".
std::string DeviceClause(const HistoryFilter& f);

// The events, oldest first; none from a database that has no events table yet. Or SQLite's
// message.
Result<std::vector<EventRow>> ReadEvents(sqlite3* db, const HistoryFilter& f);

// "round failed at analog-input 22229: Error object/unknown-object", "run started: ...".
std::string EventText(const EventRow& e);
// The line between the records: "-- 12:03:05 TEXT --" (in the zone of `time`), with
// " (device ID)" before the closing dashes when `nameDevice` and it is a device's.
std::string EventLine(const EventRow& e, bool nameDevice, const HistoryTime& time = HistoryTime());
// "58 s", "12 min 5 s", "3 h 20 min".
std::string DurationText(int64_t ms);

// A record's device and receive time, as the summary needs it.
struct RecordMark {
    uint32_t device = 0;
    int64_t atMs = 0;
    bool possible = true;  // atMs is a time a run can have written
};

// Records and events in one sequence, by time; each side keeps its own order. At the same
// time an event comes before a record, but a run's stop after it. A record without a possible
// time stays where it is among the records.
struct Entry {
    bool event = false;
    std::size_t index = 0;  // into the records or the events
};
std::vector<Entry> InTimeOrder(const std::vector<RecordMark>& records, const std::vector<EventRow>& events);

struct Outage {
    int64_t fromMs = 0, toMs = 0;
    // How it ended: at the device's next record, at its run's stop, or still under way at the
    // end of the history (toMs is then the history's last time).
    enum class End { Record, RunStop, Running } end = End::Record;
};

struct DeviceSummary {
    uint64_t records = 0;
    uint64_t failedRounds = 0;
    std::map<std::string, uint64_t> causes;  // failed rounds by cause words
    bool configured = false;                 // named by a run's start
    std::vector<Outage> outages;             // oldest first
};

// An outage starts at a device's first failed round or silence after its last record (from
// that record, or from its run's start when it has none in the run) and ends at its next record
// or the run's stop. `records` and `events` each in the order they were saved; both are taken
// in time order together. Devices outside `only` (when not empty) are left out.
std::map<uint32_t, DeviceSummary> Summarise(const std::vector<RecordMark>& records, const std::vector<EventRow>& events,
                                            const std::vector<uint32_t>& only = {});
// The closing lines of the table: "summary:" then one line per device.
std::vector<std::string> SummaryLines(const std::map<uint32_t, DeviceSummary>& summary,
                                      const HistoryTime& time = HistoryTime());

// RFC 4180: a field with a comma, a quote or a line break quoted, its quotes doubled.
std::string CsvField(const std::string& text);

}  // namespace host
