// Foreign-device registration: a small state machine over the BBMD's BVLC-Results, and one
// blocking exchange for a socket of its own.
#include "framework/standin/BacnetForeign.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bacnet/Names.h"
#include "framework/standin/LinkSettings.h"

namespace bacnet {

namespace {

// However short the answer timeout, a silent BBMD is asked at most once a second.
constexpr std::chrono::milliseconds kLeastRetry{1000};

// Used for messages only; "?" remains in place of the address if it cannot be converted.
std::string Endpoint(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Loops until a datagram from an IPv4 sender arrives. A size of 0 is a valid result, an empty
// datagram, so callers must test the optional and not the number.
std::optional<std::size_t> ReceiveBefore(int fd, std::chrono::steady_clock::time_point deadline,
                                         std::vector<uint8_t>& buf, sockaddr_in& from) {
    for (;;) {
        // The time left is worked out afresh on each pass, so skipped datagrams and signals do not
        // extend the wait. Rounding up matters at the end: 0.4 ms left becomes 1 ms, where cutting
        // it off would give 0 and return before the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // recvfrom overwrites both the address and its length, so both are set again before each
        // call.
        from = sockaddr_in{};
        socklen_t length = sizeof from;
        // poll can report a datagram that is gone by the time it is read. MSG_DONTWAIT makes that
        // an error to skip; a blocking read could hang past the deadline.
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        // An ICMP error queued on the socket, nothing after all, or not an IPv4 sender: the next.
        if (n < 0 || length != sizeof from || from.sin_family != AF_INET) continue;
        return static_cast<std::size_t>(n);
    }
}

// Splits the text at its colon and checks each half. The result starts as a copy of `given`, so
// the time-to-live always comes from there, and the port too when the text has none.
Result<BbmdConfig> ParseBbmd(const std::string& text, const BbmdConfig& given) {
    const auto refuse = [&](const std::string& why) { return Result<BbmdConfig>::Failed(QuoteText(text) + " " + why); };
    if (text.find('\0') != std::string::npos) return refuse("is not an IPv4 address literal with an optional :PORT");
    // Tested before the split, so that "::1" or "[::1]:47808" gets a reason of its own and is not
    // cut at its first colon.
    if (!text.empty() && (text[0] == '[' || std::count(text.begin(), text.end(), ':') > 1)) {
        return refuse("is an IPv6 address: BBMD registration is for BACnet/IP (IPv4) only");
    }
    const std::size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the address.
    const std::string address = text.substr(0, colon);
    in_addr a{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return refuse("is not an IPv4 address literal with an optional :PORT");
    }
    BbmdConfig c = given;
    c.address = address;
    if (colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        // The order of the tests matters: std::stoul throws on text without digits or on overflow,
        // and it is reached only with one to five digits, 99999 at most. "70000" gets that far and
        // fails the range test; "0" fails it too.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) < 1 || std::stoul(port) > 65535) {
            return refuse("has no port from 1 to 65535 after its ':'");
        }
        c.port = static_cast<uint16_t>(std::stoul(port));
    }
    return c;
}

namespace {

// A plain decimal number from 1 to `max`, or nothing.
std::optional<unsigned> Whole(const std::string& text, unsigned max) {
    // The length and digit tests keep signs, spaces and overflow away from std::stoul, which would
    // accept the first two or throw on the last.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v < 1 || v > max) return std::nullopt;
    return static_cast<unsigned>(v);
}

}  // namespace

// Reads the environment's port and time-to-live first, as defaults for the address found
// afterwards. They are checked in every case, so a bad BACNET_BBMD_PORT fails the call even when
// the option names its own port or no BBMD is wanted.
Result<std::optional<BbmdConfig>> ResolveBbmd(const std::string& option) {
    using Resolved = Result<std::optional<BbmdConfig>>;
    // Keeps unset apart from empty: an unset port or time-to-live is skipped, while an empty one
    // is a value and is refused.
    const auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v == nullptr ? std::nullopt : std::optional<std::string>(v);
    };
    BbmdConfig c;
    const auto port = env("BACNET_BBMD_PORT");
    if (port) {
        const auto p = Whole(*port, 65535);
        if (!p) return Resolved::Failed("BACNET_BBMD_PORT " + QuoteText(*port) + " is not a port from 1 to 65535");
        c.port = static_cast<uint16_t>(*p);
    }
    std::optional<unsigned> ttl;
    for (const char* name : {"BACNET_BBMD_TTL", "BACNET_BBMD_TIMETOLIVE"}) {
        const auto text = env(name);
        if (!text) continue;
        const auto t = Whole(*text, 65535);
        if (!t) {
            return Resolved::Failed(std::string(name) + " " + QuoteText(*text) +
                                    " is not a time-to-live from 1 to 65535 s");
        }
        // Only the second variable can meet a value already set; 300 in both passes, 300 and 600
        // does not.
        if (ttl && *ttl != *t) {
            return Resolved::Failed("BACNET_BBMD_TTL and BACNET_BBMD_TIMETOLIVE differ (" + std::to_string(*ttl) +
                                    " s and " + std::to_string(*t) + " s): set one");
        }
        ttl = t;
    }
    if (ttl) c.timeToLiveSeconds = static_cast<uint16_t>(*ttl);
    std::string text = option;
    std::string source = "--bbmd";
    if (text.empty()) {
        const auto address = env("BACNET_BBMD_ADDRESS");
        // No address is a success holding an empty optional, so a caller can tell "no BBMD wanted"
        // from a bad setting.
        if (!address || address->empty()) return std::optional<BbmdConfig>();
        text = *address;
        source = "BACNET_BBMD_ADDRESS";
    }
    const Result<BbmdConfig> parsed = ParseBbmd(text, c);
    if (!parsed) return Resolved::Failed(source + " " + parsed.Problem());
    return std::optional<BbmdConfig>(*parsed);
}

// Never fails: a config that cannot be used leaves AF_UNSPEC in bbmd_. Usable is then false, Due
// gives no frame, Take accepts nothing and Status explains why.
ForeignRegistration::ForeignRegistration(const BbmdConfig& config, std::chrono::milliseconds answerTimeout)
    : config_(config), answerTimeout_(answerTimeout) {
    in_addr a{};
    if (config.address.find('\0') == std::string::npos && inet_pton(AF_INET, config.address.c_str(), &a) == 1 &&
        config.port != 0 && config.timeToLiveSeconds != 0) {
        bbmd_.sin_family = AF_INET;
        bbmd_.sin_addr = a;
        bbmd_.sin_port = htons(config.port);
    } else {
        bbmd_.sin_family = AF_UNSPEC;
    }
}

// Counts real transitions only, so a renewal accepted while Registered is not reported again.
void ForeignRegistration::Change(State s) {
    if (s != state_) ++changes_;
    state_ = s;
}

// Counts the frame as sent from the moment it is returned, so the caller must send it straight
// away. At most one request is outstanding: while sentAt_ is set, nothing more is due. Expire runs
// first to clear a request whose answer time is over, which lets the same call issue the next one.
std::optional<std::vector<uint8_t>> ForeignRegistration::Due(Clock::time_point now) {
    Expire(now);
    if (!Usable() || sentAt_ || now < nextDue_) return std::nullopt;
    std::vector<uint8_t> frame(bvlc::kRegisterForeignDeviceSize);
    frame.resize(EncodeRegisterForeignDevice(frame.data(), frame.size(), config_.timeToLiveSeconds));
    sentAt_ = now;
    // This is the retry time if no answer comes; Take replaces it when one does. An answer timeout
    // of 3000 ms retries after 3 s, one of 200 ms only after 1 s.
    nextDue_ = now + std::max(answerTimeout_, kLeastRetry);
    // A renewal keeps the standing registration's state; the first one waits for its answer.
    if (state_ == State::Unregistered || state_ == State::Silent) Change(State::Waiting);
    return frame;
}

ForeignRegistration::Clock::time_point ForeignRegistration::NextDue() const {
    // While a request is outstanding, the end of its answer time counts as well, so an owner
    // sleeping until then wakes in time to expire it. With a 200 ms timeout that is 200 ms after
    // sending, although the next request waits for 1 s.
    return sentAt_ ? std::min(nextDue_, *sentAt_ + answerTimeout_) : nextDue_;
}

// Leaves acceptedAt_ alone: a renewal without an answer makes the state Silent, but the
// registration accepted before it still stands.
void ForeignRegistration::Expire(Clock::time_point now) {
    if (!sentAt_ || now < *sentAt_ + answerTimeout_) return;
    sentAt_.reset();
    Change(State::Silent);
}

bool ForeignRegistration::Take(ByteSpan datagram, const sockaddr_in& from, Clock::time_point now) {
    const std::optional<Datagram> d = DecodeDatagram(datagram);
    return d && Take(*d, from, now);
}

bool ForeignRegistration::Take(const Datagram& datagram, const sockaddr_in& from, Clock::time_point now) {
    // Address and port must both be the BBMD's, so a result from another sender is left to the
    // caller. Both sides are in network byte order and need no conversion.
    if (!Usable() || from.sin_family != AF_INET || from.sin_addr.s_addr != bbmd_.sin_addr.s_addr ||
        from.sin_port != bbmd_.sin_port) {
        return false;
    }
    if (datagram.link != Link::Ip || datagram.kind != DatagramKind::Result) return false;
    const uint16_t code = datagram.resultCode;
    // A NAK of a Distribute-Broadcast-To-Network is about a broadcast, not the registration.
    if (code != bvlc::kSuccessfulCompletion && code != bvlc::kRegisterForeignDeviceNak) {
        // Other result codes from the BBMD are taken without touching the state or the outstanding
        // request.
        return code == bvlc::kDistributeBroadcastToNetworkNak ? false : true;
    }
    if (!sentAt_) return true;  // an answer to nothing of ours (a duplicate, or one too late)
    // Saved before the reset because the lifetime is counted from sending, not from the answer.
    // The BBMD starts its own count later, so ours runs out first.
    const Clock::time_point sent = *sentAt_;
    sentAt_.reset();
    // Whole seconds: 300 gives a renewal after 150 s, while 1 gives 0, which kLeastRetry raises to
    // 1 s.
    const auto half = std::chrono::seconds(config_.timeToLiveSeconds) / 2;
    if (code == bvlc::kSuccessfulCompletion) {
        acceptedAt_ = sent;
        nextDue_ = sent + std::max<Clock::duration>(half, kLeastRetry);
        Change(State::Registered);
    } else {
        lastNak_ = code;
        nextDue_ = now + std::max<Clock::duration>(half, kLeastRetry);
        Change(State::Refused);
    }
    return true;
}

// Looks at the last acceptance, not at the state. Accepted at 0 s for 300 s, with a renewal at 150
// s that is refused or not answered, it stays true until 300 s.
bool ForeignRegistration::Standing(Clock::time_point now) const {
    return acceptedAt_ && now < *acceptedAt_ + std::chrono::seconds(config_.timeToLiveSeconds);
}

std::string ForeignRegistration::Status() const {
    // Must come first: bbmd_ holds no address in this case, so the text is built from the config.
    if (!Usable()) {
        return "BBMD " + QuoteText(config_.address) + " port " + std::to_string(config_.port) +
               " with a time-to-live of " + std::to_string(config_.timeToLiveSeconds) +
               " s cannot be registered with (an IPv4 address literal, a port and a time-to-live of 1 s at least)";
    }
    const std::string bbmd = "BBMD " + Endpoint(bbmd_);
    switch (state_) {
        case State::Unregistered:
            return "not registered yet with " + bbmd;
        case State::Waiting:
            return "registering as a foreign device with " + bbmd;
        case State::Registered:
            return "registered as a foreign device with " + bbmd + " for " +
                   std::to_string(config_.timeToLiveSeconds) + " s";
        case State::Refused:
            return bbmd + " refused the foreign-device registration (" + BvlcResultName(lastNak_) + ")";
        case State::Silent:
            // Silent covers two cases, and sendError_ tells them apart: it is set when sending
            // failed and cleared after a send that worked.
            if (!sendError_.empty()) return "the foreign-device registration could not be sent to " + bbmd + ": " + sendError_;
            return bbmd + " did not answer the foreign-device registration within " +
                   std::to_string(answerTimeout_.count()) + " ms";
    }
    return "";
}

// Does not look at the registration state; the caller decides whether one stands. The route is
// copied so that a missing destination can be filled in, and `everywhere` must outlive the
// encoding because only its address is stored.
std::vector<uint8_t> ForeignRegistration::Broadcast(ByteSpan apdu, const NpduRoute& route) const {
    const NetworkAddress everywhere{kGlobalBroadcastNetwork, {}};
    NpduRoute global = route;
    if (global.destination == nullptr) global.destination = &everywhere;
    std::vector<uint8_t> frame(kBvlcHeaderSize + kMaxNpduHeaderSize + apdu.size);
    frame.resize(EncodeDistributeBroadcastFrame(frame.data(), frame.size(), apdu, global));
    return frame;
}

// Runs the same steps an owner of a shared socket would: Due, send, Take for each datagram,
// Expire. When nothing is due yet, it returns the present state without sending or waiting.
ForeignRegistration::State ForeignRegistration::RegisterNow(int fd, Clock::time_point deadline, const Other& other) {
    const std::optional<std::vector<uint8_t>> frame = Due(Clock::now());
    if (!frame) return state_;
    if (::sendto(fd, frame->data(), frame->size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&bbmd_),
                 sizeof bbmd_) < 0) {
        sendError_ = std::strerror(errno);
        // Nothing went out, so no answer is awaited. nextDue_ stays as Due set it, which spaces
        // out the next attempt.
        sentAt_.reset();
        ++changes_;
        Change(State::Silent);
        return state_;
    }
    sendError_.clear();
    std::vector<uint8_t> buf(kMaxApdu + 64);
    // Due has just set sentAt_, so it can be read here.
    const Clock::time_point until = std::min(deadline, *sentAt_ + answerTimeout_);
    sockaddr_in from{};
    while (const std::optional<std::size_t> n = ReceiveBefore(fd, until, buf, from)) {
        const ByteSpan datagram{buf.data(), *n};
        if (Take(datagram, from, Clock::now())) {
            // Take clears sentAt_ only for an answer to the registration. If it is still set, the
            // BBMD sent some other result and the wait goes on.
            if (!sentAt_) return state_;
            continue;
        }
        if (other) other(datagram, from);
    }
    // Turns an answer time that has run out into Silent; if the deadline came sooner, the request
    // stays outstanding.
    Expire(Clock::now());
    return state_;
}

}  // namespace bacnet
