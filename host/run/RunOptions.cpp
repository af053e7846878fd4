// The options of `oskvel-host run` and the words that explain them.
#include "host/run/RunOptions.h"

#include "host/process/HostError.h"
#include "host/process/ResourceLimits.h"

namespace host {

// Builds the table that ties each switch of the run command to one field of r, along with the help
// text and exit codes shown beside it. Nothing is parsed here: the table is returned first and its
// options write into r later, so r must outlive the table and stay where it is until parsing is
// done. A switch that is not given leaves its field as RunOptions initialised it, and the rest of
// the run reads those values (0 or an empty string) as "not asked for". defaultPlugin goes only
// into the help of --plugin and is not stored in r.
cmdline::Command RunTable(RunOptions& r, const std::string& defaultPlugin) {
    using cmdline::Complete;
    using cmdline::Option;
    cmdline::Command c;
    c.summary = "run a device plug-in as a controller's host process does";
    // The lines of this text and of the notes are broken by hand, each with its own newline, while
    // the option texts below hold none.
    c.about =
        "Loads a device plug-in as a controller's host process does, creates one device per\n"
        "configured device, initialises each with its settings and lets it run. Settings files\n"
        "are looked up under ./ini/ of the working directory. The plug-in's own lines go to\n"
        "standard output unchanged; the host's messages go to standard error.\n";
    // Only --config is required. Defaults named in these texts are plain words, so a change to
    // one, such as dbPath in RunOptions, has to be made here too. --rounds starts at 1 because 0
    // is the field's "no limit", which RunOutcome tests for. The lower bound of --thread-stack is
    // computed when the table is built. With a defaultPlugin of "/opt/a.so" the help reads
    // "(default: /opt/a.so, the oskvel.so next to this program)"; when it is empty, the path and
    // its comma drop out.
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
    };
    // The 15 s and 5 s are written out, not taken from kSilentAfter and kDevicePeriod, so they
    // must follow those constants. SilenceWatch gives a device it has found slow more time: with
    // rounds of 20 s the limit is 2 * (20 + 5) = 50 s.
    c.notes =
        "Without --rounds or --seconds it runs until SIGINT or SIGTERM; either stops it cleanly.\n"
        "\n"
        "Link causes: each failed send or receive of a device is explained on standard error\n"
        "once when its cause changes (\"device 42: receive failed: analog-input 22229: Error\n"
        "object/unknown-object\"), repeats are counted, and one line says when the link is good\n"
        "again. Silent devices: when a device with an \"ip\" has published no record for 15 s\n"
        "(three of its 5 s periods), one line names it and its last cause; one more line when\n"
        "it publishes again.\n";
    // A run that got as far as StopRun ends with one of the first two codes.
    c.exits = {{kExitOk, "done"},
               {kExitFailure, "failure while running"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"},
               {kExitFiles, "database, trace file, cache directory, status file or plug-in log"}};
    // These cases mirror RunOutcome, except the refused record, which StopRun turns into 1 from
    // its count of lost records. The rule for --seconds holds only without --rounds: with --rounds
    // 3 --seconds 60, a device that published 2 records fails the run by the rounds rule, while
    // with --seconds 60 alone those 2 are enough.
    c.exitNote =
        "A run also ends with 1, its last line on standard error saying why, when a device did not reach --rounds N "
        "by the time it stopped (--seconds, SIGINT, SIGTERM), when a run of --seconds alone ends with a configured "
        "device that never published, when it saved no record at all, when the database refused a record, or when "
        "devices in mode 1 ran without a settings file (no ./ini/ in the working directory, say).";
    return c;
}

}  // namespace host
