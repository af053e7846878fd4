// Foreign-device registration with a BBMD (BACnet/IP only): what to send the BBMD and when, and
// what its answers mean, for a socket its owner reads. The read and the devices' client
// (BacnetClient) and discover each feed it the datagrams of their own socket; a caller with a
// socket of its own and nothing else to wait for can use RegisterNow.
//
// A registration lives for its time-to-live (the BBMD keeps it 30 s longer). It is sent again
// when half of it has passed, so that one lost answer still leaves time; without an answer it is
// sent again every answer timeout until the time-to-live of the last one accepted has run out.
// The BBMD's registration is for the address and port it came from: the socket must keep its
// port for as long as it relies on the registration.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Protocol.h"
#include "framework/standin/Result.h"

namespace bacnet {

// The time-to-live a registration asks for unless told (bacnet-stack's tools ask the same).
constexpr uint16_t kDefaultTimeToLiveSeconds = 300;

struct BbmdConfig {
    std::string address;           // IPv4 literal of the BBMD
    uint16_t port = kDefaultPort;  // its UDP port
    uint16_t timeToLiveSeconds = kDefaultTimeToLiveSeconds;
};

// "10.0.0.1", "10.0.0.1:47809": the BBMD as an option or setting gives it, its port and
// time-to-live those of `given` unless the text names a port. Failed, with the reason ("... is not
// an IPv4 address literal with an optional :PORT"), for anything else.
Result<BbmdConfig> ParseBbmd(const std::string& text, const BbmdConfig& given = {});

// The BBMD a command registers with: `option` (--bbmd ADDR[:PORT]; empty when not given), else
// the environment bacnet-stack's tools read, BACNET_BBMD_ADDRESS with BACNET_BBMD_PORT; the
// time-to-live from BACNET_BBMD_TTL or bacnet-stack's BACNET_BBMD_TIMETOLIVE (1-65535 s; the two
// must agree when both are set), else 300 s. Nothing without an option or address. Failed, with
// the reason naming the option or variable, for a value that is not one.
Result<std::optional<BbmdConfig>> ResolveBbmd(const std::string& option);

// One datagram from an IPv4 socket before `deadline` into `buf` (the sender in `from`): its size,
// or nothing once the deadline has passed. ICMP errors queued on the socket are passed over.
std::optional<std::size_t> ReceiveBefore(int fd, std::chrono::steady_clock::time_point deadline,
                                         std::vector<uint8_t>& buf, sockaddr_in& from);

class ForeignRegistration {
public:
    using Clock = std::chrono::steady_clock;
    enum class State {
        Unregistered,  // nothing sent yet
        Waiting,       // sent, no answer yet (and no registration of ours stands)
        Registered,    // the BBMD said yes; a renewal may be under way
        Refused,       // it said no (a NAK); asked again only at the next renewal time
        Silent,        // no answer within the answer timeout; asked again every timeout
    };

    // `answerTimeout`: how long an answer may take before the BBMD counts as silent.
    ForeignRegistration(const BbmdConfig& config, std::chrono::milliseconds answerTimeout);

    // Where the BBMD is; sin_family AF_UNSPEC when the address does not parse (Status says so).
    const sockaddr_in& Bbmd() const { return bbmd_; }
    bool Usable() const { return bbmd_.sin_family == AF_INET; }

    // The Register-Foreign-Device to send now, or nothing when none is due: the first at once,
    // a renewal when half the time-to-live has passed, another after an answer timeout without
    // an answer, or after a NAK once half the time-to-live has passed again.
    std::optional<std::vector<uint8_t>> Due(Clock::time_point now);
    // When Due will next have something (it may be called any time before).
    Clock::time_point NextDue() const;

    // A datagram from `from`: true when it was the BBMD's BVLC-Result, which then is no one
    // else's. A result while none of ours is outstanding is taken too, and changes nothing.
    bool Take(const Datagram& datagram, const sockaddr_in& from, Clock::time_point now);
    // The same of bytes not yet decoded.
    bool Take(ByteSpan datagram, const sockaddr_in& from, Clock::time_point now);
    // A wait for an answer that is over: a Waiting registration becomes Silent. Due calls it.
    void Expire(Clock::time_point now);

    State Current() const { return state_; }
    // Registered, Refused or Silent: a state worth telling (Waiting is the moment in between).
    bool Settled() const { return state_ == State::Registered || state_ == State::Refused || state_ == State::Silent; }
    // Whether a registration of ours stands (accepted, its time-to-live not yet run out).
    bool Standing(Clock::time_point now) const;
    // The state in words, naming the BBMD:
    //   registered as a foreign device with BBMD 10.0.0.1:47808 for 300 s
    //   BBMD 10.0.0.1:47808 refused the foreign-device registration (Register-Foreign-Device NAK)
    //   BBMD 10.0.0.1:47808 did not answer the foreign-device registration within 3000 ms
    //   BBMD "x" is not an IPv4 address literal
    // and the two before an answer: "not registered yet", "registering with BBMD ...".
    std::string Status() const;
    // Bumped at every change of Status, so that an owner can say each change once.
    unsigned Changes() const { return changes_; }

    // A broadcast through the BBMD (Distribute-Broadcast-To-Network) of `apdu`, globally unless
    // `route` names a network.
    std::vector<uint8_t> Broadcast(ByteSpan apdu, const NpduRoute& route = {}) const;

    // For a socket of its own, unshared: sends the registration from `fd` and waits until the
    // BBMD answers, the answer timeout passes or `deadline`, whichever comes first; datagrams
    // from others go to `other` (when set) as they come. The state after it: Registered,
    // Refused or Silent; Waiting when the deadline came first.
    using Other = std::function<void(ByteSpan datagram, const sockaddr_in& from)>;
    State RegisterNow(int fd, Clock::time_point deadline, const Other& other = {});

private:
    void Change(State s);

    BbmdConfig config_;
    std::chrono::milliseconds answerTimeout_;
    sockaddr_in bbmd_{};
    State state_ = State::Unregistered;
    unsigned changes_ = 0;
    std::string sendError_;
    std::optional<Clock::time_point> sentAt_;      // the registration awaiting its answer
    std::optional<Clock::time_point> acceptedAt_;  // the last one the BBMD said yes to
    Clock::time_point nextDue_{};
    uint16_t lastNak_ = 0;
};

}  // namespace bacnet
