// A minimal controller SDK: the host's BACnet device base. One ReadProperty exchange is a
// Send_Read_Property_Request_Address and the Receive of its reply, both under bacnetMutex_.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>
#include <json/value.h>

#include "QVXController.h"
#include "QVXSocketDevice.h"

// BACnet's object types and property identifiers by their standard numbers; the plug-in names
// the ones it sends by number, so no enumerator is declared.
enum BACnetObjectType : uint32_t {};
enum BACNET_PROPERTY_ID : uint32_t {};

class QVXBacNetDevice : public QVXSocketDevice {
public:
    QVXBacNetDevice();
    ~QVXBacNetDevice() override;

    int Init(std::weak_ptr<QVXController> controller, unsigned int id, const Json::Value& settings) override;

    // Non-zero when the request was sent.
    int Send_Read_Property_Request_Address(BACnetObjectType type, uint32_t instance, BACNET_PROPERTY_ID property,
                                           uint32_t arrayIndex);
    // Non-zero when a reply came and its value is in receivedValue_.
    int Receive();

protected:
    boost::mutex bacnetMutex_;
    float receivedValue_;
};
