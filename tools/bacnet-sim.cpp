// bacnet-sim: a BACnet/IP device (on 127.0.0.1 unless told another address of this machine) with
// a Device object and nine analog inputs, on the project's codec: Who-Is, ReadProperty,
// ReadPropertyMultiple, WriteProperty. On an IPv6 address such as ::1 it is a BACnet/IPv6 node
// with a virtual MAC address. A demo and test aid, not part of the plug-in.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BacnetEnvelope.h"
#include "BacnetEnvelope6.h"
#include "BacnetNames.h"
#include "BacnetReadProperty.h"
#include "BacnetServices.h"
#include "CommandDocs.h"
#include "SimDevice.h"
#include "SimOptions.h"
#include "oskvel_facts.h"

namespace {

using Clock = std::chrono::steady_clock;
using bacnet_sim::Options;

using oskvel_facts::kSimulatorValues;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "bacnet-sim: %s\n", message.c_str());
    std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    const cmdline::Program program = bacnet_sim::CommandTable(o);
    try {
        const cmdline::Parsed parsed = cmdline::Parse(program, std::vector<std::string>(argv + 1, argv + argc));
        if (parsed.stop == "--help") {
            std::fputs(cmdline::HelpText(program, *parsed.command).c_str(), stdout);
            std::exit(0);
        }
        if (parsed.stop == "--version") {
            std::printf("%s\n", cmdline::VersionLine(program.name).c_str());
            std::exit(0);
        }
    } catch (const cmdline::UsageError& e) {
        Die(std::string(e.what()) + " (see --help)");
    }
    return o;
}

// A bound address, or a message saying why not. Only an address given explicitly leaves loopback:
// a test LAN in network namespaces gives each simulator the address of its own namespace.
struct Listener {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int receiveBuffer = 0;  // bytes, as the kernel reports it (twice what it lets datagrams use)
};

// One datagram into buf; `drops` takes the socket's count of datagrams dropped for want of room,
// where the kernel gives it.
ssize_t Receive(int fd, std::vector<uint8_t>& buf, sockaddr_storage& from, socklen_t& fromLen, uint32_t& drops) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return n;
    fromLen = m.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
    }
    return n;
}

Listener Bind(const Options& o) {
    Listener l;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, o.host.c_str(), &v4) == 1) {
        if (v4.s_addr == htonl(INADDR_ANY))
            Die("--host must be one address of this machine, not the wildcard " + o.host);
        auto* a = reinterpret_cast<sockaddr_in*>(&l.addr);
        a->sin_family = AF_INET;
        a->sin_addr = v4;
        a->sin_port = htons(static_cast<uint16_t>(o.port));
        l.addrLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, o.host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) Die("--host must be one address of this machine, not the wildcard " + o.host);
        auto* a = reinterpret_cast<sockaddr_in6*>(&l.addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = v6;
        a->sin6_port = htons(static_cast<uint16_t>(o.port));
        l.addrLen = sizeof(sockaddr_in6);
    } else {
        Die("--host wants an IPv4 or IPv6 address literal, not " + o.host);
    }
    l.fd = ::socket(l.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&l.addr), l.addrLen) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.addr), &l.addrLen) != 0) {
        if (errno == EADDRNOTAVAIL) Die("--host " + o.host + " is not an address of this machine");
        std::fprintf(stderr, "bacnet-sim: cannot bind %s port %lu: %s\n", o.host.c_str(), o.port, std::strerror(errno));
        std::exit(1);
    }
    // A thousand devices' requests come in bursts that the default receive buffer (about 200
    // KiB) drops. Beyond net.core.rmem_max only root gets it, by SO_RCVBUFFORCE.
    const int wanted = 8 << 20;
    if (::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
        ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
    socklen_t len = sizeof l.receiveBuffer;
    ::getsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &l.receiveBuffer, &len);
    // Each datagram then carries how many the socket has dropped so far.
    const int on = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    return l;
}

std::string Endpoint(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
}

std::string Hex(bacnet::ByteSpan s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const std::size_t shown = s.size < 64 ? s.size : 64;
    for (std::size_t i = 0; i < shown; ++i) {
        out += digits[s.data[i] >> 4];
        out += digits[s.data[i] & 0x0F];
    }
    if (shown < s.size) out += "...";
    return out;
}

