// Running the plug-in. Start-up checks everything that can be wrong before the first device
// exists; teardown ends every device (and so its thread) before anything it calls goes. The
// plug-in's library is held by its provider and devices, not by this file's order.
#include "HostRun.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DbWriterMark.h"
#include "DevicePeriod.h"
#include "DeviceStart.h"
#include "HistoryDb.h"
#include "HostConfig.h"
#include "HostController.h"
#include "HostError.h"
#include "HostMessage.h"
#include "LinkEvent.h"
#include "PluginHandle.h"
#include "PluginLog.h"
#include "QVXBacNetDevice.h"
#include "RecordCache.h"
#include "ResourceLimits.h"
#include "SettingNames.h"
#include "SideBySide.h"
#include "SilenceWatch.h"
#include "StartNames.h"
#include "StartProgress.h"
#include "StatusView.h"
#include "StdoutWatch.h"
#include "StopSignal.h"
#include "TraceLog.h"
#include "framework/standin/LinkControl.h"
#include "framework/standin/LinkSettings.h"
#include "text/DeviceText.h"

namespace host {

namespace {

struct Device {
    uint32_t id = 0;
    DevicePtr device;
};

// Destroying a device is the one way to end it: its destructor stops, wakes and joins its thread.
// One destroyer would wait for each thread to end before it could stop the next, so several
// destroy at once, and the threads of the devices end side by side.
void DestroyAll(std::vector<Device>& devices) {
    SideBySide(devices.size(), 16, 64, [&devices](std::size_t i) {
        devices[i].device.reset();
        return true;
    });
    devices.clear();
}

// What a run holds, in the order it is made. Members go in reverse, the devices first.
struct Session {
    std::unique_ptr<HistoryDb> db;
    std::unique_ptr<TraceLog> trace;
    std::unique_ptr<RecordCache> cache;
    std::unique_ptr<SilenceWatch> watch;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<StatusView> status;
    std::vector<Device> devices;

    ~Session() { StopDevices(); }
    // Every device's wait is interrupted before the first is destroyed, so that their waits
    // overlap instead of adding up; then all are destroyed at once (DestroyAll). An interrupt is
    // a shutdown(2) that wakes the device's thread: thousands of them go from several threads.
    void StopDevices() {
        SideBySide(devices.size(), 256, 16, [this](std::size_t i) {
            if (auto* bacnetDevice = dynamic_cast<QVXBacNetDevice*>(devices[i].device.get())) {
                InterruptLink(*bacnetDevice);
            }
            return true;
        });
        DestroyAll(devices);
    }
};

std::string DeviceLine(uint32_t id, const std::string& what) { return "device " + std::to_string(id) + ": " + what; }

// Files a failed start-up made are removed again, so a refused run leaves nothing behind.
class CreatedFiles {
public:
    ~CreatedFiles() {
        if (keep_) return;
        std::error_code ec;
        for (const std::string& f : files_) std::filesystem::remove(f, ec);
        for (const std::string& d : dirs_) std::filesystem::remove(d, ec);  // only if still empty
    }
    // Companions are watched beside a new file, and beside a device or other odd file that is
    // no database (SQLite leaves "/dev/null-journal" behind when it gives up on /dev/null).
    void Watch(const std::string& path, std::initializer_list<const char*> companions = {}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            if (std::filesystem::is_regular_file(std::filesystem::status(path, ec))) return;
        } else {
            files_.push_back(path);
        }
        for (const char* suffix : companions) {
            if (!std::filesystem::exists(std::filesystem::symlink_status(path + suffix, ec))) {
                files_.push_back(path + suffix);
            }
        }
    }
    void WatchDir(const std::string& path) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) dirs_.push_back(path);
    }
    void Keep() { keep_ = true; }

private:
    std::vector<std::string> files_, dirs_;
    bool keep_ = false;
};

