// `oskvel-host discover`: the socket half. One UDP socket sends the Who-Is, hears the unicast
// I-Ams and asks the devices; more sockets on the devices' port hear the I-Ams that come as a
// broadcast or to the BACnet/IPv6 group. One loop, one thread: it drains every socket as soon as
// something is there, reads several devices side by side, and ends at --timeout or a signal.
#include "host/discover/DiscoverCommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <set>

#include "bacnet/Datagram.h"
#include "bacnet/Names.h"
#include "framework/standin/BacnetForeign.h"
#include "framework/standin/InvokeIds.h"
#include "framework/standin/LinkSettings.h"
#include "host/discover/Discovery.h"
#include "host/files/OutputFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/process/StopSignal.h"
#include "os/UniqueFd.h"
#include "oskvel_facts.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// The link-local multicast group of BACnet/IPv6, where a Who-Is goes, and the site-local one,
// where some devices (bacnet-stack's by default) send their I-Ams.
constexpr const char* kGroup6 = "ff02::bac0";
constexpr const char* kSiteGroup6 = "ff05::bac0";
// Devices read side by side: enough that a site of a thousand is read within seconds, few enough
// that a router to a slow field bus is not flooded.
constexpr std::size_t kParallelReads = 16;
// What each socket asks of the kernel for a burst of I-Ams; beyond net.core.rmem_max only root
// gets it, by SO_RCVBUFFORCE.
constexpr int kReceiveBuffer = 8 << 20;
// Datagrams taken from one socket before the others get their turn.
constexpr int kDrainBatch = 4096;

// Reads errno when called, so call it straight after the failing call, before another library call
// can overwrite the value.
std::string Errno() { return std::strerror(errno); }

// The returned index is never 0, since if_nametoindex gives 0 for an unknown name and that throws.
// OpenSocket can therefore take 0 to mean that no interface was given. `what` is the option or
// address the message blames.
unsigned InterfaceIndex(const std::string& name, const std::string& what) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) throw HostError(kExitUsage, "discover: " + what + ": no interface \"" + name + "\" here");
    return index;
}

// The socket address of a peer; an IPv6 zone names the interface.
sockaddr_storage AddressOf(const Peer& peer, socklen_t& length) {
    // Zeroed first, so the fields not set below, such as an IPv6 scope id without a zone, are 0.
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
    // inet_pton takes no zone, so the text is split at the percent sign: "fe80::1%eth0" gives the
    // address fe80::1 and the index of eth0 as scope id. Without a zone, substr(0, npos) is the
    // whole text.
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
    // A scope id of 0 means the address needs no zone. If the index no longer has a name, the
    // address stays without one.
    if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, name) != nullptr)
        peer.address += "%" + std::string(name);
    peer.port = ntohs(a->sin6_port);
    peer.ipv6 = true;
    return peer;
}

// The port the socket really has, which matters after binding to port 0, where the kernel picks
// one. 0 when the socket cannot be asked.
uint16_t BoundPort(int fd) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
    return PeerOf(own).port;
}

std::string SecondsText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000);
    return text;
}

// Every IPv4 broadcast address of this machine's interfaces (a subnet's, from its address and
// mask where the interface names none, as loopback's 127.255.255.255), and the local broadcast.
std::vector<std::string> BroadcastAddresses() {
    std::set<uint32_t> found = {INADDR_BROADCAST};
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
            const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            const uint32_t mask = i->ifa_netmask != nullptr
                                      ? ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)
                                      : 0xFFFFFFFFu;
            if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
                found.insert(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
            } else if ((~mask) > 1) {  // a /31 or /32 has no broadcast
                found.insert(address | ~mask);
            }
        }
        ::freeifaddrs(all);
    }
    std::vector<std::string> out;
    // The subnets' first, the local broadcast last, as a person reads them.
    for (auto it = found.begin(); it != found.end(); ++it) {
        if (*it == INADDR_BROADCAST) continue;
        in_addr a{htonl(*it)};
        char text[INET_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET, &a, text, sizeof text));
    }
    out.push_back("255.255.255.255");
    return out;
}

// The interface a datagram to `target` leaves by: its zone, or the route's (found by the
// address a socket connected to it is given). Empty when none can be told.
std::string InterfaceTowards(const Peer& target) {
    const std::size_t zone = target.address.find('%');
    if (zone != std::string::npos) return target.address.substr(zone + 1);
    socklen_t length = 0;
    const sockaddr_storage to = AddressOf(target, length);
    os::UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 own{};
    socklen_t ownLength = sizeof own;
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        return "";
    }
    std::string name;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return "";
    for (const ifaddrs* i = all; i != nullptr && name.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
        if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &own.sin6_addr,
                        sizeof own.sin6_addr) == 0) {
            name = i->ifa_name;
        }
    }
    ::freeifaddrs(all);
    return name;
}

