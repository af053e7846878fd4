// The command line of oskvel-host, one table per command: parsing, checking and explaining it.
#include "HostOptions.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <vector>

#include "BacnetReadProperty.h"
#include "CommandDocs.h"
#include "DiscoverCommand.h"
#include "HostError.h"
#include "OskvelVersion.h"
#include "ResourceLimits.h"

namespace host {

namespace {

// Local wall-clock time "YYYY-MM-DD[ HH:MM[:SS]]" (or with a 'T'), or ms since the epoch.
int64_t SinceMs(const std::string& name, const std::string& text) {
    // Built before any check, since two places throw it: one when the form does not match, one
    // when the date or time does not exist.
    const std::string wanted =
        name + " needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not '" + text + "'";
    // Up to 15 digits and nothing else count as milliseconds. The length limit keeps the number
    // far inside int64_t, so strtoll cannot overflow, and the digit check keeps out the signs and
    // spaces strtoll would accept. A date without dashes lands here too: "20260102" is 20260102 ms
    // after the epoch, not a day in 2026.
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
    }
    // Compiled once, on the first text that is not plain digits. The time is optional as a whole
    // and the seconds within it, so "2026-01-02 03:04" matches while "2026-01-02 03" does not. The
    // form checks digit counts only; month 13 or minute 75 passes here and is caught after mktime.
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) throw cmdline::UsageError(wanted);
    // A group left out of the text gives 0, so a date alone means midnight and a time without
    // seconds means the full minute.
    auto part = [&](int i) { return m[i].matched ? std::atoi(m[i].str().c_str()) : 0; };
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2026-01-02 becomes tm_year 126, tm_mon 0,
    // tm_mday 2.
    tm.tm_year = part(1) - 1900;
    tm.tm_mon = part(2) - 1;
    tm.tm_mday = part(3);
    tm.tm_hour = part(4);
    tm.tm_min = part(5);
    tm.tm_sec = part(6);
    // A negative value makes mktime find out by itself whether daylight saving time holds at that
    // moment. With 0, a summer time would be read as standard time and come out shifted.
    tm.tm_isdst = -1;
    // mktime rewrites tm in place with the normalised fields, so what was asked for has to be
    // copied first to be compared afterwards. The hour is only checked for its range, not for
    // equality: where clocks go forward, mktime may move a skipped hour to a real one, and that is
    // accepted.
    std::tm asked = tm;
    const std::time_t t = std::mktime(&tm);
    // mktime carries 2026-02-30 over into March; such a date is refused instead.
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec || asked.tm_hour > 23) {
        // 2026-02-30 ends here: mktime turns it into 2 March, so tm_mon is 2 where 1 was asked.
        throw cmdline::UsageError(wanted);
    }
    // Widened before the multiplication, so that the milliseconds are computed in 64 bits whatever
    // the width of time_t.
    return static_cast<int64_t>(t) * 1000;
}

// The value parser for --device. The lambda holds h by reference, so h has to outlive the table
// this goes into. front() needs a list that is not empty, which ParseDeviceIds ensures by refusing
// empty text. The device field gets the first id of the list, so for "42,43" it is 42. Of the two
// sample texts at the end, "42,43" parses, and "42," is refused for its empty last part.
cmdline::Value DeviceIds(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.devices = ParseDeviceIds(option, text);
                h.device = h.devices.front();
                h.filterDevice = true;
            },
            "42,43", "42,"};
}

// Turns the --plugin text into the path to load, after parsing, when it is known whether one was
// given. Without one it is the default beside the program; "oskvel.so" becomes "./oskvel.so";
// anything with a slash stays as typed, so a relative path counts from the working directory.
std::string ResolvePlugin(const std::string& given) {
    if (given.empty()) return DefaultPluginPath();
    // dlopen would search the library path for a bare name; a file name here means this file.
    return given.find('/') == std::string::npos ? "./" + given : given;
}


// The flag is kept apart from the time because no time can stand for "not given": --since 0 is a
// valid limit, the epoch itself. If SinceMs throws, the flag stays as it was. The second sample
// has the right form but names no real day, so it exercises the check after mktime and not just
// the pattern.
cmdline::Value Since(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.sinceMs = SinceMs(option, text);
                h.filterSince = true;
            },
            "2026-01-02 03:04", "2026-02-30"};
}

