// A loopback BACnet/IP responder thread for the benchmarks, in two modes of one design: Codec
// decodes each ReadProperty and encodes its Complex-ACK with the project's codec; Echo sends a
// fixed, pre-encoded reply to whatever arrives, which is the floor for a request/reply on UDP.
//
// One blocking recvfrom() and one sendto() per request in both modes, so the only difference
// between them is the codec work. The thread stops in the destructor and after `maxLifetime`.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"
#include "oskvel_facts.h"

namespace bench {

using oskvel_facts::kInstances;
constexpr const float (&kValues)[oskvel_facts::kValueCount] = oskvel_facts::kSimulatorValues;

// The present values the responder serves: kValues for the nine instances.
inline std::optional<float> ValueOf(uint32_t instance) {
    for (int i = 0; i < 9; ++i)
        if (kInstances[i] == instance) return kValues[i];
    return std::nullopt;
}

// The datagram the project's client sends for `instance` with invoke id `invokeId`.
inline std::vector<uint8_t> RequestFrame(uint32_t instance, uint8_t invokeId) {
    bacnet::ReadPropertyRequest r;
    r.invokeId = invokeId;
    r.instance = instance;
    r.property = bacnet::kPropertyPresentValue;
    std::vector<uint8_t> frame(bacnet::kMaxRequestFrame);
    frame.resize(bacnet::EncodeReadPropertyRequestFrame(frame.data(), frame.size(), r));
    return frame;
}

// The Complex-ACK the responder sends for that request.
inline std::vector<uint8_t> ReplyFrame(uint32_t instance, uint8_t invokeId, float value) {
    bacnet::ReadPropertyRequest r;
    r.invokeId = invokeId;
    r.instance = instance;
    r.property = bacnet::kPropertyPresentValue;
    uint8_t apdu[64];
    std::vector<uint8_t> frame(96);
    const std::size_t a = bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, r, value);
    frame.resize(bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, bacnet::ByteSpan{apdu, a}));
    return frame;
}

class BenchResponder {
public:
    enum class Mode { Codec, Echo };

    explicit BenchResponder(Mode mode, std::vector<uint8_t> echo = {},
                            std::chrono::seconds maxLifetime = std::chrono::seconds(600))
        : mode_(mode), echo_(std::move(echo)), deadline_(std::chrono::steady_clock::now() + maxLifetime) {
        thread_ = std::thread([this] { Run(); });
    }
    ~BenchResponder() {
        stop_ = true;
        thread_.join();
    }
    BenchResponder(const BenchResponder&) = delete;
    BenchResponder& operator=(const BenchResponder&) = delete;

    uint16_t Port() const { return socket_.Port(); }
    unsigned long Answered() const { return answered_; }

private:
    void Run() {
        uint8_t buf[2048];
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        uint8_t frame[96];
        const bacnet::PresentValueLookup lookup = ValueOf;
        while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(socket_.Fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;  // the receive timeout: look at stop_ again
            const uint8_t* reply = echo_.data();
            std::size_t size = echo_.size();
            if (mode_ == Mode::Codec) {
                const auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{buf, static_cast<std::size_t>(n)});
                if (!env) continue;
                const bacnet::ReadPropertyAnswer answer =
                    bacnet::AnswerReadProperty(env->apdu, lookup, apdu, sizeof apdu);
                if (!answer.request) continue;
                size = bacnet::EncodeUnicastFrame(frame, sizeof frame, false, bacnet::ByteSpan{apdu, answer.size});
                reply = frame;
            }
            // Counted before it leaves, so whoever got the reply already sees it counted.
            answered_.fetch_add(1, std::memory_order_relaxed);
            ::sendto(socket_.Fd(), reply, size, 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    const Mode mode_;
    const std::vector<uint8_t> echo_;
    const std::chrono::steady_clock::time_point deadline_;
    const LoopbackSocket socket_{"127.0.0.1", 0, 50};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> answered_{0};
    std::thread thread_;
};

}  // namespace bench
