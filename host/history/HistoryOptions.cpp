// The options of `oskvel-host history` and the words that explain them.
#include "host/history/HistoryOptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "host/history/HistoryTime.h"
#include "host/process/HostError.h"

namespace host {

namespace {

// A time of --since, --until or --prune-before, in local time unless it says its zone (or
// --utc, which may come after it, says UTC: ResolveHistoryOptions reads it again then).
int64_t HistoryTimeMs(const std::string& name, const std::string& text, bool utc) {
    int64_t ms = 0;
    // The parser answers only yes or no, so the option's name and the refused text enter the
    // message here. The same error serves both readings of a time: during option parsing, and
    // again in ResolveHistoryOptions, which turns it into a HostError.
    if (!ParseHistoryTime(text, utc, ms)) {
        throw cmdline::UsageError(name + " needs " + kHistoryTimeForms + ", not '" + text + "'");
    }
    return ms;
}

// The callback holds `h` by reference, so `h` must outlive the returned Value. Of the two closing
// strings ParseDeviceIds takes the first and refuses the second, whose part after the comma is
// empty.
cmdline::Value DeviceIds(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                // Assigned, not appended: a second call replaces the earlier list. A refused text
                // throws before the assignment, so `h` then keeps what it had.
                h.devices = ParseDeviceIds(option, text);
                // front() needs a non-empty list, which ParseDeviceIds guarantees: it returns at
                // least one id or throws.
                h.device = h.devices.front();
                h.filterDevice = true;
            },
            "42,43", "42,"};
}

cmdline::Value Since(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                // A provisional value: `h.utc` tells only what has been parsed so far. Reading the
                // text now still refuses a malformed time at its own option.
                h.sinceMs = HistoryTimeMs(option, text, h.utc);
                h.sinceText = text;
                // A flag of its own is needed because 0 is a time that can be asked for: the text
                // "0" parses to the epoch itself.
                h.filterSince = true;
            },
            "2026-01-02 03:04Z", "2026-02-30"};
}

// Works as Since does. The first sample carries its own offset, so it means 02:04 UTC with or
// without --utc; the second is refused because February has no 30th.
cmdline::Value Until(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.untilMs = HistoryTimeMs(option, text, h.utc);
                h.untilText = text;
                h.filterUntil = true;
            },
            "2026-01-02 03:04+01:00", "2026-02-30"};
}

// Only stores the time and the wish to prune. Whether other options forbid it can't be told until
// all are parsed, so ResolveHistoryOptions decides that.
cmdline::Value PruneBefore(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.pruneBeforeMs = HistoryTimeMs(option, text, h.utc);
                h.pruneText = text;
                h.prune = true;
            },
            "2026-01-01", "last week"};
}

}  // namespace

// The callbacks made here write into `h` while the command line is parsed, so `h` must stay alive
// and in place until then. ResolveHistoryOptions has to follow, since the times stored by then may
// have been read in the wrong zone.
cmdline::Command HistoryTable(HistoryOptions& h) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "history";
    c.summary = "print the records stored in a history database, decoded, or chart them";
    c.about =
        "Prints the records a run saved, oldest first, decoded: sequence number, device id,\n"
        "the host's receive time (in local time, or UTC with --utc: the header names the zone),\n"
        "the record's own stamp (the controller's clock when the round ended, which carries no\n"
        "zone) and its nine values (value0..value8, analog inputs 22220, 22223, ..., 22244),\n"
        "each headed by its name and units as the run stored them (\"Supply air (°C)\",\n"
        "\"analog-input 22229\" for one without a name) where the devices shown agree on it.\n"
        "Where two records of a device are more than 15 s (three 5 s periods) apart, the table\n"
        "has a line \"-- gap of N s (device ID) --\" before the later one.\n"
        "\n"
        "A run's link events are lines of their own between the records, in time order:\n"
        " -- 12:03:05 round failed at analog-input 22229: Error object/unknown-object --\n"
        "each failed round, each change between publishing, slow and silent, and the run's starts\n"
        "and stops; a device's lines end in \"(device ID)\" when more than one device is shown. A\n"
        "summary closes the table: per device its records, its failed rounds by cause, its longest\n"
        "outage (from its last record, or its run's start, to its next record, the run's stop or the\n"
        "end of the history) and whether a device a run configured never published.\n";
    // Pairs that exclude or need each other are declared on the options where possible;
    // --prune-before against the rest, and --long against --events, are checked in
    // ResolveHistoryOptions. The lower bound 1 of --last leaves 0 free to mean no limit. The time
    // forms described under --since repeat what ParseHistoryTime accepts and kHistoryTimeForms
    // says, so the three change together.
    c.options = {
        Option("--db", "FILE", cmdline::Text(h.dbPath, cmdline::Complete::File),
               "the history database; never created, and only read but by --prune-before.")
            .Required(),
        Option("--device", "ID[,ID...]", DeviceIds(h),
               "only this device's records and events, or these devices' with a list (42,43); the run's own starts and "
               "stops are always shown. A chart draws each device's nine panels, one device under the other, over one "
               "time span."),
        Option("--last", "N", cmdline::Whole(1, 1000000000UL, h.last),
               "only the last N records of each device, and its last N events."),
        Option("--since", "TIME", Since(h),
               "only records received at or after TIME: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS in local "
               "time (UTC with --utc), or with its zone: a Z or an offset (2026-01-02T03:04Z, 2026-01-02 "
               "03:04+01:00); or milliseconds since the epoch (the received_ms of --csv)."),
        Option("--until", "TIME", Until(h),
               "only records received before TIME, in the forms of --since: --since 2026-01-02 --until 2026-01-03 "
               "is that one day."),
        Option("--utc", "", cmdline::Switch(h.utc),
               "show every time in UTC instead of local time, and read a --since, --until or --prune-before without "
               "a zone as UTC."),
        Option("--events", "", cmdline::Switch(h.eventsOnly),
               "only the link events, each with its full time and device, and the summary.")
            .Excludes("--svg"),
        Option("--csv", "", cmdline::Switch(h.csv),
               "comma-separated, with a header line: kind (record or event) first; a record's seq, device, "
               "received_ms (ms since the epoch), received (ISO 8601 with its zone, 2026-12-21T08:30:58.590+01:00), "
               "record_stamp, each value in full (the table rounds to six digits), the record's 47 bytes in hex "
               "and replayed; then an event's event_seq, event, object, cause, retries and detail (the run's "
               "settings as JSON). Each row fills its own kind's columns (device, received_ms and received both), "
               "so no number of one table is taken for the other's. No gap lines and no summary. A value's column "
               "is value3, or value3:LABEL when the names table labels it for every device shown (value3:Supply air "
               "(°C)): split at the first ':'; a header with a comma or quote is quoted. With --events, the events "
               "alone: event_seq, device, received_ms, received, event, object, cause, retries, detail."),
        Option("--long", "", cmdline::Switch(h.longCsv),
               "with --csv, one row per device, record and value: device, seq, received_ms, received, index (0-8), "
               "instance, name (its signal name, else its object-name), unit (the units symbol) and value, each "
               "device by its own names: for a whole site, whose devices name their values each their own way.")
            .Needs("--csv"),
        Option("--prune-before", "TIME", PruneBefore(h),
               "delete the records, events, alarms and analog reports received before TIME (the forms of --since) "
               "in one transaction, say how many, and print nothing else; the names stay. The database grows "
               "until pruned: SQLite reuses the freed pages, and the file keeps its size."),
        Option(
            "--svg", "OUT.svg", cmdline::Text(h.svgPath, cmdline::Complete::File),
            "instead of a table, write a chart of one device's records (needs --device): nine panels, one per "
            "value, each on its own value scale (the values differ by orders of magnitude), over one time axis "
            "in local time (UTC with --utc); a legend with each instance and its minimum and maximum. A line breaks where "
            "records are more than 15 s apart, and that gap is shaded. Very long histories keep per pixel "
            "column the first, last, lowest and highest value. The device's events are marks on the time axis, its "
            "outages are shaded red, a key under the axis says what each mark means, and the time axis reaches "
            "its last event. A device a run configured that never published is an empty panel saying so.")
            .Needs("--device")
            .Excludes("--csv"),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    c.exits = {{kExitOk, "done"},
               {kExitFailure, "no records to chart"},
               {kExitUsage, "command line"},
               {kExitFiles, "database or chart file"}};
    return c;
}

