// `oskvel-host read`: one ReadProperty of present-value per analog input, on the client the
// plug-in's devices use, to test the wiring before a run.
#pragma once

#include <string>

#include "host/read/ReadOptions.h"

namespace host {

// 0 when every read answered with a value, 1 otherwise; a bad link setting throws
// HostError(kExitUsage) with its line.
int RunRead(const ReadOptions& options);

}  // namespace host
