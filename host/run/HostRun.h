// The commands of oskvel-host: running the plug-in, checking its settings, reading the history.
#pragma once

#include "host/command_line/HostOptions.h"

namespace host {

// Both return the exit code; start-up faults leave as HostError.
int RunHost(const RunOptions& options);
int RunHistory(const HistoryOptions& options);
int RunCheck(const CheckOptions& options);

}  // namespace host
