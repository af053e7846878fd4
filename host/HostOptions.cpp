// Parsing and explaining the command line.
#include "HostOptions.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "HostError.h"

namespace host {

namespace {

[[noreturn]] void Usage(const std::string& message) {
    throw HostError(kExitUsage, message + " (see --help)");
}

// Walks "--name value" and "--name=value" arguments, refusing repeats.
class ArgWalker {
public:
    ArgWalker(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}

    bool Next(std::string& name) {
        if (pos_ >= args_.size()) return false;
        std::string a = args_[pos_++];
        inlineValue_.clear();
        hasInline_ = false;
        if (a.rfind("--", 0) != 0 || a.size() == 2) Usage("unexpected argument '" + a + "'");
        const auto eq = a.find('=');
        if (eq != std::string::npos) {
            inlineValue_ = a.substr(eq + 1);
            hasInline_ = true;
            a.erase(eq);
        }
        if (!seen_.insert(a).second) Usage(a + " is given twice");
        name = a;
        return true;
    }
    std::string Value(const std::string& name) {
        if (hasInline_) return inlineValue_;
        if (pos_ >= args_.size()) Usage(name + " needs a value");
        return args_[pos_++];
    }
    void NoValue(const std::string& name) const {
        if (hasInline_) Usage(name + " takes no value");
    }

private:
    std::vector<std::string> args_;
    std::size_t pos_ = 0;
    std::string inlineValue_;
    bool hasInline_ = false;
    std::set<std::string> seen_;
};

unsigned long WholeNumber(const std::string& name, const std::string& text, unsigned long min, unsigned long max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Usage(name + " needs " + range + ", not '" + text + "'");
    }
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < min || v > max) Usage(name + " needs " + range + ", not '" + text + "'");
    return v;
}

double PositiveSeconds(const std::string& name, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v <= 0.0 ||
        v > 1e8) {
        Usage(name + " needs a number of seconds above 0, not '" + text + "'");
    }
    return v;
}

std::string NonEmpty(const std::string& name, const std::string& text) {
    if (text.empty()) Usage(name + " needs a non-empty value");
    return text;
}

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
            cl.history.device = static_cast<uint32_t>(WholeNumber(name, w.Value(name), 0, UINT32_MAX));
            cl.history.filterDevice = true;
        } else if (name == "--last") {
            cl.history.last = WholeNumber(name, w.Value(name), 1, 1000000000UL);
        } else if (name == "--csv") {
            w.NoValue(name);
            cl.history.csv = true;
        } else {
            Usage("unknown option " + name + " for history");
        }
    }
    if (cl.history.dbPath.empty()) Usage("history needs --db FILE");
    return cl;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "history") return ParseHistory(argc, argv);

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
        } else {
            Usage("unknown option " + name);
        }
    }
    if (cl.run.configPath.empty()) Usage("--config FILE is required");
    if (!pluginGiven) {
        cl.run.pluginPath = DefaultPluginPath();
    } else if (cl.run.pluginPath.find('/') == std::string::npos) {
        // dlopen would search the library path for a bare name; a file name here means this file.
        cl.run.pluginPath = "./" + cl.run.pluginPath;
    }
    return cl;
}

std::string DefaultPluginPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./oskvel.so";
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/oskvel.so";
}

std::string RunHelpText() {
    return "usage: oskvel-host --config FILE [--plugin PATH] [--db FILE] [--cache-dir DIR]\n"
           "                   [--trace FILE] [--rounds N] [--seconds S]\n"
           "       oskvel-host history --db FILE [--device ID] [--last N] [--csv]\n"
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
           "  --rounds N        stop once every device has published N records.\n"
           "  --seconds S       stop after S seconds.\n"
           "  --help            this text.\n"
           "Without --rounds or --seconds it runs until SIGINT or SIGTERM; either stops it cleanly.\n"
           "\n"
           "  history           print the records stored in a history database, decoded; see\n"
           "                    oskvel-host history --help.\n"
           "\n"
           "Exit codes: 0 done, 1 failure while running, 2 command line, 3 config, 4 plug-in,\n"
           "5 database, trace file or cache directory.\n";
}

std::string HistoryHelpText() {
    return "usage: oskvel-host history --db FILE [--device ID] [--last N] [--csv]\n"
           "\n"
           "Prints the records a run saved, oldest first, decoded: sequence number, device id,\n"
           "the host's receive time, the record's own stamp and its nine values (value0..value8,\n"
           "analog inputs 22220, 22223, ..., 22244).\n"
           "\n"
           "  --db FILE     the history database; only read, never created.\n"
           "  --device ID   only this device's records.\n"
           "  --last N      only the last N records of each device.\n"
           "  --csv         comma-separated, with a header line, the receive time also in ms since\n"
           "                the epoch, each value in full (the table rounds to six digits) and\n"
           "                the record's 47 bytes in hex.\n"
           "  --help        this text.\n"
           "\n"
           "Exit codes: 0 done, 2 command line, 5 database.\n";
}

}  // namespace host
