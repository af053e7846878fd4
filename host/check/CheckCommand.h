// `oskvel-host check`: each device's settings loaded as a run would load them, but with no
// address to sample, then what was loaded and every problem found.
#pragma once

#include "host/check/CheckOptions.h"

namespace host {

// The exit code; start-up faults leave as HostError.
int RunCheck(const CheckOptions& options);

}  // namespace host
