// The client's causes in words, and what the wire said besides the replies: the socket's ICMP
// error queue, late replies, another VMAC, failed sends.
#include "framework/standin/LinkDiagnosis.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bacnet/Names.h"
#include "framework/standin/LinkSettings.h"
#include "text/DeviceText.h"

namespace bacnet {

namespace {

using udp = boost::asio::ip::udp;

// " (2 stray datagrams ignored)", or nothing without strays.
std::string StraysNote(unsigned strays) {
    if (strays == 0) return "";
    return " (" + std::to_string(strays) + (strays == 1 ? " stray datagram ignored)" : " stray datagrams ignored)");
}

// " after 3 retries", or nothing without retries.
std::string RetriesNote(unsigned retries) {
    if (retries == 0) return "";
    return " after " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
}

// Padded to six hex digits: 1234 shows as 0x0004D2.
std::string VmacText(Vmac v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(v));
    return text;
}

// What an ICMP error queued on the socket says about the destination, or empty when it is not
// a destination unreachable.
std::string UnreachableText(const sock_extended_err& e) {
    // ICMP and ICMPv6 number their types and codes differently (port unreachable is code 3 in one,
    // 4 in the other), so the origin is tested before either is read.
    if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3) {
        if (e.ee_code == 3) return "ICMP port unreachable";
        if (e.ee_code == 1) return "ICMP host unreachable";
        if (e.ee_code == 0) return "ICMP network unreachable";
        return "ICMP destination unreachable, code " + std::to_string(e.ee_code);
    }
    if (e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == 1) {
        if (e.ee_code == 4) return "ICMP port unreachable";
        if (e.ee_code == 3) return "ICMP host unreachable";
        if (e.ee_code == 0) return "ICMP no route";
        return "ICMP destination unreachable, code " + std::to_string(e.ee_code);
    }
    return "";
}

}  // namespace

std::string EndpointText(const udp::endpoint& e) {
    const std::string address = e.address().to_string();
    const std::string port = std::to_string(e.port());
    // An IPv6 address has colons of its own; the brackets keep the port apart from them.
    return e.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

namespace causes {

const char* const kInterrupted = "interrupted (the device is stopping)";
const char* const kNoRequest = "no request to answer";
const char* const kNoReply = "no reply";
const char* const kNoResolution = "no reply to the IPv6 address resolution";
const char* const kResolutionRefused = "IPv6 address resolution refused (Virtual-Address-Resolution NAK)";
const char* const kCannotFrameResolution = "cannot frame the address resolution";
const char* const kCannotFrameRequest = "cannot frame the request";
const char* const kSocketReportsError = "the socket reports an error";
const char* const kSettingTimeoutFailed = "setting the receive timeout failed: ";
const char* const kReceivingFailed = "receiving the reply failed: ";

std::string AddressDoesNotParse(const std::string& address) {
    const std::string hint = AddressLiteralHint(address);
    return "address " + QuoteText(address) + " does not parse" + (hint.empty() ? "" : " (" + hint + ")");
}

std::string CannotOpenSocket(int error) { return std::string("cannot open a UDP socket: ") + std::strerror(error); }

std::string CannotBind(uint16_t localPort, int error) {
    return "cannot bind local port " + std::to_string(localPort) + ": " + std::strerror(error);
}

std::string CannotEncode(uint32_t objectType, uint32_t instance) {
    return "cannot encode a request for object type " + std::to_string(objectType) + " instance " +
           std::to_string(instance) + " (out of range)";
}

std::string CannotSendConfirmed(std::size_t apduSize) {
    return "cannot send a confirmed request of " + std::to_string(apduSize) + " bytes";
}

std::string NoRoomInSocket(unsigned apduTimeoutMs) {
    return "no room in the socket within " + std::to_string(apduTimeoutMs) + " ms";
}

std::string RouterCannotReach(const std::string& router, uint16_t network, uint8_t reason) {
    return "the router at " + router + " cannot reach network " + std::to_string(network) + ": " +
           NetworkRejectReasonName(reason) + " (Reject-Message-To-Network)";
}

}  // namespace causes

// sentFrame_ is not cleared here: until Sent replaces it, ReadIcmpErrors still compares with the
// previous request's datagram. sendError_ stays too, but TimedOutCause reads it only after a
// failed Try.
void LinkDiagnosis::NewRequest(const udp::endpoint& device) {
    device_ = device;
    failedSends_ = 0;
    lastSendFailed_ = false;
    unreachable_.clear();
    unreachableNow_ = false;
    otherVmac_.clear();
    lateMs_.reset();
}

void LinkDiagnosis::Sent(const uint8_t* frame, std::size_t size) { sentFrame_.assign(frame, frame + size); }

// The count covers the whole request, the flag only its latest try: a failure followed by a
// success leaves 1 and false, which TimedOutCause reports as a side note and not as the cause.
void LinkDiagnosis::Try(bool went) {
    lastSendFailed_ = !went;
    if (!went) ++failedSends_;
}

std::string LinkDiagnosis::SendCause() const { return "send to " + EndpointText(device_) + " failed: " + sendError_; }

// Linux hands an ICMP error to a later call on the UDP socket, so the errno may concern an earlier
// datagram than the one in hand; ReadIcmpErrors finds out which.
bool LinkDiagnosis::IsIcmpError(int e) {
    return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN;
}

unsigned LinkDiagnosis::ReadIcmpErrors(int fd) {
    // The recvmsg that finds the queue empty sets errno itself, which would hide the error the
    // caller is still handling.
    const int saved = errno;
    unsigned read = 0;
    // The bound keeps a flood of errors from holding the caller here; what is left stays queued
    // for the next call.
    for (; read < 16; ++read) {
        udp::endpoint to;
        alignas(cmsghdr) uint8_t control[512];
        uint8_t payload[64];
        iovec io{payload, sizeof payload};
        msghdr m{};
        m.msg_name = to.data();
        // On the error queue the name is the destination of the datagram that failed, not the
        // router or host that reported it, so it can be compared with device_ below.
        m.msg_namelen = static_cast<socklen_t>(to.capacity());
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) break;
        to.resize(m.msg_namelen);
        // The error carries the datagram it is about: ours now, or one sent before.
        const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof payload);
        // Only the bytes that came back are compared, at most 64, as a prefix of the last frame.
        // The test for more than 0 matters: an empty range would equal any frame. A retry with
        // identical bytes matches as well.
        const bool aboutThisRequest =
            shown > 0 && shown <= sentFrame_.size() && std::equal(payload, payload + shown, sentFrame_.begin());
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            // One socket can have errors queued for other destinations; those say nothing about
            // this device.
            if (!(v4 || v6) || to != device_) continue;
            sock_extended_err e{};
            // Copied out because the control data need not be aligned for the struct.
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            const std::string text = UnreachableText(e);
            if (text.empty()) continue;
            unreachable_ = text;
            // Once true it stays true until NewRequest: a later error about an older datagram
            // replaces the text but does not clear this.
            unreachableNow_ = unreachableNow_ || aboutThisRequest;
        }
    }
    errno = saved;
    return read;
}

