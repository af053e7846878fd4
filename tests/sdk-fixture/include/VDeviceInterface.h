// A minimal controller SDK: the root of every device. What is inline here is built into the
// plug-in; the rest, construction and destruction included, is the host's.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <json/value.h>

class VDeviceInterface {
public:
    VDeviceInterface();

    // The virtual operations in slot order, which declaration order sets. The result of the two
    // value getters is not fixed anywhere the plug-in looks; a JSON value holds any of them.
    virtual Json::Value Get_Value(unsigned int, const std::string&) const { throw std::out_of_range("数据未就绪"); }
    virtual bool LoadFromCache(const std::string& s) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    }
    virtual bool LoadFromCache(const unsigned char* data, int length);
    virtual uint32_t DataId() const { return hostDataId_; }
    virtual const std::string& DeviceType() const { return hostModel_; }
    virtual int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength, int& returned);
    virtual void RoundDone();
    virtual bool UseControllerDb() { return hostUsesControllerDb_; }
    virtual ~VDeviceInterface();

protected:
    // The names are the host's own; a plug-in reaches these only through the getters above.
    uint32_t hostDataId_;
    std::string hostModel_;
    bool hostUsesControllerDb_;
};
