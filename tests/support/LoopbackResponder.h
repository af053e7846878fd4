// A BACnet/IP device for tests: answers ReadProperty on 127.0.0.1 (ephemeral port) from its own
// thread, and misbehaves on request. Built on the project's codec: link `bacnet_codec`.
//
//   LoopbackResponder dev;                       // the nine analog inputs 22220..22244 answer
//   settings["ip"] = dev.Address(); settings["port"] = dev.Port();
//   dev.SetValue(22226, 12.5f);                  // present-value of analog-input 22226
//   LoopbackResponder::Plan p;                   // what to do with one request
//   p.answer = LoopbackResponder::Answer::Error; // also Drop, Reject, Abort, OtherType, SegmentedAck
//   dev.SetPlanFor(4, p);                        // the 4th ReadProperty received (counting from 1)
//   dev.SetPlan(p);                              // every request without a plan of its own
//   p.crafted = [](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{...}; };
//   dev.WaitForRequests(9, 2s); dev.Requests();  // what arrived, in order
//   dev.SetDuplicateCache(6s);                   // a repeat of a source and invoke id within 6 s
//                                                // gets the earlier reply again (DuplicatesAnswered)
//   dev.Hold(4); ...; dev.Release(4);            // the 4th request's answer waits for Release
//
// Unknown objects get Error object/unknown-object, other properties property/unknown-property,
// an array index on present-value property/property-is-not-an-array. The thread stops by itself
// after `maxLifetime` and in the destructor; every wait inside it (delays) ends then too.
// Its replies bypass libc's sendto(), so a test may interpose that to fail the client's sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "LoopbackSocket.h"
#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"
#include "oskvel_facts.h"

class LoopbackResponder {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Answer {
        Value,         // Complex-ACK with the REAL (or the Error an unknown object/property gets)
        Drop,          // no answer (what the plan sends ahead of it still goes)
        Error,         // Error PDU with plan.errorClass / plan.errorCode
        Reject,        // Reject PDU with plan.reason
        Abort,         // Abort PDU from the server with plan.reason
        OtherType,     // Complex-ACK carrying an Unsigned instead of a REAL
        SegmentedAck,  // the first segment of a segmented Complex-ACK
    };

    struct Plan {
        Answer answer = Answer::Value;
        uint32_t errorClass = bacnet::errors::kClassObject;
        uint32_t errorCode = bacnet::errors::kCodeUnknownObject;
        uint8_t reason = 0;
        unsigned delayMs = 0;              // after the noise, before the answer
        bool answerFromOtherPort = false;  // the answer itself leaves from another port
        // Noise sent ahead of the answer, in this order:
        bool spoofed = false;      // the answer carrying wrongValue, from another port
        bool oldInvokeId = false;  // the answer carrying wrongValue, for the previous invoke id
        bool otherObject = false;  // an ACK carrying wrongValue for the next instance, this invoke id
        unsigned garbage = 0;      // datagrams of random bytes, some starting like BACnet/IP
        bool truncated = false;    // every cut of the answer, raw and with its BVLC length fixed up
        bool oversized = false;    // 1600- and 60000-byte datagrams that start like the answer
        // Datagrams of the test's own making for this request, last before the answer: from the
        // answering port, or with craftedFromOtherAddress from 127.0.0.2 on its port number.
        std::function<std::vector<Bytes>(const bacnet::ReadPropertyRequest&)> crafted;
        bool craftedFromOtherAddress = false;
        bool craftedAfterAnswer = false;  // the crafted datagrams follow the answer instead
        float wrongValue = -999.0f;
        unsigned duplicates = 0;  // copies of the answer sent right after it
    };

    struct Request {
        unsigned number = 0;  // 1 for the first ReadProperty received
        uint8_t invokeId = 0;
        uint32_t objectType = 0;
        uint32_t instance = 0;
        uint32_t property = 0;
        uint32_t arrayIndex = bacnet::kArrayAll;
        uint16_t sourcePort = 0;
    };

    explicit LoopbackResponder(std::chrono::milliseconds maxLifetime = std::chrono::seconds(60))
        : deadline_(std::chrono::steady_clock::now() + maxLifetime) {
        for (std::size_t i = 0; i < oskvel_facts::kValueCount; ++i) {
            values_[oskvel_facts::kInstances[i]] = oskvel_facts::kSimulatorValues[i];
        }
        fd_ = OpenSocket(port_);
        try {
            spoofFd_ = OpenSocket(spoofPort_);
        } catch (...) {
            ::close(fd_);
            throw;
        }
        thread_ = std::thread([this] { Run(); });
    }

