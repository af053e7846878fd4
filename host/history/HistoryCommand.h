// `oskvel-host history`: the records and link events of a history database, as a table, CSV or
// a chart, or what was received before a time pruned.
#pragma once

#include "host/history/HistoryOptions.h"

namespace host {

// The exit code; start-up faults leave as HostError.
int RunHistory(const HistoryOptions& options);

}  // namespace host
