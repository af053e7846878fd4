// A BBMD for tests on 127.0.0.1 (ephemeral port), from its own thread: answers each
// Register-Foreign-Device with the result code it is set to (or not at all), remembers who
// registered with which time-to-live, and answers a Distribute-Broadcast-To-Network from a
// registered foreign device with the datagrams `onBroadcast` makes (sent to that device, as a
// BBMD forwards an I-Am). Built on the project's codec.
//
//   LoopbackBbmd bbmd;                              // accepts every registration
//   bbmd.SetAnswer(bacnet::bvlc::kRegisterForeignDeviceNak);   // refuses them
//   bbmd.SetSilent(true);                           // answers nothing
//   bbmd.WaitForRegistrations(2, 5s); bbmd.Registrations();
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "bacnet/Envelope.h"

// Plays the BBMD side of foreign-device registration for a client under test. A private thread
// loops in Run, which hands each datagram to Handle; Handle records it, builds the replies and
// sends them back to the sender. The test's thread steers and observes it through setters, getters
// and a wait, all sharing state under `mutex_`. The socket is used without the lock, since the
// object never replaces it after construction.
class LoopbackBbmd {
public:
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    // One entry per request received, renewals and refused or unanswered ones included; `fromPort`
    // is in host byte order.
    struct Registration {
        Clock::time_point at;
        uint16_t timeToLive = 0;
        uint16_t fromPort = 0;
    };

    LoopbackBbmd() : thread_([this] { Run(); }) {}
    ~LoopbackBbmd() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        // Nothing interrupts the thread's poll, so the join can take up to its 20 ms timeout, plus
        // any datagram still being handled.
        thread_.join();
    }
    LoopbackBbmd(const LoopbackBbmd&) = delete;
    LoopbackBbmd& operator=(const LoopbackBbmd&) = delete;

    uint16_t Port() const { return socket_.Port(); }
    // Also decides how broadcasts are treated: with anything but kSuccessfulCompletion set, even a
    // device accepted earlier gets a NAK for them.
    void SetAnswer(uint16_t resultCode) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = resultCode;
    }
    // Withholds registration results only; registrations are still recorded, and broadcasts are
    // still answered.
    void SetSilent(bool silent) {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = silent;
    }
    // What to send a registered foreign device for each of its broadcasts (its NPDU given).
    void OnBroadcast(std::function<std::vector<Bytes>(bacnet::ByteSpan npdu)> make) {
        // `make` later runs on the BBMD's thread with `mutex_` held, so it must not call this
        // object's locking methods.
        std::lock_guard<std::mutex> lock(mutex_);
        onBroadcast_ = std::move(make);
    }
    std::vector<Registration> Registrations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }
    // Counts refused broadcasts too.
    unsigned Broadcasts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return broadcasts_;
    }
    // Counts from construction, not from the call: after two registrations, waiting for the next
    // one takes n = 3. False means the timeout passed first.
    bool WaitForRegistrations(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= n; });
    }

private:
    void Run() {
        Bytes buf(2048);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            pollfd p{socket_.Fd(), POLLIN, 0};
            // A timeout or a failed poll both lead back to the check of `stopping_`.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(socket_.Fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            Handle(bacnet::ByteSpan{buf.data(), static_cast<std::size_t>(n)}, from);
        }
    }

    void Handle(bacnet::ByteSpan datagram, const sockaddr_in& from) {
        const auto m = bacnet::DecodeBvlc(datagram);
        if (!m) return;
        std::vector<Bytes> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (m->function == bacnet::bvlc::kRegisterForeignDevice) {
                registrations_.push_back({Clock::now(), m->timeToLive, ntohs(from.sin_port)});
                // Kept in network byte order, as `from` has it, so the search below compares
                // without converting.
                registered_.push_back(from.sin_port);
                if (!silent_) {
                    Bytes result(bacnet::bvlc::kResultSize);
                    bacnet::EncodeBvlcResult(result.data(), result.size(), answer_);
                    out.push_back(result);
                }
            } else if (m->function == bacnet::bvlc::kDistributeBroadcastToNetwork) {
                ++broadcasts_;
                // Senders are told apart by port alone: after registering from port 50000, a
                // broadcast from 50001 is refused. The time-to-live is not applied, so entries do
                // not expire.
                const bool known = answer_ == bacnet::bvlc::kSuccessfulCompletion &&
                                   std::find(registered_.begin(), registered_.end(), from.sin_port) != registered_.end();
                if (!known) {
                    Bytes nak(bacnet::bvlc::kResultSize);
                    bacnet::EncodeBvlcResult(nak.data(), nak.size(), bacnet::bvlc::kDistributeBroadcastToNetworkNak);
                    out.push_back(nak);
                } else if (onBroadcast_) {
                    out = onBroadcast_(m->npdu);
                }
            }
        }
        // Waiters wake before the replies go out, so a finished wait does not mean the client has
        // its result yet.
        changed_.notify_all();
        for (const Bytes& b : out) {
            ::sendto(socket_.Fd(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }

    LoopbackSocket socket_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool silent_ = false;
    uint16_t answer_ = bacnet::bvlc::kSuccessfulCompletion;
    std::function<std::vector<Bytes>(bacnet::ByteSpan)> onBroadcast_;
    std::vector<Registration> registrations_;
    std::vector<in_port_t> registered_;
    unsigned broadcasts_ = 0;
    // Declared last, so that the socket, mutex and flags exist before Run starts using them.
    std::thread thread_;
};
