// The request a device's round sends, in the interface's types: present-value of an analog input,
// the whole property.
#pragma once

#include "QVXBacNetDevice.h"
#include "bacnet/Protocol.h"

constexpr auto kAnalogInputType = static_cast<BACnetObjectType>(bacnet::kObjectAnalogInput);
constexpr auto kPresentValueProperty = static_cast<BACNET_PROPERTY_ID>(bacnet::kPropertyPresentValue);
