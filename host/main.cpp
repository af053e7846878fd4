// oskvel-host: a dev host that runs a device plug-in as a controller's host process does.
#include <csignal>
#include <exception>
#include <iostream>

#include "host/check/CheckCommand.h"
#include "host/command_line/CommandLine.h"
#include "host/discover/DiscoverCommand.h"
#include "host/history/HistoryCommand.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/process/ResourceLimits.h"
#include "host/read/ReadCommand.h"
#include "host/run/HostRun.h"

int main(int argc, char** argv) {
    // Past a file-size limit a write then fails and is counted, instead of the host being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        const host::CommandLine cl = host::ParseCommandLine(argc, argv);
        switch (cl.command) {
            case host::Command::Print:
                std::cout << cl.text;
                return host::kExitOk;
            case host::Command::Read:
                return host::RunRead(cl.read);
            case host::Command::Discover:
                return host::RunDiscover(cl.discover);
            case host::Command::Check:
                return host::RunCheck(cl.check);
            case host::Command::History:
                return host::RunHistory(cl.history);
            case host::Command::Run:
                // The program starts itself again here, once, with GLIBC_TUNABLES keeping ended
                // threads' stacks (the stop of thousands of devices); it returns only when it
                // did not or need not, and then the run goes on in this process.
                host::ReexecWithThreadStackCache(argv);
                return host::RunHost(cl.run);
        }
    } catch (const host::HostError& e) {
        host::PrintMessage(e.what());
        return e.ExitCode();
    } catch (const std::exception& e) {
        host::PrintMessage(std::string("failed: ") + e.what());
        return host::kExitFailure;
    } catch (...) {
        host::PrintMessage("failed: an unknown exception");
        return host::kExitFailure;
    }
    return host::kExitFailure;
}
