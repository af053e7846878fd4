// BACnet/IP ReadProperty client: one UDP socket, one outstanding confirmed request at a time.
// An IPv4 address speaks BACnet/IP (BVLL 0x81), an IPv6 address BACnet/IPv6 (BVLL 0x82, with
// virtual MAC addresses). The codec is elsewhere (BacnetEnvelope, BacnetEnvelope6,
// BacnetReadProperty); this file owns the socket and the reply timeout. Not thread-safe: the
// owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bacnet {

struct ClientConfig {
    std::string address;        // IPv4 or IPv6 literal of the device
    uint16_t port = 47808;      // the device's UDP port
    uint16_t localPort = 0;     // 0: an ephemeral port
    unsigned apduTimeoutMs = 3000;
    // BACnet/IPv6 only (24 bits each). The device's VMAC; nothing: learned with a
    // Virtual-Address-Resolution before the first request, and again after a request that got
    // no answer.
    std::optional<uint32_t> vmac;
    // Our own VMAC; nothing: a random one per client.
    std::optional<uint32_t> localVmac;
};

class ReadPropertyClient {
public:
    explicit ReadPropertyClient(ClientConfig config);
    ~ReadPropertyClient();
    ReadPropertyClient(const ReadPropertyClient&) = delete;
    ReadPropertyClient& operator=(const ReadPropertyClient&) = delete;

    // Sends a ReadProperty request with a fresh invoke id; false when it could not be sent
    // (an address that does not parse, no socket, a send error). On BACnet/IPv6 with the
    // device's VMAC not yet known, what goes out is the Virtual-Address-Resolution, and the
    // request follows once Receive has the answer.
    bool Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    // Waits up to the APDU timeout for the matching Complex-ACK carrying a REAL. An address
    // resolution first waits up to one APDU timeout of its own; when it fails (no answer, a NAK)
    // Receive returns false, as for a request that was never answered.
    bool Receive(float& value);
    // Our VMAC on BACnet/IPv6 (configured or drawn at construction).
    uint32_t LocalVmac() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bacnet
