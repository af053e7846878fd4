// The options of `oskvel-host check` and the words that explain them.
#include "host/check/CheckOptions.h"

#include "host/process/HostError.h"

namespace host {

// Builds the command-line description of check: its name, help text, options and exit codes. The
// option values go to configPath and pluginPath of the CheckOptions passed in, which RunCheck
// later reads. Only the config path is required.
cmdline::Command CheckTable(CheckOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "check";
    c.summary = "load each device's settings without sampling, and list what was loaded and every problem";
    // This text promises the output that CheckDevice prints, so the "== " and "-- " prefixes and
    // the conditions named here have to be changed together with the code that produces them. The
    // figure of 9 characters is written out by hand, while CheckMode1 prints
    // settings_rules::kCheckedIdLength; a new value there does not reach this text by itself.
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
    // The default named for --plugin is only described here; this function does not fill it in.
    c.options = {
        Option("--config", "FILE", cmdline::Text(o.configPath, cmdline::Complete::File), "the config a run would use.")
            .Required(),
        Option("--plugin", "PATH", cmdline::Text(o.pluginPath, cmdline::Complete::File),
               "the plug-in to load (default: the oskvel.so next to this program)."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // The first two codes are what RunCheck returns: one device with a problem is enough for
    // kExitFailure, while hints and notes leave it at kExitOk. The config and plug-in codes leave
    // RunCheck through OrExit instead, before the first device is checked. A new exit path in
    // RunCheck needs its entry here, or the help will not mention it.
    c.exits = {{kExitOk, "every device loaded cleanly"},
               {kExitFailure, "a device has a problem"},
               {kExitUsage, "command line"},
               {kExitConfig, "config"},
               {kExitPlugin, "plug-in"}};
    return c;
}

}  // namespace host
