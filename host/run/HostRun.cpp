// Running the plug-in, step by step. Start-up checks everything that can be wrong before the
// first device exists; teardown (RunEnd) ends every device (and so its thread) before anything it
// calls goes. The plug-in's library is held by its provider and devices, not by this file's order.
#include "host/run/HostRun.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/config/HostConfig.h"
#include "host/files/CreatedFiles.h"
#include "host/history_db/DbWriterMark.h"
#include "host/history_db/HistoryDb.h"
#include "host/plugin/DeviceStart.h"
#include "host/plugin/PluginHandle.h"
#include "host/plugin/PluginNotes.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/process/ResourceLimits.h"
#include "host/process/StopSignal.h"
#include "host/process/ThreadStart.h"
#include "host/run/HostController.h"
#include "host/run/PluginLog.h"
#include "host/run/RecordCache.h"
#include "host/run/RunDevices.h"
#include "host/run/RunEnd.h"
#include "host/run/StartNames.h"
#include "host/run/StartProgress.h"
#include "host/run/StatusView.h"
#include "host/run/StdoutWatch.h"
#include "host/run/StopCheck.h"
#include "host/run/TraceLog.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// --thread-stack for every thread from here on, tried at once: a size the system takes may
// still be one no thread of this build starts with (a sanitizer's own needs), and every thread
// after would fail for it.
void UseThreadStack(unsigned long kib) {
    const std::string option = "--thread-stack " + std::to_string(kib);
    const Result<Done> set = SetDefaultThreadStack(kib);
    if (!set) throw HostError(kExitUsage, option + ": " + set.Problem());
    try {
        std::thread([] {}).join();
    } catch (const std::system_error& e) {
        throw HostError(kExitUsage, option + ": no thread starts with a " + std::to_string(kib) +
                                        " KiB stack in this build (" + e.code().message() + "); give a larger one");
    }
}

// The limits raised where they may be, and a line for each that the devices would not fit in.
void SayLimits(std::size_t devices) {
    std::vector<std::string> lines;
    const Limits limits = RaiseAndReadLimits(lines);
    for (const std::string& line : LimitProblems(limits, devices)) lines.push_back(line);
    for (const std::string& line : lines) PrintMessage(line);
}

// The run's files, opened or created in this order, each removed again when a later one fails;
// the line about another writer of the database, or "". The trace comes last: opening it
// truncates, and nothing after it can fail.
std::string OpenRunFiles(const RunOptions& o, std::unique_ptr<PluginLog>& pluginLog, DbWriterMark& dbMark,
                         RunSession& s) {
    CreatedFiles created;
    // Before any device: from here on the plug-in's lines go there.
    if (!o.pluginLog.empty()) {
        created.Watch(o.pluginLog);
        pluginLog = OrExit(PluginLog::Open(o.pluginLog), kExitFiles);
    }
    created.Watch(o.dbPath, {"-wal", "-shm", "-journal"});
    s.db = OrExit(HistoryDb::Open(o.dbPath), kExitFiles);
    const std::string otherWriter = dbMark.Take(o.dbPath);
    if (!o.cacheDir.empty()) {
        created.WatchDir(o.cacheDir);
        s.cache = OrExit(RecordCache::Open(o.cacheDir), kExitFiles);
    }
    if (!o.statusFile.empty()) {
        created.Watch(o.statusFile);
        const Result<Done> written = WriteStatusFile(o.statusFile, "status: starting\n");
        if (!written) throw HostError(kExitFiles, "--status-file " + o.statusFile + ": " + written.Problem());
    }
    if (!o.tracePath.empty()) s.trace = OrExit(TraceLog::Open(o.tracePath), kExitFiles);
    created.Keep();
    return otherWriter;
}

// What the names read freed stays in the allocator, most of it touched, and the devices'
// long-lived allocations that come next would keep it so: a few KiB for every device for the
// whole run. Given back to the system before the first device starts.
void GiveBackFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// What the devices report to: the silence watch, the controller (the run's start its first
// event) and the status view; none of their threads runs yet. When the run started, for the
// status and the start-up's progress.
Clock::time_point MakeReporters(RunSession& s, const RunOptions& o, const std::vector<uint32_t>& ids,
                                const std::vector<uint32_t>& sampling, StopLatch& latch) {
    s.watch = std::make_unique<SilenceWatch>(sampling, SilenceWatch::Clock::now(),
                                             [](const std::string& m) { PrintMessage(m); });
    s.controller =
        std::make_shared<HostController>(*s.db, s.trace.get(), s.cache.get(), ids, o.rounds, latch, s.watch.get());
    s.controller->Event(RunStartEvent(o, ids, sampling));
    // The watch ends before the controller, and calls it only from its thread and the devices'.
    s.watch->SetChangeHook([c = s.controller.get()](uint32_t id, const char* kind, const std::string& words) {
        LinkEvent e;
        e.device = id;
        e.kind = kind;
        e.cause = words;
        c->Event(std::move(e));
    });
    const Clock::time_point runStart = Clock::now();
    if (o.statusSeconds > 0.0 || !o.statusFile.empty()) {
        StatusFacts facts;
        facts.configured = ids.size();
        facts.withoutIp = ids.size() - sampling.size();
        const double every = o.statusSeconds > 0.0 ? o.statusSeconds : 5.0;
        HostController& controller = *s.controller;
        s.status = std::make_unique<StatusView>(
            *s.watch,
            [&controller](uint64_t& saved, uint64_t& lost) {
                saved = controller.HistoryRows();
                lost = controller.LostRecords();
            },
            facts, runStart, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every)),
            o.statusSeconds > 0.0, o.statusFile);
    }
    return runStart;
}

