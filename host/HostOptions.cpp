// Parsing and explaining the command line.
#include "HostOptions.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <vector>

#include "HostError.h"
#include "ResourceLimits.h"

namespace host {

namespace {

// Turns the command line into a CommandLine value and builds the help texts. ParseCommandLine
// hands over to a sub-command's parser when argv[1] names one, and otherwise parses a run itself.
// Each parser loops over an ArgWalker for option names, pulls values through the checkers below,
// and tests for missing or conflicting options only after the loop, so the order of options does
// not matter. Bad input ends in Usage, which throws and never returns; the checkers rely on that
// and go on without an else. A --help returns at once, before those final tests.
[[noreturn]] void Usage(const std::string& message) { throw HostError(kExitUsage, message + " (see --help)"); }

// Walks "--name value" and "--name=value" arguments, refusing repeats.
class ArgWalker {
public:
    // Copies the arguments from index first up to argc, so first must not exceed argc. The
    // sub-command parsers pass 2 to skip the program name and the sub-command, a run passes 1.
    ArgWalker(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}

    // Returns false at the end of the arguments. Otherwise it puts the bare option name in name
    // and remembers an inline value: "--db=a.db" gives name "--db" and value "a.db". The caller
    // must then call Value or NoValue before the next Next, which forgets that inline value.
    bool Next(std::string& name) {
        if (pos_ >= args_.size()) return false;
        std::string a = args_[pos_++];
        inlineValue_.clear();
        hasInline_ = false;
        // The size test refuses a lone "--", which therefore does not work as an end-of-options
        // mark. Single-dash options and stray words are refused here too.
        if (a.rfind("--", 0) != 0 || a.size() == 2) Usage("unexpected argument '" + a + "'");
        // Only the first '=' separates name from value, so "--db=a=b" keeps "a=b" whole.
        const auto eq = a.find('=');
        if (eq != std::string::npos) {
            inlineValue_ = a.substr(eq + 1);
            hasInline_ = true;
            a.erase(eq);
        }
        // Runs after the value has been cut off, so "--db=a --db b" counts as a repeat. Repeatable
        // names are tested first and never enter seen_.
        if (repeatable_.count(a) == 0 && !seen_.insert(a).second) Usage(a + " is given twice");
        name = a;
        return true;
    }
    // An inline value wins; otherwise the next argument is consumed whatever it looks like, so in
    // "--db --csv" the text "--csv" becomes the database path. Called twice for one option without
    // an inline value, it would swallow a further argument.
    std::string Value(const std::string& name) {
        if (hasInline_) return inlineValue_;
        if (pos_ >= args_.size()) Usage(name + " needs a value");
        return args_[pos_++];
    }
    // Catches "--json=yes". With "--json yes" the word is left in place, and the following Next
    // refuses it as an unexpected argument.
    void NoValue(const std::string& name) const {
        if (hasInline_) Usage(name + " takes no value");
    }
    // Must be called before the loop over Next reaches the option, or its second use is refused.
    void AllowRepeats(const std::string& name) { repeatable_.insert(name); }

private:
    std::vector<std::string> args_;
    // Index of the next unread argument, advanced by both Next and Value.
    std::size_t pos_ = 0;
    std::string inlineValue_;
    // Kept apart from inlineValue_ because "--ip=" has an inline value that is empty; without the
    // flag, Value would take the following argument instead.
    bool hasInline_ = false;
    std::set<std::string> seen_;
    std::set<std::string> repeatable_;
};

// Accepts plain decimal digits within min and max, both inclusive, and names that range in the
// error. With 0 to 4194303, "4194303" passes and "4194304" is refused.
unsigned long WholeNumber(const std::string& name, const std::string& text, unsigned long min, unsigned long max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    // strtoul would skip leading blanks and accept a sign, turning "-1" into the largest unsigned
    // long, so anything but digits is refused before the conversion.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Usage(name + " needs " + range + ", not '" + text + "'");
    }
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < min || v > max) Usage(name + " needs " + range + ", not '" + text + "'");
    return v;
}

