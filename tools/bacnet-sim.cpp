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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "CommandDocs.h"
#include "SimDevice.h"
#include "SimOptions.h"
#include "SimServer.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "os/UniqueFd.h"
#include "oskvel_facts.h"

namespace {

using Clock = std::chrono::steady_clock;
using bacnet_sim::Die;
using bacnet_sim::Endpoint;
using bacnet_sim::Log;
using bacnet_sim::Options;
using bacnet_sim::Simulator;
using bacnet_sim::Stats;

// The one object the signal handler shares with main; this type may be written from a handler
// while main reads it.
volatile sig_atomic_t g_stop = 0;
// Does no more than set the flag, since little else is allowed in a signal handler. The loop in
// main sees it and goes on to print the STOP line.
void OnSignal(int) { g_stop = 1; }

Options ParseArgs(int argc, char** argv) {
    Options o;
    // The table writes straight into `o` through references, so `o` is filled by the time Parse
    // returns.
    const cmdline::Program program = bacnet_sim::CommandTable(o);
    try {
        const cmdline::Parsed parsed = cmdline::Parse(program, std::vector<std::string>(argv + 1, argv + argc));
        // Help and version go to standard output and end the program with 0, before any socket or
        // file is opened.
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
    os::UniqueFd fd;
    // Large enough for either family. Bind fills it with the requested address, and getsockname
    // then overwrites it with the one in use.
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int receiveBuffer = 0;  // bytes, as the kernel reports it (twice what it lets datagrams use)
};

// One datagram into buf; `drops` takes the socket's count of datagrams dropped for want of room,
// where the kernel gives it.
ssize_t Receive(int fd, std::vector<uint8_t>& buf, sockaddr_storage& from, socklen_t& fromLen, uint32_t& drops) {
    iovec iov{buf.data(), buf.size()};
    // Aligned because the CMSG macros read cmsghdr structures directly out of this buffer. Its
    // size leaves room for one 32-bit counter.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr m{};
    m.msg_name = &from;
    // In: the room for the address. Out: the length the kernel filled in, which is handed back
    // below because sendto needs it for the reply.
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    // Zero is not an error here: an empty datagram is valid in UDP and goes on to Handle with size
    // 0.
    if (n < 0) return n;
    fromLen = m.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        // The counter is a running total, so it replaces the old value and is not added to it.
        // When no such message comes, `drops` keeps what it had.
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
    l.fd.Reset(::socket(l.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), l.addrLen) != 0 ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &l.addrLen) != 0) {
        if (errno == EADDRNOTAVAIL) Die("--host " + o.host + " is not an address of this machine");
        std::fprintf(stderr, "bacnet-sim: cannot bind %s port %lu: %s\n", o.host.c_str(), o.port, std::strerror(errno));
        std::exit(1);
    }
    // A thousand devices' requests come in bursts that the default receive buffer (about 200
    // KiB) drops. Beyond net.core.rmem_max only root gets it, by SO_RCVBUFFORCE.
    const int wanted = 8 << 20;
    if (::setsockopt(l.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
        ::setsockopt(l.fd.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
    socklen_t len = sizeof l.receiveBuffer;
    ::getsockopt(l.fd.get(), SOL_SOCKET, SO_RCVBUF, &l.receiveBuffer, &len);
    // Each datagram then carries how many the socket has dropped so far.
    const int on = 1;
    ::setsockopt(l.fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    return l;
}

// A reply held back by --delay-ms. It owns its frame and the address it goes to, since main reuses
// the receive buffer for the next datagram.
struct Pending {
    Clock::time_point due;
    sockaddr_storage to;
    socklen_t toLen;
    std::vector<uint8_t> frame;
};

// A second socket on the broadcast address of the interface that holds the bound IPv4 address,
// at the same port: a socket bound to a unicast address never sees local broadcasts. None on
// loopback or an interface without broadcast.
os::UniqueFd BindMulticast6(const Listener& l);

os::UniqueFd BindBroadcast(const Listener& l) {
    if (l.addr.ss_family == AF_INET6) return BindMulticast6(l);
    if (l.addr.ss_family != AF_INET) return {};
    const auto* own = reinterpret_cast<const sockaddr_in*>(&l.addr);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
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
    if (broadcast.sin_family != AF_INET) return {};
    broadcast.sin_port = own->sin_port;
    os::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast) == 0) return fd;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &broadcast.sin_addr, text, sizeof text);
    std::fprintf(stderr, "bacnet-sim: local broadcasts to %s not received: %s\n", text, std::strerror(errno));
    return {};
}

// On BACnet/IPv6 the local broadcast is the link-local multicast group ff02::bac0, joined on
// the interface that holds the bound address. None on loopback, which carries no multicast.
os::UniqueFd BindMulticast6(const Listener& l) {
    const auto* own = reinterpret_cast<const sockaddr_in6*>(&l.addr);
    if (IN6_IS_ADDR_LOOPBACK(&own->sin6_addr)) return {};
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
    if (index == 0) return {};
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = own->sin6_port;
    group.sin6_scope_id = index;
    inet_pton(AF_INET6, "ff02::bac0", &group.sin6_addr);
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group.sin6_addr;
    join.ipv6mr_interface = index;
    os::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&group), sizeof group) == 0 &&
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0) {
        return fd;
    }
    std::fprintf(stderr, "bacnet-sim: the multicast group ff02::bac0 not joined: %s\n", std::strerror(errno));
    return {};
}

