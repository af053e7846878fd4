// BACnet/IP ReadProperty client: one UDP socket, one outstanding confirmed request at a time.
// An IPv4 address speaks BACnet/IP (BVLL 0x81), an IPv6 address BACnet/IPv6 (BVLL 0x82, with
// virtual MAC addresses). The codec is elsewhere (bacnet/); this file owns the socket and the
// reply timeout. Not thread-safe: the owner serialises calls; only LinkInterrupt is for other
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/Services.h"
#include "framework/standin/BacnetForeign.h"

namespace bacnet {

// Ends the waits of the clients given it, from any thread: Interrupt wakes the wait in progress
// at once and fails every later call of theirs. There is no way back. Outlives those clients.
class LinkInterrupt {
public:
    void Interrupt();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }
    // For the clients: a socket is watched while it is open, so that Interrupt shuts it down
    // (which wakes a receive blocked on it) and never touches a descriptor already closed.
    void Watch(int fd);
    void Unwatch(int fd);

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::vector<int> fds_;
};

struct ClientConfig {
    std::string address;    // IPv4 or IPv6 literal of the device
    uint16_t port = kDefaultPort;  // the device's UDP port
    // 0: an ephemeral port, a fresh one (drawn by the kernel) for each round of reads, so that a
    // forger who cannot see the requests has to guess the port as well as the invoke id. A round
    // starts with a request for an object already asked for from the current port.
    uint16_t localPort = 0;
    unsigned apduTimeoutMs = kDefaultApduTimeoutMs;
    // Tries after the first, each one APDU timeout long, with the same invoke id; a late reply to
    // any of them settles the request. A try whose datagram could not be sent (a firewall's
    // EPERM) counts as one that got no reply. 0: one try, as on a link that loses nothing.
    unsigned apduRetries = 0;
    // BACnet/IPv6 only (24 bits each). The device's VMAC; nothing: learned with a
    // Virtual-Address-Resolution before the first request, and again after a request that got
    // no answer.
    std::optional<uint32_t> vmac;
    // Our own VMAC; nothing: a random one per client.
    std::optional<uint32_t> localVmac;
    // A device behind a BACnet router at `address`: its network number (1-65534) and its MAC on
    // that network (1-7 octets; an MS/TP MAC is one). Requests then carry them as destination
    // (DNET/DADR), and only a reply that carries them as its source (SNET/SADR) is taken.
    std::optional<uint16_t> network;
    std::vector<uint8_t> mac;
    // BACnet/IP only: register as a foreign device with this BBMD (BacnetForeign.h) from the
    // client's socket, and keep the registration up; the socket then keeps its port for good.
    std::optional<BbmdConfig> bbmd;
    // The owner's, to end the outstanding wait and fail every later call (a device being
    // destroyed). Nothing: a wait always runs to its reply or deadline.
    LinkInterrupt* interrupt = nullptr;
};

// What one Send or Receive did, for a person asking why a link fails. Kept until the next call.
struct Exchange {
    std::vector<uint8_t> request;  // the frame sent (empty if none)
    std::vector<uint8_t> reply;    // the frame that settled a Receive (empty if none)
    std::string cause;             // empty on success; else what went wrong, in words
    unsigned strays = 0;           // datagrams ignored while waiting (not those queued before the request)
    unsigned retries = 0;          // times Receive sent the request again
    uint64_t micros = 0;           // duration of the call
    bool interrupted = false;      // cut short because the device is stopping: no fault of the link
    // With a BBMD: what the foreign-device registration came to, when that changed during this
    // call (ForeignRegistration::Status: registered, refused with the NAK, no answer); else empty.
    std::string registration;
};

class ReadPropertyClient {
public:
    explicit ReadPropertyClient(ClientConfig config);
    ~ReadPropertyClient();
    ReadPropertyClient(const ReadPropertyClient&) = delete;
    ReadPropertyClient& operator=(const ReadPropertyClient&) = delete;

    // Sends a ReadProperty request with the next invoke id (the first is drawn at random, so
    // that a forger cannot count from 0); false when it could not be sent (an address that
    // does not parse, no socket, a send error without retries: with retries, Receive sends it
    // again after one APDU timeout). On BACnet/IPv6 with the device's VMAC not yet known, what
    // goes out is the Virtual-Address-Resolution, and the request follows once Receive has the
    // answer.
    bool Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    // Waits up to the APDU timeout for the matching Complex-ACK carrying a REAL; with retries, sends
    // the request again after each timeout, so the wait is at most (retries + 1) timeouts. An
    // address resolution first waits up to one APDU timeout of its own (never retried); when it
    // fails (no answer, a NAK) Receive returns false, as for a request that was never answered.
    bool Receive(float& value);
    // A confirmed request of another service (a ReadPropertyMultiple, say): `apdu` whole, from its
    // PDU type to the end of its service request; its invoke id is set here, as Send sets a
    // ReadProperty's. Framed, sent and resolved as Send does; Send's false and causes.
    bool SendConfirmed(const std::vector<uint8_t>& apdu);
    // Waits, and tries again, as Receive does for the answer to SendConfirmed's request: true
    // with its Complex-ACK (or Simple-ACK) APDU in `apdu`; false with the cause in Last(), in
    // Receive's words (an Error, Reject or Abort, a segmented reply, no reply within ...). A
    // late answer is not told from a stray.
    bool ReceiveAnswer(std::vector<uint8_t>& apdu);
    // The last Send or Receive: frames, cause and duration. The causes, in words, are
    // LinkDiagnosis's (LinkDiagnosis.h): an address that does not parse, a local port that cannot
    // be bound, a send that failed, no reply within the timeout (with the retries, strays and
    // failed sends), nobody listening (an ICMP unreachable), a reply that came after the timeout,
    // a reply from another VMAC, a refused IPv6 address resolution, a router that cannot reach the
    // device's network; an Error, Reject or Abort, a segmented reply or a value that is no REAL
    // are ReplyCause's (bacnet/Names.h); "interrupted" when ClientConfig::interrupt is set.
    const Exchange& Last() const;
    // The value of the ACK that settled the last Receive, whatever its type (a REAL, or the
    // Character String, Enumerated, Object Identifier... that Receive refused as no REAL);
    // nothing when no ACK with one application value settled it.
    const std::optional<ApplicationValue>& LastValue() const;
    // After a Receive that ran to its timeout, with no exchange since: waits up to `grace` for
    // its reply to come late. When it does, Last().cause says so in the words above (reply came
    // ... after the ... timeout) and it returns true. Returns false at once, without touching the
    // socket, when there is nothing to wait for: the last Receive did not time out, or the device's
    // address answered it with an ICMP unreachable. For a last read, where no next exchange would
    // see the reply; rounds never call it.
    bool AwaitLateReply(std::chrono::milliseconds grace);
    // Our VMAC on BACnet/IPv6 (configured or drawn at construction).
    uint32_t LocalVmac() const;
    // With a BBMD: registers as a foreign device now, from the client's socket (opened for it),
    // waiting up to one APDU timeout for the BBMD's answer; true when it accepted. Without a
    // BBMD, false. A client that is not asked registers at its first Send all the same, and
    // keeps the registration up at its sends (ForeignRegistration), the answer read while it
    // waits for replies.
    bool Register();
    // The registration's state in words; empty without a BBMD.
    std::string Registration() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bacnet