class Log {
public:
    explicit Log(const std::string& target) {
        if (target == "-") {
            out_ = stdout;
        } else if (!target.empty()) {
            out_ = std::fopen(target.c_str(), "a");
            if (out_ == nullptr) Die("cannot open log file " + target + ": " + std::strerror(errno));
            owned_ = true;
        }
    }
    ~Log() {
        if (owned_) std::fclose(out_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // One line, flushed, so that whoever got the reply can already count it.
    void Line(const std::string& text) {
        if (out_ == nullptr) return;
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        std::fprintf(out_, "%s.%03dZ %s\n", stamp, static_cast<int>(ms), text.c_str());
        std::fflush(out_);
    }

private:
    std::FILE* out_ = nullptr;
    bool owned_ = false;
};

struct Pending {
    Clock::time_point due;
    sockaddr_storage to;
    socklen_t toLen;
    std::vector<uint8_t> frame;
};

struct Stats {
    unsigned long rp = 0, replied = 0, dropped = 0, errors = 0, other = 0, duplicates = 0;
};

class Simulator {
public:
    Simulator(const Options& o, Log& log, bool ipv6)
        : o_(o), log_(log), ipv6_(ipv6), start_(Clock::now()), device_(Settings(o), [this](uint32_t instance) {
              return LiveValue(instance);
          }) {
        if (o.network != 0) {
            if (ipv6) Die("--network is for BACnet/IP: give an IPv4 --host");
            routed_ = bacnet::NetworkAddress{static_cast<uint16_t>(o.network), {o_.mac.data(), o_.mac.size()}};
        }
    }

    // The reply to one datagram, or nothing; counts and logs it. `replyTo` starts as the sender
    // and names who else the reply goes to (the originator of a Forwarded-NPDU).
    std::vector<uint8_t> Handle(bacnet::ByteSpan datagram, const sockaddr_storage& from, sockaddr_storage& replyTo) {
        const std::string src = "src=" + Endpoint(from);
        std::vector<uint8_t> linkAnswer;
        const auto env = Unwrap(datagram, src, linkAnswer, replyTo);
        if (!linkAnswer.empty()) return linkAnswer;
        if (env && !ForUs(*env, src, linkAnswer)) return linkAnswer;
        // A repeat of a source and invoke id it remembers gets the earlier reply, whatever it asks.
        const auto h = env ? bacnet::DecodeConfirmedRequestHeader(env->apdu) : std::nullopt;
        const std::string key = h ? Endpoint(from) + "/" + std::to_string(h->invokeId) : "";
        if (h && o_.duplicateCacheMs != 0) {
            const auto now = Clock::now();
            const auto keep = std::chrono::milliseconds(o_.duplicateCacheMs);
            for (auto it = remembered_.begin(); it != remembered_.end();) {
                it = now - it->second.first >= keep ? remembered_.erase(it) : std::next(it);
            }
            const auto it = remembered_.find(key);
            if (it != remembered_.end()) {
                ++stats_.duplicates;
                log_.Line("DUPLICATE " + src + " invoke=" + std::to_string(h->invokeId) + " action=resend");
                return it->second.second;
            }
        }
        std::vector<uint8_t> reply = Answer(env, datagram, src);
        if (h && o_.duplicateCacheMs != 0 && !reply.empty()) remembered_[key] = {Clock::now(), reply};
        return reply;
    }

    const Stats& Counters() const { return stats_; }

private:
    std::vector<uint8_t> Answer(const std::optional<bacnet::Envelope>& env, bacnet::ByteSpan datagram,
                                const std::string& src) {
        if (env) {
            if (const auto whoIs = bacnet::DecodeWhoIs(env->apdu)) return AnswerWhoIs(*whoIs, src);
            const auto h = bacnet::DecodeConfirmedRequestHeader(env->apdu);
            if (h && !h->segmented && h->service == bacnet::kServiceReadPropertyMultiple && !o_.noRpm) {
                return AnswerReadPropertyMultiple(env->apdu, src);
            }
            if (h && !h->segmented && h->service == bacnet::kServiceWriteProperty) {
                return AnswerWriteProperty(env->apdu, src);
            }
        }
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        const bacnet::ReadPropertyAnswer answer =
            env ? bacnet::AnswerReadProperty(
                      env->apdu, [this](uint32_t instance) { return device_.PresentValue(instance); }, apdu,
                      sizeof apdu)
                : bacnet::ReadPropertyAnswer{};
        const std::string invoke = " invoke=" + std::to_string(answer.invokeId);
        namespace e = bacnet::errors;
        using Kind = bacnet::AnswerKind;
        if (answer.kind == Kind::None) {
            ++stats_.other;
            log_.Line("OTHER " + src + " len=" + std::to_string(datagram.size) + " hex=" + Hex(datagram));
            return {};
        }
        if (!answer.request) {
            ++stats_.errors;
            if (answer.kind == Kind::Reject && answer.reason == e::kRejectUnrecognizedService) {
                log_.Line("CONFIRMED " + src + invoke + " service=" + std::to_string(answer.service) +
                          " action=reject:unrecognized-service");
            } else if (answer.kind == Kind::Abort) {
                log_.Line("RP " + src + invoke + " action=abort:segmentation-not-supported");
            } else {
                log_.Line("RP " + src + invoke + " action=reject:" + bacnet::RejectReasonName(answer.reason) +
                          " hex=" + Hex(datagram));
            }
            return Frame(apdu, answer.size);
        }

        const bacnet::ReadPropertyRequest& rp = *answer.request;
        ++stats_.rp;
        std::string line =
            "RP " + src + invoke + " type=" + std::to_string(rp.objectType) +
            " instance=" + std::to_string(rp.instance) + " property=" + std::to_string(rp.property) +
            " index=" + (rp.arrayIndex == bacnet::kArrayAll ? std::string("none") : std::to_string(rp.arrayIndex));
        if (o_.dropEvery != 0 && stats_.rp % o_.dropEvery == 0) {
            ++stats_.dropped;
            log_.Line(line + " action=drop");
            return {};
        }
        const bacnet::PropertyResult result = device_.Read(rp.objectType, rp.instance, rp.property, rp.arrayIndex);
        std::vector<uint8_t> out(bacnet::kMaxApdu);
        if (result.error) {
            ++stats_.errors;
            log_.Line(line + " action=error:" + bacnet::ErrorCodeName(result.errorCode));
            out.resize(bacnet::EncodeErrorPdu(out.data(), out.size(), rp.invokeId, bacnet::kServiceReadProperty,
                                              result.errorClass, result.errorCode));
            return Frame(out.data(), out.size());
        }
        out.resize(bacnet::EncodeReadPropertyAck(out.data(), out.size(), rp,
                                                 bacnet::ByteSpan{result.value.data(), result.value.size()}));
        if (out.empty()) return AbortTooLong(rp.invokeId, line);
        ++stats_.replied;
        if (rp.objectType == bacnet::kObjectAnalogInput && rp.property == bacnet::kPropertyPresentValue) {
            char text[32];
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(*device_.PresentValue(rp.instance)));
            log_.Line(line + " action=reply value=" + text);
        } else {
            log_.Line(line + " action=reply");
        }
        return Frame(out.data(), out.size());
    }

    // The NPDU of a datagram for this device. On BACnet/IPv6 a Virtual-Address-Resolution gets
    // its ACK in `linkAnswer`, and a unicast to another VMAC is not for us.
    std::optional<bacnet::Envelope> Unwrap(bacnet::ByteSpan datagram, const std::string& src,
                                           std::vector<uint8_t>& linkAnswer, sockaddr_storage& replyTo) {
        if (!ipv6_) {
            // A local broadcast (Who-Is) comes as Original-Broadcast-NPDU, one a BBMD passes on as
            // Forwarded-NPDU naming who sent it: the same envelope otherwise.
            const auto m = bacnet::DecodeBvlc(datagram);
            if (!m) return std::nullopt;
            if (m->function == bacnet::bvlc::kForwardedNpdu) {
                auto* to = reinterpret_cast<sockaddr_in*>(&replyTo);
                *to = sockaddr_in{};
                to->sin_family = AF_INET;
                std::memcpy(&to->sin_addr, m->originator.ip, 4);
                to->sin_port = htons(m->originator.port);
                log_.Line("FORWARDED " + src + " originator=" + Endpoint(replyTo));
            } else if (m->function != bacnet::bvlc::kOriginalUnicastNpdu &&
                       m->function != bacnet::bvlc::kOriginalBroadcastNpdu) {
                return std::nullopt;
            }
            return bacnet::DecodeNpdu(m->npdu);
        }
        const auto found = bacnet::DecodeBvll6Discovery(datagram);
        if (found && found->function == bacnet::bvlc6::kAddressResolution) {
            if (*found->destination != o_.vmac) return std::nullopt;
            linkAnswer.resize(bacnet::bvlc6::kAddressResolutionAckSize);
            linkAnswer.resize(
                bacnet::EncodeAddressResolutionAck(linkAnswer.data(), linkAnswer.size(), o_.vmac, found->source));
            log_.Line("AR " + src + " vmac=" + VmacText(found->source) + " action=ack vmac=" + VmacText(o_.vmac));
            return std::nullopt;
        }
        if (found) {  // Original-Broadcast-NPDU: answered to the asker's VMAC
            peer_ = found->source;
            return found->envelope;
        }
        const auto m = bacnet::DecodeBvll6(datagram);
        if (m && m->function == bacnet::bvlc6::kVirtualAddressResolution) {
            linkAnswer.resize(bacnet::bvlc6::kVirtualAddressResolutionAckSize);
            linkAnswer.resize(
                bacnet::EncodeVirtualAddressResolutionAck(linkAnswer.data(), linkAnswer.size(), o_.vmac, m->source));
            log_.Line("VAR " + src + " vmac=" + VmacText(m->source) + " action=ack vmac=" + VmacText(o_.vmac));
            return std::nullopt;
        }
        if (!m || m->function != bacnet::bvlc6::kOriginalUnicastNpdu || *m->destination != o_.vmac) {
            return std::nullopt;
        }
        peer_ = m->source;
        return m->envelope;
    }

    // Whether a request is for this device: on the local network when it is not routed; when it
    // is, addressed to its network and MAC (a Who-Is also to the global broadcast or a broadcast
    // on its network). A request for another network gets the router's Reject-Message-To-Network
    // in `refusal`.
    bool ForUs(const bacnet::Envelope& env, const std::string& src, std::vector<uint8_t>& refusal) {
        if (!routed_) {
            if (bacnet::ForLocalNetwork(env)) return true;
            ++stats_.other;
            log_.Line("OTHER " + src + " for network " + std::to_string(*env.destinationNetwork) + ", not this one");
            return false;
        }
        const bool broadcast =
            env.destinationNetwork &&
            (*env.destinationNetwork == bacnet::kGlobalBroadcastNetwork ||
             (*env.destinationNetwork == routed_->network && env.destinationAddress.size == 0));
        const bool toUs = env.destinationNetwork && *env.destinationNetwork == routed_->network &&
                          env.destinationAddress.size == o_.mac.size() &&
                          std::equal(o_.mac.begin(), o_.mac.end(), env.destinationAddress.data);
        if (toUs || (broadcast && bacnet::DecodeWhoIs(env.apdu))) return true;
        if (env.destinationNetwork && *env.destinationNetwork != routed_->network &&
            *env.destinationNetwork != bacnet::kGlobalBroadcastNetwork) {
            log_.Line("ROUTE " + src + " dnet=" + std::to_string(*env.destinationNetwork) + " action=reject:no-route");
            uint8_t npdu[16];
            const std::size_t n = bacnet::EncodeRejectMessageToNetwork(npdu, sizeof npdu, bacnet::netmsg::kRejectNoRoute,
                                                                       *env.destinationNetwork);
            refusal.resize(bacnet::kBvlcHeaderSize + n);
            bacnet::EncodeBvlcHeader(refusal.data(), refusal.size(), bacnet::kBvlcTypeBip,
                                     bacnet::kBvlcOriginalUnicastNpdu, refusal.size());
            std::memcpy(refusal.data() + bacnet::kBvlcHeaderSize, npdu, n);
            return false;
        }
        ++stats_.other;
        log_.Line("OTHER " + src + " not addressed to network " + std::to_string(routed_->network));
        return false;
    }

    std::vector<uint8_t> AnswerWhoIs(const bacnet::WhoIs& whoIs, const std::string& src) {
        const std::string range =
            whoIs.low ? " low=" + std::to_string(*whoIs.low) + " high=" + std::to_string(*whoIs.high) : "";
        if (!bacnet::WhoIsCovers(whoIs, device_.Instance())) {
            log_.Line("WHOIS " + src + range + " action=ignore");
            return {};
        }
        log_.Line("WHOIS " + src + range + " action=i-am instance=" + std::to_string(device_.Instance()));
        const std::vector<uint8_t> iAm = bacnet::EncodeIAm({device_.Instance(), static_cast<uint32_t>(bacnet::kMaxApdu),
                                                            bacnet::kSegmentationNone, bacnet_sim::kVendorId});
        return Frame(iAm.data(), iAm.size());
    }

    std::vector<uint8_t> AnswerReadPropertyMultiple(bacnet::ByteSpan apdu, const std::string& src) {
        const auto decoded = bacnet::DecodeReadPropertyMultipleRequestOrReject(apdu);
        const uint8_t invokeId = apdu.data[2];
        const std::string line = "RPM " + src + " invoke=" + std::to_string(invokeId);
        if (!decoded.request) return Rejected(invokeId, decoded.rejectReason, line);
        const std::vector<uint8_t> ack =
            bacnet::EncodeReadPropertyMultipleAck(invokeId, device_.Read(decoded.request->accesses));
        if (ack.empty() || ack.size() > bacnet::kMaxApdu) return AbortTooLong(invokeId, line);
        log_.Line(line + " objects=" + std::to_string(decoded.request->accesses.size()) + " action=reply");
        return Frame(ack.data(), ack.size());
    }

    std::vector<uint8_t> AnswerWriteProperty(bacnet::ByteSpan apdu, const std::string& src) {
        const auto decoded = bacnet::DecodeWritePropertyRequestOrReject(apdu);
        const uint8_t invokeId = apdu.data[2];
        std::string line = "WP " + src + " invoke=" + std::to_string(invokeId);
        if (!decoded.request) return Rejected(invokeId, decoded.rejectReason, line);
        const bacnet::WritePropertyRequest& rq = *decoded.request;
        line += " type=" + std::to_string(rq.objectType) + " instance=" + std::to_string(rq.instance) +
                " property=" + std::to_string(rq.property);
        const auto refused = device_.Write(rq);
        std::vector<uint8_t> out(bacnet::kMaxAnswerApdu);
        if (refused) {
            log_.Line(line + " action=error:" + bacnet::ErrorCodeName(refused->second));
            out.resize(bacnet::EncodeErrorPdu(out.data(), out.size(), invokeId, bacnet::kServiceWriteProperty,
                                              refused->first, refused->second));
        } else {
            log_.Line(line + " action=ack");
            out = bacnet::EncodeSimpleAck(invokeId, bacnet::kServiceWriteProperty);
        }
        return Frame(out.data(), out.size());
    }

    std::vector<uint8_t> Rejected(uint8_t invokeId, uint8_t reason, const std::string& line) {
        ++stats_.errors;
        log_.Line(line + " action=reject:" + bacnet::RejectReasonName(reason));
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        return Frame(apdu, bacnet::EncodeRejectPdu(apdu, sizeof apdu, invokeId, reason));
    }

    // An answer that does not fit one APDU would need segments, which this device does not send.
    std::vector<uint8_t> AbortTooLong(uint8_t invokeId, const std::string& line) {
        ++stats_.errors;
        log_.Line(line + " action=abort:segmentation-not-supported");
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        return Frame(apdu, bacnet::EncodeAbortPdu(apdu, sizeof apdu, invokeId,
                                                  bacnet::errors::kAbortSegmentationNotSupported, true));
    }

    // The Device object and its inputs: the nine, those given a value, those in the objects file.
    static bacnet_sim::DeviceSettings Settings(const Options& o) {
        bacnet_sim::DeviceSettings s;
        s.instance = static_cast<uint32_t>(o.deviceInstance);
        s.name = o.name;
        auto add = [&s](uint32_t instance) {
            bacnet_sim::AnalogInput& ai = s.inputs[instance];
            if (ai.name.empty()) ai.name = "Analog input " + std::to_string(instance);
        };
        if (!o.objectsFile.empty()) {
            std::ifstream in(o.objectsFile);
            std::stringstream text;
            text << in.rdbuf();
            if (!in) Die("cannot read --objects " + o.objectsFile);
            try {
                s.inputs = bacnet_sim::ParseObjectsFile(text.str());
            } catch (const std::runtime_error& e) {
                Die("--objects " + o.objectsFile + ": " + e.what());
            }
        }
        for (const uint32_t instance : oskvel_facts::kInstances) add(instance);
        for (const auto& [instance, value] : o.fixed) add(instance);
        return s;
    }

    static std::string VmacText(bacnet::Vmac v) {
        char text[8];
        std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(v));
        return text;
    }