// Accepts what strtod reads as long as it uses up the whole text: "1.5" and "2e3" pass, "5s" does
// not. Zero is refused because RunHost takes only a value above 0 as a time limit.
double PositiveSeconds(const std::string& name, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // isfinite refuses "inf" and "nan", which strtod accepts. The upper bound keeps RunHost's
    // deadline in range: 1e8 seconds are 1e17 nanoseconds, and a signed 64-bit count holds about
    // 9.2e18.
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v <= 0.0 || v > 1e8) {
        Usage(name + " needs a number of seconds above 0, not '" + text + "'");
    }
    return v;
}

// Refuses an empty value where it is given. Later tests read an empty string as "option not
// given", so "--cache-dir=" would otherwise quietly run without a cache.
std::string NonEmpty(const std::string& name, const std::string& text) {
    if (text.empty()) Usage(name + " needs a non-empty value");
    return text;
}

// Local wall-clock time "YYYY-MM-DD[ HH:MM[:SS]]" (or with a 'T'), or ms since the epoch.
int64_t SinceMs(const std::string& name, const std::string& text) {
    const std::string wanted =
        name + " needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not '" + text + "'";
    // Digits alone are always milliseconds, so "2026" means 2026 ms after the epoch and not a
    // year. Fifteen digits stay far below the int64_t limit, so strtoll cannot overflow; longer
    // digit strings fall through to the pattern and are refused there.
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
    }
    // The groups nest so that seconds need minutes, and hours cannot stand without minutes:
    // "2026-03-05 14" is refused. Being static, the pattern is compiled only once.
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) Usage(wanted);
    // A group left out counts as 0, so a bare date means local midnight.
    auto part = [&](int i) { return m[i].matched ? std::atoi(m[i].str().c_str()) : 0; };
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: "2026-03-05 14:30" gives tm_year 126,
    // tm_mon 2, tm_mday 5, tm_hour 14, tm_min 30 and tm_sec 0.
    tm.tm_year = part(1) - 1900;
    tm.tm_mon = part(2) - 1;
    tm.tm_mday = part(3);
    tm.tm_hour = part(4);
    tm.tm_min = part(5);
    tm.tm_sec = part(6);
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    // Zero would claim standard time and move summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    // mktime normalises its argument in place, so the fields as asked are kept for the comparison
    // below. The hour is only checked against 23, not compared, because mktime may move it for a
    // local time that a daylight saving change skips.
    std::tm asked = tm;
    const std::time_t t = std::mktime(&tm);
    // mktime carries 2026-02-30 over into March; such a date is refused instead.
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec || asked.tm_hour > 23) {
        Usage(wanted);
    }
    // mktime gives whole seconds, while sinceMs counts milliseconds. The cast comes first so that
    // the product is computed in 64 bits even where time_t is narrower.
    return static_cast<int64_t>(t) * 1000;
}

// An empty string stands for "no --plugin given"; the parsers refuse an empty value from the user
// through NonEmpty. "oskvel.so" becomes "./oskvel.so", while "lib/oskvel.so" already has a slash
// and stays as it is.
std::string ResolvePlugin(const std::string& given) {
    if (given.empty()) return DefaultPluginPath();
    // dlopen would search the library path for a bare name; a file name here means this file.
    return given.find('/') == std::string::npos ? "./" + given : given;
}

CommandLine ParseCheck(int argc, char** argv) {
    CommandLine cl;
    cl.command = Command::Check;
    ArgWalker w(argc, argv, 2);
    // Stays empty unless --plugin is given, which makes ResolvePlugin choose the default after the
    // loop.
    std::string name, plugin;
    while (w.Next(name)) {
        if (name == "--help") {
            w.NoValue(name);
            cl.command = Command::CheckHelp;
            return cl;
        } else if (name == "--config") {
            cl.check.configPath = NonEmpty(name, w.Value(name));
        } else if (name == "--plugin") {
            plugin = NonEmpty(name, w.Value(name));
        } else {
            Usage("unknown option " + name + " for check");
        }
    }
    if (cl.check.configPath.empty()) Usage("check needs --config FILE");
    cl.check.pluginPath = ResolvePlugin(plugin);
    return cl;
}

