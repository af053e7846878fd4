// The host's BACnet device base: one ReadProperty exchange at a time over BACnet/IP (UDP).
//
// Init reads, from the device's settings: "ip" (IPv4 or IPv6 literal, kept in remoteAddress_),
// "port" (default 47808), "localPort" (default 0: an ephemeral port) and "apduTimeoutMs"
// (default 3000). An IPv6 "ip" speaks BACnet/IPv6, whose nodes have 3-octet virtual MAC
// addresses, each set as six hex digits: "vmac" the device's (default: asked of the device
// with a Virtual-Address-Resolution), "localVmac" ours (default: a random one per device).
// A value that is not six hex digits is reported in one line and passed over. Callers hold
// bacnetMutex_ across a Send_Read_Property_Request_Address and the Receive that answers it.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "QVXSocketDevice.h"

enum BACnetObjectType : uint32_t {
    OBJECT_ANALOG_INPUT = 0,
    OBJECT_ANALOG_OUTPUT = 1,
    OBJECT_ANALOG_VALUE = 2,
    OBJECT_DEVICE = 8,
};

enum BACNET_PROPERTY_ID : uint32_t {
    PROP_OBJECT_NAME = 77,
    PROP_PRESENT_VALUE = 85,
};

// ReadProperty with no array index.
constexpr uint32_t BACNET_ARRAY_ALL = 0xFFFFFFFFu;

namespace bacnet {
class ReadPropertyClient;
}

class QVXBacNetDevice : public QVXSocketDevice {
public:
    QVXBacNetDevice();
    ~QVXBacNetDevice() override;

    int Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) override;

    // Sends one confirmed ReadProperty request; non-zero when it went out.
    int Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance,
                                           BACNET_PROPERTY_ID property, uint32_t arrayIndex);
    // Waits for the answer to the last request; non-zero with the REAL in receivedValue_.
    int Receive();

protected:
    boost::mutex bacnetMutex_;
    float receivedValue_ = 0.0f;

private:
    std::unique_ptr<bacnet::ReadPropertyClient> client_;
};
