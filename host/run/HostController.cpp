// The host operations: the trace line queued first, then what the host keeps of the call.
#include "host/run/HostController.h"

#include <time.h>

#include <chrono>
#include <exception>

#include "bacnet/Names.h"
#include "framework/standin/BacnetClient.h"
#include "host/link/CauseHint.h"
#include "host/process/HostMessage.h"
#include "host/process/StopSignal.h"
#include "host/record/Record.h"
#include "host/run/RecordCache.h"
#include "host/run/SilenceWatch.h"
#include "host/run/TraceLog.h"

namespace host {

namespace {

// The system clock's milliseconds, without the 64-bit division (a library call on a 32-bit CPU)
// that converting its nanoseconds takes: a few times every device round.
int64_t NowMs() {
    // CLOCK_REALTIME, because these times are stored with the history as times of day; intervals
    // elsewhere use a steady clock.
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // The nanoseconds are below 1,000,000,000 and fit a 32-bit long, so that division stays
    // narrow: 12 s and 345,678,901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<long>(t.tv_nsec) / 1000000;
}

// The two members each trace line starts from; the caller's fill adds the rest.
Json::Value Call(const char* name, uint32_t dataId) {
    Json::Value line(Json::objectValue);
    line["call"] = name;
    line["device"] = dataId;
    return line;
}

// What a line says of the cause before: nothing when it was said once, by the line before.
std::string TimesOf(const char* which, unsigned long times) {
    if (times <= 1) return "";
    return std::string(" (the ") + which + " cause " + std::to_string(times) + " times in all)";
}

Json::Value RuleJson(const rule_value& rv) {
    Json::Value r(Json::objectValue);
    r["level"] = rv.level;
    r["key"] = rv.key;
    r["alarmId"] = rv.alarmId;
    r["value"] = rv.value;
    r["message"] = rv.message;
    r["active"] = rv.active;
    return r;
}

// Set on a thread while it replays a cached record.
thread_local bool tReplaying = false;

}  // namespace

// The mark belongs to the thread, so a replay for one device does not touch records that other
// threads save meanwhile. It is a plain flag, not a count: scopes must not be nested, as the inner
// one's end would clear it for the outer.
HostController::ReplayScope::ReplayScope() { tReplaying = true; }
HostController::ReplayScope::~ReplayScope() { tReplaying = false; }

// The database, trace, cache and latch are borrowed and must outlive the controller. The trace,
// the cache and the watch may be null, and each use below checks for that.
HostController::HostController(HistoryDb& db, TraceLog* trace, const RecordCache* cache,
                               const std::vector<uint32_t>& devices, unsigned long rounds, StopLatch& latch,
                               SilenceWatch* watch, std::size_t historyBound)
    : trace_(trace),
      history_(std::make_unique<HistoryWriter>(db, trace, historyBound)),
      cache_(cache != nullptr ? std::make_unique<CacheWriter>(*cache) : nullptr),
      rounds_(rounds),
      latch_(latch),
      watch_(watch) {
    for (uint32_t id : devices) published_[id] = 0;
    // How many devices have yet to reach `rounds`. Taken from the map rather than the list, so an
    // id given twice counts once. Zero rounds means no limit.
    behind_ = rounds_ > 0 ? published_.size() : 0;
}

// Waits for no queued write. To give the history time, call FinishHistory with a later deadline
// before this; the history's part of this second call then returns at once.
HostController::~HostController() { FinishHistory(std::chrono::steady_clock::now()); }

HistoryWriter::Outcome HostController::FinishHistory(std::chrono::steady_clock::time_point deadline) {
    if (cache_) cache_->Finish();
    return history_->Finish(deadline);
}

// The host's messages go to standard error, whole lines.
void HostController::Report(uint32_t dataId, const std::string& what) {
    PrintMessage("device " + std::to_string(dataId) + ": " + what);
}

// Runs the body of a host operation so that a std::exception ends here as a message and the
// `failed` value, not in the device code that made the call. Other exceptions pass through. The
// type of `failed` sets the return type: 0 gives int, false gives bool.
template <typename Result, typename Body>
Result HostController::Guarded(const char* call, uint32_t dataId, Result failed, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        Report(dataId, std::string(call) + ": " + e.what());
        return failed;
    }
}