    // The reply in the framing of the request that is being answered.
    std::vector<uint8_t> Frame(const uint8_t* apdu, std::size_t n) const {
        std::vector<uint8_t> frame(bacnet::kUnicast6HeaderSize + bacnet::kMaxNpduHeaderSize + n);
        const bacnet::ByteSpan a{apdu, n};
        // Behind a router, the reply comes from the device's network and MAC.
        bacnet::NpduRoute route;
        if (routed_) route.source = &*routed_;
        frame.resize(n == 0  ? 0
                     : ipv6_ ? bacnet::EncodeUnicastFrame6(frame.data(), frame.size(), o_.vmac, peer_, false, a)
                             : bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, a, route));
        return frame;
    }

    float LiveValue(uint32_t instance) const { return ValueOf(instance).value_or(0.0f); }

    std::optional<float> ValueOf(uint32_t instance) const {
        const auto fixed = o_.fixed.find(instance);
        if (fixed != o_.fixed.end()) return fixed->second;
        for (int i = 0; i < 9; ++i) {
            if (oskvel_facts::kInstances[i] != instance) continue;
            if (!o_.vary) return kSimulatorValues[i];
            const double t = std::chrono::duration<double>(Clock::now() - start_).count();
            const double pi = 3.14159265358979323846;
            return static_cast<float>(kSimulatorValues[i] + std::sin(2 * pi * t / 60.0 + i * 40.0 * pi / 180.0));
        }
        return std::nullopt;
    }

    const Options& o_;
    Log& log_;
    const bool ipv6_;
    bacnet::Vmac peer_ = 0;  // the VMAC of the request being answered
    // Behind a router: its network and MAC (the MAC in o_.mac).
    std::optional<bacnet::NetworkAddress> routed_;
    // Replies by "ADDRESS:PORT/INVOKE-ID", with when they went: what a repeat gets.
    std::map<std::string, std::pair<Clock::time_point, std::vector<uint8_t>>> remembered_;
    const Clock::time_point start_;
    bacnet_sim::Device device_;
    Stats stats_;
};

