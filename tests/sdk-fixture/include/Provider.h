// A minimal controller SDK: the device factories a plug-in hands the host. Everything here is
// inline, so a plug-in carries its own copy.
#pragma once

#include "VDeviceInterface.h"

class Provider {
public:
    virtual ~Provider() {}
};

class QVXSocketDeviceProvider : public Provider {
public:
    ~QVXSocketDeviceProvider() override {}
    // The device base named here is the header's choice; the root assumes least about a
    // plug-in's device, and an override may narrow it along the one inheritance chain.
    virtual VDeviceInterface* create() const = 0;
};