// Without a trace it returns null and does not run `fill`, so an untraced call spends nothing on
// hex or JSON. The history writer takes null as no line.
template <typename Fill>
Json::Value HostController::Line(const char* call, uint32_t dataId, Fill fill) const {
    if (trace_ == nullptr) return Json::Value();
    Json::Value line = Call(call, dataId);
    fill(line);
    return line;
}

// For calls that save nothing in the history. The line still goes through the history queue, which
// keeps it in order with the lines that travel with a save.
template <typename Fill>
void HostController::Traced(const char* call, uint32_t dataId, Fill fill) {
    if (trace_ != nullptr) history_->TraceOnly(dataId, Line(call, dataId, fill));
}

// A device's finished round. The round is counted last, after the trace, the cache, the link and
// the watch have it, so the round that stops the run has been handed on first. An exception on the
// way returns 0 and leaves it uncounted.
int HostController::SendSP(uint32_t dataId, int spId, const unsigned char* data, unsigned int length, bool flag) {
    return Guarded("SendSP", dataId, 0, [&] {
        Traced("SendSP", dataId, [&](Json::Value& line) {
            line["spId"] = spId;
            line["length"] = length;
            line["flag"] = flag;
            line["hex"] = LowerHex(data, length);
        });
        if (cache_) cache_->Put(dataId, data, length);
        LinkPublished(dataId);
        if (watch_ != nullptr) watch_->Published(dataId, SilenceWatch::Clock::now());
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = published_.find(dataId);
        if (it != published_.end()) {
            ++it->second;
            // Equality, so each device lowers behind_ once, however many rounds it goes on for.
            // With three rounds and two devices, the first to reach 3 brings behind_ from 2 to 1
            // and the second to 0, which stops the run. An id not given to the constructor has no
            // entry and is not counted.
            if (it->second == rounds_ && --behind_ == 0) {
                latch_.Stop(std::to_string(rounds_) + (rounds_ == 1 ? " round" : " rounds") + " done");
            }
        }
        return 1;
    });
}

int HostController::Reset(uint32_t dataId) {
    return Guarded("Reset", dataId, 0, [&] {
        Traced("Reset", dataId, [](Json::Value&) {});
        return 1;
    });
}

// Only traced: no threshold is evaluated here, and 1 says that the call was taken.
int HostController::CheckThreshold(uint32_t dataId, const std::string& id, const std::string& name, float value,
                                   int kind) {
    return Guarded("CheckThreshold", dataId, 0, [&] {
        Traced("CheckThreshold", dataId, [&](Json::Value& line) {
            line["id"] = id;
            line["name"] = name;
            line["value"] = static_cast<double>(value);
            line["kind"] = kind;
        });
        return 1;
    });
}

// Only traced, like CheckThreshold; alarms reach the database through DoBatchCheckThreshold.
int HostController::CheckThresholdBool(uint32_t dataId, int level, const std::string& key, const std::string& alarmId,
                                       const std::string& valueText, const std::string& message, bool active,
                                       uint16_t flag) {
    return Guarded("CheckThresholdBool", dataId, 0, [&] {
        Traced("CheckThresholdBool", dataId, [&](Json::Value& line) {
            line["level"] = level;
            line["key"] = key;
            line["alarmId"] = alarmId;
            line["valueText"] = valueText;
            line["message"] = message;
            line["active"] = active;
            line["flag"] = flag;
        });
        return 1;
    });
}