// A socket discover reads, and what it listens for, for the line that says so.
struct Socket {
    os::UniqueFd fd;
    std::string what;
    bool main = false;   // ours: the Who-Is, the unicast I-Ams and the replies
    uint32_t drops = 0;  // the kernel's count for it, as the last datagram carried it
    int buffer = 0;      // its receive buffer, as the kernel reports it
};

// Room for a burst, and the kernel's count of what it dropped on every datagram.
void SizeForBursts(Socket& s) {
    if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    socklen_t length = sizeof s.buffer;
    ::getsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &s.buffer, &length);
    const int on = 1;
    ::setsockopt(s.fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

// What the kernel dropped on a socket for want of room: the larger of what the datagrams said
// and what the socket says now (a drop after the last datagram read is in the second only).
uint32_t DropsOf(const Socket& s) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(s.fd.get(), SOL_SOCKET, SO_MEMINFO, info, &length) == 0 && length > SK_MEMINFO_DROPS * 4) {
        return std::max(s.drops, info[SK_MEMINFO_DROPS]);
    }
    return s.drops;
}

// Our socket, bound to `localPort` on the wildcard address: broadcasts allowed on BACnet/IP, on
// BACnet/IPv6 multicast out of (and, when it is the devices' port, the group joined on) the
// interface given.
Socket OpenMain(bool ipv6, unsigned interfaceIndex, uint16_t localPort, bool joinGroup) {
    Socket s;
    s.main = true;
    s.fd.Reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.fd) throw HostError(kExitFailure, "discover: no UDP socket: " + Errno());
    const int on = 1;
    if (!ipv6) {
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    } else if (interfaceIndex != 0) {
        ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof interfaceIndex);
    }
    SizeForBursts(s);
    sockaddr_storage own{};
    own.ss_family = ipv6 ? AF_INET6 : AF_INET;
    if (ipv6) {
        reinterpret_cast<sockaddr_in6*>(&own)->sin6_port = htons(localPort);
    } else {
        reinterpret_cast<sockaddr_in*>(&own)->sin_port = htons(localPort);
    }
    if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&own),
               ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
        throw HostError(kExitFailure, "discover: cannot bind local port " + std::to_string(localPort) + ": " + Errno());
    }
    for (const char* group : {kGroup6, kSiteGroup6}) {
        if (!joinGroup || interfaceIndex == 0) break;
        ipv6_mreq join{};
        inet_pton(AF_INET6, group, &join.ipv6mr_multiaddr);
        join.ipv6mr_interface = interfaceIndex;
        ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join);
    }
    s.what = "port " + std::to_string(BoundPort(s.fd.get()));
    return s;
}

// A socket bound to a broadcast or multicast address on the devices' port. Bound to that
// address, not the wildcard, it gets only what is sent to all, so it shares the port (and
// takes no one's unicast) with another BACnet program on this machine that lets it be shared;
// or why it could not be had.
Result<Socket> OpenListener(const std::string& address, uint16_t port, unsigned interfaceIndex) {
    const bool ipv6 = address.find(':') != std::string::npos;
    Socket s;
    s.fd.Reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.fd) return Result<Socket>::Failed(Errno());
    const int on = 1;
    ::setsockopt(s.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SizeForBursts(s);
    sockaddr_storage own{};
    socklen_t length = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&own);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        a->sin6_scope_id = interfaceIndex;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&own);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&own), length) != 0)
        return Result<Socket>::Failed(Errno());
    if (ipv6) {
        ipv6_mreq join{};
        join.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&own)->sin6_addr;
        join.ipv6mr_interface = interfaceIndex;
        if (::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
            return Result<Socket>::Failed("cannot join the group: " + Errno());
        }
    }
    return Result<Socket>(std::move(s));
}

// One datagram as it came.
struct Datagram {
    std::vector<uint8_t> bytes;
    Peer from;
    bool onMain = false;
};

// Everything queued on the socket now, up to a batch; the kernel's drop count with it. ICMP
// errors queued on the socket and datagrams too long for BACnet are passed over.
void Drain(Socket& s, std::vector<Datagram>& out) {
    std::vector<uint8_t> buffer(bacnet::kMaxApdu + 64);
    for (int n = 0; n < kDrainBatch; ++n) {
        sockaddr_storage source{};
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr m{};
        m.msg_name = &source;
        m.msg_namelen = sizeof source;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(s.fd.get(), &m, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            continue;  // an ICMP error of an earlier send
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&s.drops, CMSG_DATA(c), sizeof s.drops);
            }
        }
        if (static_cast<std::size_t>(got) == buffer.size() || (m.msg_flags & MSG_TRUNC) != 0) continue;
        out.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), PeerOf(source), s.main});
    }
}

// The signals that end a discover early, read from a descriptor rather than a handler.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
        ::sigprocmask(SIG_BLOCK, &set_, &old_);
        fd_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    ~StopSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int Fd() const { return fd_.get(); }
    // The signal that came, or 0.
    int Take() {
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
        return static_cast<int>(info.ssi_signo);
    }

