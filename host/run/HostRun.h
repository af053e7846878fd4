// `oskvel-host run`: the plug-in's devices created from the config and run until a stop.
#pragma once

#include "host/run/RunOptions.h"

namespace host {

// The exit code; start-up faults leave as HostError.
int RunHost(const RunOptions& options);

}  // namespace host