// A second socket on the broadcast address of the interface that holds the bound IPv4 address,
// at the same port: a socket bound to a unicast address never sees local broadcasts. -1 on
// loopback or an interface without broadcast.
int BindMulticast6(const Listener& l);

int BindBroadcast(const Listener& l) {
    if (l.addr.ss_family == AF_INET6) return BindMulticast6(l);
    if (l.addr.ss_family != AF_INET) return -1;
    const auto* own = reinterpret_cast<const sockaddr_in*>(&l.addr);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    sockaddr_in broadcast{};
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
            i->ifa_netmask == nullptr) {
            continue;
        }
        if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != own->sin_addr.s_addr) continue;
        // From the netmask: an address added without "brd" has no broadcast address of its own.
        const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        if (mask == INADDR_NONE) continue;
        broadcast.sin_family = AF_INET;
        broadcast.sin_addr.s_addr = own->sin_addr.s_addr | ~mask;
    }
    ::freeifaddrs(list);
    if (broadcast.sin_family != AF_INET) return -1;
    broadcast.sin_port = own->sin_port;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast) == 0) return fd;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &broadcast.sin_addr, text, sizeof text);
    std::fprintf(stderr, "bacnet-sim: local broadcasts to %s not received: %s\n", text, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
}

// On BACnet/IPv6 the local broadcast is the link-local multicast group ff02::bac0, joined on
// the interface that holds the bound address. -1 on loopback, which carries no multicast.
int BindMulticast6(const Listener& l) {
    const auto* own = reinterpret_cast<const sockaddr_in6*>(&l.addr);
    if (IN6_IS_ADDR_LOOPBACK(&own->sin6_addr)) return -1;
    unsigned index = own->sin6_scope_id;
    ifaddrs* list = nullptr;
    if (index == 0 && ::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_ARE_ADDR_EQUAL(&a->sin6_addr, &own->sin6_addr)) index = if_nametoindex(i->ifa_name);
        }
        ::freeifaddrs(list);
    }
    if (index == 0) return -1;
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = own->sin6_port;
    group.sin6_scope_id = index;
    inet_pton(AF_INET6, "ff02::bac0", &group.sin6_addr);
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group.sin6_addr;
    join.ipv6mr_interface = index;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) == 0 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0) {
        return fd;
    }
    std::fprintf(stderr, "bacnet-sim: the multicast group ff02::bac0 not joined: %s\n", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
}