private:
    sigset_t set_{}, old_{};
    os::UniqueFd fd_;
};

// The reads of one device heard, and its one request on the wire.
struct Reading {
    DeviceReads reads;
    bool started = false;
    bool outstanding = false;
    uint8_t invokeId = 0;
    Clock::time_point due;
    std::set<uint8_t> used;  // invoke ids this device has had, never given it again
};

// Writes the whole text to a regular file (or a new one), refusing anything else before it is
// opened.
void WriteFile(const std::string& path, const std::string& text, const std::string& what) {
    const Result<Done> written = ReplaceFile(path, text, true);
    if (!written) {
        throw HostError(kExitFiles, "discover: cannot write the " + what + " " + path + ": " + written.Problem());
    }
}

class Discover {
public:
    explicit Discover(const DiscoverOptions& o) : o_(o) {}
    int Run();

private:
    void OpenSockets();
    void SendWhoIs();
    void Handle(const Datagram& d);
    void HandleReply(const Datagram& d);
    void RouterRejected(const Datagram& d);
    bool TakeBbmd(const Datagram& d);
    void StartReads();
    void Send(uint32_t instance, Reading& r);
    void Expire(Clock::time_point now);
    void Finished(uint32_t instance);
    void Settle(Reading& r);
    void Print(const std::string& line, uint32_t owner);
    void PrintBlock(uint32_t instance);
    std::string Listened() const;
    std::string TryNext() const;
    int Finish(int signal);

    const DiscoverOptions& o_;
    Peer to_;                       // where the Who-Is goes
    std::string target_;            // --target's address as the sockets write it, or ""
    uint16_t devicesPort_ = bacnet::kDefaultPort;  // where devices broadcast their I-Ams
    unsigned interfaceIndex_ = 0;
    std::string groupInterface_;  // BACnet/IPv6: where the group is listened on
    std::vector<Socket> sockets_;
    std::vector<std::string> notListened_;  // what could not be listened on, and why
    uint16_t localPort_ = 0;
    bacnet::Vmac localVmac_ = 0;
    std::string sent_;                                 // "the Who-Is sent to ... from port ..."
    std::optional<bacnet::ForeignRegistration> bbmd_;  // --bbmd: we are a foreign device of it
    std::string bbmdText_;                             // "10.0.0.1:47808"
    unsigned bbmdChanges_ = 0;                         // its last state said
    bool whoIsSent_ = false;
    Clock::time_point start_, deadline_;

    IAmCollection found_;
    std::map<uint32_t, Reading> reads_;
    std::deque<uint32_t> waiting_;
    std::size_t active_ = 0;
    std::map<uint8_t, uint32_t> byInvokeId_;
    // The ids of our socket: with a --local-port, the process's sequence for that port, paced by
    // the clock so that a discover run again at once starts past the ids of the one before.
    std::shared_ptr<bacnet::InvokeIds> ids_;
    std::map<uint32_t, DeviceFacts> facts_;
    unsigned long refused_ = 0;          // I-Ams not taken
    std::string firstRefused_;           // and why the first was not
    uint32_t lastPrinted_ = UINT32_MAX;  // the device the last line printed was about
    bool printed_ = false;
};

void Discover::OpenSockets() {
    const bool ipv6 = to_.ipv6;
    const bool ownPortIsDevices = o_.localPort == devicesPort_;
    sockets_.push_back(OpenMain(ipv6, interfaceIndex_, static_cast<uint16_t>(o_.localPort), ownPortIsDevices));
    localPort_ = BoundPort(sockets_.front().fd.get());
    // Our own port is the devices' one: it hears their broadcasts itself.
    if (ownPortIsDevices) return;
    const std::string port = std::to_string(devicesPort_);
    std::vector<std::string> taken;
    if (!ipv6) {
        std::vector<std::string> heard;
        for (const std::string& address : BroadcastAddresses()) {
            Result<Socket> s = OpenListener(address, devicesPort_, 0);
            if (s) {
                s->what = address;
                heard.push_back(address);
                sockets_.push_back(std::move(*s));
            } else if (s.Problem() == std::strerror(EADDRINUSE)) {
                taken.push_back(address);
            } else {
                notListened_.push_back("broadcasts to " + address + ":" + port + " (" + s.Problem() + ")");
            }
        }
    } else if (!groupInterface_.empty()) {
        const unsigned index = if_nametoindex(groupInterface_.c_str());
        for (const char* group : {kGroup6, kSiteGroup6}) {
            const std::string what = std::string(group) + " on " + groupInterface_;
            Result<Socket> s =
                index != 0 ? OpenListener(group, devicesPort_, index) : Result<Socket>::Failed("no such interface");
            if (s) {
                s->what = group;
                sockets_.push_back(std::move(*s));
            } else if (s.Problem() == std::strerror(EADDRINUSE)) {
                taken.push_back(group);
            } else {
                notListened_.push_back("the group " + what + " (" + s.Problem() + ")");
            }
        }
    } else {
        notListened_.push_back("the groups " + std::string(kGroup6) + " and " + kSiteGroup6 +
                               " (no interface of this machine leads to " + to_.address + ")");
    }
    if (!taken.empty()) {
        const std::string line =
            "UDP port " + port +
            " is held by another program on this machine that does not share it (ss -ulpn "
            "'sport = :" +
            port + "' names it): I-Ams that devices " +
            (ipv6 ? std::string("send to the groups ") + kGroup6 + " and " + kSiteGroup6 : std::string("broadcast")) +
            " to port " + port + " are missed; those sent to our port " + std::to_string(localPort_) + " are heard";
        notListened_.push_back("port " + port + ", which another program holds");
        PrintMessage("discover: " + line);
    }
}