// Call it once parsing is complete. For "--since 2026-01-02 --utc" in a zone at +01:00, the first
// reading gave 23:00 UTC of the day before; this one gives 00:00 UTC. A text with its own zone, or
// in milliseconds, yields the same value both times.
void ResolveHistoryOptions(HistoryOptions& h) {
    try {
        // The flag guards the call: the text of an option that was not given is empty, and the
        // parser refuses that.
        if (h.filterSince) h.sinceMs = HistoryTimeMs("--since", h.sinceText, h.utc);
        if (h.filterUntil) h.untilMs = HistoryTimeMs("--until", h.untilText, h.utc);
        if (h.prune) h.pruneBeforeMs = HistoryTimeMs("--prune-before", h.pruneText, h.utc);
    } catch (const cmdline::UsageError& e) {
        throw HostError(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    // Pruning goes by time alone, so an option that narrows or formats the output is refused
    // rather than ignored. --long needs no test of its own, as it requires --csv. The device is
    // tested by its flag because 0 is a valid id.
    if (h.prune && (h.filterDevice || h.filterSince || h.filterUntil || h.last > 0 || h.csv || h.eventsOnly ||
                    !h.svgPath.empty())) {
        throw HostError(kExitUsage, "--prune-before goes with --db and --utc only (see --help)");
    }
    // --long writes a row per record value and events have no such values. --events with plain
    // --csv stays allowed.
    if (h.longCsv && h.eventsOnly) throw HostError(kExitUsage, "--long and --events do not go together (see --help)");
}

// Cuts the text at its commas and checks each part before converting it. "42,43,42" gives 42, 43:
// a repeated id is dropped and the first mention sets the order.
std::vector<uint32_t> ParseDeviceIds(const std::string& option, const std::string& text) {
    std::vector<uint32_t> ids;
    std::size_t start = 0;
    while (true) {
        // Without a further comma find returns npos, which min clips to the text's end. In "42,43"
        // the parts end at 2 and at 5, the size.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        // The order matters: digits only, because strtoull would also take a sign or leading
        // spaces, and at most ten of them, so the largest, 9999999999, still fits 64 bits and
        // compares correctly with UINT32_MAX. Leading zeros count towards the ten.
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::strtoull(part.c_str(), nullptr, 10) > UINT32_MAX) {
            // Relied on to throw: the conversion below narrows to 32 bits without a check.
            cmdline::Refuse(option, "device ids from 0 to " + std::to_string(UINT32_MAX) + ", comma-separated", text);
        }
        const auto id = static_cast<uint32_t>(std::strtoull(part.c_str(), nullptr, 10));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        // Tested against the end of the text, not of the parts, so a trailing comma is caught: in
        // "42," the comma is at 2 and the size is 3, the loop runs again from 3, and the empty
        // part is refused.
        if (comma == text.size()) return ids;
        start = comma + 1;
    }
}

}  // namespace host