// What the cache held for a device before it started (nothing without a cache); read before the
// device's first round can overwrite it.
using CachedRecord = Result<std::optional<std::string>>;

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const Device& d, const CachedRecord& cached) {
    const std::string path = cache.PathOf(d.id);
    if (!cached) {
        PrintMessage(
            DeviceLine(d.id, "cannot read cached record " + path + ": " + cached.Problem() + "; left in place"));
        return;
    }
    if (!*cached) return;
    const std::string& bytes = **cached;
    try {
        const HostController::ReplayScope replay;
        if (!d.device->LoadFromCache(bytes)) {
            PrintMessage(DeviceLine(d.id, "cached record " + path + " refused (" + std::to_string(bytes.size()) +
                                              " bytes); left in place"));
        }
    } catch (const std::exception& e) {
        PrintMessage(DeviceLine(d.id, "LoadFromCache failed: " + OneLine(e.what())));
    } catch (...) {
        PrintMessage(DeviceLine(d.id, "LoadFromCache failed with an unknown exception"));
    }
}

// A device reads its link when "ip" holds anything at all; what it holds is checked apart.
bool Samples(const DeviceConfig& config) {
    const Json::Value& ip = config.settings["ip"];
    return !ip.isNull() && !(ip.isString() && ip.asString().empty());
}

// The device made of one entry of the configuration; none when it could not be created. Safe
// to call for several entries at once.
Device AddDevice(const Session& s, const DeviceProvider& provider, const DeviceConfig& config) {
    const CachedRecord cached = s.cache ? s.cache->Load(config.id) : CachedRecord(std::nullopt);
    const bool samples = Samples(config);
    if (!samples) PrintMessage(DeviceLine(config.id, "no \"ip\" in its settings, so it reads nothing"));
    // The device is made all the same: it refuses its link, and each round says why.
    for (const std::string& problem : ParseLinkSettings(config.settings).problems) {
        PrintMessage(DeviceLine(config.id, problem + (samples ? "; the device fails every send" : "")));
    }
    for (const std::string& p : UnknownDeviceSettings(config.settings)) PrintMessage(DeviceLine(config.id, p));
    Device d{config.id,
             StartDevice(provider, s.controller, config.id, config.settings,
                         [&config](StartStep step, const std::string& what) {
                             PrintMessage(DeviceLine(config.id,
                                                     step == StartStep::InitSetting
                                                         ? what + "; the device keeps running with what was loaded"
                                                     : step == StartStep::Create ? what + "; the run goes on without it"
                                                                                 : what));
                         })};
    // Without a device its line is out; the run goes on with the devices it holds.
    if (d.device && s.cache) ReplayCache(*s.cache, d, cached);
    return d;
}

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

using Clock = std::chrono::steady_clock;

