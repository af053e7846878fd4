// Why an exchange of the BACnet client failed, for a person: what the wire said about the
// outstanding request besides its reply (an ICMP unreachable on the socket's error queue, a reply
// that came after the timeout, an answer under another VMAC, the sends that did not go out) and
// every cause the client gives, in words, written here alone. The exchange (BacnetClient.cpp)
// tells it what happened and asks it for the cause; it sends and waits for nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"

namespace bacnet {

// "127.0.0.1:47808", "[::1]:47808".
std::string EndpointText(const boost::asio::ip::udp::endpoint& endpoint);

// The causes that need nothing the diagnosis keeps.
namespace causes {
extern const char* const kInterrupted;          // the owner is stopping
extern const char* const kNoRequest;            // a Receive without a request sent
extern const char* const kNoReply;              // what a request waits for
extern const char* const kNoResolution;         // what an IPv6 address resolution waits for
extern const char* const kResolutionRefused;    // a Virtual-Address-Resolution NAK
extern const char* const kCannotFrameResolution;
extern const char* const kCannotFrameRequest;
extern const char* const kSocketReportsError;   // a send's poll woke with no room and no reason
extern const char* const kSettingTimeoutFailed;  // followed by the errno's text
extern const char* const kReceivingFailed;      // likewise
std::string AddressDoesNotParse(const std::string& address);
std::string CannotOpenSocket(int error);
std::string CannotBind(uint16_t localPort, int error);
std::string CannotEncode(uint32_t objectType, uint32_t instance);
std::string CannotSendConfirmed(std::size_t apduSize);  // not a confirmed request, or too long
std::string NoRoomInSocket(unsigned apduTimeoutMs);
std::string RouterCannotReach(const std::string& router, uint16_t network, uint8_t reason);
}  // namespace causes

class LinkDiagnosis {
public:
    explicit LinkDiagnosis(unsigned apduTimeoutMs) : apduTimeoutMs_(apduTimeoutMs) {}

    // A new request to the device at `device`: what the last one left is forgotten, but for the
    // request that timed out before it, whose reply may still come.
    void NewRequest(const boost::asio::ip::udp::endpoint& device);

    // The datagram last sent to the device, which an ICMP error about it carries back; or why
    // it could not be sent.
    void Sent(const uint8_t* frame, std::size_t size);
    void SendError(std::string why) { sendError_ = std::move(why); }
    // One try of the request: whether its datagram went out.
    void Try(bool went);
    bool LastSendFailed() const { return lastSendFailed_; }
    // "send to 127.0.0.1:47808 failed: <why>", of the last send that failed.
    std::string SendCause() const;

    // Whether a socket call's errno is an ICMP error reported on the socket.
    static bool IsIcmpError(int error);
    // Reads the ICMP errors queued on `fd` (a bounded few), keeping what the last one about the
    // device says. How many were read; errno as it was.
    unsigned ReadIcmpErrors(int fd);
    // The device's address said it has nobody listening (or cannot be reached) for the datagram
    // last sent, or for any datagram of this request.
    bool UnreachableNow() const { return unreachableNow_; }
    bool Unreachable() const { return !unreachable_.empty(); }
    // "nobody listening at 127.0.0.1:47808 (ICMP port unreachable)", after `retries`.
    std::string NobodyListening(unsigned retries) const;

    // An answer to our invoke id from the device's address under another VMAC than the device's.
    void OtherVmac(Vmac from, Vmac device);

    // The request that got no reply, and the wall clock of its first send; its reply may still
    // come. Forgotten when it does.
    void TimedOut(const ReadPropertyRequest& request, int64_t sentAtMicros);
    const std::optional<ReadPropertyRequest>& TimedOutRequest() const { return timedOut_; }
    // Its reply came, received at `atMicros`.
    void Late(int64_t atMicros);
    bool SawLate() const { return lateMs_.has_value(); }
    void ForgetLate() { lateMs_.reset(); }

    // The cause of a wait for `waited` (kNoReply, kNoResolution) that ended at its deadline: the
    // last try's failed send if it failed, else what the wire said (unreachable, a late reply,
    // another VMAC) or the missing reply, with the retries, the sends that failed before and the
    // strays.
    std::string TimedOutCause(const char* waited, unsigned retries, unsigned strays) const;

private:
    unsigned apduTimeoutMs_;
    boost::asio::ip::udp::endpoint device_;
    // The tries of the outstanding request whose datagram did not go out, and why the last did not.
    unsigned failedSends_ = 0;
    bool lastSendFailed_ = false;
    std::string sendError_;
    std::vector<uint8_t> sentFrame_;  // the datagram last sent to the device
    std::string unreachable_;         // what the last ICMP error about the device said
    bool unreachableNow_ = false;     // and that it was about the datagram last sent
    std::string otherVmac_;
    std::optional<int64_t> lateMs_;
    std::optional<ReadPropertyRequest> timedOut_;
    int64_t timedOutSentAtMicros_ = 0;
};

}  // namespace bacnet
