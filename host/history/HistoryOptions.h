// The options of `oskvel-host history`: what to show of a history database, or what to prune.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OptionTable.h"

namespace host {

struct HistoryOptions {
    std::string dbPath;
    bool filterDevice = false;
    uint32_t device = 0;            // the first of `devices`
    std::vector<uint32_t> devices;  // --device 42,43, in the order given, each once
    unsigned long last = 0;         // 0: every record
    bool csv = false;
    std::string svgPath;  // empty: a table or CSV on standard output
    bool filterSince = false;
    int64_t sinceMs = 0;  // only records received at or after, ms since the epoch
    bool filterUntil = false;
    int64_t untilMs = 0;               // only records received before, ms since the epoch
    bool eventsOnly = false;           // the link events alone, no records
    bool utc = false;                  // times shown, and read without a zone, in UTC instead of local time
    bool longCsv = false;              // --csv one row per device, time and value
    std::string sinceText, untilText;  // as given; sinceMs and untilMs once the zone is known
    bool prune = false;                // delete what was received before pruneBeforeMs, and nothing else
    std::string pruneText;
    int64_t pruneBeforeMs = 0;
};

// "42,43" as device ids, each once, in the order given; throws cmdline::UsageError naming
// `option` for anything else (an empty part, a sign, a number past 4294967295).
std::vector<uint32_t> ParseDeviceIds(const std::string& option, const std::string& text);

// The times of --since, --until and --prune-before read again once --utc is known, wherever it
// came; --prune-before refused beside an option of what to show, --long beside --events. Throws
// HostError(kExitUsage).
void ResolveHistoryOptions(HistoryOptions& h);

// Its options, storing into `h`.
cmdline::Command HistoryTable(HistoryOptions& h);

}  // namespace host
