// The host's BACnet device base: one ReadProperty exchange at a time with the remote device.
//
// Callers hold bacnetMutex_ across a Send_Read_Property_Request_Address and the Receive that
// answers it. Init takes the link from the device's settings; which members it reads, and how the
// host keeps the link, are the host's.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "QVXController.h"
#include "QVXSocketDevice.h"

// BACnet object types and property identifiers, by their numbers in the standard.
enum BACnetObjectType : uint32_t {};
enum BACNET_PROPERTY_ID : uint32_t {};

class QVXBacNetDevice : public QVXSocketDevice {
public:
    QVXBacNetDevice();
    ~QVXBacNetDevice() override;

    int Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) override;

    // Sends one confirmed ReadProperty request; non-zero when it went out. Array index 0xFFFFFFFF
    // asks for the whole property.
    int Send_Read_Property_Request_Address(BACnetObjectType objectType, uint32_t instance, BACNET_PROPERTY_ID property,
                                           uint32_t arrayIndex);
    // Waits for the answer to the last request; non-zero with the REAL in receivedValue_.
    int Receive();

protected:
    boost::mutex bacnetMutex_;
    float receivedValue_ = 0.0f;

private:
    // The host's own state of the link.
    struct Link;
    const std::unique_ptr<Link> link_;
};