void Discover::SendWhoIs() {
    bacnet::WhoIs whoIs;
    if (o_.ranged) {
        whoIs.low = o_.low;
        whoIs.high = o_.high;
    }
    socklen_t toLength = 0;
    sockaddr_storage toAddress = AddressOf(to_, toLength);
    std::vector<uint8_t> frame = to_.ipv6 ? WhoIsDatagram6(whoIs, localVmac_) : WhoIsDatagram(whoIs, o_.target.empty());
    std::string where = "sent to " + PeerText(to_);
    if (bbmd_ && o_.target.empty()) {
        // A foreign device's broadcast: the BBMD sends it on to every subnet it serves.
        const std::vector<uint8_t> apdu = bacnet::EncodeWhoIs(whoIs);
        frame = bbmd_->Broadcast({apdu.data(), apdu.size()}, GlobalRoute());
        std::memcpy(&toAddress, &bbmd_->Bbmd(), sizeof(sockaddr_in));
        toLength = sizeof(sockaddr_in);
        where = "sent through BBMD " + bbmdText_ + " (Distribute-Broadcast-To-Network)";
    }
    sent_ = std::string("the Who-Is") +
            (o_.ranged ? " for instances " + std::to_string(o_.low) + "-" + std::to_string(o_.high) : "") + " " +
            where + " from port " + std::to_string(localPort_);
    whoIsSent_ = true;
    if (::sendto(sockets_.front().fd.get(), frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&toAddress), toLength) != static_cast<ssize_t>(frame.size())) {
        const bool unrouted = errno == ENETUNREACH && o_.target.empty() && !to_.ipv6;
        throw HostError(kExitFailure, "discover: " + sent_ + " failed: " + Errno() +
                                          (unrouted ? " (no default route: give --broadcast the subnet's broadcast "
                                                      "address, e.g. 192.168.1.255)"
                                                    : ""));
    }
}

void Discover::Print(const std::string& line, uint32_t owner) {
    std::cout << line << "\n";
    lastPrinted_ = owner;
    printed_ = true;
}

// A device's lines once its reads are done: right under its line when nothing came between,
// else under that line again.
void Discover::PrintBlock(uint32_t instance) {
    const auto& device = found_.Devices().at(instance);
    if (lastPrinted_ != instance) Print(DeviceLine(device), instance);
    for (const std::string& l : FactsLines(reads_.at(instance).reads.Facts())) Print(l, instance);
}

void Discover::Handle(const Datagram& d) {
    if (d.onMain && TakeBbmd(d)) return;
    const auto decoded = DecodeHeardIAm({d.bytes.data(), d.bytes.size()}, d.from);
    if (!decoded) {
        if (refused_++ == 0) firstRefused_ = decoded.Problem();
        return;
    }
    const std::optional<HeardIAm>& heard = *decoded;
    if (!heard) {
        if (d.onMain) HandleReply(d);
        return;
    }
    // A broadcast that answers another's Who-Is: only what ours asked for.
    if (o_.ranged && (heard->iAm.instance < o_.low || heard->iAm.instance > o_.high)) return;
    if (!target_.empty()) {
        const std::string sender = d.from.address;
        if (sender != target_ && heard->peer.address != target_) return;
    }
    const uint32_t instance = heard->iAm.instance;
    switch (found_.Insert(*heard)) {
        case IAmCollection::Added::New:
            Print(DeviceLine(found_.Devices().at(instance)), instance);
            if (!o_.noObjects) {
                reads_.emplace(instance, Reading{DeviceReads(instance), false, false, 0, {}, {}});
                waiting_.push_back(instance);
            }
            break;
        case IAmCollection::Added::Clash:
            Print("device " + std::to_string(instance) + ": instance also claimed by " +
                      found_.Devices().at(instance).clashes.back(),
                  UINT32_MAX);
            break;
        case IAmCollection::Added::Again:
            break;
    }
}

