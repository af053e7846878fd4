// `oskvel-host discover`: the socket half. One UDP socket sends the Who-Is, hears the I-Ams and
// then asks each device, one confirmed request at a time.
#include "DiscoverCommand.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>

#include "BacnetNames.h"
#include "Discovery.h"
#include "HostError.h"
#include "HostMessage.h"
#include "LinkSettings.h"
#include "OutputFile.h"
#include "UniqueFd.h"
#include "oskvel_facts.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// The link-local multicast group of BACnet/IPv6.
constexpr const char* kGroup6 = "ff02::bac0";
// The longest collection of I-Ams: an hour.
constexpr int kMaxSeconds = 3600;

std::string Errno() { return std::strerror(errno); }

unsigned InterfaceIndex(const std::string& name, const std::string& what) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) throw HostError(kExitUsage, "discover: " + what + ": no interface \"" + name + "\" here");
    return index;
}

// The socket address of a peer; an IPv6 zone names the interface.
sockaddr_storage AddressOf(const Peer& peer, socklen_t& length) {
    sockaddr_storage out{};
    if (!peer.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(peer.port);
        inet_pton(AF_INET, peer.address.c_str(), &a->sin_addr);
        length = sizeof(sockaddr_in);
        return out;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(peer.port);
    const std::size_t zone = peer.address.find('%');
    inet_pton(AF_INET6, peer.address.substr(0, zone).c_str(), &a->sin6_addr);
    if (zone != std::string::npos) a->sin6_scope_id = InterfaceIndex(peer.address.substr(zone + 1), peer.address);
    length = sizeof(sockaddr_in6);
    return out;
}

// The sender of a datagram as a peer: a link-local IPv6 one with its zone.
Peer PeerOf(const sockaddr_storage& from) {
    Peer peer;
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
    if (from.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        peer.address = text;
        peer.port = ntohs(a->sin_port);
        return peer;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    peer.address = text;
    char name[IF_NAMESIZE] = {};
    if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, name) != nullptr)
        peer.address += "%" + std::string(name);
    peer.port = ntohs(a->sin6_port);
    peer.ipv6 = true;
    return peer;
}

uint16_t BoundPort(int fd) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
    return PeerOf(own).port;
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One datagram within the deadline, or false once it has passed.
bool ReceiveBefore(int fd, Clock::time_point deadline, std::vector<uint8_t>& datagram, Peer& from) {
    for (;;) {
        const int waitMs = RemainingMs(deadline);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        datagram.resize(bacnet::kMaxApdu + 64);
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t n =
            ::recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
        // An ICMP error queued on the socket, or a datagram too long for BACnet: the next one.
        if (n < 0 || static_cast<std::size_t>(n) == datagram.size()) {
            if (waitMs == 0) return false;
            continue;
        }
        datagram.resize(static_cast<std::size_t>(n));
        from = PeerOf(source);
        return true;
    }
}

// The confirmed requests to the devices heard, on the socket the Who-Is went out on.
class DeviceLink {
public:
    DeviceLink(int fd, bacnet::Vmac localVmac, unsigned timeoutMs)
        : fd_(fd),
          localVmac_(localVmac),
          timeoutMs_(timeoutMs),
          invokeId_(static_cast<uint8_t>(std::random_device{}())) {}

    // The reply APDU to `apdu` (a confirmed request whose invoke id is set here), or nothing with
    // the cause.
    std::optional<std::vector<uint8_t>> Ask(const HeardIAm& device, std::vector<uint8_t> apdu, std::string& cause) {
        apdu[2] = ++invokeId_;
        std::vector<uint8_t> frame(bacnet::kUnicast6HeaderSize + apdu.size());
        const bacnet::ByteSpan span{apdu.data(), apdu.size()};
        frame.resize(device.peer.ipv6 ? bacnet::EncodeUnicastFrame6(frame.data(), frame.size(), localVmac_,
                                                                    device.vmac.value_or(0), true, span)
                                      : bacnet::EncodeUnicastFrame(frame.data(), frame.size(), true, span));
        socklen_t length = 0;
        const sockaddr_storage to = AddressOf(device.peer, length);
        if (frame.empty() || ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                      length) != static_cast<ssize_t>(frame.size())) {
            cause = "send to " + PeerText(device.peer) + " failed: " + (frame.empty() ? "request too long" : Errno());
            return std::nullopt;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        std::vector<uint8_t> datagram;
        Peer from;
        while (ReceiveBefore(fd_, deadline, datagram, from)) {
            if (PeerText(from) != PeerText(device.peer)) continue;
            const auto reply = ReplyApdu({datagram.data(), datagram.size()}, device.peer.ipv6);
            // A reply: Simple-ACK, Complex-ACK, Error, Reject or Abort, all with the invoke id second.
            if (reply.size < 3 || (reply.data[0] >> 4) < bacnet::pdu::kSimpleAck || reply.data[1] != invokeId_)
                continue;
            if ((reply.data[0] >> 4) == bacnet::pdu::kComplexAck && (reply.data[0] & 0x08) != 0) {
                cause = "segmented reply (not supported)";
                return std::nullopt;
            }
            return std::vector<uint8_t>(reply.data, reply.data + reply.size);
        }
        cause = "no reply within " + std::to_string(timeoutMs_) + " ms";
        return std::nullopt;
    }

