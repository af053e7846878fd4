// The root of the host's device interface: what the host calls on every device.
// Virtual slot order is part of the host's ABI; never reorder or insert.
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <json/value.h>

class VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    virtual Json::Value Get_Value(unsigned int /*index*/, std::string /*key*/) const {
        throw std::out_of_range("数据未就绪");
    }
    // A cached record as the host stored it; the result is the device's verdict.
    virtual bool LoadFromCache(const std::string& s) {
        if (s.size() > static_cast<std::size_t>(INT_MAX)) return false;  // would wrap in the int length
        return LoadFromCache(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    }
    virtual bool LoadFromCache(const unsigned char* data, int length) = 0;
    virtual uint32_t DataId() const { return dataId_; }
    virtual const std::string& DeviceType() const { return model_; }
    virtual int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength, int& returned) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return useControllerDb_; }
    virtual ~VDeviceInterface() {}

protected:
    uint32_t dataId_ = 0;
    std::string model_;
    bool useControllerDb_ = false;
};