    ~LoopbackResponder() {
        Stop();
        ::close(fd_);
        ::close(spoofFd_);
    }

    LoopbackResponder(const LoopbackResponder&) = delete;
    LoopbackResponder& operator=(const LoopbackResponder&) = delete;

    static std::string Address() { return "127.0.0.1"; }
    uint16_t Port() const { return port_; }
    uint16_t OtherPort() const { return spoofPort_; }  // where spoofed datagrams come from

    void SetValue(uint32_t instance, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[instance] = value;
    }
    void RemoveObject(uint32_t instance) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.erase(instance);
    }
    void SetPlan(const Plan& plan) {
        std::lock_guard<std::mutex> lock(mutex_);
        OpenOtherAddressFor(plan);
        plan_ = plan;
    }
    void SetPlanFor(unsigned requestNumber, const Plan& plan) {
        std::lock_guard<std::mutex> lock(mutex_);
        OpenOtherAddressFor(plan);
        plans_[requestNumber] = plan;
    }
    // The answer to request `requestNumber` (plan, noise and all) waits until Release, so that a
    // test forces what happens while the client waits for it, instead of hoping for it.
    void Hold(unsigned requestNumber) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(requestNumber);
    }
    void Release(unsigned requestNumber) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(requestNumber);
        }
        changed_.notify_all();
    }
    // Drops every Nth request (0: none), whatever its plan says.
    void SetDropEvery(unsigned n) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropEvery_ = n;
    }

    // Remembers each answer by the request's source address, port and invoke id for `keep`, and
    // answers a request that repeats them within that time with the remembered reply, whatever
    // it asks for, as a server that detects duplicate requests does.
    void SetDuplicateCache(std::chrono::milliseconds keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        cacheKeep_ = keep;
    }
    // Requests answered from that cache.
    unsigned DuplicatesAnswered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return duplicatesAnswered_;
    }

    unsigned RequestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(requests_.size());
    }
    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Datagrams that were not ReadProperty requests.
    unsigned OtherCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return others_;
    }
    bool WaitForRequests(unsigned n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    }
    // Until the first n requests are dealt with: everything their plans send has been sent.
    bool WaitForHandled(unsigned n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return handled_ >= n; });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // In the test's thread, so that a failure to bind shows there.
    void OpenOtherAddressFor(const Plan& plan) {
        if (plan.craftedFromOtherAddress && !otherAddress_) {
            otherAddress_ = std::make_unique<LoopbackSocket>("127.0.0.2", port_);
        }
    }

    static int OpenSocket(uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("LoopbackResponder: socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("LoopbackResponder: bind failed");
        }
        port = ntohs(a.sin_port);
        return fd;
    }

    // False once stopping or past the lifetime; waits for Release otherwise.
    bool WaitWhileHeld(unsigned number) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, deadline_, [&] { return stopping_ || held_.count(number) == 0; });
        return !stopping_ && std::chrono::steady_clock::now() < deadline_;
    }

    // False once stopping or past the lifetime; waits `ms` otherwise.
    bool Pause(unsigned ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = std::min(deadline_, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
        changed_.wait_until(lock, until, [&] { return stopping_; });
        return !stopping_ && std::chrono::steady_clock::now() < deadline_;
    }

    void Run() {
        Bytes buf(65536);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_ || std::chrono::steady_clock::now() >= deadline_) return;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            Handle(bacnet::ByteSpan{buf.data(), static_cast<std::size_t>(n)}, from);
        }
    }

    void Handle(bacnet::ByteSpan datagram, const sockaddr_in& from) {
        const auto env = bacnet::DecodeEnvelope(datagram);
        Plan plan;
        bool drop = false;
        unsigned number = 0;
        const LoopbackSocket* otherAddress = nullptr;
        std::tuple<in_addr_t, in_port_t, uint8_t> cacheKey;
        Bytes remembered;
        bool remember = false;
        uint8_t value[bacnet::kMaxAnswerApdu];
        bacnet::ReadPropertyAnswer valueAnswer;  // what Answer::Value sends
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (env) {
                const auto lookup = [this](uint32_t instance) -> std::optional<float> {
                    const auto it = values_.find(instance);
                    return it == values_.end() ? std::nullopt : std::optional<float>(it->second);
                };
                valueAnswer = bacnet::AnswerReadProperty(env->apdu, lookup, value, sizeof value);
            }
            const auto& rp = valueAnswer.request;
            if (!rp) {
                ++others_;
                return;
            }
            Request r;
            r.number = static_cast<unsigned>(requests_.size() + 1);
            r.invokeId = rp->invokeId;
            r.objectType = rp->objectType;
            r.instance = rp->instance;
            r.property = rp->property;
            r.arrayIndex = rp->arrayIndex;
            r.sourcePort = ntohs(from.sin_port);
            requests_.push_back(r);
            number = r.number;
            auto it = plans_.find(r.number);
            plan = it != plans_.end() ? it->second : plan_;
            drop = dropEvery_ != 0 && r.number % dropEvery_ == 0;
            otherAddress = otherAddress_.get();
            remember = cacheKeep_.count() > 0;
            cacheKey = {from.sin_addr.s_addr, from.sin_port, rp->invokeId};
            const auto cached = cache_.find(cacheKey);
            if (cacheKeep_.count() > 0 && cached != cache_.end() &&
                std::chrono::steady_clock::now() - cached->second.first < cacheKeep_) {
                ++duplicatesAnswered_;
                remembered = cached->second.second;
            }
        }
        changed_.notify_all();
        struct Handled {
            LoopbackResponder& self;
            ~Handled() {
                {
                    std::lock_guard<std::mutex> lock(self.mutex_);
                    ++self.handled_;
                }
                self.changed_.notify_all();
            }
        } handled{*this};
        if (!remembered.empty()) {
            SendTo(fd_, remembered, from);
            return;
        }
        if (drop || !WaitWhileHeld(number)) return;

        const bacnet::ReadPropertyRequest* rp = &*valueAnswer.request;
        const Bytes answer = plan.answer == Answer::Value ? Frame(value, valueAnswer.size) : AnswerFor(*rp, plan);
        if (plan.spoofed) SendTo(spoofFd_, RealAck(*rp, rp->invokeId, plan.wrongValue), from);
        if (plan.oldInvokeId) SendTo(fd_, RealAck(*rp, static_cast<uint8_t>(rp->invokeId - 1), plan.wrongValue), from);
        if (plan.otherObject) {
            bacnet::ReadPropertyRequest other = *rp;
            other.instance = (rp->instance + 1) & bacnet::kMaxInstance;
            SendTo(fd_, RealAck(other, rp->invokeId, plan.wrongValue), from);
        }
        std::mt19937 random(rp->invokeId + 1u);
        for (unsigned i = 0; i < plan.garbage; ++i) SendTo(fd_, Garbage(random, i, answer), from);
        if (plan.truncated) {
            for (std::size_t cut = 1; cut < answer.size(); ++cut) {
                Bytes raw(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut));
                SendTo(fd_, raw, from);
                if (cut >= bacnet::kUnicastHeaderSize) {  // lengths that agree: the APDU decoder must refuse
                    raw[2] = static_cast<uint8_t>(cut >> 8);
                    raw[3] = static_cast<uint8_t>(cut & 0xFF);
                    SendTo(fd_, raw, from);
                }
            }
        }
        if (plan.oversized) {
            for (std::size_t size : {std::size_t{1600}, std::size_t{60000}}) {
                Bytes big(size, 0x3F);
                std::copy(answer.begin(), answer.end(), big.begin());
                big[2] = static_cast<uint8_t>((size >> 8) & 0xFF);
                big[3] = static_cast<uint8_t>(size & 0xFF);
                SendTo(fd_, big, from);
            }
        }
        const auto sendCrafted = [&] {
            if (!plan.crafted) return;
            const int craftedFd = plan.craftedFromOtherAddress ? otherAddress->Fd() : fd_;
            for (const Bytes& b : plan.crafted(*rp)) SendTo(craftedFd, b, from);
        };
        if (!plan.craftedAfterAnswer) sendCrafted();
        if (plan.answer != Answer::Drop && (plan.delayMs == 0 || Pause(plan.delayMs))) {
            for (unsigned i = 0; i <= plan.duplicates; ++i) {
                SendTo(plan.answerFromOtherPort ? spoofFd_ : fd_, answer, from);
            }
            if (remember) {
                std::lock_guard<std::mutex> lock(mutex_);
                cache_[cacheKey] = {std::chrono::steady_clock::now(), answer};
            }
        }
        if (plan.craftedAfterAnswer) sendCrafted();
    }

    static Bytes Frame(const uint8_t* apdu, std::size_t n) {
        if (n == 0) return {};
        Bytes frame(bacnet::kUnicastHeaderSize + n);
        frame.resize(bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, bacnet::ByteSpan{apdu, n}));
        return frame;
    }

    static Bytes RealAck(const bacnet::ReadPropertyRequest& rp, uint8_t invokeId, float value) {
        bacnet::ReadPropertyRequest answered = rp;
        answered.invokeId = invokeId;
        uint8_t apdu[64];
        return Frame(apdu, bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, answered, value));
    }

    // The answers a plan puts in place of the device's own.
    static Bytes AnswerFor(const bacnet::ReadPropertyRequest& rp, const Plan& plan) {
        uint8_t apdu[64];
        std::size_t n = 0;
        switch (plan.answer) {
            case Answer::Error:
                n = bacnet::EncodeErrorPdu(apdu, sizeof apdu, rp.invokeId, bacnet::kServiceReadProperty,
                                           plan.errorClass, plan.errorCode);
                break;
            case Answer::Reject:
                n = bacnet::EncodeRejectPdu(apdu, sizeof apdu, rp.invokeId, plan.reason);
                break;
            case Answer::Abort:
                n = bacnet::EncodeAbortPdu(apdu, sizeof apdu, rp.invokeId, plan.reason, true);
                break;
            case Answer::OtherType: {
                uint8_t value[8];
                const std::size_t v = bacnet::EncodeApplicationUnsigned(value, sizeof value, 42);
                n = bacnet::EncodeReadPropertyAck(apdu, sizeof apdu, rp, bacnet::ByteSpan{value, v});
                break;
            }
            case Answer::SegmentedAck: {
                const uint8_t head[] = {0x3C, rp.invokeId, 0x00, 0x01, bacnet::kServiceReadProperty,  // SEG, MOR
                                        0x0C, 0x00,        0x00, 0x00, 0x00,
                                        0x19, 0x55,        0x3E};
                std::copy(std::begin(head), std::end(head), apdu);
                n = sizeof head;
                break;
            }
            case Answer::Value:
            case Answer::Drop:
                break;
        }
        return Frame(apdu, n);
    }

    // Every fourth one starts with a BACnet/IP header whose length may or may not agree.
    static Bytes Garbage(std::mt19937& random, unsigned i, const Bytes& answer) {
        Bytes g(1 + random() % 40);
        for (auto& b : g) b = static_cast<uint8_t>(random());
        if (i % 4 == 0 && g.size() >= 4) {
            g[0] = bacnet::kBvlcTypeBip;
            g[1] = bacnet::kBvlcOriginalUnicastNpdu;
            g[2] = 0;
            g[3] = static_cast<uint8_t>(i % 8 == 0 ? g.size() : answer.size());
        }
        return g;
    }

    // Straight to the kernel: a test that interposes sendto() to fail the client's sends must
    // not fail the responder's replies as well.
    static void SendTo(int fd, const Bytes& bytes, const sockaddr_in& to) {
        if (bytes.empty()) return;
        ::syscall(SYS_sendto, fd, bytes.data(), bytes.size(), 0, &to, sizeof to);
    }

    const std::chrono::steady_clock::time_point deadline_;
    int fd_ = -1;
    int spoofFd_ = -1;
    uint16_t port_ = 0;
    uint16_t spoofPort_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<uint32_t, float> values_;
    Plan plan_;
    std::map<unsigned, Plan> plans_;
    unsigned dropEvery_ = 0;
    std::set<unsigned> held_;
    std::chrono::milliseconds cacheKeep_{0};
    std::map<std::tuple<in_addr_t, in_port_t, uint8_t>, std::pair<std::chrono::steady_clock::time_point, Bytes>> cache_;
    unsigned duplicatesAnswered_ = 0;
    std::vector<Request> requests_;
    unsigned handled_ = 0;  // requests whose answers and noise are all sent
    unsigned others_ = 0;
    std::unique_ptr<LoopbackSocket> otherAddress_;  // opened for the first plan that wants it

    std::thread thread_;
};