    uint8_t InvokeId() const { return invokeId_; }

private:
    bacnet::ByteSpan ReplyApdu(bacnet::ByteSpan datagram, bool ipv6) const {
        std::optional<bacnet::Envelope> env;
        if (!ipv6) {
            env = bacnet::DecodeEnvelope(datagram);
        } else if (const auto m = bacnet::DecodeBvll6(datagram)) {
            if (m->function == bacnet::bvlc6::kOriginalUnicastNpdu && m->destination == localVmac_) env = m->envelope;
        }
        return env ? env->apdu : bacnet::ByteSpan{};
    }

    int fd_;
    bacnet::Vmac localVmac_;
    unsigned timeoutMs_;
    uint8_t invokeId_;
};

// The cause words of a reply that is not the ACK asked for.
std::string RefusalCause(bacnet::ByteSpan apdu) {
    const uint8_t type = apdu.data[0] >> 4;
    if (type == bacnet::pdu::kReject) return "Reject " + bacnet::RejectReasonName(apdu.data[2]);
    if (type == bacnet::pdu::kAbort) return "Abort " + bacnet::AbortReasonName(apdu.data[2]);
    if (type == bacnet::pdu::kError && apdu.size > 3) {
        std::size_t used = 0;
        const auto errorClass = bacnet::DecodeApplicationValue({apdu.data + 3, apdu.size - 3}, used);
        std::size_t more = 0;
        const auto errorCode = errorClass
                                   ? bacnet::DecodeApplicationValue({apdu.data + 3 + used, apdu.size - 3 - used}, more)
                                   : std::nullopt;
        if (errorCode) {
            return "Error " + bacnet::ErrorClassName(errorClass->unsignedValue) + "/" +
                   bacnet::ErrorCodeName(errorCode->unsignedValue);
        }
    }
    return "a reply that does not decode";
}

// One property by ReadProperty: its text, or nothing with the cause.
std::optional<std::string> ReadOne(DeviceLink& link, const HeardIAm& device, uint32_t objectType, uint32_t instance,
                                   uint32_t property, std::string& cause, bool& answered) {
    uint8_t apdu[bacnet::kMaxRequestApdu];
    const std::size_t n = bacnet::EncodeReadPropertyRequest(apdu, sizeof apdu, {0, objectType, instance, property});
    const auto reply = link.Ask(device, std::vector<uint8_t>(apdu, apdu + n), cause);
    answered = reply.has_value();
    if (!reply) return std::nullopt;
    const bacnet::ByteSpan span{reply->data(), reply->size()};
    const bacnet::ReadPropertyReply decoded = bacnet::DecodeReadPropertyReply(span, link.InvokeId());
    if (decoded.kind == bacnet::ReplyKind::Ack) {
        if (const auto value = bacnet::DecodeReadPropertyAckValue(span)) return PropertyText(*value, property, cause);
        cause = "not one application value";
        return std::nullopt;
    }
    cause = bacnet::ReplyCause(decoded);
    if (cause.empty()) cause = "a reply that does not decode";
    return std::nullopt;
}

struct DeviceFacts {
    ObjectFacts device;
    std::vector<ObjectFacts> inputs;
    std::string how;  // "ReadPropertyMultiple", or why ReadProperty
    bool answered = true;
};