// Parses the read sub-command. Port, local port and timeout are passed on as text and checked here
// only for being non-empty, so "--port abc" gets through this parser.
CommandLine ParseRead(int argc, char** argv) {
    CommandLine cl;
    cl.command = Command::Read;
    ArgWalker w(argc, argv, 2);
    w.AllowRepeats("--instance");
    std::string name;
    while (w.Next(name)) {
        if (name == "--help") {
            w.NoValue(name);
            cl.command = Command::ReadHelp;
            return cl;
        } else if (name == "--ip") {
            cl.read.ip = NonEmpty(name, w.Value(name));
        } else if (name == "--port") {
            cl.read.port = NonEmpty(name, w.Value(name));
        } else if (name == "--local-port") {
            cl.read.localPort = NonEmpty(name, w.Value(name));
        } else if (name == "--timeout") {
            cl.read.timeoutMs = NonEmpty(name, w.Value(name));
        } else if (name == "--instance") {
            // Appends in command-line order and keeps duplicates. The upper bound fits in 32 bits,
            // so the cast loses nothing.
            cl.read.instances.push_back(static_cast<uint32_t>(WholeNumber(name, w.Value(name), 0, 4194303)));
        } else if (name == "--json") {
            w.NoValue(name);
            cl.read.json = true;
        } else {
            Usage("unknown option " + name + " for read");
        }
    }
    if (cl.read.ip.empty()) Usage("read needs --ip ADDRESS");
    return cl;
}

// Parses the history sub-command. Device and time each set a flag next to the value, since 0 is
// valid for both and so cannot mean "no filter".
CommandLine ParseHistory(int argc, char** argv) {
    CommandLine cl;
    cl.command = Command::History;
    ArgWalker w(argc, argv, 2);
    std::string name;
    while (w.Next(name)) {
        if (name == "--help") {
            w.NoValue(name);
            cl.command = Command::HistoryHelp;
            return cl;
        } else if (name == "--db") {
            cl.history.dbPath = NonEmpty(name, w.Value(name));
        } else if (name == "--device") {
            // The range ends at UINT32_MAX, so a larger id is refused instead of being cut down to
            // another device's id by the cast.
            cl.history.device = static_cast<uint32_t>(WholeNumber(name, w.Value(name), 0, UINT32_MAX));
            cl.history.filterDevice = true;
        } else if (name == "--last") {
            cl.history.last = WholeNumber(name, w.Value(name), 1, 1000000000UL);
        } else if (name == "--csv") {
            w.NoValue(name);
            cl.history.csv = true;
        } else if (name == "--svg") {
            cl.history.svgPath = NonEmpty(name, w.Value(name));
        } else if (name == "--since") {
            cl.history.sinceMs = SinceMs(name, w.Value(name));
            cl.history.filterSince = true;
        } else {
            Usage("unknown option " + name + " for history");
        }
    }
    if (cl.history.dbPath.empty()) Usage("history needs --db FILE");
    // These tests wait until all options are read, so "--csv --svg x.svg" and the reverse order
    // are refused alike.
    if (!cl.history.svgPath.empty() && cl.history.csv) Usage("--svg and --csv do not go together");
    if (!cl.history.svgPath.empty() && !cl.history.filterDevice) Usage("--svg needs --device ID");
    return cl;
}

}  // namespace

