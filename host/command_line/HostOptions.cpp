// The command line of oskvel-host, one table per command: parsing, checking and explaining it.
#include "host/command_line/HostOptions.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <vector>

#include "CommandDocs.h"
#include "OskvelVersion.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetForeign.h"
#include "host/config/SettingNames.h"
#include "host/discover/DiscoverCommand.h"
#include "host/history/HistoryTime.h"
#include "host/process/HostError.h"
#include "host/process/ResourceLimits.h"

namespace host {

namespace {

// A time of --since, --until or --prune-before, in local time unless it says its zone (or
// --utc, which may come after it, says UTC: ResolveHistoryOptions reads it again then).
int64_t HistoryTimeMs(const std::string& name, const std::string& text, bool utc) {
    int64_t ms = 0;
    if (!ParseHistoryTime(text, utc, ms)) {
        // The message carries the option's name as the caller passes it. During the parse
        // ParseCommandLine turns this error into a HostError; on the second reading
        // ResolveHistoryOptions does the same itself, since it runs after that try block has
        // ended.
        throw cmdline::UsageError(name + " needs " + kHistoryTimeForms + ", not '" + text + "'");
    }
    return ms;
}

// The stored function replaces the whole list, so a later call wins over an earlier one instead of
// adding to it. Taking front() relies on ParseDeviceIds returning at least one id or not returning
// at all. Of the two sample texts, "42,43" is a list that function takes and "42," one it refuses,
// because the part after the comma is empty. `h` is held by reference and must outlive the
// returned value.
cmdline::Value DeviceIds(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.devices = ParseDeviceIds(option, text);
                h.device = h.devices.front();
                h.filterDevice = true;
            },
            "42,43", "42,"};
}

// Turns the text of --plugin into a path for the loader. Empty text, which is also what an option
// not given leaves, becomes the default path; "my.so" becomes "./my.so"; "lib/my.so" and
// "/opt/my.so" have a slash and stay as they are.
std::string ResolvePlugin(const std::string& given) {
    if (given.empty()) return DefaultPluginPath();
    // dlopen would search the library path for a bare name; a file name here means this file.
    return given.find('/') == std::string::npos ? "./" + given : given;
}


// Keeps the time in two forms: the milliseconds, and the text they came from. The first reading
// refuses a malformed time while the option is being parsed, but may use the wrong zone if --utc
// has not been met yet; the kept text lets ResolveHistoryOptions correct it. The flag is needed
// because 0 ms is itself a time, the epoch, and so cannot stand for "not given".
cmdline::Value Since(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.sinceMs = HistoryTimeMs(option, text, h.utc);
                h.sinceText = text;
                h.filterSince = true;
            },
            "2026-01-02 03:04Z", "2026-02-30"};
}

// Works as Since does, with the same two readings and its own flag. The help of --until promises
// records received before TIME, so the value stored here is the first millisecond that no longer
// belongs to the range: --until 2026-01-03 stores the start of that day, not its end.
cmdline::Value Until(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.untilMs = HistoryTimeMs(option, text, h.utc);
                h.untilText = text;
                h.filterUntil = true;
            },
            "2026-01-02 03:04+01:00", "2026-02-30"};
}

// Nothing is deleted here: this notes the time and raises `prune`. ResolveHistoryOptions then
// reads the time again under the final --utc and uses the flag to refuse the options that do not
// go with pruning.
cmdline::Value PruneBefore(HistoryOptions& h) {
    return {[&h](const std::string& option, const std::string& text) {
                h.pruneBeforeMs = HistoryTimeMs(option, text, h.utc);
                h.pruneText = text;
                h.prune = true;
            },
            "2026-01-01", "last week"};
}