// Why the run is to stop now, or "" while it goes on. --seconds counts from the start of the run
// and a stop is seen between two devices, so a start-up of thousands of devices is cut short too.
class StopCheck {
public:
    StopCheck(StopLatch& latch, double seconds) : latch_(latch), seconds_(seconds) {
        if (seconds > 0.0) {
            deadline_ =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
    }
    // Without waiting: a start-up asks before each of thousands of devices.
    std::string Now() { return Passed(latch_.Reason()); }
    // Waits for a stop until the deadline, or for good without one.
    std::string Wait() { return deadline_ ? Passed(latch_.WaitUntil(*deadline_)) : latch_.Wait(); }

private:
    std::string Passed(std::string why) {
        if (why.empty() && deadline_ && Clock::now() >= *deadline_) {
            std::ostringstream text;
            text << seconds_ << " s passed";
            why = text.str();
        }
        return why;
    }

    StopLatch& latch_;
    const double seconds_;
    std::optional<Clock::time_point> deadline_;
};

// The text as stored, valid UTF-8, with what was changed or is worth knowing said of `what`
// ("the object-name of analog-input 22220") into `lines`.
void StorableText(std::optional<std::string>& text, const std::string& what, std::vector<std::string>& lines) {
    if (!text) return;
    std::size_t replaced = 0;
    *text = ValidUtf8(*text, &replaced);
    std::string said;
    if (replaced > 0) said = "is not UTF-8: stored with " + std::to_string(replaced) + " byte(s) replaced by U+FFFD";
    if (text->find('\0') != std::string::npos) {
        said += (said.empty() ? "" : ", and ") + std::string("holds a NUL byte: stored whole, shown as \\u0000");
    }
    if (!said.empty()) lines.push_back(what + " " + said);
}

// The names of each device's values into the history, before any device starts: a device that
// does not give them is one line, never a refused run. Saved in one transaction that waits for
// another process's lock only briefly: the names are not worth holding up the start.
void StoreStartNames(HistoryDb& db, const DeviceProvider& provider, const std::vector<DeviceConfig>& devices,
                     bool askDevices, StopLatch& latch) {
    std::string model;
    if (const Result<DevicePtr> probe = provider.TryCreate()) model = (*probe)->DeviceType();
    const auto readMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<DeviceNames> all = ReadStartNames(devices, model, askDevices, latch);
    for (DeviceNames& d : all) {
        if (!d.identityProblem.empty()) PrintMessage(DeviceLine(d.id, "problem: " + d.identityProblem));
        if (!d.note.empty()) {
            PrintMessage(DeviceLine(d.id, d.answered ? d.note + "; the history shows those by instance"
                                                     : "names not read: " + d.note + "; its history shows instances"));
        }
        std::vector<std::string> lines;
        for (StoredName& n : d.names) {
            const std::string object = "analog-input " + std::to_string(n.instance);
            StorableText(n.objectName, "the object-name of " + object, lines);
            StorableText(n.signalName, "the settings file's signal name of " + object, lines);
        }
        for (const std::string& line : lines) PrintMessage(DeviceLine(d.id, line));
    }
    std::string error;
    db.SetBusyWait(std::chrono::milliseconds(200));
    bool saved = db.Begin(error);
    for (const DeviceNames& d : all) saved = saved && db.SaveNames(d.id, readMs, d.names, error);
    saved = saved && db.Commit(error);
    if (!saved) {
        db.Rollback();
        PrintMessage("names not saved to " + db.Path() + ": " + error + "; the history shows values by instance");
    }
    db.SetBusyWait(kBusyWaitAtOpen);
}

// Thousands of devices start from several threads: a start is mostly the kernel making the
// device's thread, and a lone starter waited for a CPU behind the threads it had already made.
// Up to a few hundred devices start one after another, in the order of the configuration.
constexpr std::size_t kDevicesPerStarter = 256, kMostStarters = 8;

// Starts the devices of the configuration into s.devices, in its order, until a stop; the
// reason of that stop, or "" when every device was tried. `tried` hears how many have been, one
// call at a time.
std::string StartDevices(Session& s, const DeviceProvider& provider, const std::vector<DeviceConfig>& configs,
                         StopCheck& stop, const std::function<void(std::size_t)>& tried) {
    s.devices.resize(configs.size());
    std::mutex reasonMutex;
    std::string reason;
    std::size_t done = 0;
    SideBySide(configs.size(), kDevicesPerStarter, kMostStarters, [&](std::size_t i) {
        std::string why = stop.Now();
        if (!why.empty()) {
            const std::lock_guard<std::mutex> lock(reasonMutex);
            if (reason.empty()) reason = why;
            return false;
        }
        s.devices[i] = AddDevice(s, provider, configs[i]);
        const std::lock_guard<std::mutex> lock(reasonMutex);
        tried(++done);
        return true;
    });
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(), [](const Device& d) { return !d.device; }),
                    s.devices.end());
    return reason;
}

}  // namespace