// A datagram from the BBMD about our registration or our broadcast: its to take, not a device's.
bool Discover::TakeBbmd(const Datagram& d) {
    if (!bbmd_ || d.from.ipv6) return false;
    socklen_t length = 0;
    const sockaddr_storage from = AddressOf(d.from, length);
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    if (in.sin_addr.s_addr != bbmd_->Bbmd().sin_addr.s_addr || in.sin_port != bbmd_->Bbmd().sin_port) return false;
    const auto m = bacnet::DecodeDatagram({d.bytes.data(), d.bytes.size()});
    if (!m) return false;
    if (m->link == bacnet::Link::Ip && m->kind == bacnet::DatagramKind::Result &&
        m->resultCode == bacnet::bvlc::kDistributeBroadcastToNetworkNak) {
        PrintMessage("discover: BBMD " + bbmdText_ +
                     " refused to pass the Who-Is on (Distribute-Broadcast-To-Network NAK): only devices that answer "
                     "to our port are heard");
        return true;
    }
    return bbmd_->Take(*m, in, Clock::now());
}

// A router that cannot pass our requests on to a network says so: every read through it to
// that network ends with its words.
void Discover::RouterRejected(const Datagram& d) {
    const auto rejection = RouterRejectionOf({d.bytes.data(), d.bytes.size()}, d.from);
    if (!rejection) return;
    std::vector<uint32_t> rejected;
    for (const auto& [id, instance] : byInvokeId_) {
        const HeardIAm& device = found_.Devices().at(instance).first;
        if (device.network == rejection->network && PeerText(device.peer) == PeerText(d.from))
            rejected.push_back(instance);
    }
    for (uint32_t instance : rejected) {
        Reading& r = reads_.at(instance);
        Settle(r);
        r.reads.Fail(rejection->cause);
        if (r.reads.Done()) {
            Finished(instance);
        } else {
            Send(instance, r);
        }
    }
}

void Discover::HandleReply(const Datagram& d) {
    const auto env = ReplyEnvelope({d.bytes.data(), d.bytes.size()}, to_.ipv6, localVmac_);
    if (!env) {
        if (!to_.ipv6) RouterRejected(d);
        return;
    }
    const auto owner = byInvokeId_.find(env->apdu.data[1]);
    if (owner == byInvokeId_.end()) return;
    const uint32_t instance = owner->second;
    if (!FromDevice(*env, d.from, found_.Devices().at(instance).first)) return;
    Reading& r = reads_.at(instance);
    if (!r.reads.Answer(env->apdu)) return;
    Settle(r);
    if (r.reads.Done()) {
        Finished(instance);
    } else {
        Send(instance, r);
    }
}

// The request of a device on the wire is answered, or waited for no more: its id is free again.
void Discover::Settle(Reading& r) {
    if (!r.outstanding) return;
    byInvokeId_.erase(r.invokeId);
    ids_->Release(r.invokeId);
    r.outstanding = false;
}

void Discover::Finished(uint32_t instance) {
    Reading& r = reads_.at(instance);
    Settle(r);
    facts_[instance] = r.reads.Facts();
    PrintBlock(instance);
    if (r.started) --active_;
    r.started = false;
}

void Discover::Send(uint32_t instance, Reading& r) {
    const auto& pending = r.reads.Pending();
    if (!pending) return;
    // The next id of the socket that no request holds and this device has not had: a device that
    // remembers what it answered to whom never takes a new request for an old one.
    uint8_t id = ids_->Take();
    for (int tries = 0; tries < 256 && r.used.count(id) != 0; ++tries) {
        const uint8_t had = id;
        id = ids_->Take();
        ids_->Release(had);
    }
    std::vector<uint8_t> apdu = pending->apdu;
    apdu[2] = id;
    const HeardIAm& device = found_.Devices().at(instance).first;
    std::vector<uint8_t> frame(bacnet::kUnicast6HeaderSize + bacnet::kMaxNpduHeaderSize + apdu.size());
    const bacnet::ByteSpan span{apdu.data(), apdu.size()};
    // A device behind a router: to the router, for the device's network and MAC there.
    const bacnet::NetworkAddress behind{device.network.value_or(0), {device.mac.data(), device.mac.size()}};
    bacnet::NpduRoute route;
    if (device.network) route.destination = &behind;
    frame.resize(device.peer.ipv6 ? bacnet::EncodeUnicastFrame6(frame.data(), frame.size(), localVmac_,
                                                                device.vmac.value_or(0), true, span, route)
                                  : bacnet::EncodeUnicastFrame(frame.data(), frame.size(), true, span, route));
    socklen_t length = 0;
    const sockaddr_storage to = AddressOf(device.peer, length);
    if (frame.empty() ||
        ::sendto(sockets_.front().fd.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 length) != static_cast<ssize_t>(frame.size())) {
        const std::string cause =
            "send to " + PeerText(device.peer) + " failed: " + (frame.empty() ? "request too long" : Errno());
        ids_->Release(id);
        r.reads.Fail(cause);
        if (r.reads.Done()) {
            Finished(instance);
        } else {
            // The next request a moment later, not in a loop that sends nothing.
            r.outstanding = false;
            r.due = Clock::now();
        }
        return;
    }
    r.used.insert(id);
    r.invokeId = id;
    r.outstanding = true;
    r.due = Clock::now() + std::chrono::milliseconds(o_.apduTimeoutMs);
    byInvokeId_[id] = instance;
}

