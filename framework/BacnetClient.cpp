// Placeholder until the BACnet/IP client lands.
#include "BacnetClient.h"

namespace bacnet {
struct ReadPropertyClient::Impl {};
ReadPropertyClient::ReadPropertyClient(ClientConfig) : impl_(std::make_unique<Impl>()) {}
ReadPropertyClient::~ReadPropertyClient() = default;
bool ReadPropertyClient::Send(uint32_t, uint32_t, uint32_t, uint32_t) { return false; }
bool ReadPropertyClient::Receive(float&) { return false; }
}  // namespace bacnet
