// BACnet/IP ReadProperty client: one UDP socket, one outstanding confirmed request at a time.
// The codec is elsewhere (BacnetEnvelope, BacnetReadProperty); this file owns the socket and
// the reply timeout. Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bacnet {

struct ClientConfig {
    std::string address;        // IPv4 or IPv6 literal of the device
    uint16_t port = 47808;      // the device's UDP port
    uint16_t localPort = 0;     // 0: an ephemeral port
    unsigned apduTimeoutMs = 3000;
};

class ReadPropertyClient {
public:
    explicit ReadPropertyClient(ClientConfig config);
    ~ReadPropertyClient();
    ReadPropertyClient(const ReadPropertyClient&) = delete;
    ReadPropertyClient& operator=(const ReadPropertyClient&) = delete;

    // Sends a ReadProperty request with a fresh invoke id; false when it could not be sent
    // (an address that does not parse, no socket, a send error).
    bool Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    // Waits up to the APDU timeout for the matching Complex-ACK carrying a REAL.
    bool Receive(float& value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bacnet
