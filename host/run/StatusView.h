// Where a run's devices stand, in one compact block every few seconds: on standard error (redrawn
// in place on a terminal of its own, appended elsewhere) and in a file rewritten whole each time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/Result.h"
#include "host/process/PeriodicWorker.h"
#include "host/run/FailureRun.h"
#include "host/run/SilenceWatch.h"

namespace host {

// What a block is made of besides the devices' states.
struct StatusFacts {
    std::chrono::steady_clock::duration elapsed{};
    std::size_t configured = 0;  // devices in the config
    std::size_t started = 0;     // of them, started so far
    bool starting = false;       // the start-up is still under way
    std::size_t withoutIp = 0;   // configured devices that sample nothing
    uint64_t saved = 0, lost = 0;
};

// The block, one line each, ended by a newline, without the "oskvel-host: " of stderr. `head`
// opens it ("status", "stopped").
std::string StatusBlock(const std::string& head, const StatusFacts& facts,
                        const std::vector<SilenceWatch::DeviceState>& devices);

// Replaces `file` whole with `block` by the rule of every output (OutputFile.h: a temporary file
// beside it, renamed; a FIFO, device, link or read-only file refused).
Result<Done> WriteStatusFile(const std::string& file, const std::string& block);

class StatusView {
public:
    using Clock = std::chrono::steady_clock;
    // The record counts, asked for at each block.
    using Counts = std::function<void(uint64_t& saved, uint64_t& lost)>;

    // Blocks every `every`: on stderr when `toStderr`, into `file` unless it is empty.
    StatusView(SilenceWatch& watch, Counts counts, StatusFacts facts, Clock::time_point start, Clock::duration every,
               bool toStderr, std::string file);
    ~StatusView();
    StatusView(const StatusView&) = delete;
    StatusView& operator=(const StatusView&) = delete;

    // A block is drawn on the terminal, where nothing else may draw a footer.
    bool DrawsFooter() const { return footer_; }
    void Started(std::size_t started, bool starting);
    void StartThread();
    // The thread ended; the terminal keeps the last block drawn.
    void Stop();
    // After Stop, once the history is finished: a last block headed "stopped" into the file,
    // with what the history writer saved and lost in the end.
    void Final(uint64_t saved, uint64_t lost);

private:
    std::string Block(const std::string& head, Clock::time_point now, const Counts& counts);
    void Tick();
    void ToFile(const std::string& block);

    SilenceWatch& watch_;
    const Counts counts_;
    const StatusFacts facts_;
    const Clock::time_point start_;
    const Clock::duration every_;
    const bool toStderr_;
    const bool footer_;
    const std::string file_;
    std::atomic<std::size_t> started_{0};
    std::atomic<bool> starting_{true};

    // The worker's alone, and Stop's once it has ended.
    Clock::time_point next_;
    FailureRun fileRefusals_;
    std::unique_ptr<PeriodicWorker> worker_;
};

}  // namespace host