// The lines that open a run, once nothing can refuse it: which build runs (from the loaded file
// itself), the devices in mode 1 without a settings file (a run started from the wrong folder
// loads no signal map, which the plug-in says only once per device, among its other lines), what
// runs where. Those devices, for the outcome.
std::vector<MissingSettings> SayStart(const RunOptions& o, const RunSession& s, const PluginHandle& plugin,
                                      const DeviceProvider& provider, const HostConfig& config,
                                      const std::string& otherWriter) {
    PrintMessage("plug-in " + DescribeNotes(plugin.Notes()));
    const std::vector<MissingSettings> missing = DevicesWithoutSettingsFile(provider, config.devices);
    for (const MissingSettings& m : missing) PrintMessage(MissingSettingsLine(m));
    std::string started =
        "plug-in " + o.pluginPath + ", " + std::to_string(config.devices.size()) + " device(s), history in " + o.dbPath;
    if (s.trace) started += ", trace in " + o.tracePath;
    if (s.cache) started += ", cache in " + o.cacheDir;
    PrintMessage(started);
    if (!otherWriter.empty()) PrintMessage(otherWriter);
    return missing;
}

// The reporters' threads, then the devices, then the wait for a stop: its reason.
std::string StartAndWait(RunSession& s, const DeviceProvider& provider, const HostConfig& config, StopCheck& stop,
                         Clock::time_point runStart) {
    // Before the devices: once they have taken every thread the address space holds, the
    // host's own would fail to start.
    s.watch->StartThread();
    if (s.status) s.status->StartThread();
    std::string reason;
    {
        StartProgress progress(config.devices.size(), StderrOwnTerminal() && !(s.status && s.status->DrawsFooter()),
                               runStart);
        std::size_t done = 0;
        reason = StartDevices(s, provider, config.devices, stop, [&](std::size_t n) {
            done = n;
            if (s.status) s.status->Started(done, true);
            progress.Step(done, Clock::now());
        });
        if (s.status) s.status->Started(done, false);
        if (reason.empty()) progress.Done(done, Clock::now());
    }
    if (reason.empty()) return stop.Wait();
    return reason + " during start-up, " + std::to_string(s.devices.size()) + " of " +
           std::to_string(config.devices.size()) + " device(s) started";
}

int Run(const RunOptions& o) {
    StopLatch latch;
    StopCheck stop(latch, o.seconds);
    // Before any thread exists, the plug-in's included, so that every thread inherits it; and
    // the waiter before anything is read, so that no read can outlast a signal.
    BlockStopSignals();
    SignalWaiter signals(latch);
    // Ends before the waiter, whose stop deadline still holds while it writes the last lines.
    const MessageThread messages;
    // A reader of standard output that went away ends the run in order, not by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string stdoutName = o.pluginLog.empty() ? "standard output" : "--plugin-log " + o.pluginLog;
    StdoutWatch stdoutWatch(
        [&latch, stdoutName](const std::string& why) { latch.Stop(stdoutName + " failed: " + why); });
    if (o.threadStackKib > 0) UseThreadStack(o.threadStackKib);
    const HostConfig config = OrExit(LoadConfig(o.configPath), kExitConfig);
    SayLimits(config.devices.size());

    std::unique_ptr<PluginLog> pluginLog;  // after the devices, which write to it
    DbWriterMark dbMark;                   // after the database, whose locks its close would drop
    RunSession s;
    const PluginHandle plugin = OrExit(PluginHandle::Load(o.pluginPath), kExitPlugin);
    const DeviceProvider provider = OrExit(plugin.SocketDeviceProvider(), kExitPlugin);
    OrExit(RefuseSettingsFilesThatBlock(provider, config.devices), kExitConfig);
    const std::string otherWriter = OpenRunFiles(o, pluginLog, dbMark, s);
    StoreStartNames(*s.db, provider, config.devices, !o.noNames, latch);
    GiveBackFreedMemory();

    std::vector<uint32_t> ids;
    std::vector<uint32_t> sampling;  // a device without an address never publishes a round
    for (const DeviceConfig& d : config.devices) {
        ids.push_back(d.id);
        if (Samples(d)) sampling.push_back(d.id);
    }
    const Clock::time_point runStart = MakeReporters(s, o, ids, sampling, latch);
    const std::vector<MissingSettings> missing = SayStart(o, s, plugin, provider, config, otherWriter);
    const std::string reason = StartAndWait(s, provider, config, stop, runStart);
    return StopRun(o, s, dbMark, signals, reason, ids, missing);
}

}  // namespace

int RunHost(const RunOptions& o) {
    try {
        return Run(o);
    } catch (const ThreadStartError& e) {
        throw ThreadStartExit(e);
    }
}

}  // namespace host
