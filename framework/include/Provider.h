// Device factories the plug-in hands to the host through get_providers.
// Everything here is inline, so every plug-in carries (and exports, weak) its own copy.
#pragma once

class QVXSocketDevice;

class Provider {
public:
    virtual ~Provider() {}
};

class QVXSocketDeviceProvider : public Provider {
public:
    ~QVXSocketDeviceProvider() override {}
    // A new device owned by the caller, destroyed with delete.
    virtual QVXSocketDevice* create() const = 0;
};