// A sub-command counts only as the first argument: in "--config c.json check" the word "check" is
// refused as an unexpected argument. The run branch does not set command, so it relies on the
// value CommandLine starts with.
CommandLine ParseCommandLine(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "history") return ParseHistory(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "check") return ParseCheck(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "read") return ParseRead(argc, argv);

    CommandLine cl;
    ArgWalker w(argc, argv, 1);
    std::string name;
    bool pluginGiven = false;
    while (w.Next(name)) {
        if (name == "--help") {
            w.NoValue(name);
            cl.command = Command::RunHelp;
            return cl;
        } else if (name == "--config") {
            cl.run.configPath = NonEmpty(name, w.Value(name));
        } else if (name == "--plugin") {
            cl.run.pluginPath = NonEmpty(name, w.Value(name));
            pluginGiven = true;
        } else if (name == "--db") {
            cl.run.dbPath = NonEmpty(name, w.Value(name));
        } else if (name == "--cache-dir") {
            cl.run.cacheDir = NonEmpty(name, w.Value(name));
        } else if (name == "--trace") {
            cl.run.tracePath = NonEmpty(name, w.Value(name));
        } else if (name == "--rounds") {
            cl.run.rounds = WholeNumber(name, w.Value(name), 1, 1000000000UL);
        } else if (name == "--seconds") {
            cl.run.seconds = PositiveSeconds(name, w.Value(name));
        } else if (name == "--thread-stack") {
            // The lower bound comes from a call, not a constant, and the error text prints the
            // value it returned.
            cl.run.threadStackKib = WholeNumber(name, w.Value(name), MinThreadStackKib(), kMaxThreadStackKib);
        } else {
            Usage("unknown option " + name);
        }
    }
    if (cl.run.configPath.empty()) Usage("--config FILE is required");
    // Passes an empty string unless --plugin was seen, so whatever pluginPath holds from the start
    // is never mistaken for the user's choice.
    cl.run.pluginPath = ResolvePlugin(pluginGiven ? cl.run.pluginPath : "");
    return cl;
}

// Finds oskvel.so in the directory of the running executable, whatever the working directory: a
// program at /opt/host/bin/oskvel-host gives /opt/host/bin/oskvel.so. It does not check that the
// file exists.
std::string DefaultPluginPath() {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Without a readable link, for instance when /proc is not mounted, the working directory is
    // used instead.
    if (n <= 0) return "./oskvel.so";
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/oskvel.so";
}

// Only the default plug-in path is filled in at run time, so the help shows the real location. The
// rest is fixed text: a changed option, default or exit code has to be changed here by hand as
// well.
std::string RunHelpText() {
    return "usage: oskvel-host --config FILE [--plugin PATH] [--db FILE] [--cache-dir DIR]\n"
           "                   [--trace FILE] [--rounds N] [--seconds S] [--thread-stack KiB]\n"
           "       oskvel-host check --config FILE [--plugin PATH]\n"
           "       oskvel-host read --ip ADDRESS [--port P] [--local-port P] [--timeout MS]\n"
           "                        [--instance N]... [--json]\n"
           "       oskvel-host history --db FILE [--device ID] [--last N] [--since TIME]\n"
           "                           [--csv | --svg OUT.svg]\n"
           "\n"
           "Loads a device plug-in as a controller's host process does, creates one device per\n"
           "configured device, initialises each with its settings and lets it run. Settings files\n"
           "are looked up under ./ini/ of the working directory. The plug-in's own lines go to\n"
           "standard output unchanged; the host's messages go to standard error.\n"
           "\n"
           "  --config FILE     JSON: {\"devices\": [{\"id\": 42, \"settings\": {...}}, ...]}. Each\n"
           "                    device's settings go to Init and InitSetting (\"ip\", \"port\",\n"
           "                    \"apduTimeoutMs\", \"appSetting\", \"thresholdSetting\", ...).\n"
           "  --plugin PATH     the plug-in to load (default: " +
           DefaultPluginPath() +
           ",\n"
           "                    the oskvel.so next to this program).\n"
           "  --db FILE         SQLite history database, created when missing (default:\n"
           "                    oskvel-history.db in the working directory). Tables: history (one\n"
           "                    row per saved record), alarms, ao_reports.\n"
           "  --cache-dir DIR   keep each device's last published record in DIR/ID.rec; at start\n"
           "                    a device whose file exists is handed it (LoadFromCache).\n"
           "  --trace FILE      write one JSON line per host operation a device calls.\n"
           "  --rounds N        stop once every device has published N records. Alone it waits\n"
           "                    for that as long as it takes (a device may come up late); give\n"
           "                    --seconds too to bound the wait.\n"
           "  --seconds S       stop after S seconds; with --rounds, whichever comes first.\n"
           "  --thread-stack KiB  the stack of each thread the host and its devices start (default:\n"
           "                    the stack limit, ulimit -s). Smaller stacks let a 32-bit host hold\n"
           "                    more devices in its address space; a round touches about 12 KiB.\n"
           "  --help            this text.\n"
           "Without --rounds or --seconds it runs until SIGINT or SIGTERM; either stops it cleanly.\n"
           "\n"
           "Link causes: each failed send or receive of a device is explained on standard error\n"
           "once when its cause changes (\"device 42: receive failed: analog-input 22229: Error\n"
           "object/unknown-object\"), repeats are counted, and one line says when the link is good\n"
           "again. Silent devices: when a device with an \"ip\" has published no record for 15 s\n"
           "(three of its 5 s periods), one line names it and its last cause; one more line when\n"
           "it publishes again.\n"
           "\n"
           "  check             load each device's settings without sampling, and list what was\n"
           "                    loaded and every problem; see oskvel-host check --help.\n"
           "  read              read each analog input's present value once and print it or the\n"
           "                    cause, to test the wiring; see oskvel-host read --help.\n"
           "  history           print the records stored in a history database, decoded, or\n"
           "                    chart them; see oskvel-host history --help.\n"
           "\n"
           "Exit codes: 0 done, 1 failure while running, 2 command line, 3 config, 4 plug-in,\n"
           "5 database, trace file or cache directory. A run also ends with 1, after a line on\n"
           "standard error saying why, when a device did not reach --rounds N by the time it\n"
           "stopped (--seconds, SIGINT, SIGTERM), when it saved no record at all, or when the\n"
           "database refused a record.\n";
}

