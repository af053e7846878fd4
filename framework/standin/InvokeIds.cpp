// Invoke ids per local socket: a counter, paced by the wall clock for a fixed port.
#include "framework/standin/InvokeIds.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

namespace bacnet {

namespace {

// Whole kPace steps since the epoch: 2900 ms gives slot 100. A clock set before the epoch gives 0,
// since a negative count cast to unsigned would become a huge slot.
uint64_t Slot(InvokeIds::WallClock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<uint64_t>(ms) / static_cast<uint64_t>(InvokeIds::kPace.count()) : 0;
}

}  // namespace

// Take increments before it hands out, so the counter starts one short of `first` modulo 256: for
// 0 it holds 255, and the first Take makes 256, which is id 0.
InvokeIds::InvokeIds(uint8_t first) : counter_(static_cast<uint64_t>(first) + 255) {}

InvokeIds::InvokeIds(std::function<WallClock::time_point()> clock)
    : clock_(clock ? std::move(clock) : [] { return WallClock::now(); }) {
    counter_ = Slot(clock_()) + kStartLead + static_cast<uint64_t>(::getpid()) % 8 - 1;
}

std::shared_ptr<InvokeIds> InvokeIds::ForPort(int family, uint16_t port) {
    static std::mutex mutex;
    static std::map<std::pair<int, uint16_t>, std::shared_ptr<InvokeIds>> ports;
    const std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<InvokeIds>& ids = ports[{family, port}];
    if (!ids) {
        ids = std::make_shared<InvokeIds>(std::function<WallClock::time_point()>{});
        // Set while the registry lock is held and before the pointer is handed out, so no caller
        // can reach this sequence with locking still off.
        ids->shared_ = true;
    }
    return ids;
}

uint8_t InvokeIds::Take() {
    const std::unique_lock<std::mutex> lock = Lock();
    ++counter_;
    // An idle sequence jumps up to the clock, while one ahead of it after a burst, or after the
    // clock was stepped back, just counts on.
    if (clock_) counter_ = std::max(counter_, Slot(clock_()));
    for (int skipped = 0; skipped < 256 && held_[counter_ % 256]; ++skipped) ++counter_;
    const auto id = static_cast<uint8_t>(counter_ % 256);
    held_[id] = true;
    return id;
}

void InvokeIds::SkipAhead(unsigned n) {
    const std::unique_lock<std::mutex> lock = Lock();
    counter_ += n;
}

void InvokeIds::Release(uint8_t id) {
    const std::unique_lock<std::mutex> lock = Lock();
    held_[id] = false;
}

}  // namespace bacnet