// Builds the options of a plain run. `defaultPlugin` goes into the help text alone; the path in
// `r` stays empty without --plugin and is filled in by ParseCommandLine. `cl` is taken besides `r`
// because --completion and --man-page store into the command line as a whole, not into the run's
// options. Both `r` and `cl` are bound by reference, so they must live as long as the table is
// parsed with.
cmdline::Command RunTable(RunOptions& r, const std::string& defaultPlugin, CommandLine& cl) {
    using cmdline::Complete;
    using cmdline::Option;
    // No name is set for this command, unlike the other tables. ParseCommandLine therefore reaches
    // a run through its last branch, when the name is none of those it compares with.
    cmdline::Command c;
    c.summary = "run a device plug-in as a controller's host process does";
    // The text brings its own line breaks, so an edited sentence has to be broken again by hand.
    // The option texts below are mostly one running string.
    c.about =
        "Loads a device plug-in as a controller's host process does, creates one device per\n"
        "configured device, initialises each with its settings and lets it run. Settings files\n"
        "are looked up under ./ini/ of the working directory. The plug-in's own lines go to\n"
        "standard output unchanged; the host's messages go to standard error.\n";
    // Each option pairs its help with the place its value is stored, so both change together. The
    // lower limit of 1 for --rounds means that a stored 0 cannot have come from the command line.
    // The limits of --thread-stack come from ResourceLimits.h, the smaller one through a call, so
    // they are not repeated here as numbers. An empty `defaultPlugin` drops the path from the help
    // of --plugin and leaves only the words about the oskvel.so next to the program.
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
               "stop after S seconds; with --rounds, whichever comes first. Alone, a configured device that "
               "never published by then makes the exit 1, as --rounds 1 would."),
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
               "fail (with their last failures, the commonest first, and the devices of each) or are silent without "
               "a failed call, each device counted once; the records saved and lost, and the devices with the "
               "slowest last round among those publishing. On a terminal of its own it is redrawn in place, a line "
               "cut at its width ending in \"\u2026\"; elsewhere the blocks follow one another."),
        Option("--status-file", "FILE", cmdline::Text(r.statusFile, cmdline::Complete::File),
               "the same block written to FILE every S seconds of --status (every 5 s without it), replaced whole "
               "each time (for watch cat FILE); a last one headed \"stopped\" once the history is written, with "
               "the records it holds."),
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
    // The 15 s and 5 s are plain text here, not built from constants as the ports and timeouts in
    // ReadTable are. A change to those periods has to be carried into this text by hand, and into
    // the history command's help, which names the same 15 s.
    c.notes =
        "Without --rounds or --seconds it runs until SIGINT or SIGTERM; either stops it cleanly.\n"
        "\n"
        "Link causes: each failed send or receive of a device is explained on standard error\n"
        "once when its cause changes (\"device 42: receive failed: analog-input 22229: Error\n"
        "object/unknown-object\"), repeats are counted, and one line says when the link is good\n"
        "again. Silent devices: when a device with an \"ip\" has published no record for 15 s\n"
        "(three of its 5 s periods), one line names it and its last cause; one more line when\n"
        "it publishes again.\n";
    // The same constants serve several commands with different wording: kExitFiles covers the
    // cache directory, status file and plug-in log here, but the database or chart file in
    // HistoryTable. A new meaning for a code therefore goes into the table of each command that
    // returns it.
    c.exits = {{kExitOk, "done"},
               {kExitFailure, "failure while running"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"},
               {kExitFiles, "database, trace file, cache directory, status file or plug-in log"}};
    // The list above has room for a few words per code, so the cases in which an otherwise orderly
    // run still ends with 1 are spelled out here. A script that waits on the exit code depends on
    // them: --seconds 60 with one configured device that never published gives 1, not 0.
    c.exitNote =
        "A run also ends with 1, its last line on standard error saying why, when a device did not reach --rounds N "
        "by the time it stopped (--seconds, SIGINT, SIGTERM), when a run of --seconds alone ends with a configured "
        "device that never published, when it saved no record at all, when the database refused a record, or when "
        "devices in mode 1 ran without a settings file (no ./ini/ in the working directory, say).";
    return c;
}