void Discover::StartReads() {
    while (active_ < kParallelReads && !waiting_.empty()) {
        const uint32_t instance = waiting_.front();
        waiting_.pop_front();
        Reading& r = reads_.at(instance);
        r.started = true;
        ++active_;
        Send(instance, r);
    }
}

void Discover::Expire(Clock::time_point now) {
    std::vector<uint32_t> due;
    for (auto& [instance, r] : reads_) {
        if (r.started && r.due <= now) due.push_back(instance);
    }
    for (uint32_t instance : due) {
        Reading& r = reads_.at(instance);
        if (r.outstanding) {
            Settle(r);
            r.reads.Fail("no reply within " + std::to_string(o_.apduTimeoutMs) + " ms");
        }
        if (r.reads.Done()) {
            Finished(instance);
        } else {
            Send(instance, r);
        }
    }
}

std::string Discover::Listened() const {
    std::string text = "listened on port " + std::to_string(localPort_);
    std::vector<std::string> others;
    for (const Socket& s : sockets_) {
        if (!s.main) others.push_back(s.what);
    }
    if (!others.empty()) {
        text += std::string(" and for ") + (to_.ipv6 ? "I-Ams to port " : "broadcasts to port ") +
                std::to_string(devicesPort_) +
                (to_.ipv6 ? " of the group" + std::string(others.size() > 1 ? "s " : " ") : std::string(" on "));
        for (std::size_t i = 0; i < others.size(); ++i) {
            text += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + others[i];
        }
        if (to_.ipv6) text += " on " + groupInterface_;
    }
    if (bbmd_) text += ", as a foreign device of BBMD " + bbmdText_ + " (" + bbmd_->Status() + ")";
    if (!notListened_.empty()) {
        text += ", not on ";
        for (std::size_t i = 0; i < notListened_.size(); ++i) text += (i == 0 ? "" : "; ") + notListened_[i];
    }
    return text;
}

std::string Discover::TryNext() const {
    std::string text = "try a longer --timeout";
    if (o_.ranged) text += ", a wider --range";
    if (!o_.target.empty()) {
        text += ", oskvel-host read --ip " + to_.address +
                (to_.port != bacnet::kDefaultPort ? " --port " + std::to_string(to_.port) : "") +
                " to test the address and port, or a Who-Is to all (" +
                (to_.ipv6 ? "--ipv6 --interface " + (groupInterface_.empty() ? std::string("IF") : groupInterface_)
                          : std::string("leave out --target")) +
                ")";
    } else if (to_.ipv6) {
        text += ", or --target with a device's address";
    } else {
        text +=
            ", --broadcast with the subnet's own broadcast address (e.g. 192.168.1.255), or --target with a "
            "device's address";
    }
    return text;
}