// Shares SinceMs with --since, so both limits read a bare date as local midnight at its start.
// With the upper limit exclusive, --until 2026-01-03 therefore ends with the last record of the
// 2nd.
cmdline::Value Until(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.untilMs = SinceMs(option, text);
                h.filterUntil = true;
            },
            "2026-01-02 03:04", "2026-02-30"};
}

// Builds the table for a plain run. The option values write straight into r and cl while the
// command line is parsed, so both have to outlive the table and stay where they are. defaultPlugin
// serves only the help text of --plugin; the path itself is filled in later by ResolvePlugin.
cmdline::Command RunTable(RunOptions& r, const std::string& defaultPlugin, CommandLine& cl) {
    using cmdline::Complete;
    using cmdline::Option;
    // No name is set, unlike in the tables for check, read and history: ParseCommandLine takes a
    // name that it does not compare against to mean this command.
    cmdline::Command c;
    c.summary = "run a device plug-in as a controller's host process does";
    c.about =
        "Loads a device plug-in as a controller's host process does, creates one device per\n"
        "configured device, initialises each with its settings and lets it run. Settings files\n"
        "are looked up under ./ini/ of the working directory. The plug-in's own lines go to\n"
        "standard output unchanged; the host's messages go to standard error.\n";
    // An empty defaultPlugin drops the path and its comma from the --plugin help, which the man
    // page relies on. The lower bound of --thread-stack is asked for at run time, not fixed in the
    // table. The last two entries print something instead of running, so they need cl and not r;
    // ParseCommandLine tells them apart by whether completionShell was filled.
    c.options = {
        Option("--config", "FILE", cmdline::Text(r.configPath, Complete::File),
               "JSON: {\"devices\": [{\"id\": 42, \"settings\": {...}}, ...]}. Each device's settings go to Init "
               "and InitSetting (\"ip\", \"port\", \"apduTimeoutMs\", \"appSetting\", \"thresholdSetting\", ...).")
            .Required(),
        Option("--plugin", "PATH", cmdline::Text(r.pluginPath, Complete::File),
               "the plug-in to load (default: " + (defaultPlugin.empty() ? "" : defaultPlugin + ", ") +
                   "the oskvel.so next to this program)."),
        Option(
            "--db", "FILE", cmdline::Text(r.dbPath, Complete::File),
            "SQLite history database, created when missing (default: oskvel-history.db in the working "
            "directory). Tables: history (one row per saved record), alarms, ao_reports, names (what each device calls its values)."),
        Option("--cache-dir", "DIR", cmdline::Text(r.cacheDir, Complete::Directory),
               "keep each device's last published record in DIR/ID.rec; at start a device whose file exists is "
               "handed it (LoadFromCache)."),
        Option("--trace", "FILE", cmdline::Text(r.tracePath, Complete::File),
               "write one JSON line per host operation a device calls."),
        Option("--rounds", "N", cmdline::Whole(1, 1000000000UL, r.rounds),
               "stop once every device has published N records. Alone it waits for that as long as it takes (a "
               "device may come up late); give --seconds too to bound the wait."),
        Option("--seconds", "S", cmdline::Seconds(r.seconds, false),
               "stop after S seconds; with --rounds, whichever comes first."),
        Option("--thread-stack", "KiB", cmdline::Whole(MinThreadStackKib(), kMaxThreadStackKib, r.threadStackKib),
               "the stack of each thread the host and its devices start (default: the stack limit, ulimit -s). "
               "Smaller stacks let a 32-bit host hold more devices in its address space; a round touches about "
               "12 KiB."),
        Option("--no-names", "", cmdline::Switch(r.noNames),
               "do not ask the devices for their inputs' object-name and units at start (otherwise all devices are "
               "asked at once before any starts, and the history labels each value by them; a device that does not "
               "answer is one line, at most one APDU timeout long). The AI signal names of a settings file are "
               "stored all the same."),
        Option("--status", "S", cmdline::Seconds(r.statusSeconds, false),
               "every S seconds a block on standard error of where the devices stand: how many publish, are slow, "
               "fail (with their last failures, the commonest first) or are silent, the records saved and lost, and "
               "the devices with the slowest last round. On a terminal of its own it is redrawn in place; elsewhere "
               "the blocks follow one another."),
        Option("--status-file", "FILE", cmdline::Text(r.statusFile, cmdline::Complete::File),
               "the same block written to FILE every S seconds of --status (every 5 s without it), replaced whole "
               "each time (for watch cat FILE); a last one headed \"stopped\" when the run ends."),
        Option("--plugin-log", "FILE", cmdline::Text(r.pluginLog, cmdline::Complete::File),
               "append the plug-in's own lines to FILE (created 0644) instead of standard output, one write each "
               "as ever; the host's messages stay on standard error."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
        // For the build: the completion script and the man page, written from this table.
        Option("--completion", "SHELL", cmdline::Choice({"bash"}, cl.completionShell), "a completion script for SHELL.")
            .Stops()
            .Hidden(),
        Option("--man-page", "", cmdline::Switch(cl.manPage), "the man page, in roff.").Stops().Hidden(),
    };
    // The 15 s and 5 s here, and those in the history texts below, are plain words in a string.
    // They follow no constant, so a change of the periods has to be carried into these texts by
    // hand.
    c.notes =
        "Without --rounds or --seconds it runs until SIGINT or SIGTERM; either stops it cleanly.\n"
        "\n"
        "Link causes: each failed send or receive of a device is explained on standard error\n"
        "once when its cause changes (\"device 42: receive failed: analog-input 22229: Error\n"
        "object/unknown-object\"), repeats are counted, and one line says when the link is good\n"
        "again. Silent devices: when a device with an \"ip\" has published no record for 15 s\n"
        "(three of its 5 s periods), one line names it and its last cause; one more line when\n"
        "it publishes again.\n";
    c.exits = {{kExitOk, "done"},
               {kExitFailure, "failure while running"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"},
               {kExitFiles, "database, trace file, cache directory, status file or plug-in log"}};
    // The exit code is written as the digit 1, not through kExitFailure as in the list above, so
    // renumbering the codes means editing this sentence too.
    c.exitNote =
        "A run also ends with 1, after a line on standard error saying why, when a device did not reach --rounds N "
        "by the time it stopped (--seconds, SIGINT, SIGTERM), when it saved no record at all, or when the database "
        "refused a record.";
    return c;
}

// Builds the table for the dry run, with its values bound to o. Its --plugin help names no path,
// so it needs no defaultPlugin, yet the path is resolved by the same rule as for a run.
cmdline::Command CheckTable(CheckOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    // ParseCommandLine picks the command by comparing this very text. Renamed in one place only,
    // the command would fall through to its last branch and be taken for a run.
    c.name = "check";
    c.summary = "load each device's settings without sampling, and list what was loaded and every problem";
    c.about =
        "A dry run of each configured device's settings, in config order, that sends nothing on\n"
        "the network. Each device is created through the plug-in, given its settings without \"ip\"\n"
        "(so it samples nothing), loaded with InitSetting in the working directory as a run\n"
        "would, and destroyed again. Per device it prints:\n"
        "  == device ID            a header;\n"
        "  then exactly the lines the plug-in printed while loading the settings. Its sampling\n"
        "  thread still starts and prints \"oskvel::RefreshStatus\" once; lines of that thread are\n"
        "  left out, so the output does not depend on timing;\n"
        "  -- mode:    the settings mode, as the plug-in reads appSetting.b_mode (atoi of its\n"
        "              text; 1 without it);\n"
        "  -- file:    mode 1: the settings file taken, by the plug-in's search of ./ini/ and\n"
        "              ./ini/karsin/ for ID or oskvel with .yaml or .ini;\n"
        "  -- loaded:  the AI and ALARM entries (mode 1), threshold entries per level (mode 5) or\n"
        "              signal id lists (mode 3). Counted by reading the same settings file and\n"
        "              JSON again by the plug-in's rules, not from its lines (mode 5 prints none);\n"
        "  -- problem: one line each: InitSetting's exception (a broken INI file with its line, a\n"
        "              missing or empty section), no settings file or a .yaml one (nothing is\n"
        "              loaded), a mode that loads nothing, AI signal ids under 9 characters\n"
        "              (every round's checks skip them), threshold members skipped (no ID or\n"
        "              SignalName) or levels left out as incomplete, a threshold text that is\n"
        "              no number (taken as 0), one SignalName in two members; a link setting\n"
        "              a device refuses (\"ip\" not an address literal, \"port\", \"localPort\",\n"
        "              \"apduTimeoutMs\" not an integer in range), a \"localPort\" that cannot be\n"
        "              bound (tried on the wildcard address of the ip's family);\n"
        "  -- hint:    mode 1: an INI pitfall, with its file and line: a UTF-8 byte-order mark,\n"
        "              a section [ai] or [Alarm] (names are case-sensitive), a \"; ...\" or\n"
        "              \"# ...\" after an AI or ALARM value or quotes around it (both stay part\n"
        "              of the value). Hints are no problems;\n"
        "  -- note:    what is worth knowing but loads fine (no \"ip\": a run reads nothing);\n"
        "  -- result:  ok, or the number of problems.\n";
    c.options = {
        Option("--config", "FILE", cmdline::Text(o.configPath, cmdline::Complete::File), "the config a run would use.")
            .Required(),
        Option("--plugin", "PATH", cmdline::Text(o.pluginPath, cmdline::Complete::File),
               "the plug-in to load (default: the oskvel.so next to this program)."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    c.exits = {{kExitOk, "every device loaded cleanly"},
               {kExitFailure, "a device has a problem"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"}};
    return c;
}

// Builds the table for the wiring test. --timeout is the one link value parsed here: it arrives as
// milliseconds in a double, loses any fraction and is stored as text like its neighbours, so
// "0.5s" becomes 500.0 and then "500". Each --instance adds to o.instances in the order given,
// without dropping duplicates.
cmdline::Command ReadTable(ReadOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "read";
    c.summary = "read each analog input's present value once and print it or the cause, to test the wiring";
    c.about =
        "A wiring test: reads the present value of each analog input once, one ReadProperty\n"
        "after the other, on the same BACnet client a run's devices use, and prints one line\n"
        "per object with the value or the cause, and the round trip:\n"
        "  analog-input 22220: 20.5 (1.2 ms)\n"
        "  analog-input 22229: Error object/unknown-object (0.8 ms)\n"
        "  analog-input 22232: no reply within 3000 ms (3000.4 ms)\n"
        "The options are checked as a device's \"ip\", \"port\", \"localPort\", \"apduTimeoutMs\",\n"
        "\"apduRetries\", \"vmac\" and \"localVmac\" settings are; nothing falls back to a default.\n";
    // The link values stay text: the read checks them as a device checks its settings.
    c.options = {
        Option("--ip", "ADDRESS", cmdline::Text(o.ip),
               "the device: an IPv4 or IPv6 address literal (IPv6 speaks BACnet/IPv6).")
            .Required(),
        Option("--port", "P", cmdline::Text(o.port), "its UDP port, 1-65535 (default 47808)."),
        Option("--local-port", "P", cmdline::Text(o.localPort), "our UDP port, 0-65535 (default 0: any free one)."),
        Option("--timeout", "TIME",
               cmdline::Duration(cmdline::TimeUnit::Milliseconds, 1, 600000, true,
                                 [&o](double ms) { o.timeoutMs = std::to_string(static_cast<unsigned long>(ms)); }),
               "how long to wait for each reply, 1ms to 600s (default 3000ms; without a unit, milliseconds from 100, "
               "as discover's --apdu-timeout: 500, 500ms and 0.5s are the same)."),
        Option("--retries", "N", cmdline::Text(o.retries),
               "times a request without a reply is sent again, 0-10 (default 0)."),
        Option("--vmac", "HEX", cmdline::Text(o.vmac),
               "BACnet/IPv6: the device's VMAC, six hex digits (default: asked for with an address resolution)."),
        Option("--local-vmac", "HEX", cmdline::Text(o.localVmac),
               "BACnet/IPv6: our VMAC, six hex digits (default: a random one)."),
        Option("--names", "", cmdline::Switch(o.names),
               "also read each object's object-name and units and print them beside the value."),
        Option("--instance", "N",
               cmdline::Whole(0, bacnet::kMaxInstance,
                              [&o](unsigned long v) { o.instances.push_back(static_cast<uint32_t>(v)); }),
               "an analog input to read; repeat for several (default the nine the plug-in reads: 22220, 22223, "
               "..., 22244).")
            .Repeatable(),
        Option("--json", "", cmdline::Switch(o.json),
               "one JSON object per read and line instead:\n"
               " {\"objectType\":0,\"instance\":22220,\"ok\":true,\"value\":20.5,\"ms\":1.2}\n"
               " {\"objectType\":0,\"instance\":22229,\"ok\":false,\"cause\":\"...\",\"ms\":0.8}"),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // A bad address or port is found only when the read checks its text, after parsing has
    // succeeded, yet it counts as a command line error all the same.
    c.exits = {{kExitOk, "every read answered with a value"},
               {kExitFailure, "some did not"},
               {kExitUsage, "command line (a bad option value included)"}};
    return c;
}

// Builds the table for printing or charting a database. What may not be combined is declared on
// the options: --svg needs --device and rules out --csv, and --events rules out --svg. --events
// with --csv is not ruled out. --device, --since and --until use the parsers above because each
// sets a filter flag besides its value.
cmdline::Command HistoryTable(HistoryOptions& h) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "history";
    c.summary = "print the records stored in a history database, decoded, or chart them";
    c.about =
        "Prints the records a run saved, oldest first, decoded: sequence number, device id,\n"
        "the host's receive time, the record's own stamp and its nine values (value0..value8,\n"
        "analog inputs 22220, 22223, ..., 22244), each headed by its name and units as the\n"
        "run stored them (\"Supply air (°C)\", \"analog-input 22229\" for one without a name)\n"
        "where the devices shown agree on it. Where two records of a device are more than\n"
        "15 s (three 5 s periods) apart, the table has a line \"-- gap of N s (device ID) --\"\n"
        "before the later one.\n"
        "\n"
        "A run's link events are lines of their own between the records, in time order:\n"
        " -- 12:03:05 round failed at analog-input 22229: Error object/unknown-object --\n"
        "each failed round, each change between publishing, slow and silent, and the run's starts\n"
        "and stops; a device's lines end in \"(device ID)\" when more than one device is shown. A\n"
        "summary closes the table: per device its records, its failed rounds by cause, its longest\n"
        "outage (from its last record, or its run's start, to its next record, the run's stop or the\n"
        "end of the history) and whether a device a run configured never published.\n";
    c.options = {
        Option("--db", "FILE", cmdline::Text(h.dbPath, cmdline::Complete::File),
               "the history database; only read, never created.")
            .Required(),
        Option("--device", "ID", DeviceIds(h),
               "only this device's records and events, or these devices' with a list (42,43); the run's own starts and "
               "stops are always shown. A chart draws each device's nine panels, one device under the other, over one "
               "time span."),
        Option("--last", "N", cmdline::Whole(1, 1000000000UL, h.last),
               "only the last N records of each device, and its last N events."),
        Option("--since", "TIME", Since(h),
               "only records received at or after TIME: local time YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD "
               "HH:MM:SS, or milliseconds since the epoch (the received_ms of --csv)."),
        Option("--until", "TIME", Until(h),
               "only records received before TIME, in the forms of --since: --since 2026-01-02 --until 2026-01-03 "
               "is that one day."),
        Option("--events", "", cmdline::Switch(h.eventsOnly),
               "only the link events, each with its full time and device, and the summary.")
            .Excludes("--svg"),
        Option("--csv", "", cmdline::Switch(h.csv),
               "comma-separated, with a header line, the receive time also in ms since the epoch, each value in "
               "full (the table rounds to six digits) and the record's 47 bytes in hex. No gap lines and no summary. "
               "A value's column is value3, or value3:LABEL when the names table labels it for every device shown "
               "(value3:Supply air (°C)): split at the first ':'; a header with a comma or quote is quoted. "
               "The events are rows of their own: column kind says record or event; an event leaves stamp, the "
               "values, hex and replayed empty and fills event, object, cause, retries and detail (the run's "
               "settings as JSON), the columns after kind; its seq is its own table's."),
        Option("--svg", "OUT.svg", cmdline::Text(h.svgPath, cmdline::Complete::File),
               "instead of a table, write a chart of one device's records (needs --device): nine panels, one per "
               "value, each on its own value scale (the values differ by orders of magnitude), over one time axis "
               "in local time; a legend with each instance and its minimum and maximum. A line breaks where "
               "records are more than 15 s apart, and that gap is shaded. Very long histories keep per pixel "
               "column the first, last, lowest and highest value. The device's events are marks on the time axis, its "
               "outages are shaded red, and the time axis reaches its last event.")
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

}  // namespace

// Splits a comma-separated list into ids, in the order first named and without duplicates:
// "42,43,42" gives 42 and 43. The result has at least one id, since an empty text is refused as an
// empty part; DeviceIds counts on that.
std::vector<uint32_t> ParseDeviceIds(const std::string& option, const std::string& text) {
    std::vector<uint32_t> ids;
    std::size_t start = 0;
    while (true) {
        // find returns npos after the last comma; min turns that into the text's length, so the
        // last part is cut like the others. After a trailing comma start equals the length, which
        // substr allows, and the part comes out empty.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        // Ten digits are enough for the largest id, 4294967295, and too few to overflow strtoull,
        // so comparing its result is reliable: 4294967296 is refused by value, an eleven-digit
        // text by length, even with leading zeros. The digit check comes before the conversion
        // because strtoull would take " 42" or "-1".
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::strtoull(part.c_str(), nullptr, 10) > UINT32_MAX) {
            // Quotes the whole list, not just the bad part. The code below relies on this call not
            // returning, as it would otherwise convert the refused part.
            cmdline::Refuse(option, "device ids from 0 to " + std::to_string(UINT32_MAX) + ", comma-separated", text);
        }
        const auto id = static_cast<uint32_t>(std::strtoull(part.c_str(), nullptr, 10));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        // No comma was found for this part, so it was the last one. This is the loop's only
        // regular way out.
        if (comma == text.size()) return ids;
        start = comma + 1;
    }
}

// Gathers the commands into one program whose options write into the parts of `into`. The caller
// has to keep `into` alive and in place for as long as it parses with the result.
cmdline::Program CommandTable(CommandLine& into, const std::string& defaultPlugin) {
    cmdline::Program p;
    p.name = "oskvel-host";
    p.commands = {RunTable(into.run, defaultPlugin, into), CheckTable(into.check), ReadTable(into.read),
                  DiscoverTable(into.discover), HistoryTable(into.history)};
    return p;
}

// Parses the arguments into a CommandLine that holds either one command with its options or a text
// to print. Needs argc of at least 1, as the program's name is skipped.
CommandLine ParseCommandLine(int argc, char** argv) {
    // Declared before the table, because the table's options refer to its members and fill them
    // during Parse.
    CommandLine cl;
    const cmdline::Program program = CommandTable(cl, DefaultPluginPath());
    cmdline::Parsed parsed;
    try {
        parsed = cmdline::Parse(program, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const cmdline::UsageError& e) {
        // Gives a usage error its exit code and the pointer to --help. Errors thrown by the value
        // parsers, such as SinceMs refusing a date, come this way too; exceptions of other types
        // pass through unchanged.
        throw HostError(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    // A reference, not a copy: the command Parse picked has to live until the last comparison
    // below.
    const std::string& name = parsed.command->name;
    // An option that ends parsing wins over the command: the text is made here and returned before
    // any plug-in path is resolved.
    if (!parsed.stop.empty()) {
        cl.command = Command::Print;
        if (parsed.stop == "--help") {
            // The help is for the command that was picked, so "read --help" explains read and not
            // the run.
            cl.text = cmdline::HelpText(program, *parsed.command);
        } else if (parsed.stop == "--version") {
            cl.text = cmdline::VersionLine(program.name) + "\n";
        } else if (!cl.completionShell.empty()) {
            // Neither help nor version, so it is the completion script or, with no shell chosen,
            // the man page. Another option of this kind needs its own branch before the last one,
            // or it would print the man page.
            cl.text = cmdline::BashCompletion(program);
        } else {
            // A man page names no folder of this build.
            CommandLine scratch;
            // The table is built a second time with an empty default path, since the first one
            // already carries this machine's path in its --plugin help. scratch only gives the
            // options something to refer to; nothing is parsed into it.
            cl.text = cmdline::ManPage(CommandTable(scratch, ""), std::string("oskvel ") + oskvel_version::kVersion);
        }
        return cl;
    }
    if (name == "check") {
        cl.command = Command::Check;
        // Only check and the run load a plug-in by path, so only their branches resolve one.
        cl.check.pluginPath = ResolvePlugin(cl.check.pluginPath);
    } else if (name == "read") {
        cl.command = Command::Read;
    } else if (name == "discover") {
        cl.command = Command::Discover;
    } else if (name == "history") {
        cl.command = Command::History;
    } else {
        // cl.command is not assigned on this branch and keeps the value a CommandLine starts with.
        cl.run.pluginPath = ResolvePlugin(cl.run.pluginPath);
    }
    return cl;
}

// Finds the plug-in beside the running program, wherever it was started from: for a program at
// /opt/host/oskvel-host it gives /opt/host/oskvel.so.
std::string DefaultPluginPath() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length
    // and not from buf alone.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Without a readable link the folder is unknown, and the working directory takes its place.
    if (n <= 0) return "./oskvel.so";
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    // The slash itself is cut off and put back with the file name, so a program directly under the
    // root gives "" and then "/oskvel.so", still an absolute path.
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/oskvel.so";
}

}  // namespace host
