// The command line of oskvel-host: the commands' tables in one program, parsed, and what the
// build and --help ask for.
#include "host/command_line/CommandLine.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "CommandDocs.h"
#include "OskvelVersion.h"
#include "host/config/SettingNames.h"
#include "host/process/HostError.h"

namespace host {

namespace {

std::string ResolvePlugin(const std::string& given) {
    if (given.empty()) return DefaultPluginPath();
    // dlopen would search the library path for a bare name; a file name here means this file.
    return given.find('/') == std::string::npos ? "./" + given : given;
}

}  // namespace

cmdline::Program CommandTable(CommandLine& into, const std::string& defaultPlugin) {
    cmdline::Program p;
    p.name = "oskvel-host";
    cmdline::Command run = RunTable(into.run, defaultPlugin);
    // For the build: the completion script and the man page, written from this table.
    run.options.push_back(cmdline::Option("--completion", "SHELL", cmdline::Choice({"bash"}, into.completionShell),
                                          "a completion script for SHELL.")
                              .Stops()
                              .Hidden());
    run.options.push_back(
        cmdline::Option("--man-page", "", cmdline::Switch(into.manPage), "the man page, in roff.").Stops().Hidden());
    p.commands = {run, CheckTable(into.check), ReadTable(into.read), DiscoverTable(into.discover),
                  HistoryTable(into.history)};
    p.sections = {{"SETTINGS", SettingsReference()}};
    return p;
}

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine cl;
    const cmdline::Program program = CommandTable(cl, DefaultPluginPath());
    cmdline::Parsed parsed;
    try {
        parsed = cmdline::Parse(program, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const cmdline::UsageError& e) {
        throw HostError(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    const std::string& name = parsed.command->name;
    if (!parsed.stop.empty()) {
        cl.command = Command::Print;
        if (parsed.stop == "--help") {
            cl.text = cmdline::HelpText(program, *parsed.command);
        } else if (parsed.stop == "--version") {
            cl.text = cmdline::VersionLine(program.name) + "\n";
        } else if (!cl.completionShell.empty()) {
            cl.text = cmdline::BashCompletion(program);
        } else {
            // A man page names no folder of this build.
            CommandLine scratch;
            cl.text = cmdline::ManPage(CommandTable(scratch, ""), std::string("oskvel ") + oskvel_version::kVersion);
        }
        return cl;
    }
    if (name == "check") {
        cl.command = Command::Check;
        cl.check.pluginPath = ResolvePlugin(cl.check.pluginPath);
    } else if (name == "read") {
        cl.command = Command::Read;
    } else if (name == "discover") {
        cl.command = Command::Discover;
    } else if (name == "history") {
        cl.command = Command::History;
        ResolveHistoryOptions(cl.history);
    } else {
        cl.run.pluginPath = ResolvePlugin(cl.run.pluginPath);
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

}  // namespace host
