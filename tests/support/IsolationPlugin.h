// What two builds of one plug-in share by name but not by content: a line of an inline template,
// an inline table and an inline function's static, as the template's own headers have them
// (settings_rules::kIdListParts, unidata_log::LineMutex). ISOLATION_VARIANT tells the builds apart.
// A host reaches them through the device's virtual operations only, as it would a real plug-in.
#pragma once

#include <cstring>
#include <mutex>
#include <typeinfo>

#include "IsolationAnswer.h"
#include "Provider.h"
#include "QVXSocketDevice.h"

#ifndef ISOLATION_VARIANT
#error "ISOLATION_VARIANT names the build"
#endif

namespace isolation {

// The line the two builds differ in.
template <typename T>
T BuildMark() {
    return static_cast<T>(ISOLATION_VARIANT);
}

// The table they differ in.
inline constexpr int kTable[3] = {ISOLATION_VARIANT, 10 * ISOLATION_VARIANT, 100 * ISOLATION_VARIANT};

inline std::mutex& LineMutex() {
    static std::mutex m;
    return m;
}

template <typename T>
class Device : public QVXSocketDevice {
public:
    int process_data(int, unsigned char*, int) override { return 0; }
    using QVXSocketDevice::LoadFromCache;
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    void RoundDone() override {}
    // The template's code, as the build compiled it.
    int RefreshStatus() override { return BuildMark<T>(); }
    // The host's share first, whatever it throws, as the plug-in's InitSetting does.
    int InitSetting(const Json::Value& settings) override { return QVXVDevice::InitSetting(settings); }

    int DeviceIoControl(int code, const void*, int, void* out, int outLength, int& returned) override {
        returned = 0;
        if (out == nullptr || outLength < static_cast<int>(sizeof(Answer))) return 0;
        Answer a;
        if (code == kTableAnswer) {
            // Read through the table's address, so the value is of the copy the build is bound to.
            const int* volatile table = kTable;
            a.address = table;
            a.value = table[0];
        } else if (code == kMutexAnswer) {
            std::lock_guard<std::mutex> lock(LineMutex());
            a.address = &LineMutex();
        } else if (code == kProviderTypeAnswer) {
            a.address = &typeid(Provider);
        } else {
            return 0;
        }
        std::memcpy(out, &a, sizeof a);
        returned = static_cast<int>(sizeof a);
        return 1;
    }
};

class DeviceProvider : public QVXSocketDeviceProvider {
public:
    QVXSocketDevice* create() const override { return new Device<int>(); }
};

}  // namespace isolation
