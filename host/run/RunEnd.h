// How a run is kept in its history and how it ends: its start and stop events, and its exit code
// from what it was asked to do and what it did.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/history_db/DbWriterMark.h"
#include "host/history_db/LinkEvent.h"
#include "host/plugin/DeviceStart.h"
#include "host/process/StopSignal.h"
#include "host/run/RunDevices.h"
#include "host/run/RunOptions.h"

namespace host {

// 0 only for a run that did what it was asked: every device reached --rounds (in a timed run
// alone, published at all), some record was saved, and every device in mode 1 had its settings
// file. Otherwise the last lines say what fell short, for a script that only sees the exit code.
int RunOutcome(const RunOptions& o, const std::vector<uint32_t>& ids,
               const std::map<uint32_t, unsigned long>& published, uint64_t rows,
               const std::vector<MissingSettings>& missing);

// The run's start in its history, with what it was asked to do: which devices were configured is
// what tells a device that never published from one that was not there.
LinkEvent RunStartEvent(const RunOptions& o, const std::vector<uint32_t>& ids, const std::vector<uint32_t>& sampling);

// The run's stop in its history: why, and how many records each device published.
LinkEvent RunStopEvent(const std::string& reason, const std::map<uint32_t, unsigned long>& published);

// The stop, for `reason`: the devices ended, the history written (what the database has not
// taken half a second after is counted unsaved: a stop is not held up by a database another
// process keeps locked), everything closed in order, the closing lines; the exit code, by
// RunOutcome, or 1 when records were lost or the database did not close.
int StopRun(const RunOptions& o, RunSession& s, DbWriterMark& dbMark, SignalWaiter& signals, const std::string& reason,
            const std::vector<uint32_t>& ids, const std::vector<MissingSettings>& missing);

}  // namespace host
