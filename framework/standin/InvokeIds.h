// The invoke ids of the requests that go out from one local socket: handed out in sequence,
// never one that an outstanding request holds. A device may remember a request by its source
// address, port and invoke id and answer a repeat of it with its earlier reply (one independent
// stack keeps them 6 s), so two clients that send from one port must not draw their ids apart.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace bacnet {

class InvokeIds {
public:
    using WallClock = std::chrono::system_clock;
    // Paced ids follow the wall clock, one per 29 ms: the 256 ids take 7.4 s to come round, so
    // that even with 46 ids taken ahead of the clock (a burst of requests at once: the names read
    // at start is 18, a round 9; and the start below) none returns within the 6 s a duplicate
    // cache keeps a request; and a process that starts on a port after another has gone starts
    // past every id the other sent, unless that one's ids ran ahead of the clock by more than the
    // time between them (a start's 27 requests run about a second ahead), it sent more than 34
    // requests a second, or the clock was stepped back.
    static constexpr std::chrono::milliseconds kPace{29};

    // For a socket of one client's own (an ephemeral port): in sequence from `first`, and used
    // by that client alone (whose owner serialises its calls), so never locked.
    explicit InvokeIds(uint8_t first);
    // Paced, on `clock` (the wall clock when empty).
    explicit InvokeIds(std::function<WallClock::time_point()> clock);

    // The ids of local port `port` of address family `family` (AF_INET, AF_INET6), paced and
    // shared by every client of this process that sends from it, for as long as the process lives.
    static std::shared_ptr<InvokeIds> ForPort(int family, uint16_t port);

    // The next id in sequence that no outstanding request holds, held from now on; when all 256
    // are held (never with one request a client), the next in sequence all the same.
    uint8_t Take();
    // The request that held `id` is settled.
    void Release(uint8_t id);
    // The next `n` ids in sequence are passed over: a device remembers some of them from
    // another client or process.
    void SkipAhead(unsigned n);

    // A paced sequence starts this many ids ahead of the clock: past the ids a process that sent
    // its last round (9 requests, ahead of the clock) just before it went may still have out;
    // and up to 7 more by the process id, so that two processes started within one pace of each
    // other do not ask the same things under the same ids (which a device's memory would answer
    // with replies that look current), but different ones, which the client tells.
    static constexpr unsigned kStartLead = 12;

private:
    // Locked only when shared (ForPort's): a lock per request is dear on a small CPU.
    std::unique_lock<std::mutex> Lock() {
        return shared_ ? std::unique_lock<std::mutex>(mutex_) : std::unique_lock<std::mutex>();
    }

    std::mutex mutex_;
    bool shared_ = false;
    std::function<WallClock::time_point()> clock_;  // empty: not paced
    uint64_t counter_ = 0;                          // the last id handed out, in full
    std::bitset<256> held_;
};

}  // namespace bacnet
