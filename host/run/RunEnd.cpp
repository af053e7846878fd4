// The run's own events and its outcome.
#include "host/run/RunEnd.h"

#include <json/value.h>

#include <algorithm>
#include <sstream>

#include "host/config/HostConfig.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/record/DevicePeriod.h"
#include "host/run/RunDevices.h"

namespace host {

// 0 only for a run that did what it was asked: every device reached --rounds (in a timed run
// alone, published at all), some record was saved, and every device in mode 1 had its settings
// file. Otherwise the last lines say what fell short, for a script that only sees the exit code.
int RunOutcome(const RunOptions& o, const std::vector<uint32_t>& ids,
               const std::map<uint32_t, unsigned long>& published, uint64_t rows,
               const std::vector<MissingSettings>& missing) {
    int code = kExitOk;
    unsigned long total = 0;
    for (const auto& p : published) total += p.second;
    if (o.rounds > 0) {
        std::size_t behind = 0;
        std::string counts;
        for (uint32_t id : ids) {
            const auto it = published.find(id);
            const unsigned long n = it == published.end() ? 0 : it->second;
            if (n < o.rounds) ++behind;
            counts += (counts.empty() ? "" : ", ") + DeviceLine(id, std::to_string(n));
        }
        if (behind > 0) {
            PrintMessage("--rounds " + std::to_string(o.rounds) + " not reached by " + std::to_string(behind) + " of " +
                         std::to_string(ids.size()) + " device(s); records published: " + counts);
            code = kExitFailure;
        }
    }
    // A timed run by the same rule as --rounds 1: a device that never published is no success.
    // Without any record the line below says it all.
    if (o.rounds == 0 && o.seconds > 0.0 && total > 0) {
        std::vector<uint32_t> never;
        for (uint32_t id : ids) {
            const auto it = published.find(id);
            if (it == published.end() || it->second == 0) never.push_back(id);
        }
        if (!never.empty()) {
            std::ostringstream seconds;
            seconds << o.seconds;
            PrintMessage(std::to_string(never.size()) + " of " + std::to_string(ids.size()) +
                         " configured device(s) never published in the run (--seconds " + seconds.str() +
                         "): " + IdList(never));
            code = kExitFailure;
        }
    }
    if (rows == 0) {
        PrintMessage("no record was saved: " +
                     (total == 0 ? std::string("no device completed a round")
                                 : "the database took none of the " + std::to_string(total) + " published"));
        code = kExitFailure;
    }
    std::vector<uint32_t> without;
    for (const MissingSettings& m : missing) {
        without.insert(without.end(), m.none.begin(), m.none.end());
        without.insert(without.end(), m.yaml.begin(), m.yaml.end());
    }
    if (!without.empty()) {
        std::sort(without.begin(), without.end());
        PrintMessage(std::to_string(without.size()) +
                     " device(s) in mode 1 ran without a settings file: " + IdList(without) + " (see the start)");
        code = kExitFailure;
    }
    return code;
}

// The run's start in its history, with what it was asked to do: which devices were configured is
// what tells a device that never published from one that was not there.
LinkEvent RunStartEvent(const RunOptions& o, const std::vector<uint32_t>& ids, const std::vector<uint32_t>& sampling) {
    Json::Value d(Json::objectValue);
    d["config"] = o.configPath;
    d["plugin"] = o.pluginPath;
    d["db"] = o.dbPath;
    Json::Value devices(Json::arrayValue), sampled(Json::arrayValue);
    for (uint32_t id : ids) devices.append(id);
    for (uint32_t id : sampling) sampled.append(id);
    d["devices"] = devices;
    d["sampling"] = sampled;
    d["period_s"] = static_cast<Json::Int64>(kDevicePeriod.count());
    if (o.rounds > 0) d["rounds"] = static_cast<Json::UInt64>(o.rounds);
    if (o.seconds > 0.0) d["seconds"] = o.seconds;
    if (!o.cacheDir.empty()) d["cache"] = o.cacheDir;
    if (!o.tracePath.empty()) d["trace"] = o.tracePath;
    LinkEvent e;
    e.kind = event_kind::kRunStart;
    e.detail = OneLineJson(d);
    return e;
}

LinkEvent RunStopEvent(const std::string& reason, const std::map<uint32_t, unsigned long>& published) {
    Json::Value counts(Json::objectValue);
    for (const auto& [id, n] : published) counts[std::to_string(id)] = static_cast<Json::UInt64>(n);
    Json::Value d(Json::objectValue);
    d["published"] = counts;
    LinkEvent e;
    e.kind = event_kind::kRunStop;
    e.cause = reason;
    e.detail = OneLineJson(d);
    return e;
}

int StopRun(const RunOptions& o, RunSession& s, DbWriterMark& dbMark, SignalWaiter& signals, const std::string& reason,
            const std::vector<uint32_t>& ids, const std::vector<MissingSettings>& missing) {
    // Before the first line: standard error may be a pipe nobody reads.
    signals.StartDeadline();
    // The last block stays above the stop's lines.
    if (s.status) s.status->Stop();
    PrintMessage("stopping: " + reason);

    s.watch->StopThread();
    s.StopDevices();
    s.controller->Event(RunStopEvent(reason, s.controller->Published()));
    const HistoryWriter::Outcome history =
        s.controller->FinishHistory(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    const uint64_t rows = history.saved;
    const std::map<uint32_t, unsigned long> published = s.controller->Published();
    const uint64_t lost = history.lost + history.unsaved;
    // The file's last block counts what the writer saved in the end, not what it had by the stop.
    if (s.status) {
        s.status->Final(rows, lost);
        s.status.reset();
    }
    s.controller.reset();
    s.watch.reset();
    s.trace.reset();
    s.cache.reset();
    const Result<Done> closed = s.db->Close();
    s.db.reset();
    dbMark.Release();
    // A failed last checkpoint (a full disk) loses nothing committed, and the counts still come.
    if (!closed) PrintMessage("closing database " + o.dbPath + ": " + closed.Problem());
    PrintMessage("stopped; " + std::to_string(rows) + " record(s) saved to " + o.dbPath);
    if (lost > 0) {
        PrintMessage(std::to_string(lost) + " record(s) lost: " + o.dbPath +
                     (history.unsaved == lost ? " did not take them before the stop" : " refused them (see above)"));
    }
    const int outcome = RunOutcome(o, ids, published, rows, missing);
    return lost > 0 || !closed ? kExitFailure : outcome;
}

}  // namespace host