// Meaningful only while Unreachable() holds; otherwise the parentheses would be empty.
std::string LinkDiagnosis::NobodyListening(unsigned retries) const {
    return "nobody listening at " + EndpointText(device_) + " (" + unreachable_ + ")" + RetriesNote(retries);
}

// The text is built at once with the current device_, so NewRequest must have set it; a second
// such reply replaces the first.
void LinkDiagnosis::OtherVmac(Vmac from, Vmac device) {
    otherVmac_ = "reply from VMAC " + VmacText(from) + ", not the device's VMAC " + VmacText(device) + " (at " +
                 EndpointText(device_) + ")";
}

void LinkDiagnosis::TimedOut(const ReadPropertyRequest& request, int64_t sentAtMicros) {
    timedOut_ = request;
    timedOutSentAtMicros_ = sentAtMicros;
}

void LinkDiagnosis::Late(int64_t atMicros) {
    // Both times are wall clock, so a clock stepped back could make the difference negative; it
    // then counts as 0. Microseconds are cut to whole milliseconds: 3250900 gives 3250.
    lateMs_ = std::max<int64_t>(0, atMicros - timedOutSentAtMicros_) / 1000;
    // With the request forgotten, a second copy of the reply no longer finds one to be matched
    // with.
    timedOut_.reset();
}

std::string LinkDiagnosis::TimedOutCause(const char* waited, unsigned retries, unsigned strays) const {
    std::string sends;
    // Earlier failures are added only when the last try went out; otherwise SendCause below
    // already gives the same error text.
    if (failedSends_ != 0 && !lastSendFailed_) {
        sends = " (" + std::to_string(failedSends_) + (failedSends_ == 1 ? " send" : " sends") +
                " failed: " + sendError_ + ")";
    }
    const std::string timeout = std::to_string(apduTimeoutMs_) + " ms";
    std::string what = std::string(waited) + " within " + timeout;
    // The first case that holds wins, from the most direct evidence to the least. With a 3000 ms
    // timeout, two retries, one earlier failed send and no other evidence, the result reads "no
    // reply within 3000 ms after 2 retries (1 send failed: ...)".
    if (lastSendFailed_) {
        what = SendCause();
    } else if (!unreachable_.empty()) {
        // Passed 0 because the return line adds the retries for every case; the real number here
        // would show them twice.
        what = NobodyListening(0);
    } else if (lateMs_) {
        what = "reply came " + std::to_string(*lateMs_) + " ms after the request, after the " + timeout +
               " timeout (raise apduTimeoutMs)";
    } else if (!otherVmac_.empty()) {
        what = std::string(waited) + " within " + timeout + ": " + otherVmac_;
    }
    return what + RetriesNote(retries) + sends + StraysNote(strays);
}

}  // namespace bacnet