// Fixed text throughout, so the default plug-in is described in words rather than by its path. The
// option list has to be kept in step with ParseCheck.
std::string CheckHelpText() {
    return "usage: oskvel-host check --config FILE [--plugin PATH]\n"
           "\n"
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
           "  -- result:  ok, or the number of problems.\n"
           "\n"
           "  --config FILE   the config a run would use.\n"
           "  --plugin PATH   the plug-in to load (default: the oskvel.so next to this program).\n"
           "  --help          this text.\n"
           "\n"
           "Exit codes: 0 every device loaded cleanly, 1 a device has a problem, 2 command line,\n"
           "3 config, 4 plug-in.\n";
}

// The usage line's "--csv | --svg" and the "needs --device" remark state the rules ParseHistory
// enforces, and the time forms are those SinceMs accepts, apart from the 'T' separator; change
// them together.
std::string HistoryHelpText() {
    return "usage: oskvel-host history --db FILE [--device ID] [--last N] [--since TIME]\n"
           "                           [--csv | --svg OUT.svg]\n"
           "\n"
           "Prints the records a run saved, oldest first, decoded: sequence number, device id,\n"
           "the host's receive time, the record's own stamp and its nine values (value0..value8,\n"
           "analog inputs 22220, 22223, ..., 22244). Where two records of a device are more than\n"
           "15 s (three 5 s periods) apart, the table has a line \"-- gap of N s (device ID) --\"\n"
           "before the later one.\n"
           "\n"
           "  --db FILE      the history database; only read, never created.\n"
           "  --device ID    only this device's records.\n"
           "  --last N       only the last N records of each device.\n"
           "  --since TIME   only records received at or after TIME: local time YYYY-MM-DD,\n"
           "                 YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS, or milliseconds since the\n"
           "                 epoch (the received_ms of --csv).\n"
           "  --csv          comma-separated, with a header line, the receive time also in ms since\n"
           "                 the epoch, each value in full (the table rounds to six digits) and\n"
           "                 the record's 47 bytes in hex. No gap lines.\n"
           "  --svg OUT.svg  instead of a table, write a chart of one device's records (needs\n"
           "                 --device): nine panels, one per value, each on its own value scale\n"
           "                 (the values differ by orders of magnitude), over one time axis in\n"
           "                 local time; a legend with each instance and its minimum and maximum.\n"
           "                 A line breaks where records are more than 15 s apart, and that gap is\n"
           "                 shaded. Very long histories keep per pixel column the first, last,\n"
           "                 lowest and highest value.\n"
           "  --help         this text.\n"
           "\n"
           "Exit codes: 0 done, 1 no records to chart, 2 command line, 5 database or chart file.\n";
}

}  // namespace host
