// What bacnet-sim answers to a datagram, without its sockets: the reply to each one, counted and
// logged. bacnet-sim's main loop puts the replies on the wire; a fuzz target hands it datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimOptions.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "oskvel_facts.h"

namespace bacnet_sim {

using Clock = std::chrono::steady_clock;
using oskvel_facts::kSimulatorValues;

// std::exit does not unwind the stack, so a Log local to the caller is not destroyed; its lines
// are not lost, because Line flushes as it writes. Callers rely on this not returning, as the Log
// constructor does after a failed fopen.
[[noreturn]] inline void Die(const std::string& message) {
    std::fprintf(stderr, "bacnet-sim: %s\n", message.c_str());
    std::exit(2);
}

// Any family but AF_INET is read as IPv6. The brackets keep the port apart from the colons of the
// address. The text is more than log output: Handle builds the key of remembered replies from it,
// so it has to keep both address and port.
inline std::string Endpoint(const sockaddr_storage& s) {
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

// Shows at most 64 octets, high digit first, to bound the length of a log line: 0x3a becomes "3a",
// and a datagram of 65 octets becomes 128 digits and "...".
inline std::string Hex(bacnet::ByteSpan s) {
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

// An empty target leaves out_ null, which turns Line into a no-op, so callers log without asking
// whether a log was wanted. Copying is deleted because two objects owning one FILE would close it
// twice.
class Log {
public:
    explicit Log(const std::string& target) {
        if (target == "-") {
            out_ = stdout;
        } else if (!target.empty()) {
            // Opened for appending, so the lines of an earlier run stay in the file.
            out_ = std::fopen(target.c_str(), "a");
            if (out_ == nullptr) Die("cannot open log file " + target + ": " + std::strerror(errno));
            owned_ = true;
        }
    }
    // Standard output is used but not owned, so it stays open for whatever the program still
    // prints.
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
        // strftime has no field for milliseconds, so they are taken from the same `now` as the
        // seconds and printed apart. The three-digit format keeps the zeros: 7 ms is written as
        // .007Z.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm{};
        // The time is converted to UTC, which the Z in the line promises; a local time here would
        // make the stamps wrong.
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


// rp counts the ReadProperty requests that decode, and each of them also raises dropped, errors or
// replied by one. errors takes in the rejects and aborts of other requests too, so the three can
// add up to more than rp. Who-Is answers and successful ReadPropertyMultiple and WriteProperty
// requests appear in the log alone.
struct Stats {
    unsigned long rp = 0, replied = 0, dropped = 0, errors = 0, other = 0, duplicates = 0;
};

// Handle takes a datagram through Unwrap (link layer), ForUs (network layer), the remembered
// replies and Answer (application layer), and Frame wraps what Answer produced. An empty vector
// means that nothing is sent. Unwrap leaves the asker's VMAC in peer_ for Frame to use, so
// datagrams have to be handled one at a time.
class Simulator {
public:
    // The Options and the Log are kept by reference and have to outlive the simulator. The
    // callback given to device_ holds `this`, so the object has to stay where it was built. o_ and
    // start_, which the callback reads, are declared before device_ and so are initialized before
    // it.
    Simulator(const Options& o, Log& log, bool ipv6)
        : o_(o), log_(log), ipv6_(ipv6), start_(Clock::now()), device_(Settings(o), [this](uint32_t instance) {
              return LiveValue(instance);
          }) {
        if (o.network != 0) {
            if (ipv6) Die("--network is for BACnet/IP: give an IPv4 --host");
            // The address points into o_.mac instead of copying it, so the MAC must not change
            // while the simulator lives. The cast loses nothing, as --network stops at 65534.
            routed_ = bacnet::NetworkAddress{static_cast<uint16_t>(o.network), {o_.mac.data(), o_.mac.size()}};
        }
    }

    // The reply to one datagram, or nothing; counts and logs it. `replyTo` starts as the sender
    // and names who else the reply goes to (the originator of a Forwarded-NPDU).
    std::vector<uint8_t> Handle(bacnet::ByteSpan datagram, const sockaddr_storage& from, sockaddr_storage& replyTo) {
        const std::string src = "src=" + Endpoint(from);
        std::vector<uint8_t> linkAnswer;
        const auto env = Unwrap(datagram, src, linkAnswer, replyTo);
        // Address resolution is finished at the link layer: its answer bypasses the remembered
        // replies, --drop-every and the counters. A datagram that Unwrap turned down without an
        // answer goes on with an empty env, and Answer logs it as OTHER.
        if (!linkAnswer.empty()) return linkAnswer;
        // ForUs writes the router's refusal into linkAnswer, which is still empty here, so this
        // one return serves both a refusal and silence.
        if (env && !ForUs(*env, src, linkAnswer)) return linkAnswer;
        // A repeat of a source and invoke id it remembers gets the earlier reply, whatever it asks.
        const auto h = env ? bacnet::DecodeConfirmedRequestHeader(env->apdu) : std::nullopt;
        const std::string key = h ? Endpoint(from) + "/" + std::to_string(h->invokeId) : "";
        if (h && o_.duplicateCacheMs != 0) {
            const auto now = Clock::now();
            const auto keep = std::chrono::milliseconds(o_.duplicateCacheMs);
            // Expired entries go before the lookup, so whatever find returns is still valid, and
            // the map does not keep old replies while requests come in. With 1000 ms, a reply 999
            // ms old is kept and one 1000 ms old is erased.
            for (auto it = remembered_.begin(); it != remembered_.end();) {
                it = now - it->second.first >= keep ? remembered_.erase(it) : std::next(it);
            }
            const auto it = remembered_.find(key);
            if (it != remembered_.end()) {
                ++stats_.duplicates;
                log_.Line("DUPLICATE " + src + " invoke=" + std::to_string(h->invokeId) + " action=resend");
                // The stored time is not renewed, so repeats do not stretch the period. The
                // request is not carried out again either: a repeated WriteProperty writes once,
                // and a repeated ReadProperty moves neither rp nor the --drop-every count.
                return it->second.second;
            }
        }
        std::vector<uint8_t> reply = Answer(env, datagram, src);
        // An empty reply is not remembered, so a request lost to --drop-every is handled afresh
        // when the client retries. The time is taken after answering, so the period starts with
        // the reply.
        if (h && o_.duplicateCacheMs != 0 && !reply.empty()) remembered_[key] = {Clock::now(), reply};
        return reply;
    }

    const Stats& Counters() const { return stats_; }

private:
    // Who-Is, ReadPropertyMultiple and WriteProperty are picked out first. Everything else,
    // including an absent env, falls through to the ReadProperty part, which also rejects services
    // it does not know.
    std::vector<uint8_t> Answer(const std::optional<bacnet::Envelope>& env, bacnet::ByteSpan datagram,
                                const std::string& src) {
        if (env) {
            if (const auto whoIs = bacnet::DecodeWhoIs(env->apdu)) return AnswerWhoIs(*whoIs, src);
            const auto h = bacnet::DecodeConfirmedRequestHeader(env->apdu);
            // --no-rpm: refused below as an unrecognized service, as by a device without it.
            if (h && !h->segmented && h->service == bacnet::kServiceReadPropertyMultiple && !o_.noRpm) {
                return AnswerReadPropertyMultiple(env->apdu, src);
            }
            if (h && !h->segmented && h->service == bacnet::kServiceWriteProperty) {
                return AnswerWriteProperty(env->apdu, src);
            }
            // The two branches above skip segmented requests, so these are aborted here. A
            // segmented ReadProperty is left to AnswerReadProperty below, and so is a segmented
            // ReadPropertyMultiple under --no-rpm.
            if (h && h->segmented &&
                ((h->service == bacnet::kServiceReadPropertyMultiple && !o_.noRpm) ||
                 h->service == bacnet::kServiceWriteProperty)) {
                const char* what = h->service == bacnet::kServiceWriteProperty ? "WP " : "RPM ";
                return AbortSegmentation(h->invokeId, what + src + " invoke=" + std::to_string(h->invokeId));
            }
        }
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        // This call sorts the request and encodes the rejects and aborts. When it decodes a
        // ReadProperty request, the answer in apdu is not used: the reply is built again further
        // down from device_.Read, which knows the other properties and the Device object.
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
        // Without a decoded request the answer is a reject or an abort, already encoded in apdu.
        // It counts as an error but not in rp, so it does not advance --drop-every.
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
        // rp already includes this request: with 3, the 3rd, 6th and 9th are dropped, and with 1
        // every one is. The test for 0 comes first because the remainder by 0 is undefined. It
        // runs before the read, so requests that would get an Error are dropped as well.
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
            // The buffer starts at full size and is cut to the length the encoder returns; the
            // same pattern is used for the acknowledgement below.
            out.resize(bacnet::EncodeErrorPdu(out.data(), out.size(), rp.invokeId, bacnet::kServiceReadProperty,
                                              result.errorClass, result.errorCode));
            return Frame(out.data(), out.size());
        }
        out.resize(bacnet::EncodeReadPropertyAck(out.data(), out.size(), rp,
                                                 bacnet::ByteSpan{result.value.data(), result.value.size()}));
        // An encoder result of 0 leaves `out` empty, which is taken as a value that does not fit
        // one APDU. The client then gets an Abort instead of silence.
        if (out.empty()) return AbortSegmentation(rp.invokeId, line);
        ++stats_.replied;
        if (rp.objectType == bacnet::kObjectAnalogInput && rp.property == bacnet::kPropertyPresentValue) {
            char text[32];
            // Nine significant digits are enough to tell any two floats apart, so the log pins
            // down the exact value: the float nearest 21.7 is printed as 21.7000008.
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
        using Kind = bacnet::DatagramKind;
        const auto d = bacnet::DecodeDatagram(datagram);
        // A BACnet/IPv6 datagram on an IPv4 simulator, or the reverse, is treated like one that
        // does not decode.
        if (!d || (d->link == bacnet::Link::Ip6) != ipv6_) return std::nullopt;
        switch (d->kind) {
            case Kind::Forwarded: {
                // A broadcast (Who-Is) a BBMD passes on, naming who sent it: answered to that one.
                auto* to = reinterpret_cast<sockaddr_in*>(&replyTo);
                *to = sockaddr_in{};
                to->sin_family = AF_INET;
                std::memcpy(&to->sin_addr, d->originator->ip, 4);
                to->sin_port = htons(d->originator->port);
                log_.Line("FORWARDED " + src + " originator=" + Endpoint(replyTo));
                return d->envelope;
            }
            case Kind::Unicast:
                // BACnet/IP has no VMACs, so ipv6_ is tested before destinationVmac is
                // dereferenced.
                if (ipv6_ && *d->destinationVmac != o_.vmac) return std::nullopt;
                [[fallthrough]];
            case Kind::Broadcast:  // on BACnet/IPv6 answered to the asker's VMAC, as a unicast is
                // Set here, before any Frame call for this datagram, because an IPv6 reply is
                // addressed to peer_.
                if (ipv6_ && d->envelope) peer_ = d->sourceVmac;
                return d->envelope;
            case Kind::AddressResolution:
                // The request asks for the holder of one VMAC, so a device with another stays
                // silent; the datagram is then logged as OTHER.
                if (*d->destinationVmac != o_.vmac) return std::nullopt;
                linkAnswer.resize(bacnet::bvlc6::kAddressResolutionAckSize);
                linkAnswer.resize(bacnet::EncodeAddressResolutionAck(linkAnswer.data(), linkAnswer.size(), o_.vmac,
                                                                     d->sourceVmac));
                log_.Line("AR " + src + " vmac=" + VmacText(d->sourceVmac) + " action=ack vmac=" + VmacText(o_.vmac));
                return std::nullopt;
            // No VMAC is compared here: the asker knows the address and wants to learn the VMAC
            // that belongs to it.
            case Kind::VirtualAddressResolution:
                linkAnswer.resize(bacnet::bvlc6::kVirtualAddressResolutionAckSize);
                linkAnswer.resize(bacnet::EncodeVirtualAddressResolutionAck(linkAnswer.data(), linkAnswer.size(),
                                                                            o_.vmac, d->sourceVmac));
                log_.Line("VAR " + src + " vmac=" + VmacText(d->sourceVmac) + " action=ack vmac=" + VmacText(o_.vmac));
                return std::nullopt;
            default:
                return std::nullopt;
        }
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
        // A network broadcast shows in the address length: the device's network with an address of
        // size 0 means every device on it, the same network with a MAC means one.
        const bool broadcast =
            env.destinationNetwork &&
            (*env.destinationNetwork == bacnet::kGlobalBroadcastNetwork ||
             (*env.destinationNetwork == routed_->network && env.destinationAddress.size == 0));
        // The lengths are compared before the octets, so std::equal does not read past the end of
        // a shorter destination address.
        const bool toUs = env.destinationNetwork && *env.destinationNetwork == routed_->network &&
                          env.destinationAddress.size == o_.mac.size() &&
                          std::equal(o_.mac.begin(), o_.mac.end(), env.destinationAddress.data);
        // A broadcast is let through for Who-Is alone; any other broadcast request ends as OTHER
        // below, without an answer.
        if (toUs || (broadcast && bacnet::DecodeWhoIs(env.apdu))) return true;
        // A refusal goes to a named network that is neither ours nor the global broadcast. A
        // request that names no network, or our network with another MAC, falls through to OTHER
        // and gets silence.
        if (env.destinationNetwork && *env.destinationNetwork != routed_->network &&
            *env.destinationNetwork != bacnet::kGlobalBroadcastNetwork) {
            log_.Line("ROUTE " + src + " dnet=" + std::to_string(*env.destinationNetwork) + " action=reject:no-route");
            uint8_t npdu[16];
            const std::size_t n = bacnet::EncodeRejectMessageToNetwork(npdu, sizeof npdu, bacnet::netmsg::kRejectNoRoute,
                                                                       *env.destinationNetwork);
            // The length in the BVLC header covers the header itself as well as the NPDU, so it is
            // the size of the whole frame. The NPDU is encoded first because that size depends on
            // n.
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

    // A Who-Is without a range covers every device. With the default instance 1234, a range of
    // 1000 to 2000 is answered and one of 1 to 1000 is ignored. The ignored case returns nothing,
    // since Who-Is has no negative answer.
    std::vector<uint8_t> AnswerWhoIs(const bacnet::WhoIs& whoIs, const std::string& src) {
        const std::string range =
            whoIs.low ? " low=" + std::to_string(*whoIs.low) + " high=" + std::to_string(*whoIs.high) : "";
        if (!bacnet::WhoIsCovers(whoIs, device_.Instance())) {
            log_.Line("WHOIS " + src + range + " action=ignore");
            return {};
        }
        log_.Line("WHOIS " + src + range + " action=i-am instance=" + std::to_string(device_.Instance()));
        // Announces kMaxApdu and no segmentation, the same limits by which the other answers are
        // aborted as too long. They have to change together, or clients would plan for replies
        // this device does not send.
        const std::vector<uint8_t> iAm = bacnet::EncodeIAm({device_.Instance(), static_cast<uint32_t>(bacnet::kMaxApdu),
                                                            bacnet::kSegmentationNone, bacnet_sim::kVendorId});
        return Frame(iAm.data(), iAm.size());
    }

    std::vector<uint8_t> AnswerReadPropertyMultiple(bacnet::ByteSpan apdu, const std::string& src) {
        const auto decoded = bacnet::DecodeReadPropertyMultipleRequestOrReject(apdu);
        // The third octet of a confirmed request is its invoke id. It is read from the APDU
        // because a request that fails to decode still needs it for the Reject; Answer has decoded
        // the header before calling, so the octet is there.
        const uint8_t invokeId = apdu.data[2];
        const std::string line = "RPM " + src + " invoke=" + std::to_string(invokeId);
        if (!decoded.request) return Rejected(invokeId, decoded.rejectReason, line);
        const std::vector<uint8_t> ack =
            bacnet::EncodeReadPropertyMultipleAck(invokeId, device_.Read(decoded.request->accesses));
        // An acknowledgement that is too long is given up whole, without a partial answer. The
        // client can ask again for fewer properties.
        if (ack.empty() || ack.size() > bacnet::kMaxApdu) return AbortSegmentation(invokeId, line);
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
        // Write returns nothing when it took the value, so a result here means refusal: first is
        // the error class, second the error code.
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

    // `line` is the log line begun by the caller; this adds the outcome, so a request leaves one
    // line whichever way it ends.
    std::vector<uint8_t> Rejected(uint8_t invokeId, uint8_t reason, const std::string& line) {
        ++stats_.errors;
        log_.Line(line + " action=reject:" + bacnet::RejectReasonName(reason));
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        return Frame(apdu, bacnet::EncodeRejectPdu(apdu, sizeof apdu, invokeId, reason));
    }

    // An answer that does not fit one APDU would need segments, which this device does not send,
    // and a request in segments it does not take.
    std::vector<uint8_t> AbortSegmentation(uint8_t invokeId, const std::string& line) {
        ++stats_.errors;
        log_.Line(line + " action=abort:segmentation-not-supported");
        uint8_t apdu[bacnet::kMaxAnswerApdu];
        return Frame(apdu, bacnet::EncodeAbortPdu(apdu, sizeof apdu, invokeId,
                                                  bacnet::errors::kAbortSegmentationNotSupported, true));
    }

    // The Device object and its inputs: the nine, those given a value, those in the objects file.
    static bacnet_sim::DeviceSettings Settings(const Options& o) {
        // Static, because it runs in the constructor's initializer list while the simulator is
        // still being built.
        bacnet_sim::DeviceSettings s;
        s.instance = static_cast<uint32_t>(o.deviceInstance);
        s.name = o.name;
        auto add = [&s](uint32_t instance) {
            // operator[] creates a missing input with no-units and an empty name, and leaves one
            // from the objects file as it is. The fallback name is then filled in where none was
            // given.
            bacnet_sim::AnalogInput& ai = s.inputs[instance];
            if (ai.name.empty()) ai.name = "Analog input " + std::to_string(instance);
        };
        // The file has to come first: its result replaces s.inputs as a whole and would discard
        // inputs added earlier.
        if (!o.objectsFile.empty()) {
            std::ifstream in(o.objectsFile);
            std::stringstream text;
            text << in.rdbuf();
            // The input stream is tested, not `text`: inserting an empty file sets the fail bit of
            // `text`, though the file was read well and just lists no inputs.
            if (!in) Die("cannot read --objects " + o.objectsFile);
            try {
                s.inputs = bacnet_sim::ParseObjectsFile(text.str());
            } catch (const std::runtime_error& e) {
                Die("--objects " + o.objectsFile + ": " + e.what());
            }
        }
        // The nine come from the shared table, then every instance given by --value, so a fixed
        // value for a new instance makes a new object. An instance found in several sources stays
        // one input.
        for (const uint32_t instance : oskvel_facts::kInstances) add(instance);
        for (const auto& [instance, value] : o.fixed) add(instance);
        return s;
    }

    static std::string VmacText(bacnet::Vmac v) {
        char text[8];
        // Six digits with leading zeros, the form --vmac takes: 1234 is written as 0004d2. With
        // the terminator that needs seven of the eight characters.
        std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(v));
        return text;
    }

    // The reply in the framing of the request that is being answered.
    std::vector<uint8_t> Frame(const uint8_t* apdu, std::size_t n) const {
        // The buffer has room for the IPv6 header, the largest NPDU header and the APDU; the
        // encoder's result cuts it to the real length. An n of 0, as from an encoder that wrote
        // nothing, gives an empty frame, so no bare header is sent.
        std::vector<uint8_t> frame(bacnet::kUnicast6HeaderSize + bacnet::kMaxNpduHeaderSize + n);
        const bacnet::ByteSpan a{apdu, n};
        // Behind a router, the reply comes from the device's network and MAC.
        bacnet::NpduRoute route;
        // The route points at routed_, which lives as long as the simulator, so no copy is needed.
        if (routed_) route.source = &*routed_;
        frame.resize(n == 0  ? 0
                     : ipv6_ ? bacnet::EncodeUnicastFrame6(frame.data(), frame.size(), o_.vmac, peer_, false, a)
                             : bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, a, route));
        return frame;
    }

    // An input known from the objects file alone has no value of its own and reads 0.
    float LiveValue(uint32_t instance) const { return ValueOf(instance).value_or(0.0f); }

    // A value from --value wins over the table, so --vary does not move it. Next come the nine
    // defaults, and any other instance yields nothing.
    std::optional<float> ValueOf(uint32_t instance) const {
        const auto fixed = o_.fixed.find(instance);
        if (fixed != o_.fixed.end()) return fixed->second;
        // The index ties kInstances to kSimulatorValues, so the two arrays have to keep the same
        // order, and the 9 has to match their length.
        for (int i = 0; i < 9; ++i) {
            if (oskvel_facts::kInstances[i] != instance) continue;
            if (!o_.vary) return kSimulatorValues[i];
            const double t = std::chrono::duration<double>(Clock::now() - start_).count();
            const double pi = 3.14159265358979323846;
            // The first term is one turn in 60 s, the second shifts each object by 40 degrees so
            // that they do not move together. The object at index 0, default 20.5, reads 20.5 at
            // the start, 21.5 after 15 s and 19.5 after 45 s; the one at index 1, default -3.25,
            // starts near -2.61.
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
    // Taken from the steady clock, so setting the system time does not make the --vary curve jump.
    const Clock::time_point start_;
    bacnet_sim::Device device_;
    Stats stats_;
};

}  // namespace bacnet_sim