// The writes below are queued behind their trace lines; the database's answer comes later, on
// the writer's thread, which says what it refuses.
int HostController::CheckAOReport(uint32_t dataId, const std::string& id, float value) {
    return Guarded("CheckAOReport", dataId, 0, [&] {
        Json::Value line = Line("CheckAOReport", dataId, [&](Json::Value& l) {
            l["id"] = id;
            l["value"] = static_cast<double>(value);
        });
        // 0 means the queue had no room and the report is lost. 1 means queued, not yet saved.
        return history_->AoReport(dataId, NowMs(), id, value, std::move(line)) ? 1 : 0;
    });
}

// True when at least one rule is active; an empty list gives false.
bool HostController::DoBatchCheckThreshold(uint32_t dataId, const std::vector<rule_value>& rules) {
    return Guarded("DoBatchCheckThreshold", dataId, false, [&] {
        bool anyActive = false;
        for (const rule_value& rv : rules) anyActive = anyActive || rv.active;
        Json::Value line = Line("DoBatchCheckThreshold", dataId, [&](Json::Value& l) {
            Json::Value list(Json::arrayValue);
            for (const rule_value& rv : rules) list.append(RuleJson(rv));
            l["rules"] = list;
            l["result"] = anyActive;
        });
        // The answer is about the rules, so a full queue does not change it; the writer counts and
        // reports that loss itself.
        history_->Alarms(dataId, NowMs(), rules, std::move(line));
        return anyActive;
    });
}

int HostController::SaveDeviceHistory(uint32_t dataId, const unsigned char* data, unsigned int length) {
    return Guarded("SaveDeviceHistory", dataId, 0, [&] {
        Json::Value line = Line("SaveDeviceHistory", dataId, [&](Json::Value& l) {
            l["length"] = length;
            l["hex"] = LowerHex(data, length);
        });
        // tReplaying is read here, on the calling thread, and stored with the item; the writer's
        // thread has its own copy of the flag and could not tell.
        return history_->Record(dataId, NowMs(), data, length, tReplaying, std::move(line)) ? 1 : 0;
    });
}

int HostController::InitSetting(uint32_t dataId, const Json::Value& settings) {
    return Guarded("InitSetting", dataId, 0, [&] {
        Traced("InitSetting", dataId, [&](Json::Value& line) { line["settings"] = settings; });
        return 1;
    });
}

// Called for a send or a receive, good or failed. A failure becomes a history event and perhaps a
// message, through LinkFailed; a good call leaves the link's record alone, since only a published
// round ends a run of failures.
void HostController::LinkReport(uint32_t dataId, const LinkCall& call) {
    const bool send = call.op == LinkCall::Op::Send;
    const char* name = send ? "Send_Read_Property_Request_Address" : "Receive";
    const bacnet::Exchange* x = call.exchange;
    auto failed = [&] {
        // A device being stopped cuts its wait short: that says nothing about its link.
        if (call.ok || (x != nullptr && x->interrupted)) return;
        // Has its own catch because the untraced path below calls it outside Guarded.
        try {
            const std::string cause = x != nullptr && !x->cause.empty() ? x->cause : "no cause given";
            std::string line;
            {
                std::lock_guard<std::mutex> lock(linkMutex_);
                line = LinkFailed(dataId, send,
                                  bacnet::ObjectTypeName(call.objectType) + " " + std::to_string(call.instance), cause,
                                  x != nullptr ? x->retries : 0);
            }
            // Said once the lock is free: a slow standard error holds up this device alone.
            if (!line.empty()) Report(dataId, line);
        } catch (const std::exception& e) {
            Report(dataId, std::string(name) + ": " + e.what());
        }
    };
    // Before the failure is handled, and only for a send that worked: the watch hears of a failed
    // call through LinkFailed instead.
    if (send && call.ok && watch_ != nullptr) watch_->Sent(dataId);
    // A foreign-device registration that came to something new: a line of its own, as it happens.
    if (x != nullptr && !x->registration.empty()) Report(dataId, x->registration);
    // Untraced, a good call costs a lookup at most, and a failed one takes the link lock alone.
    if (trace_ == nullptr) return failed();
    Guarded(name, dataId, 0, [&] {
        Traced(name, dataId, [&](Json::Value& line) {
            line["objectType"] = call.objectType;
            line["instance"] = call.instance;
            line["property"] = call.property;
            line["ok"] = call.ok;
            if (x != nullptr) {
                // A send shows the request and a receive the reply; an empty frame, as when no
                // reply came, leaves `hex` out.
                const std::vector<uint8_t>& frame = send ? x->request : x->reply;
                if (!frame.empty()) line["hex"] = LowerHex(frame.data(), frame.size());
                if (!x->cause.empty()) line["cause"] = x->cause;
                line["us"] = static_cast<Json::UInt64>(x->micros);
            }
        });
        // After the trace line, so that the call stands in the queue ahead of the event it causes.
        failed();
        return 0;
    });
}