void WriteReadyFile(const std::string& path, uint16_t port) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) Die("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) Die("cannot rename " + tmp + " to " + path);
}

uint16_t PortOf(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseArgs(argc, argv);
    Log log(o.log);
    Listener l = Bind(o);
    const int broadcastFd = BindBroadcast(l);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const uint16_t port = PortOf(l.addr);
    if (!o.readyFile.empty()) WriteReadyFile(o.readyFile, port);
    std::printf("READY %s rcvbuf=%d\n", Endpoint(l.addr).c_str(), l.receiveBuffer);
    std::fflush(stdout);

    Simulator sim(o, log, l.addr.ss_family == AF_INET6);
    const Clock::time_point end =
        o.duration > 0
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration))
            : Clock::time_point::max();
    std::deque<Pending> pending;  // one delay for all, so due times come in order
    std::vector<uint8_t> buf(65536);
    uint32_t socketDrops = 0;

    while (!g_stop) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        while (!pending.empty() && pending.front().due <= now) {
            const Pending& p = pending.front();
            ::sendto(l.fd, p.frame.data(), p.frame.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), p.toLen);
            pending.pop_front();
        }
        Clock::time_point wake = std::min(end, now + std::chrono::milliseconds(200));
        if (!pending.empty()) wake = std::min(wake, pending.front().due);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd pfd[2] = {{l.fd, POLLIN, 0}, {broadcastFd, POLLIN, 0}};
        if (::poll(pfd, broadcastFd >= 0 ? 2 : 1, static_cast<int>(waitMs)) <= 0) continue;

        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        uint32_t broadcastDrops = 0;
        const ssize_t n = (pfd[0].revents & POLLIN) ? Receive(l.fd, buf, from, fromLen, socketDrops)
                                                    : Receive(broadcastFd, buf, from, fromLen, broadcastDrops);
        if (n < 0) continue;
        sockaddr_storage to = from;
        std::vector<uint8_t> reply = sim.Handle(bacnet::ByteSpan{buf.data(), static_cast<std::size_t>(n)}, from, to);
        if (reply.empty()) continue;
        const socklen_t toLen = to.ss_family == from.ss_family ? fromLen : static_cast<socklen_t>(sizeof(sockaddr_in));
        if (o.delayMs == 0) {
            ::sendto(l.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen);
        } else {
            pending.push_back({Clock::now() + std::chrono::milliseconds(o.delayMs), to, toLen, std::move(reply)});
        }
    }

    // Datagrams carry the count as of their own arrival; drops after the last one received
    // show in the socket's memory figures.
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t meminfoLen = sizeof meminfo;
    if (::getsockopt(l.fd, SOL_SOCKET, SO_MEMINFO, meminfo, &meminfoLen) == 0 &&
        meminfoLen > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        socketDrops = std::max(socketDrops, meminfo[SK_MEMINFO_DROPS]);
    }
    ::close(l.fd);
    if (broadcastFd >= 0) ::close(broadcastFd);
    const Stats& s = sim.Counters();
    std::printf("STOP rp=%lu replied=%lu dropped=%lu errors=%lu other=%lu socket_drops=%u duplicates=%lu\n", s.rp,
                s.replied, s.dropped, s.errors, s.other, socketDrops, s.duplicates);
    std::fflush(stdout);
    return 0;
}
