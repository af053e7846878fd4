// The command lines of oskvel-host and bacnet-sim, walked from their option tables: every option
// takes a good value and refuses a bad one and a repeat, and is in the man page and the bash
// completion the build wrote; help and version end with 0 wherever they are asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "HostHarness.h"
#include "OskvelVersion.h"
#include "SimOptions.h"
#include "TempDir.h"
#include "host/command_line/CommandLine.h"
#include "host/config/SettingNames.h"
#include "host/process/HostError.h"

namespace {

using namespace harness;

// A program's table and an in-process parse of its arguments: the refusal's line, or nothing.
struct Subject {
    std::string name;
    cmdline::Program table;
    std::function<std::optional<std::string>(const std::vector<std::string>&)> parse;
};

// Runs the host's own argv parser and turns its exception into a line that can be compared with
// the simulator's. An exception of another type passes through and fails the test.
std::optional<std::string> ParseHost(const std::vector<std::string>& args) {
    // The first element stands for the program name, as in a real argv. The pointers collected
    // below lead into these strings, so the vector must not change after that loop.
    std::vector<std::string> all = {"oskvel-host"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    try {
        host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        return std::nullopt;
    } catch (const host::HostError& e) {
        EXPECT_EQ(e.ExitCode(), 2);
        const std::string line = e.what(), tail = " (see --help)";
        // A line no longer than the tail is compared as empty, which fails the expectation without
        // taking a substring from a wrapped-round position.
        EXPECT_EQ(line.size() > tail.size() ? line.substr(line.size() - tail.size()) : "", tail) << line;
        // The tail is cut off so that both parsers give the same text: "--port is given twice (see
        // --help)" becomes "--port is given twice". std::min keeps the length from wrapping round
        // on a short line.
        return line.substr(0, line.size() - std::min(line.size(), tail.size()));
    }
}

// Calls the shared parser directly, where the message has no "(see --help)" tail to remove. The
// options object is new for each call, so values from one parse cannot reach the next.
std::optional<std::string> ParseSim(const std::vector<std::string>& args) {
    bacnet_sim::Options o;
    try {
        cmdline::Parse(bacnet_sim::CommandTable(o), args);
        return std::nullopt;
    } catch (const cmdline::UsageError& e) {
        return std::string(e.what());
    }
}

std::vector<Subject> Subjects() {
    // Static, so that the objects the tables are built on outlive the returned subjects.
    static host::CommandLine hostScratch;
    static bacnet_sim::Options simScratch;
    return {{"oskvel-host", host::CommandTable(hostScratch, ""), ParseHost},
            {"bacnet-sim", bacnet_sim::CommandTable(simScratch), ParseSim}};
}

// Lets a refusal be compared without dereferencing an empty optional: an argument list that was
// wrongly accepted shows up as "(accepted)" in the failure.
std::string Shown(const std::optional<std::string>& refusal) { return refusal ? *refusal : "(accepted)"; }

// What lets `o` be tried alone in its command: the command word, and every other required option
// and the one `o` needs, each with its sample value.
std::vector<std::string> Around(const cmdline::Command& c, const cmdline::Option& o) {
    std::vector<std::string> args;
    if (!c.name.empty()) args.push_back(c.name);
    for (const cmdline::Option& other : c.options) {
        // The option is recognised by its address, so `o` must be an element of c.options and not
        // a copy; a copy would not be left out of its own surroundings.
        if (&other == &o || !(other.required || other.name == o.needs)) continue;
        args.push_back(other.name);
        // An empty meta marks a switch, which is written without a value.
        if (!other.meta.empty()) args.push_back(other.value.sample);
    }
    return args;
}

// Takes the first list by value, so the caller's list stays unchanged and can be extended in
// several ways.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Walks the tables, so an option added to one is covered without a new test; what it needs is a
// sample that parses and a refused value that does not. Each attempt starts from Around, so that a
// refusal concerns the option under test and not something else missing from the line.
TEST(CommandLine, EveryOptionTakesItsSampleAndRefusesABadValueAndARepeat) {
    for (const Subject& s : Subjects()) {
        for (const cmdline::Command& c : s.table.commands) {
            // Names and aliases share one set per command, so an alias equal to another option's
            // name is caught as well.
            std::set<std::string> names;
            for (const cmdline::Option& o : c.options) {
                SCOPED_TRACE(s.name + " " + (c.name.empty() ? "" : c.name + " ") + o.name);
                EXPECT_TRUE(names.insert(o.name).second) << "declared twice";
                if (!o.alias.empty()) {
                    EXPECT_TRUE(names.insert(o.alias).second) << "alias declared twice";
                }
                const std::vector<std::string> around = Around(c, o);
                const bool isSwitch = o.meta.empty();
                // One correct use of the option, the building block for the attempts below.
                const std::vector<std::string> once =
                    isSwitch ? std::vector<std::string>{o.name} : std::vector<std::string>{o.name, o.value.sample};

                const auto plain = s.parse(With(around, once));
                // Dereferencing is sound here because the message is evaluated only when the
                // expectation fails, which is when a refusal exists.
                EXPECT_FALSE(plain) << *plain;
                if (!o.alias.empty()) {
                    // The alias is tried without a value, so this holds for aliases of switches;
                    // one for an option that takes a value would have to be given its sample here.
                    EXPECT_FALSE(s.parse(With(around, {o.alias}))) << o.alias;
                }
                if (isSwitch) {
                    EXPECT_EQ(Shown(s.parse(With(around, {o.name + "=x"}))), o.name + " takes no value");
                } else {
                    const auto joined = s.parse(With(around, {o.name + "=" + o.value.sample}));
                    EXPECT_FALSE(joined) << *joined;
                    // The refused value may be the empty string. The message must then still begin
                    // with the option's name and "needs", but there is no quoted value to look
                    // for.
                    const auto bad = s.parse(With(around, {o.name, o.value.refused}));
                    EXPECT_EQ(Shown(bad).rfind(o.name + " needs ", 0), 0u) << Shown(bad);
                    if (!o.value.refused.empty()) {
                        EXPECT_NE(Shown(bad).find("'" + o.value.refused + "'"), std::string::npos) << Shown(bad);
                    }
                    // The option comes last on the line, so no following word can be taken for its
                    // value.
                    EXPECT_EQ(Shown(s.parse(With(around, {o.name}))), o.name + " needs a value");
                }
                // A stopping option ends the walk before a repeat could be seen.
                if (!o.stops) {
                    // The surroundings are given once and only the option itself is doubled, so
                    // the repeat reported has to be this one.
                    const auto twice = s.parse(With(With(around, once), once));
                    if (o.repeatable) {
                        EXPECT_FALSE(twice) << *twice;
                    } else {
                        EXPECT_EQ(Shown(twice), o.name + " is given twice");
                    }
                }
                // Around leaves the option itself out, so the surroundings alone are exactly the
                // line on which a required option is missing.
                if (o.required) {
                    const auto without = s.parse(around);
                    EXPECT_NE(Shown(without).find(cmdline::Spelled(o)), std::string::npos) << Shown(without);
                }
                if (!o.needs.empty()) {
                    // Around cannot be used here, because it adds the very option that `o` needs.
                    // The line is built again from the command word and the required options, each
                    // with its sample, which supposes that a required option takes a value.
                    std::vector<std::string> alone = c.name.empty() ? std::vector<std::string>{} : std::vector{c.name};
                    for (const cmdline::Option& other : c.options) {
                        if (other.required) alone = With(alone, {other.name, other.value.sample});
                    }
                    const auto lonely = s.parse(With(alone, once));
                    EXPECT_EQ(Shown(lonely).rfind(o.name + " needs " + o.needs, 0), 0u) << Shown(lonely);
                }
                if (!o.excludes.empty()) {
                    // The table names the excluded option as text, so it is looked up in the same
                    // command. The assertion has to stop the test on a wrong name, as the pointer
                    // is dereferenced right after it.
                    const cmdline::Option* other = nullptr;
                    for (const cmdline::Option& x : c.options) {
                        if (x.name == o.excludes) other = &x;
                    }
                    ASSERT_NE(other, nullptr) << o.excludes;
                    std::vector<std::string> both = With(around, once);
                    both = With(both, other->meta.empty() ? std::vector<std::string>{other->name}
                                                          : std::vector<std::string>{other->name, other->value.sample});
                    // The option that declares the exclusion is named first in the message, and it
                    // also comes first on the line.
                    EXPECT_EQ(Shown(s.parse(both)), o.name + " and " + o.excludes + " do not go together");
                }
            }
            for (const char* standard : {"--help", "--version"}) {
                EXPECT_EQ(names.count(standard), 1u) << s.name << " " << c.name << " has no " << standard;
            }
            // For a named command the message ends with the command, as in "unknown option
            // --no-such-option for read"; without one nothing is added.
            EXPECT_EQ(Shown(s.parse(With(c.name.empty() ? std::vector<std::string>{} : std::vector{c.name},
                                         {"--no-such-option"}))),
                      "unknown option --no-such-option" + (c.name.empty() ? "" : " for " + c.name));
        }
    }
}

// Asking for help or the version ends with 0 and the text on standard output, wherever it is
// asked; a help that cannot be given is a command-line error like any other.
// Times across commands: a unit says what is meant; without one, each option's old unit where
// it cannot be the other's, and a refusal asking for the unit where it could.
TEST(CommandLine, TimesTakeAUnitAndABareNumberOnlyWhereItIsPlain) {
    struct Row {
        const char* command;
        const char* option;
        const char* text;
        std::optional<double> ms;  // nothing: refused
    };
    // A bare number for discover's --timeout means seconds and is taken up to 60, so 61 is refused
    // while 3600s passes with its unit. For --apdu-timeout a bare number means milliseconds from
    // 100 up, so 99 is refused but 50ms is taken. For read, 500 means milliseconds and a bare 3 is
    // refused. Spaces, exponents, signs and a unit of m are refused throughout.
    const Row rows[] = {
        {"discover", "--timeout", "3", 3000},
        {"discover", "--timeout", "0.5", 500},
        {"discover", "--timeout", "60", 60000},
        {"discover", "--timeout", "3s", 3000},
        {"discover", "--timeout", "500ms", 500},
        {"discover", "--timeout", "3600s", 3600000},
        {"discover", "--timeout", "61", {}},
        {"discover", "--timeout", "3000", {}},
        {"discover", "--timeout", "3601s", {}},
        {"discover", "--timeout", "0", {}},
        {"discover", "--timeout", "3 s", {}},
        {"discover", "--timeout", "1e3", {}},
        {"discover", "--timeout", "3m", {}},
        {"discover", "--timeout", "-1", {}},
        {"discover", "--apdu-timeout", "100", 100},
        {"discover", "--apdu-timeout", "2s", 2000},
        {"discover", "--apdu-timeout", "50ms", 50},
        {"discover", "--apdu-timeout", "99", {}},
        {"read", "--timeout", "500", 500},
        {"read", "--timeout", "0.5s", 500},
        {"read", "--timeout", "3", {}},
        {"read", "--timeout", "1.5ms", {}},
        {"read", "--timeout", "600s", 600000},
        {"read", "--timeout", "600001ms", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.option + " " + r.text);
        std::vector<std::string> args = {r.command, r.option, r.text};
        // Supplied on the read rows, so that the time is what decides whether the line is taken.
        if (std::string(r.command) == "read") args.insert(args.end(), {"--ip", "127.0.0.1"});
        // The cast is needed because argv holds plain char pointers; the literal behind it must
        // not be written to.
        std::vector<char*> argv = {const_cast<char*>("oskvel-host")};
        for (std::string& a : args) argv.push_back(a.data());
        try {
            const host::CommandLine cl = host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
            // Getting this far means that the line was accepted, which is wrong for a row without
            // a value. The assertion leaves the test, so the dereferences below see a value.
            ASSERT_TRUE(r.ms.has_value()) << "taken";
            if (std::string(r.command) == "read") {
                // The read command keeps its time as text in milliseconds, so 0.5s has to arrive
                // as "500". Converting to an integer first avoids the decimals that std::to_string
                // writes for a double.
                EXPECT_EQ(cl.read.timeoutMs, std::to_string(static_cast<unsigned long>(*r.ms)));
            } else if (std::string(r.option) == "--timeout") {
                EXPECT_EQ(cl.discover.timeoutMs, *r.ms);
            } else {
                EXPECT_EQ(cl.discover.apduTimeoutMs, static_cast<unsigned long>(*r.ms));
            }
        } catch (const host::HostError& e) {
            EXPECT_FALSE(r.ms.has_value()) << e.what();
            // The refusal has to name the option, so a line refused for some other reason does not
            // pass for a refused time.
            EXPECT_NE(std::string(e.what()).find(r.option), std::string::npos) << e.what();
        }
    }
}

// Starts the real programs, unlike the in-process parses above, because the exit code and the
// choice between standard output and standard error are what is tested.
TEST(CommandLine, HelpAndVersionEndWithZero) {
    const std::string sim = SimulatorPath();
    // The part of the version line that both programs share; the program's name is put in front of
    // it in the rows.
    const std::string version =
        std::string(" ") + oskvel_version::kVersion + " (commit " + oskvel_version::kCommit + ")\n";
    struct Case {
        std::string program;  // "host" or "sim"
        std::vector<std::string> args;
        int code;
        std::string out;  // a prefix of standard output; or, with code 2, the one line on stderr
    };
    // Help and version take effect where they are met: "--rounds 2 --help" succeeds though no
    // --config is given, and a second --version is not reported as a repeat. "--help=yes" is still
    // an error, because a switch takes no value.
    const std::vector<Case> cases = {
        {"host", {"-h"}, 0, "usage: oskvel-host --config FILE"},
        {"host", {"--help"}, 0, "usage: oskvel-host --config FILE"},
        {"host", {"help"}, 0, "usage: oskvel-host --config FILE"},
        {"host", {"--rounds", "2", "--help"}, 0, "usage: oskvel-host --config FILE"},
        {"host", {"help", "check"}, 0, "usage: oskvel-host check "},
        {"host", {"help", "read"}, 0, "usage: oskvel-host read "},
        {"host", {"help", "history"}, 0, "usage: oskvel-host history "},
        {"host", {"check", "-h"}, 0, "usage: oskvel-host check "},
        {"host", {"read", "--help"}, 0, "usage: oskvel-host read "},
        {"host", {"history", "-h"}, 0, "usage: oskvel-host history "},
        {"host", {"--version"}, 0, "oskvel-host" + version},
        {"host", {"check", "--version"}, 0, "oskvel-host" + version},
        {"host", {"read", "--version"}, 0, "oskvel-host" + version},
        {"host", {"history", "--version"}, 0, "oskvel-host" + version},
        {"sim", {"-h"}, 0, "usage: bacnet-sim [--host ADDR]"},
        {"sim", {"--help"}, 0, "usage: bacnet-sim [--host ADDR]"},
        {"sim", {"--version"}, 0, "bacnet-sim" + version},
        {"host",
         {"help", "nope"},
         2,
         "oskvel-host: no command 'nope' to help with (commands: check, read, discover, history) (see --help)"},
        {"host", {"help", "check", "read"}, 2, "oskvel-host: unexpected argument 'read' after help check (see --help)"},
        {"host", {"--help=yes"}, 2, "oskvel-host: --help takes no value (see --help)"},
        {"host", {"--version", "--version"}, 0, "oskvel-host" + version},
        {"host", {"-x"}, 2, "oskvel-host: unexpected argument '-x' (see --help)"},
        {"sim", {"help"}, 2, "bacnet-sim: unexpected argument 'help' (see --help)"},
        {"sim", {"--port", "1", "--port=2"}, 2, "bacnet-sim: --port is given twice (see --help)"},
    };
    TempWorkDir work;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.program == "host" ? HostExe() : sim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
        ChildProcess p(argv, work.Path().string());
        const std::optional<int> code = p.Wait(std::chrono::seconds(30));
        // An empty result means that the program was still running after 30 seconds; the test
        // stops here because the code is dereferenced next.
        ASSERT_TRUE(code.has_value()) << "did not end";
        EXPECT_EQ(*code, c.code) << p.Stderr();
        if (c.code == 0) {
            // Only the beginning is compared, so a change further down in the help text does not
            // touch these rows. Standard error has to stay empty.
            EXPECT_EQ(p.Stdout().rfind(c.out, 0), 0u) << p.Stdout();
            EXPECT_EQ(p.Stderr(), "");
        } else {
            // Compared in full with the newline, so a second line on standard error fails, as does
            // anything on standard output.
            EXPECT_EQ(p.Stderr(), c.out + "\n");
            EXPECT_EQ(p.Stdout(), "");
        }
    }
    // `help COMMAND` is COMMAND --help.
    for (const char* command : {"check", "read", "history"}) {
        EXPECT_EQ(RunHost({"help", command}, work.Path().string()).out,
                  RunHost({command, "--help"}, work.Path().string()).out)
            << command;
    }
}

// What the build wrote next to the host, checked to be what the host writes now.
std::string Written(const std::string& relative, const std::vector<std::string>& hostArgs) {
    // Returns the path when the file exists and an empty string when it does not, which the
    // callers turn into a skipped test. A file that differs from what the host prints now is
    // reported as a failure, but the path is still returned and the caller goes on with it.
    const std::string path = Env("OSKVEL_BUILD_DIR") + "/share/" + relative;
    std::ifstream in(path);
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    TempWorkDir work;
    const Result now = RunHost(hostArgs, work.Path().string());
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(text.str(), now.out) << path << " is not what oskvel-host " << hostArgs.front() << " writes";
    return path;
}

// Turns each run of spaces and newlines into one space, so that text wrapped at different widths
// can be compared. A leading run is dropped, while a trailing one stays as a single space: "\n 0
// done\n" becomes "0 done ".
std::string Collapsed(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == ' ' || ch == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

// `text` between the line `from` and the first line after it that starts with one of `to`.
std::string Between(const std::string& text, const std::string& from, const std::vector<std::string>& to) {
    // The heading must fill its line and have a newline before it. The position found is that
    // newline, so the returned text begins with it and the heading.
    const std::size_t start = text.find("\n" + from + "\n");
    if (start == std::string::npos) return "";
    std::size_t end = text.size();
    // The search starts behind the heading, so a heading that itself begins with one of the end
    // markers, such as "   oskvel-host read" with "   oskvel-host ", does not end its own section.
    // A marker that is not found gives npos, which std::min discards.
    for (const std::string& t : to) end = std::min(end, text.find("\n" + t, start + from.size() + 2));
    return text.substr(start, end - start);
}

// Checks the page as man renders it, not its source, against the same tables the parser uses, so
// an option or exit code that is in the table but lost on the page fails.
TEST(CommandLine, TheManPageRendersEveryCommandOptionAndExitCode) {
    if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man here (man-db, in scripts/packages.txt)";
    const std::string page = Written("man/man1/oskvel-host.1", {"--man-page"});
    if (page.empty()) GTEST_SKIP() << "this build wrote no man page (a cross build without an emulator)";
    TempWorkDir work;
    // The fixed width and locale make the layout the same on any machine, -P cat avoids a pager
    // that would wait for a key, and -l reads the given file instead of searching the installed
    // pages.
    ChildProcess man({"/usr/bin/env", "MANWIDTH=100", "LC_ALL=C.UTF-8", "/usr/bin/man", "--warnings", "-E", "UTF-8",
                      "-P", "cat", "-l", page},
                     work.Path().string());
    // Wait returns an optional, and an empty one is not equal to 0, so a man that hangs fails here
    // as well as one that ends with an error.
    ASSERT_EQ(man.Wait(std::chrono::seconds(30)), 0) << man.Stderr();
    EXPECT_EQ(man.Stderr(), "") << "warnings while rendering";
    const std::string text = man.Stdout();
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "SETTINGS", "EXIT STATUS"}) {
        EXPECT_NE(text.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    // The settings reference: a line for every member a device's settings, appSetting or a signal
    // of thresholdSetting may hold, as the plug-in spells it, its name first (a setting added to
    // the lists and not explained fails here).
    const std::string settings = Between(text, "SETTINGS", {"EXIT STATUS"});
    ASSERT_FALSE(settings.empty()) << text;
    // Looks at the first word of each line, so a name merely mentioned in an explanation does not
    // count. A first word that continues with a dot is accepted: a line for "appSetting.b_mode"
    // also documents "appSetting". Blank lines yield no word and are passed over.
    const auto startsALine = [&settings](const std::string& name) {
        std::istringstream in(settings);
        for (std::string line, first; std::getline(in, line);) {
            std::istringstream words(line);
            if (words >> first && (first == name || first.rfind(name + ".", 0) == 0)) return true;
        }
        return false;
    };
    for (const std::string& name : host::KnownDeviceSettings()) EXPECT_TRUE(startsALine(name)) << name << settings;
    for (const std::string& name : host::KnownAppSettings()) {
        EXPECT_TRUE(startsALine("appSetting." + name)) << name << settings;
    }
    // These members need only appear somewhere in the section, not at the start of a line.
    for (const std::string& name : host::KnownSignalSettings()) {
        EXPECT_NE(settings.find(name), std::string::npos) << name << "\n" << settings;
    }
    EXPECT_NE(settings.find("./ini/karsin/MODEL.ini"), std::string::npos) << settings;

    host::CommandLine scratch;
    const cmdline::Program table = host::CommandTable(scratch, "");
    // Cut off first because the same command titles also stand further up, over the options;
    // Between would otherwise find that earlier place. A page without the heading makes substr
    // throw, which fails the test.
    const std::string exits = text.substr(text.find("\nEXIT STATUS\n"));
    for (const cmdline::Command& c : table.commands) {
        const std::string title = c.name.empty() ? "oskvel-host" : "oskvel-host " + c.name;
        SCOPED_TRACE(title);
        // The options of the unnamed command have a section of their own, while a named command's
        // stand under its title, indented by three spaces, up to the next title or the exit codes.
        const std::string options = c.name.empty() ? Between(text, "OPTIONS", {"COMMANDS"})
                                                   : Between(text, "   " + title, {"   oskvel-host ", "EXIT STATUS"});
        ASSERT_FALSE(options.empty()) << text;
        for (const cmdline::Option& o : c.options) {
            // A tag shorter than the indent shares its line with the text.
            const std::string tag = "\n       " + (o.alias.empty() ? "" : o.alias + ", ") + cmdline::Spelled(o);
            // Whatever follows the tag must be a newline or a space, so an option is not found
            // merely because a longer one begins with the same letters.
            const bool found =
                options.find(tag + "\n") != std::string::npos || options.find(tag + " ") != std::string::npos;
            // Works in both directions: a visible option has to be on the page, and a hidden one
            // must not be.
            EXPECT_EQ(found, !o.hidden) << o.name << "\n" << options;
        }
        // The exit codes as --help lists them, and as the man page does.
        const std::string mine = Collapsed(Between(exits, "   " + title, {"   oskvel-host "}));
        std::vector<std::string> args = {"--help"};
        if (!c.name.empty()) args.insert(args.begin(), c.name);
        const std::string help = Collapsed(RunHost(args, work.Path().string()).out);
        // Without this a command that declares no exit codes would pass, as the loop below would
        // have nothing to check.
        ASSERT_FALSE(c.exits.empty());
        for (const cmdline::Exit& e : c.exits) {
            // The space in front keeps code 2 from being found at the end of 12. On the man page a
            // space must follow too, so the meaning cannot break off in the middle of a longer
            // word.
            const std::string entry = std::to_string(e.code) + " " + Collapsed(e.meaning);
            EXPECT_NE(mine.find(" " + entry + " "), std::string::npos) << entry << "\n" << mine;
            EXPECT_NE(help.find(" " + entry), std::string::npos) << entry << "\n" << help;
        }
    }
}

// The completions bash offers for a command line, the last word being the one typed.
std::vector<std::string> Completions(const std::string& script, const std::vector<std::string>& words,
                                     const std::string& cwd) {
    // The words are put between single quotes for the shell, so none of them may contain one.
    std::string array;
    for (const std::string& w : words) array += " '" + w + "'";
    // Does by hand what bash does on a Tab: it fills COMP_WORDS, points COMP_CWORD at the last
    // word and calls the completion function. For "oskvel-host" and "--" the index is 1. At least
    // the program's name must be given, or size() - 1 would wrap round.
    const std::string program = "source '" + script + "'; COMP_WORDS=(" + array +
                                "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                "; _oskvel_host; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ChildProcess bash({"/bin/bash", "--norc", "-c", program}, cwd);
    EXPECT_EQ(bash.Wait(std::chrono::seconds(30)), 0) << bash.Stderr();
    EXPECT_EQ(bash.Stderr(), "");
    std::vector<std::string> out;
    for (const std::string& l : Lines(bash.Stdout())) {
        // For an empty COMPREPLY printf still writes one blank line, which would otherwise count
        // as a completion.
        if (!l.empty()) out.push_back(l);
    }
    // Sorted because the order of the offers is not under test; expected lists have to be sorted
    // as well.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CommandLine, BashCompletesEveryCommandOptionAndTheFilesTheyName) {
    const std::string script = Written("bash-completion/completions/oskvel-host", {"--completion", "bash"});
    if (script.empty()) GTEST_SKIP() << "this build wrote no completion (a cross build without an emulator)";
    TempWorkDir work;
    // Both names begin with "a", so completing the prefix "a" has to offer the same entries as
    // completing an empty word, and one expected list serves both.
    work.Write("a.json", "{}");
    std::filesystem::create_directory(work.Path() / "adir");
    const std::string cwd = work.Path().string();
    using Words = std::vector<std::string>;

    host::CommandLine scratch;
    const cmdline::Program table = host::CommandTable(scratch, "");
    Words commands;
    for (const cmdline::Command& c : table.commands) {
        if (!c.name.empty()) commands.push_back(c.name);
    }
    const Words first = Completions(script, {"oskvel-host", ""}, cwd);
    // Only presence is checked for the first word, since options may be offered there too. After
    // help the offers have to be exactly the commands.
    for (const std::string& c : commands) EXPECT_NE(std::find(first.begin(), first.end(), c), first.end()) << c;
    EXPECT_NE(std::find(first.begin(), first.end(), "help"), first.end());
    Words sorted = commands;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Completions(script, {"oskvel-host", "help", ""}, cwd), sorted);

    for (const cmdline::Command& c : table.commands) {
        Words line = {"oskvel-host"};
        if (!c.name.empty()) line.push_back(c.name);
        // A lone "--" as the word being typed asks for the long options of this command.
        const Words offered = Completions(script, With(line, {"--"}), cwd);
        for (const cmdline::Option& o : c.options) {
            SCOPED_TRACE((c.name.empty() ? "" : c.name + " ") + o.name);
            EXPECT_EQ(std::find(offered.begin(), offered.end(), o.name) != offered.end(), !o.hidden);
            // A switch has no value to complete, and a hidden option is done once it is known not
            // to be offered.
            if (o.meta.empty() || o.hidden) continue;
            // An option that names a file is also offered directories, since the file may lie
            // inside one. For other kinds of value nothing may be offered, not even the files that
            // happen to be there.
            const Words files = o.value.complete == cmdline::Complete::File        ? Words{"a.json", "adir"}
                                : o.value.complete == cmdline::Complete::Directory ? Words{"adir"}
                                                                                   : Words{};
            EXPECT_EQ(Completions(script, With(line, {o.name, ""}), cwd), files);
            // Bash splits words at "=", so an option joined to its value reaches the function as
            // three words: the option, "=" and the part typed so far.
            EXPECT_EQ(Completions(script, With(line, {o.name, "=", ""}), cwd), files) << "as " << o.name << "=";
            EXPECT_EQ(Completions(script, With(line, {o.name, "=", "a"}), cwd), files) << "as " << o.name << "=a";
        }
    }
}

}  // namespace