// Called with linkMutex_ held.
std::string HostController::LinkFailed(uint32_t dataId, bool send, const std::string& object, const std::string& cause,
                                       unsigned retries) {
    // The object is part of the text compared below, so the same cause on another object counts as
    // a new one.
    const std::string failure =
        std::string(send ? "send failed: " : "receive failed: ") + object + ": " + WithCauseHint(cause);
    LinkEvent event;
    event.device = dataId;
    event.atMs = NowMs();
    event.kind = event_kind::kRoundFailed;
    event.object = object;
    event.cause = cause;
    event.retries = retries;
    event.detail = send ? "{\"call\":\"send\"}" : "{\"call\":\"receive\"}";
    // Each failure is an event of its own, even when the message is held back as a repeat. The
    // event keeps the bare cause, without the hint.
    history_->Event(std::move(event));
    Link& link = links_[dataId];
    ++link.failedRounds;
    std::string line;
    // A repeat is only counted and returns an empty line, which the caller does not print. If one
    // cause comes three times and then another, the first gives a line, the next two none, and the
    // fourth a line ending "(the previous cause 3 times in all)".
    if (link.cause == failure) {
        ++link.causeTimes;
    } else {
        line = failure + TimesOf("previous", link.causeTimes);
        link.cause = failure;
        link.causeTimes = 1;
    }
    if (watch_ != nullptr) watch_->Failed(dataId, failure);
    return line;
}

// Ends a device's run of failures when it publishes a round. With no entry in links_ there was no
// failure since the last one, and nothing is said.
void HostController::LinkPublished(uint32_t dataId) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        const auto it = links_.find(dataId);
        if (it == links_.end()) return;
        const Link& link = it->second;
        // The cause's own count is added only when it differs from the total: of five failures,
        // two with the last cause, it says so; five with the same cause need no second number.
        line = "link good again after " + Plural(link.failedRounds, "failed round", "failed rounds") +
               (link.causeTimes == link.failedRounds ? "" : TimesOf("last", link.causeTimes));
        // After the line is built, since `link` refers into this entry. The next failure starts a
        // new one and is told again, even with the same cause.
        links_.erase(it);
    }
    Report(dataId, line);
}

void HostController::Event(LinkEvent event) {
    // Zero stands for a time not given; an event that brings its own keeps it.
    if (event.atMs == 0) event.atMs = NowMs();
    history_->Event(std::move(event));
}

// Records only: alarms, reports and events that were saved are not in this count.
uint64_t HostController::HistoryRows() const { return history_->Counts().saved; }

// A copy made under the lock, so the caller can read it while devices go on publishing.
std::map<uint32_t, unsigned long> HostController::Published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

// The unsaved part stays zero until FinishHistory has counted what was left in the queue, so the
// full number is there only after it.
uint64_t HostController::LostRecords() const {
    const HistoryWriter::Outcome o = history_->Counts();
    return o.lost + o.unsaved;
}

}  // namespace host
