// Running the plug-in. Start-up checks everything that can be wrong before the first device
// exists; teardown ends every device (and so its thread) before anything it calls goes. The
// plug-in's library is held by its provider and devices, not by this file's order.
#include "HostRun.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HistoryDb.h"
#include "DeviceStart.h"
#include "HostConfig.h"
#include "HostController.h"
#include "HostError.h"
#include "HostMessage.h"
#include "PluginHandle.h"
#include "QVXBacNetDevice.h"
#include "RecordCache.h"
#include "ResourceLimits.h"
#include "SilenceWatch.h"
#include "StdoutTap.h"
#include "StopSignal.h"
#include "TraceLog.h"

namespace host {

namespace {

struct Device {
    uint32_t id = 0;
    DevicePtr device;
};

// What a run holds, in the order it is made. Members go in reverse, the devices first.
struct Session {
    std::unique_ptr<HistoryDb> db;
    std::unique_ptr<TraceLog> trace;
    std::unique_ptr<RecordCache> cache;
    std::unique_ptr<SilenceWatch> watch;
    std::unique_ptr<StdoutTap> tap;  // before the devices print, after they have gone
    std::shared_ptr<HostController> controller;
    std::vector<Device> devices;

    ~Session() { StopDevices(); }
    // Every device's wait is interrupted before the first is destroyed, so that their waits
    // overlap instead of adding up; then newest first, each device's destructor stops and joins
    // its thread.
    void StopDevices() {
        for (const Device& d : devices) {
            if (auto* bacnetDevice = dynamic_cast<QVXBacNetDevice*>(d.device.get())) bacnetDevice->InterruptLink();
        }
        while (!devices.empty()) devices.pop_back();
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
    void Watch(const std::string& path, std::initializer_list<const char*> companions = {}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
        files_.push_back(path);
        for (const char* suffix : companions) files_.push_back(path + suffix);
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

// What the cache held for a device before it started; read before the device's first round can
// overwrite it.
struct CachedRecord {
    RecordCache::Lookup lookup = RecordCache::Lookup::Absent;
    std::string bytes, error;
};

CachedRecord ReadCache(const RecordCache& cache, uint32_t id) {
    CachedRecord r;
    r.lookup = cache.Load(id, r.bytes, r.error);
    return r;
}

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const Device& d, const CachedRecord& cached) {
    const std::string& bytes = cached.bytes;
    const std::string& error = cached.error;
    const std::string path = cache.PathOf(d.id);
    switch (cached.lookup) {
    case RecordCache::Lookup::Absent:
        return;
    case RecordCache::Lookup::Unreadable:
        PrintMessage(DeviceLine(d.id, "cannot read cached record " + path + ": " + error + "; left in place"));
        return;
    case RecordCache::Lookup::Found:
        break;
    }
    try {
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

void AddDevice(Session& s, const DeviceProvider& provider, const DeviceConfig& config) {
    CachedRecord cached;
    if (s.cache) cached = ReadCache(*s.cache, config.id);
    if (!config.settings["ip"].isString() || config.settings["ip"].asString().empty()) {
        PrintMessage(DeviceLine(config.id, "no \"ip\" in its settings, so it reads nothing"));
    }
    DevicePtr device = StartDevice(provider, s.controller, config.id, config.settings,
                                   [&config](StartStep step, const std::string& what) {
                                       PrintMessage(DeviceLine(
                                           config.id, step == StartStep::InitSetting
                                                          ? what + "; the device keeps running with what was loaded"
                                                          : what));
                                   });
    s.devices.push_back(Device{config.id, std::move(device)});
    if (s.cache) ReplayCache(*s.cache, s.devices.back(), cached);
}

}  // namespace

int RunHost(const RunOptions& o) {
    // Before any thread exists, the plug-in's included, so that every thread inherits it.
    BlockStopSignals();
    if (o.threadStackKib > 0) {
        std::string error;
        if (!SetDefaultThreadStack(o.threadStackKib, error)) {
            throw HostError(kExitUsage, "--thread-stack " + std::to_string(o.threadStackKib) + ": " + error);
        }
    }
    const HostConfig config = LoadConfig(o.configPath);
    std::vector<std::string> limitLines;
    const Limits limits = RaiseAndReadLimits(limitLines);
    for (const std::string& line : LimitProblems(limits, config.devices.size())) limitLines.push_back(line);
    for (const std::string& line : limitLines) PrintMessage(line);

    StopLatch latch;
    SignalWaiter signals(latch);
    Session s;
    const DeviceProvider provider = PluginHandle(o.pluginPath).SocketDeviceProvider();

    // The trace comes last: opening it truncates, and nothing after it can fail.
    CreatedFiles created;
    created.Watch(o.dbPath, {"-wal", "-shm"});
    s.db = std::make_unique<HistoryDb>(o.dbPath);
    if (!o.cacheDir.empty()) {
        created.WatchDir(o.cacheDir);
        s.cache = std::make_unique<RecordCache>(o.cacheDir);
    }
    if (!o.tracePath.empty()) s.trace = std::make_unique<TraceLog>(o.tracePath);
    created.Keep();

    std::vector<uint32_t> ids;
    std::vector<SilenceWatch::Watched> sampling;  // a device without an address never publishes a round
    for (const DeviceConfig& d : config.devices) {
        ids.push_back(d.id);
        const Json::Value& ip = d.settings["ip"];
        if (ip.isString() && !ip.asString().empty()) sampling.push_back({d.id, ip.asString()});
    }
    s.watch = std::make_unique<SilenceWatch>(sampling, std::this_thread::get_id(), SilenceWatch::Clock::now(),
                                             [](const std::string& m) { PrintMessage(m); });
    SilenceWatch* watch = s.watch.get();
    s.tap = std::make_unique<StdoutTap>(
        [watch](std::thread::id writer, const std::string& line) {
            watch->Line(writer, line, SilenceWatch::Clock::now());
        },
        true);
    s.controller =
        std::make_shared<HostController>(*s.db, s.trace.get(), s.cache.get(), ids, o.rounds, latch, s.watch.get());

    std::string started = "plug-in " + o.pluginPath + ", " + std::to_string(ids.size()) + " device(s), history in " +
                          o.dbPath;
    if (s.trace) started += ", trace in " + o.tracePath;
    if (s.cache) started += ", cache in " + o.cacheDir;
    PrintMessage(started);

    for (const DeviceConfig& d : config.devices) AddDevice(s, provider, d);
    s.watch->StartThread();

    std::string reason;
    if (o.seconds > 0.0) {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.seconds));
        reason = latch.WaitUntil(deadline);
        if (reason.empty()) {
            std::ostringstream text;
            text << o.seconds << " s passed";
            reason = text.str();
        }
    } else {
        reason = latch.Wait();
    }
    PrintMessage("stopping: " + reason);

    s.watch->StopThread();
    s.StopDevices();
    const uint64_t rows = s.controller->HistoryRows();
    const uint64_t lost = s.controller->LostRecords();
    s.controller.reset();
    s.tap.reset();
    s.watch.reset();
    s.trace.reset();
    s.cache.reset();
    std::string error;
    const bool closed = s.db->Close(error);
    s.db.reset();
    if (!closed) {
        PrintMessage("closing database " + o.dbPath + ": " + error);
        return kExitFailure;
    }
    PrintMessage("stopped; " + std::to_string(rows) + " record(s) saved to " + o.dbPath);
    if (lost > 0) {
        PrintMessage(std::to_string(lost) + " record(s) lost: " + o.dbPath + " refused them (see above)");
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace host
