// The command line of oskvel-host: running the plug-in, or reading back the history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OptionTable.h"
#include "bacnet/Protocol.h"

namespace host {

struct RunOptions {
    std::string configPath;
    std::string pluginPath;  // resolved: the default when not given
    std::string dbPath = "oskvel-history.db";
    std::string cacheDir;              // empty: no cache
    std::string tracePath;             // empty: no trace
    unsigned long rounds = 0;          // 0: no limit
    double seconds = 0.0;              // 0: no limit
    unsigned long threadStackKib = 0;  // 0: glibc's default, from the stack limit
    bool noNames = false;              // true: the devices are not asked for their names at start
    double statusSeconds = 0.0;        // 0: no status block on standard error
    std::string statusFile;            // empty: none
    std::string pluginLog;             // empty: the plug-in's lines on standard output
};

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

struct CheckOptions {
    std::string configPath;
    std::string pluginPath;  // resolved: the default when not given
};

// `read`: the link values as written, checked by ParseLinkSettings when the read starts.
struct ReadOptions {
    std::string ip, port, localPort, timeoutMs, retries, vmac, localVmac;  // empty: not given
    std::string network, mac, bbmd, deviceInstance;                        // likewise
    std::string broadcast = "255.255.255.255";  // the Who-Is of a device found by instance alone
    std::vector<uint32_t> instances;                                       // empty: the nine
    bool json = false;
    bool names = false;  // object-name and units beside each value
};

// `discover`: the Who-Is to send and what to do with the I-Ams.
struct DiscoverOptions {
    std::string broadcast = "255.255.255.255";
    bool ipv6 = false;  // to the multicast group ff02::bac0 on `interfaceName`
    std::string interfaceName;
    std::string target;          // ADDR[:PORT]; empty: a broadcast
    unsigned long port = bacnet::kDefaultPort;  // the devices' port, for a broadcast
    bool ranged = false;
    uint32_t low = 0, high = 0;
    double timeoutMs = 3000;  // the whole run: the I-Ams and the reads
    unsigned long apduTimeoutMs = bacnet::kDefaultApduTimeoutMs;
    unsigned long localPort = 0;
    bool noObjects = false;
    std::string configOut;     // empty: no config written
    bool keepLacking = false;  // devices that lack one of the nine stay in the config
    std::string iniOut;        // a folder for one signal map per device; empty: none written
    std::string bbmd;          // --bbmd ADDR[:PORT]; empty: BACNET_BBMD_ADDRESS, else none
};

// Print: --help, --version and what the build asks for; `text` goes to standard output as it is.
enum class Command { Run, History, Check, Read, Discover, Print };

struct CommandLine {
    Command command = Command::Run;
    RunOptions run;
    HistoryOptions history;
    CheckOptions check;
    ReadOptions read;
    DiscoverOptions discover;
    std::string text;
    // What the build asks for (--completion SHELL, --man-page).
    std::string completionShell;
    bool manPage = false;
};

// "42,43" as device ids, each once, in the order given; throws cmdline::UsageError naming
// `option` for anything else (an empty part, a sign, a number past 4294967295).
std::vector<uint32_t> ParseDeviceIds(const std::string& option, const std::string& text);

// Throws HostError(kExitUsage) with the line to print.
CommandLine ParseCommandLine(int argc, char** argv);

// The times of --since, --until and --prune-before read again once --utc is known, wherever it
// came; --prune-before refused beside an option of what to show, --long beside --events. Throws
// HostError(kExitUsage).
void ResolveHistoryOptions(HistoryOptions& h);

// Every command and option of oskvel-host, storing what it reads into `into`; `defaultPlugin`
// is named in the help of --plugin when not empty.
cmdline::Program CommandTable(CommandLine& into, const std::string& defaultPlugin);

// oskvel.so in the directory of the running executable.
std::string DefaultPluginPath();

}  // namespace host