void WriteReadyFile(const std::string& path, uint16_t port) {
    // Written under another name and renamed when complete, so a script waiting for the file does
    // not find it half written. The temporary file sits beside the target because rename works
    // only within one file system.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        // Flushed and tested here because a full disk may show only when the buffered text is
        // written out. The block then closes the file before the rename.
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
    os::UniqueFd broadcast = BindBroadcast(l);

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
            ::sendto(l.fd.get(), p.frame.data(), p.frame.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), p.toLen);
            pending.pop_front();
        }
        Clock::time_point wake = std::min(end, now + std::chrono::milliseconds(200));
        if (!pending.empty()) wake = std::min(wake, pending.front().due);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd pfd[2] = {{l.fd.get(), POLLIN, 0}, {broadcast.get(), POLLIN, 0}};
        if (::poll(pfd, broadcast ? 2 : 1, static_cast<int>(waitMs)) <= 0) continue;

        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        uint32_t broadcastDrops = 0;
        const ssize_t n = (pfd[0].revents & POLLIN) ? Receive(l.fd.get(), buf, from, fromLen, socketDrops)
                                                    : Receive(broadcast.get(), buf, from, fromLen, broadcastDrops);
        if (n < 0) continue;
        sockaddr_storage to = from;
        std::vector<uint8_t> reply = sim.Handle(bacnet::ByteSpan{buf.data(), static_cast<std::size_t>(n)}, from, to);
        if (reply.empty()) continue;
        const socklen_t toLen = to.ss_family == from.ss_family ? fromLen : static_cast<socklen_t>(sizeof(sockaddr_in));
        if (o.delayMs == 0) {
            ::sendto(l.fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen);
        } else {
            pending.push_back({Clock::now() + std::chrono::milliseconds(o.delayMs), to, toLen, std::move(reply)});
        }
    }

    // Datagrams carry the count as of their own arrival; drops after the last one received
    // show in the socket's memory figures.
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t meminfoLen = sizeof meminfo;
    if (::getsockopt(l.fd.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &meminfoLen) == 0 &&
        meminfoLen > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        socketDrops = std::max(socketDrops, meminfo[SK_MEMINFO_DROPS]);
    }
    // Closed before STOP: whoever reads it may bind the port again at once.
    l.fd.Reset();
    broadcast.Reset();
    const Stats& s = sim.Counters();
    std::printf("STOP rp=%lu replied=%lu dropped=%lu errors=%lu other=%lu socket_drops=%u duplicates=%lu\n", s.rp,
                s.replied, s.dropped, s.errors, s.other, socketDrops, s.duplicates);
    std::fflush(stdout);
    return 0;
}