int Discover::Finish(int signal) {
    const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    // What came in time is heard, even when a busy machine let discover read it only now.
    for (int pass = 0; pass < 64; ++pass) {
        std::vector<Datagram> last;
        for (Socket& s : sockets_) Drain(s, last);
        if (last.empty()) break;
        for (const Datagram& d : last) Handle(d);
    }
    // Reads still under way end where they stand, and are shown as they stand.
    const std::string why =
        signal != 0 ? std::string("interrupted by ") + SignalName(signal)
                    : "the --timeout of " + SecondsText(o_.timeoutMs) + " came first (give a longer --timeout)";
    for (auto& [instance, r] : reads_) {
        if (r.reads.Done() && !r.started) continue;
        r.reads.Cut(why);
        Settle(r);
        facts_[instance] = r.reads.Facts();
        PrintBlock(instance);
        r.started = false;
    }
    unsigned long drops = 0;
    int smallest = INT32_MAX;
    for (const Socket& s : sockets_) {
        drops += DropsOf(s);
        smallest = std::min(smallest, s.buffer);
    }
    if (refused_ != 0) {
        PrintMessage("discover: " + Plural(refused_, "I-Am", "I-Ams") + " not taken, the first: " + firstRefused_);
    }

    if (!whoIsSent_) {
        PrintMessage("discover: no Who-Is sent: " + bbmd_->Status() +
                     (signal != 0 ? std::string(" (interrupted by ") + SignalName(signal) + ")"
                                  : " within the --timeout of " + SecondsText(o_.timeoutMs)));
        return signal != 0 ? 128 + signal : kExitFailure;
    }
    if (found_.Devices().empty()) {
        std::cout << std::flush;
        const std::string when = signal != 0 ? "interrupted by " + std::string(SignalName(signal)) + " after " +
                                                   SecondsText(elapsedMs) + ": no I-Am"
                                             : "no I-Am within " + SecondsText(o_.timeoutMs);
        const std::string line = "discover: " + when + " to " + sent_ + "; " + Listened() + "; " + TryNext();
        PrintMessage(line);
        if (drops != 0) {
            PrintMessage("discover: the kernel dropped " + Plural(drops, "datagram", "datagrams") +
                         " for want of room in a receive buffer of " + std::to_string(smallest) + " bytes");
        }
        return signal != 0 ? 128 + signal : kExitFailure;
    }

    std::string summary = Plural(found_.Devices().size(), "device", "devices") + " answered";
    if (found_.Duplicates() != 0)
        summary += " (" + Plural(found_.Duplicates(), "duplicate I-Am", "duplicate I-Ams") + " counted once)";
    std::vector<uint32_t> leftOut;
    bool unwritten = false;
    if (!o_.configOut.empty()) {
        const std::string text = DiscoveredConfig(found_, facts_, o_.keepLacking, &leftOut);
        // A config without devices is one no run or check takes.
        unwritten = leftOut.size() == found_.Devices().size();
        if (!unwritten) {
            WriteFile(o_.configOut, text, "config");
            summary += "; config written to " + o_.configOut;
        } else {
            summary += "; no config written";
        }
        if (!leftOut.empty()) {
            std::string which;
            for (std::size_t i = 0; i < leftOut.size() && i < 5; ++i) {
                which += (i == 0 ? "" : ", ") + std::to_string(leftOut[i]) + " lacks " +
                         std::to_string(MissingInputs(facts_.at(leftOut[i])).size()) + " of the nine";
            }
            if (leftOut.size() > 5) which += ", ...";
            summary += std::string(unwritten ? ": " : ", ") + Plural(leftOut.size(), "device", "devices") +
                       " left out for lacking analog inputs every round reads (" + which +
                       "; --keep-lacking keeps them)";
        }
    }
    if (!o_.iniOut.empty()) {
        std::size_t written = 0;
        for (const auto& [instance, device] : found_.Devices()) {
            const auto f = facts_.find(instance);
            if (f == facts_.end() || (!o_.keepLacking && !MissingInputs(f->second).empty())) continue;
            WriteFile(o_.iniOut + "/" + std::to_string(instance) + ".ini", SignalMap(device, f->second), "signal map");
            ++written;
        }
        summary += "; " + Plural(written, "signal map", "signal maps") + " written to " + o_.iniOut + "/";
    }
    std::cout << summary << std::endl;
    if (signal != 0) {
        PrintMessage("discover: interrupted by " + std::string(SignalName(signal)) + " after " +
                     SecondsText(elapsedMs) + ": the devices heard so far are listed" +
                     (o_.configOut.empty() ? "" : " and written"));
        return 128 + signal;
    }
    if (drops != 0) {
        PrintMessage("discover: the kernel dropped " + Plural(drops, "datagram", "datagrams") +
                     " for want of room in a receive buffer of " + std::to_string(smallest) +
                     " bytes: devices may be missing from the list (give a --range of fewer devices each time, or "
                     "raise net.core.rmem_max)");
        return kExitFailure;
    }
    if (unwritten) {
        PrintMessage("discover: no config written to " + o_.configOut +
                     ": no device heard has all nine analog inputs a round reads (--keep-lacking writes them all the "
                     "same)");
        return kExitFailure;
    }
    return kExitOk;
}