int RunHost(const RunOptions& o) {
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
    if (o.threadStackKib > 0) {
        std::string error;
        if (!SetDefaultThreadStack(o.threadStackKib, error)) {
            throw HostError(kExitUsage, "--thread-stack " + std::to_string(o.threadStackKib) + ": " + error);
        }
        // Tried at once: a size the system takes may still be one no thread of this build starts
        // with (a sanitizer's own needs), and every thread after would fail for it.
        try {
            std::thread([] {}).join();
        } catch (const std::system_error& e) {
            throw HostError(kExitUsage, "--thread-stack " + std::to_string(o.threadStackKib) +
                                            ": no thread starts with a " + std::to_string(o.threadStackKib) +
                                            " KiB stack in this build (" + e.code().message() + "); give a larger one");
        }
    }
    const HostConfig config = OrExit(LoadConfig(o.configPath), kExitConfig);
    std::vector<std::string> limitLines;
    const Limits limits = RaiseAndReadLimits(limitLines);
    for (const std::string& line : LimitProblems(limits, config.devices.size())) limitLines.push_back(line);
    for (const std::string& line : limitLines) PrintMessage(line);

    std::unique_ptr<PluginLog> pluginLog;  // after the devices, which write to it
    DbWriterMark dbMark;                   // after the database, whose locks its close would drop
    Session s;
    const PluginHandle plugin = OrExit(PluginHandle::Load(o.pluginPath), kExitPlugin);
    const DeviceProvider provider = OrExit(plugin.SocketDeviceProvider(), kExitPlugin);
    OrExit(RefuseSettingsFilesThatBlock(provider, config.devices), kExitConfig);

    // The trace comes last: opening it truncates, and nothing after it can fail.
    CreatedFiles created;
    // Before any device: from here on the plug-in's lines go there.
    if (!o.pluginLog.empty()) {
        created.Watch(o.pluginLog);
        pluginLog = OrExit(PluginLog::Open(o.pluginLog), kExitFiles);
    }
    created.Watch(o.dbPath, {"-wal", "-shm", "-journal"});
    s.db = std::make_unique<HistoryDb>(o.dbPath);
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
    StoreStartNames(*s.db, provider, config.devices, !o.noNames, latch);
#if defined(__GLIBC__)
    // What the names read freed stays in the allocator, most of it touched, and the devices'
    // long-lived allocations that come next would keep it so: a few KiB for every device for the
    // whole run. Given back to the system before the first device starts.
    ::malloc_trim(0);
#endif

    std::vector<uint32_t> ids;
    std::vector<uint32_t> sampling;  // a device without an address never publishes a round
    for (const DeviceConfig& d : config.devices) {
        ids.push_back(d.id);
        if (Samples(d)) sampling.push_back(d.id);
    }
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

    // Which build runs, from the loaded file itself; said once nothing can refuse the run.
    PrintMessage("plug-in " + DescribeNotes(plugin.Notes()));
    // A run started from the wrong folder loads no signal map, which the plug-in says only once
    // per device, among its other lines.
    const std::vector<MissingSettings> missing = DevicesWithoutSettingsFile(provider, config.devices);
    for (const MissingSettings& m : missing) PrintMessage(MissingSettingsLine(m));
    std::string started =
        "plug-in " + o.pluginPath + ", " + std::to_string(ids.size()) + " device(s), history in " + o.dbPath;
    if (s.trace) started += ", trace in " + o.tracePath;
    if (s.cache) started += ", cache in " + o.cacheDir;
    PrintMessage(started);
    if (!otherWriter.empty()) PrintMessage(otherWriter);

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
    if (reason.empty()) {
        reason = stop.Wait();
    } else {
        reason += " during start-up, " + std::to_string(s.devices.size()) + " of " +
                  std::to_string(config.devices.size()) + " device(s) started";
    }
    // Before the first line: standard error may be a pipe nobody reads.
    signals.StartDeadline();
    // The last block stays above the stop's lines.
    if (s.status) s.status->Stop();
    PrintMessage("stopping: " + reason);

    s.watch->StopThread();
    s.StopDevices();
    s.controller->Event(RunStopEvent(reason, s.controller->Published()));
    // What the database has not taken by then stays unsaved, and is counted: a stop is not held
    // up by a database another process keeps locked.
    const HistoryWriter::Outcome history = s.controller->FinishHistory(Clock::now() + std::chrono::milliseconds(500));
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
    std::string error;
    const bool closed = s.db->Close(error);
    s.db.reset();
    dbMark.Release();
    // A failed last checkpoint (a full disk) loses nothing committed, and the counts still come.
    if (!closed) PrintMessage("closing database " + o.dbPath + ": " + error);
    PrintMessage("stopped; " + std::to_string(rows) + " record(s) saved to " + o.dbPath);
    if (lost > 0) {
        PrintMessage(std::to_string(lost) + " record(s) lost: " + o.dbPath +
                     (history.unsaved == lost ? " did not take them before the stop" : " refused them (see above)"));
    }
    const int outcome = RunOutcome(o, ids, published, rows, missing);
    return lost > 0 || !closed ? kExitFailure : outcome;
}

}  // namespace host