DeviceFacts ReadFacts(DeviceLink& link, const HeardIAm& device) {
    DeviceFacts facts;
    bacnet::ReadPropertyMultipleRequest request;
    request.accesses.push_back(
        {bacnet::kObjectDevice, device.iAm.instance, {{kPropertyObjectName, bacnet::kArrayAll}}});
    for (uint32_t instance : oskvel_facts::kInstances) {
        request.accesses.push_back({bacnet::kObjectAnalogInput,
                                    instance,
                                    {{kPropertyObjectName, bacnet::kArrayAll}, {kPropertyUnits, bacnet::kArrayAll}}});
    }
    std::string cause;
    if (const auto reply = link.Ask(device, bacnet::EncodeReadPropertyMultipleRequest(request), cause)) {
        const auto results = bacnet::DecodeReadPropertyMultipleAck({reply->data(), reply->size()}, link.InvokeId());
        if (results) {
            facts.how = "read with ReadPropertyMultiple";
            facts.device = FactsOf(*results, bacnet::kObjectDevice, device.iAm.instance);
            for (uint32_t instance : oskvel_facts::kInstances) {
                facts.inputs.push_back(FactsOf(*results, bacnet::kObjectAnalogInput, instance));
            }
            return facts;
        }
        cause = RefusalCause({reply->data(), reply->size()});
    }
    facts.how = "read with ReadProperty: ReadPropertyMultiple got " + cause;
    facts.device.name = ReadOne(link, device, bacnet::kObjectDevice, device.iAm.instance, kPropertyObjectName,
                                facts.device.nameCause, facts.answered);
    // A device that answers neither is not asked eighteen more times.
    if (!facts.answered) return facts;
    for (uint32_t instance : oskvel_facts::kInstances) {
        ObjectFacts f;
        bool answered = false;
        f.name =
            ReadOne(link, device, bacnet::kObjectAnalogInput, instance, kPropertyObjectName, f.nameCause, answered);
        if (f.name || f.nameCause != "Error object/unknown-object") {
            f.units =
                ReadOne(link, device, bacnet::kObjectAnalogInput, instance, kPropertyUnits, f.unitsCause, answered);
        }
        facts.inputs.push_back(f);
    }
    return facts;
}

// The device's name and its nine inputs, under its line.
void ListObjects(DeviceLink& link, const HeardIAm& device) {
    const DeviceFacts facts = ReadFacts(link, device);
    const ObjectFacts& d = facts.device;
    std::cout << "  name " << (d.name ? QuoteText(*d.name) : "(" + d.nameCause + ")") << " (" << facts.how << ")\n";
    if (!facts.answered) {
        std::cout << "  objects not read: the device answers no ReadProperty\n";
        return;
    }
    for (std::size_t i = 0; i < facts.inputs.size(); ++i) {
        std::cout << ObjectLine(oskvel_facts::kInstances[i], facts.inputs[i]) << "\n";
    }
}

void WriteConfig(const std::string& path, const std::string& text) {
    std::string why;
    if (!ReplaceFile(path, text, why, true)) {
        throw HostError(kExitFiles, "discover: cannot write the config " + path + ": " + why);
    }
}

// The socket of the whole run, bound to `localPort` on the wildcard address: broadcasts allowed
// on BACnet/IP, on BACnet/IPv6 multicast out of (and the group joined on) the interface given.
UniqueFd OpenSocket(bool ipv6, unsigned interfaceIndex, uint16_t localPort) {
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw HostError(kExitFailure, "discover: no UDP socket: " + Errno());
    const int on = 1;
    if (!ipv6) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    } else if (interfaceIndex != 0) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof interfaceIndex);
    }
    sockaddr_storage own{};
    own.ss_family = ipv6 ? AF_INET6 : AF_INET;
    if (ipv6) {
        reinterpret_cast<sockaddr_in6*>(&own)->sin6_port = htons(localPort);
    } else {
        reinterpret_cast<sockaddr_in*>(&own)->sin_port = htons(localPort);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) !=
        0) {
        throw HostError(kExitFailure, "discover: cannot bind local port " + std::to_string(localPort) + ": " + Errno());
    }
    if (interfaceIndex != 0) {
        // Devices that answer by multicast answer to the group.
        ipv6_mreq join{};
        inet_pton(AF_INET6, kGroup6, &join.ipv6mr_multiaddr);
        join.ipv6mr_interface = interfaceIndex;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join);
    }
    return fd;
}

}  // namespace