// Stores two paths into `o`, both as typed. The plug-in path is settled after the parse, when
// ParseCommandLine passes it through ResolvePlugin, so code that uses this table by itself would
// still find it empty when --plugin was not given.
cmdline::Command CheckTable(CheckOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "check";
    c.summary = "load each device's settings without sampling, and list what was loaded and every problem";
    // This describes the output marker by marker ("== device", "-- mode:", "-- problem:"), so it
    // has to follow any change in what the check prints. Hints and notes are told apart from
    // problems because only the problems count towards the result line and, by the exit list
    // below, towards exit 1.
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
    // The help of --plugin names no actual path, so this table takes no default path as RunTable
    // does and reads the same in --help and in the man page.
    c.options = {
        Option("--config", "FILE", cmdline::Text(o.configPath, cmdline::Complete::File), "the config a run would use.")
            .Required(),
        Option("--plugin", "PATH", cmdline::Text(o.pluginPath, cmdline::Complete::File),
               "the plug-in to load (default: the oskvel.so next to this program)."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // One faulty device is enough for kExitFailure, however many others loaded. There is no entry
    // for kExitFiles, since the command takes no database, trace or log file.
    c.exits = {{kExitOk, "every device loaded cleanly"},
               {kExitFailure, "a device has a problem"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"}};
    return c;
}

// Most link options are stored as text, and --timeout is brought to that form as well: its
// function gets milliseconds as a double, cuts off any fraction and stores the decimal digits, so
// 500, 500ms and 0.5s all become "500". The upper limit of 600000 fits an unsigned long, which
// keeps the cast in range. --network and --mac each need the other, so half of a routed address is
// refused during the parse. --broadcast needs --device-instance, as it only says where that search
// is sent.
cmdline::Command ReadTable(ReadOptions& o) {
    using cmdline::Option;
    // --instance is the option that may be repeated: each use appends to `o.instances`, so the
    // inputs keep the order in which they were typed, and an instance given twice is stored twice.
    // With no --instance nothing is appended, and the empty list is how the default nine inputs
    // can be told from a chosen set.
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
        "\"apduRetries\", \"vmac\", \"localVmac\", \"network\", \"mac\", \"bbmd\" and \"deviceInstance\"\n"
        "settings are; nothing falls back to a default. Without --ip, --device-instance N finds the\n"
        "device by a Who-Is for N alone (through the BBMD with --bbmd) and reads it where its I-Am\n"
        "came from. Lines about the link itself (where the device was found, the BBMD's answer, a\n"
        "device that is not the one asked for) go to standard error.\n";
    // The link values stay text: the read checks them as a device checks its settings.
    c.options = {
        Option("--ip", "ADDRESS", cmdline::Text(o.ip),
               "the device: an IPv4 or IPv6 address literal (IPv6 speaks BACnet/IPv6), or the BACnet router in "
               "front of it with --network and --mac. Without it, --device-instance finds the device."),
        Option("--port", "P", cmdline::Text(o.port), "its UDP port, 1-65535 (default " + std::to_string(bacnet::kDefaultPort) + ")."),
        Option("--local-port", "P", cmdline::Text(o.localPort), "our UDP port, 0-65535 (default 0: any free one)."),
        Option("--timeout", "TIME",
               cmdline::Duration(cmdline::TimeUnit::Milliseconds, 1, 600000, true,
                                 [&o](double ms) { o.timeoutMs = std::to_string(static_cast<unsigned long>(ms)); }),
               "how long to wait for each reply, 1ms to 600s (default " + std::to_string(bacnet::kDefaultApduTimeoutMs) + "ms; without a unit, milliseconds from 100, "
               "as discover's --apdu-timeout: 500, 500ms and 0.5s are the same)."),
        Option("--retries", "N", cmdline::Text(o.retries),
               "times a request without a reply is sent again, 0-10 (default 0)."),
        Option("--vmac", "HEX", cmdline::Text(o.vmac),
               "BACnet/IPv6: the device's VMAC, six hex digits (default: asked for with an address resolution)."),
        Option("--local-vmac", "HEX", cmdline::Text(o.localVmac),
               "BACnet/IPv6: our VMAC, six hex digits (default: a random one)."),
        Option("--network", "N", cmdline::Text(o.network),
               "a device behind the BACnet router at --ip: its network number, 1-65534 (needs --mac).")
            .Needs("--mac"),
        Option("--mac", "HEX", cmdline::Text(o.mac),
               "its MAC address on that network, 1-7 octets in hex: 07 (MS/TP), 00:0f:a1 (a BACnet/IPv6 VMAC).")
            .Needs("--network"),
        Option("--bbmd", "ADDR[:PORT]", cmdline::Text(o.bbmd),
               "register as a foreign device with this BBMD first (BACnet/IP; default port " + std::to_string(bacnet::kDefaultPort) + "), as on another "
               "subnet; the environment bacnet-stack's tools read gives it too: BACNET_BBMD_ADDRESS, BACNET_BBMD_PORT, "
               "and the time-to-live in BACNET_BBMD_TTL or BACNET_BBMD_TIMETOLIVE (1-65535 s, default " + std::to_string(bacnet::kDefaultTimeToLiveSeconds) + "). A "
               "refusal or silence is said on standard error; the reads go on."),
        Option("--device-instance", "N", cmdline::Text(o.deviceInstance),
               "the device instance that must answer, 0-4194302: with --ip it is checked first (one ReadProperty of "
               "the Device object's identifier) and another device ends the read with exit 1; without --ip the "
               "device is found by a ranged Who-Is for N."),
        Option("--broadcast", "ADDR", cmdline::Text(o.broadcast),
               "where the Who-Is of --device-instance without --ip goes (default 255.255.255.255; the subnet's own "
               "broadcast address reaches devices that hear only that), to the port of --port.")
            .Needs("--device-instance"),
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
    // A partial success is a failure: eight values and one error out of nine reads give exit 1.
    // Malformed link values count as command line errors although most of them are stored as plain
    // text and so pass the parse itself.
    c.exits = {{kExitOk, "every read answered with a value"},
               {kExitFailure, "some did not, the device was not found, or another device answers there"},
               {kExitUsage, "command line (a bad option value included)"}};
    return c;
}

// The plain options store straight into `h`, while --device and the three times go through the
// functions above, which also set a flag. The result is not ready for use after the parse alone:
// ResolveHistoryOptions has to run on the same `h`, because the times may have been read in the
// wrong zone and some combinations have not been refused yet.
cmdline::Command HistoryTable(HistoryOptions& h) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "history";
    c.summary = "print the records stored in a history database, decoded, or chart them";
    // The nine columns follow one series, 22220 plus 3 for each step: value0 is analog input
    // 22220, value3 is 22229 and value8 is 22244. The gap rule is strict, so two records exactly
    // 15 s apart have no gap line, while 20 s apart they do.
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
    // Needs and Excludes state the rules between two options: --long needs --csv, --svg needs
    // --device and excludes --csv, --events excludes --svg. Rules that join --prune-before to many
    // options, and the clash of --long with --events, are checked in ResolveHistoryOptions
    // instead. An option added here should be weighed against that list too, or it will be
    // accepted beside --prune-before.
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
    // Having no records counts as a failure for a chart alone; the wording leaves an empty table
    // as a normal result.
    c.exits = {{kExitOk, "done"},
               {kExitFailure, "no records to chart"},
               {kExitUsage, "command line"},
               {kExitFiles, "database or chart file"}};
    return c;
}

}  // namespace

// Finishes the history options once all of them are known. It must run after the whole parse: for
// "--since 2026-01-02 --utc" the first reading took local midnight, which at UTC+1 is 23:00Z of
// the day before; the reading here, with `utc` set, gives 00:00Z, 3600000 ms later. Reading again
// when --utc came first, or was not given, uses the same zone as before, so the order of the
// options makes no difference.
void ResolveHistoryOptions(HistoryOptions& h) {
    try {
        // The flags matter, since only an option that was given has a text to read. The names are
        // written out because the parser no longer supplies them, and they have to match those in
        // HistoryTable for the message to name the right option.
        if (h.filterSince) h.sinceMs = HistoryTimeMs("--since", h.sinceText, h.utc);
        if (h.filterUntil) h.untilMs = HistoryTimeMs("--until", h.untilText, h.utc);
        if (h.prune) h.pruneBeforeMs = HistoryTimeMs("--prune-before", h.pruneText, h.utc);
    } catch (const cmdline::UsageError& e) {
        // Rethrown in the form ParseCommandLine uses, with the same exit code and ending, so a
        // caller handles one kind of error whether a time fails on the first or the second
        // reading.
        throw HostError(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    // Pruning goes by time alone. With "--device 42 --prune-before 2026-01-01" a user could expect
    // only device 42 to lose records, so the pair is refused before anything is deleted. `h.last >
    // 0` can stand for "given" because the table takes --last from 1 up. --long needs no test of
    // its own: the table accepts it only with --csv, which is tested.
    if (h.prune && (h.filterDevice || h.filterSince || h.filterUntil || h.last > 0 || h.csv || h.eventsOnly ||
                    !h.svgPath.empty())) {
        throw HostError(kExitUsage, "--prune-before goes with --db and --utc only (see --help)");
    }
    // The table lets "--csv --long --events" through, because --long has its --csv and --events
    // excludes only --svg. The two ask for different rows, one per value against one per event, so
    // the combination ends here.
    if (h.longCsv && h.eventsOnly) throw HostError(kExitUsage, "--long and --events do not go together (see --help)");
}

// Splits the text at its commas and returns the ids in the order typed, without repeats:
// "42,43,42" gives 42, 43. The list is never empty, as even an empty text has one part, which is
// refused; DeviceIds depends on that when it takes the first id.
std::vector<uint32_t> ParseDeviceIds(const std::string& option, const std::string& text) {
    std::vector<uint32_t> ids;
    std::size_t start = 0;
    while (true) {
        // Without a further comma find returns npos, the largest size_t, and min brings it down to
        // the end of the text, so the last part needs no special case. For "42,43" the first turn
        // has comma 2 and part "42"; the second starts at 3, has comma 5 and part "43".
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        // The order of the tests counts. Ten digits are as many as UINT32_MAX, 4294967295, has, so
        // after the length test strtoull cannot overflow and 4294967296 is caught by the
        // comparison. The digit test keeps out signs and blanks, which strtoull would accept: "-1"
        // would otherwise wrap to a huge number. Leading zeros count towards the length, so 42
        // written with eleven digits is refused.
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::strtoull(part.c_str(), nullptr, 10) > UINT32_MAX) {
            // The lines below take the part as valid, so Refuse has to leave by an exception and
            // must not return here. The whole text is passed, not just the faulty part, so the
            // message shows what was typed.
            cmdline::Refuse(option, "device ids from 0 to " + std::to_string(UINT32_MAX) + ", comma-separated", text);
        }
        const auto id = static_cast<uint32_t>(std::strtoull(part.c_str(), nullptr, 10));
        // A repeated id is dropped and the first one keeps its place, so a device named twice is
        // listed once. The search is linear, which suits a list typed by hand.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        // Reaching the end of the text is the way out of the loop. After a trailing comma it is
        // not met yet: for "42," comma is 2 and the size 3, so another turn starts at 3, finds an
        // empty part and refuses it. A start equal to the size is still valid for substr.
        if (comma == text.size()) return ids;
        start = comma + 1;
    }
}

// Joins the tables of the five commands into one program whose options write into `into`. Those
// bindings are references, so `into` must outlive the program and must not be moved while it is
// parsed with. The parser, the help, the completion script and the man page all work from this one
// result, so an option added to a table reaches them together.
cmdline::Program CommandTable(CommandLine& into, const std::string& defaultPlugin) {
    cmdline::Program p;
    p.name = "oskvel-host";
    p.commands = {RunTable(into.run, defaultPlugin, into), CheckTable(into.check), ReadTable(into.read),
                  DiscoverTable(into.discover), HistoryTable(into.history)};
    // The settings reference belongs to the program as a whole rather than to one command, because
    // run and check both take a config file with the same settings.
    p.sections = {{"SETTINGS", SettingsReference()}};
    return p;
}

// Parses in two stages. The tables first store the raw values into `cl`; then the command's name
// decides which of them are completed: plug-in paths for run and check, times and combinations for
// history. Options that only print something return before the second stage. Failures of either
// stage leave as HostError with kExitUsage.
CommandLine ParseCommandLine(int argc, char** argv) {
    // Declared before the program because the program's options refer to it, and so it is
    // destroyed after it.
    CommandLine cl;
    const cmdline::Program program = CommandTable(cl, DefaultPluginPath());
    cmdline::Parsed parsed;
    try {
        // The first entry of argv is the program's own name and is left out. The range needs an
        // argc of at least 1.
        parsed = cmdline::Parse(program, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const cmdline::UsageError& e) {
        throw HostError(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    const std::string& name = parsed.command->name;
    // `stop` holds the name of an option that ends the parse, such as --help. Returning from this
    // block skips the steps further down, so printing needs neither a plug-in path nor resolved
    // history times. The text is complete when it is stored, and the caller writes it out as it
    // is.
    if (!parsed.stop.empty()) {
        cl.command = Command::Print;
        if (parsed.stop == "--help") {
            // Help is that of the command in use, so "history --help" explains history and a bare
            // --help explains a run.
            cl.text = cmdline::HelpText(program, *parsed.command);
        } else if (parsed.stop == "--version") {
            cl.text = cmdline::VersionLine(program.name) + "\n";
        } else if (!cl.completionShell.empty()) {
            // --completion is recognised by the shell name it stored, not by its own name. That
            // leaves --man-page for the last branch, so another stopping option would need a test
            // ahead of it or it would print the man page.
            cl.text = cmdline::BashCompletion(program);
        } else {
            // A man page names no folder of this build.
            CommandLine scratch;
            // The empty default path makes RunTable leave the folder out of the help of --plugin,
            // so the page is the same wherever it is built. The second table is bound to
            // `scratch`, since `program` already holds the real path in its text.
            cl.text = cmdline::ManPage(CommandTable(scratch, ""), std::string("oskvel ") + oskvel_version::kVersion);
        }
        return cl;
    }
    if (name == "check") {
        cl.command = Command::Check;
        // Done whether or not --plugin was given: an empty path becomes the default and a bare
        // file name gets its "./". Code after the parse can hand the result to the loader as it
        // is.
        cl.check.pluginPath = ResolvePlugin(cl.check.pluginPath);
    } else if (name == "read") {
        cl.command = Command::Read;
    } else if (name == "discover") {
        cl.command = Command::Discover;
    } else if (name == "history") {
        cl.command = Command::History;
        // Runs outside the try block above, which is why that function converts its own usage
        // errors.
        ResolveHistoryOptions(cl.history);
    } else {
        // `command` is not set here, as it starts out as Command::Run.
        cl.run.pluginPath = ResolvePlugin(cl.run.pluginPath);
    }
    return cl;
}

// Finds the plug-in by the running program's location, not by the working directory:
// /opt/host/oskvel-host gives /opt/host/oskvel.so. The link /proc/self/exe is particular to Linux
// and leads to the real file, so a program started through a symbolic link looks beside its
// target.
std::string DefaultPluginPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink gives -1 on failure, for instance without /proc. The working directory then stands
    // in, and the caller still gets a path with a slash, which dlopen takes as a file.
    if (n <= 0) return "./oskvel.so";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    // For a program in the root directory the slash is at 0 and the folder part is empty, which
    // still gives the right "/oskvel.so".
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/oskvel.so";
}

}  // namespace host