int Discover::Run() {
    if (o_.ipv6 && !o_.target.empty())
        throw HostError(kExitUsage, "--ipv6 and --target do not go together (see --help)");
    if (!o_.target.empty()) {
        to_ = *ParsePeer(o_.target);
        devicesPort_ = to_.port;
        socklen_t length = 0;
        target_ = PeerOf(AddressOf(to_, length)).address;
        if (to_.ipv6) groupInterface_ = InterfaceTowards(to_);
    } else if (o_.ipv6) {
        interfaceIndex_ = InterfaceIndex(o_.interfaceName, "--interface");
        to_ = {std::string(kGroup6) + "%" + o_.interfaceName, static_cast<uint16_t>(o_.port), true};
        devicesPort_ = static_cast<uint16_t>(o_.port);
        groupInterface_ = o_.interfaceName;
    } else {
        to_ = {o_.broadcast, static_cast<uint16_t>(o_.port), false};
        devicesPort_ = static_cast<uint16_t>(o_.port);
    }
    // Before anything is sent: a path that will not be written is said at once, not after the wait.
    if (!o_.configOut.empty()) {
        const Result<Done> taken = RefusedOutput(o_.configOut, OutputUse::Replaced);
        if (!taken) {
            throw HostError(kExitFiles, "discover: cannot write the config " + o_.configOut + ": " + taken.Problem());
        }
    }
    if (!o_.iniOut.empty()) {
        struct stat st {};
        if (::lstat(o_.iniOut.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
            const Result<Done> taken = RefusedOutput(o_.iniOut, OutputUse::Directory);
            if (!taken) throw HostError(kExitFiles, "discover: --ini-out " + o_.iniOut + ": " + taken.Problem());
        }
        if (::stat(o_.iniOut.c_str(), &st) != 0 && (errno != ENOENT || ::mkdir(o_.iniOut.c_str(), 0755) != 0)) {
            throw HostError(kExitFiles, "discover: cannot make the folder --ini-out " + o_.iniOut + ": " + Errno());
        }
        if (::stat(o_.iniOut.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw HostError(kExitFiles, "discover: --ini-out " + o_.iniOut +
                                            " is not a folder (give the one the devices' INI files go in, e.g. ini)");
        }
    }
    const auto resolved = bacnet::ResolveBbmd(o_.bbmd);
    if (!resolved) throw HostError(kExitUsage, "discover: " + resolved.Problem());
    const std::optional<bacnet::BbmdConfig>& bbmd = *resolved;
    if (bbmd && to_.ipv6) {
        throw HostError(kExitUsage, std::string("discover: ") + (o_.bbmd.empty() ? "BACNET_BBMD_ADDRESS" : "--bbmd") +
                                        " is for BACnet/IP: a BACnet/IPv6 " +
                                        (o_.target.empty() ? "--ipv6" : "--target") + " has no BBMD");
    }
    if (bbmd) {
        bbmdText_ = bbmd->address + ":" + std::to_string(bbmd->port);
        bbmd_.emplace(*bbmd, std::chrono::milliseconds(o_.apduTimeoutMs));
    }
    StopSignals stop;
    OpenSockets();
    localVmac_ = std::random_device{}() & bacnet::kMaxVmac;
    ids_ = o_.localPort != 0 ? bacnet::InvokeIds::ForPort(to_.ipv6 ? AF_INET6 : AF_INET, localPort_)
                             : std::make_shared<bacnet::InvokeIds>(static_cast<uint8_t>(std::random_device{}()));
    start_ = Clock::now();
    deadline_ = start_ + std::chrono::microseconds(static_cast<long long>(o_.timeoutMs * 1000));
    if (!bbmd_) SendWhoIs();

    std::vector<Datagram> datagrams;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (bbmd_) {
            // Registered first, and kept so while discover runs; the Who-Is once the BBMD said yes.
            if (const auto registration = bbmd_->Due(now)) {
                ::sendto(sockets_.front().fd.get(), registration->data(), registration->size(), 0,
                         reinterpret_cast<const sockaddr*>(&bbmd_->Bbmd()), sizeof(sockaddr_in));
            }
            if (!whoIsSent_ && bbmd_->Current() == bacnet::ForeignRegistration::State::Registered) SendWhoIs();
            if (!whoIsSent_ && (bbmd_->Current() == bacnet::ForeignRegistration::State::Refused ||
                                bbmd_->Current() == bacnet::ForeignRegistration::State::Silent)) {
                PrintMessage("discover: no Who-Is sent: " + bbmd_->Status() +
                             " (give the BBMD's address and port with --bbmd, and check that it takes foreign "
                             "devices)");
                return kExitFailure;
            }
            // Once the Who-Is is out, each later change of the registration is said once.
            if (whoIsSent_ && bbmd_->Settled() && bbmd_->Changes() != bbmdChanges_) {
                if (bbmdChanges_ != 0 && bbmd_->Current() != bacnet::ForeignRegistration::State::Registered)
                    PrintMessage("discover: " + bbmd_->Status());
                bbmdChanges_ = bbmd_->Changes();
            }
        }
        Expire(now);
        StartReads();
        if (printed_) {
            std::cout << std::flush;
            printed_ = false;
        }
        if (now >= deadline_) return Finish(0);
        Clock::time_point wake = deadline_;
        for (const auto& [instance, r] : reads_) {
            if (r.started) wake = std::min(wake, r.due);
        }
        if (bbmd_) wake = std::min(wake, bbmd_->NextDue());
        std::vector<pollfd> fds;
        for (const Socket& s : sockets_) fds.push_back({s.fd.get(), POLLIN, 0});
        fds.push_back({stop.Fd(), POLLIN, 0});
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, waitMs)));
        if (ready < 0 && errno != EINTR) throw HostError(kExitFailure, "discover: poll failed: " + Errno());
        if (ready <= 0) continue;
        if ((fds.back().revents & POLLIN) != 0) {
            if (const int sig = stop.Take()) return Finish(sig);
        }
        datagrams.clear();
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR)) != 0) Drain(sockets_[i], datagrams);
        }
        for (const Datagram& d : datagrams) Handle(d);
    }
}

}  // namespace

int RunDiscover(const DiscoverOptions& o) {
    Discover d(o);
    return d.Run();
}

}  // namespace host