int RunDiscover(const DiscoverOptions& o) {
    if (o.ipv6 && !o.target.empty()) throw HostError(kExitUsage, "--ipv6 and --target do not go together (see --help)");
    if (o.seconds > kMaxSeconds) {
        throw HostError(kExitUsage, "--timeout needs at most " + std::to_string(kMaxSeconds) + " seconds (see --help)");
    }
    // Before anything is sent: a path that will not be written is said at once, not after the wait.
    if (!o.configOut.empty()) {
        const std::string refused = RefusedOutput(o.configOut, OutputUse::Replaced);
        if (!refused.empty()) {
            throw HostError(kExitFiles, "discover: cannot write the config " + o.configOut + ": " + refused);
        }
    }
    bacnet::WhoIs whoIs;
    if (o.ranged) {
        whoIs.low = o.low;
        whoIs.high = o.high;
    }
    // Where the Who-Is goes.
    Peer to;
    unsigned interfaceIndex = 0;
    if (!o.target.empty()) {
        to = *ParsePeer(o.target);
    } else if (o.ipv6) {
        interfaceIndex = InterfaceIndex(o.interfaceName, "--interface");
        to = {std::string(kGroup6) + "%" + o.interfaceName, static_cast<uint16_t>(o.port), true};
    } else {
        to = {o.broadcast, static_cast<uint16_t>(o.port), false};
    }
    socklen_t toLength = 0;
    const sockaddr_storage toAddress = AddressOf(to, toLength);

    const UniqueFd fd = OpenSocket(to.ipv6, interfaceIndex, static_cast<uint16_t>(o.localPort));
    const uint16_t localPort = BoundPort(fd.get());
    const bacnet::Vmac localVmac = std::random_device{}() & bacnet::kMaxVmac;

    const std::vector<uint8_t> whoIsFrame =
        to.ipv6 ? WhoIsDatagram6(whoIs, localVmac) : WhoIsDatagram(whoIs, o.target.empty());
    const std::string sent =
        std::string("the Who-Is") +
        (o.ranged ? " for instances " + std::to_string(o.low) + "-" + std::to_string(o.high) : "") + " sent to " +
        PeerText(to) + " from port " + std::to_string(localPort);
    if (::sendto(fd.get(), whoIsFrame.data(), whoIsFrame.size(), 0, reinterpret_cast<const sockaddr*>(&toAddress),
                 toLength) != static_cast<ssize_t>(whoIsFrame.size())) {
        const bool unrouted = errno == ENETUNREACH && o.target.empty() && !to.ipv6;
        throw HostError(kExitFailure, "discover: " + sent + " failed: " + Errno() +
                                          (unrouted ? " (no default route: give --broadcast the subnet's broadcast "
                                                      "address, e.g. 192.168.1.255)"
                                                    : ""));
    }

    IAmCollection found;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(static_cast<long long>(o.seconds * 1e6));
    std::vector<uint8_t> datagram;
    Peer from;
    while (ReceiveBefore(fd.get(), deadline, datagram, from)) {
        if (const auto heard = DecodeHeardIAm({datagram.data(), datagram.size()}, from)) found.Add(*heard);
    }
    if (found.Devices().empty()) {
        std::string hint;
        if (o.target.empty() && localPort != 47808) {
            hint = "; a device that answers with a broadcast sends it to port 47808: try --local-port 47808";
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", o.seconds);
        PrintMessage("discover: no I-Am within " + std::string(seconds) + " s to " + sent + hint);
        return kExitFailure;
    }

    DeviceLink link(fd.get(), localVmac, static_cast<unsigned>(o.apduTimeoutMs));
    for (const auto& [instance, device] : found.Devices()) {
        std::cout << DeviceLine(device) << "\n";
        if (!o.noObjects) ListObjects(link, device.first);
    }
    std::string summary = Plural(found.Devices().size(), "device", "devices") + " answered";
    if (found.Duplicates() != 0)
        summary += " (" + Plural(found.Duplicates(), "duplicate I-Am", "duplicate I-Ams") + " counted once)";
    if (!o.configOut.empty()) {
        WriteConfig(o.configOut, DiscoveredConfig(found));
        summary += "; config written to " + o.configOut;
    }
    std::cout << summary << std::endl;
    return kExitOk;
}

}  // namespace host
