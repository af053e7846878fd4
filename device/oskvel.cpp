// The oskvel device and its sampling loop.
#include "oskvel.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "LogLine.h"
#include "bacnet/Protocol.h"

oskvel::oskvel() {
    // The framework shows the model string only through DeviceType(); the string itself is the
    // base's own, not a constant, so the device names its model there.
    const_cast<std::string&>(DeviceType()) = "oskvel";
    hostFlag_ = 1;
}

oskvel::~oskvel() {
    // The thread ends before any part of the device does: it starts no further exchange, but one
    // in flight runs to its reply or timeout, so the wait is at most that one exchange. A host that
    // wants it shorter cuts the link before deleting the device (the dev host does).
    stopping_ = true;
    sampleThread_.reset();
}

int oskvel::InitSetting(const Json::Value& settings) {
    {
        std::lock_guard<std::mutex> round(roundMutex_);
        data_.id = DataId();
    }
    // One thread samples a device, however often the settings are loaded.
    if (!sampleThread_) {
        sampleThread_ =
            std::make_unique<SampleThread>(oskvel_facts::kPeriod, [this](SampleThread& t) { sample_data(&t); });
    }
    return Base::InitSetting(settings);
}

int oskvel::process_data(int, unsigned char*, int) { return 0; }

int oskvel::RefreshStatus() { return 0; }

void oskvel::RunCheckThreshold() {}

void oskvel::sample_data(void* thread) {
    SampleThread& self = *static_cast<SampleThread*>(thread);
    do {
        // One device's fault never ends the host process: the next round follows as usual.
        try {
            do_sample();
        } catch (const std::exception& e) {
            unidata_log::WriteLine("oskvel " + std::to_string(DataId()) + " round failed: " + e.what());
        } catch (...) {
            unidata_log::WriteLine("oskvel " + std::to_string(DataId()) + " round failed: unknown exception");
        }
    } while (self.Pause());
}

void oskvel::do_sample() {
    unidata_log::WriteLine("oskvel::RefreshStatus");
    {
        // Init writes the address under the link's lock.
        boost::mutex::scoped_lock lock(bacnetMutex_);
        if (remoteAddress_.empty()) return;
    }

    float values[oskvel_facts::kValueCount];
    for (std::size_t i = 0; i < oskvel_facts::kValueCount; ++i) {
        if (stopping_) return;
        float received;
        {
            boost::mutex::scoped_lock lock(bacnetMutex_);
            if (Send_Read_Property_Request_Address(
                    static_cast<BACnetObjectType>(bacnet::kObjectAnalogInput), static_cast<uint32_t>(kInstances[i]),
                    static_cast<BACNET_PROPERTY_ID>(bacnet::kPropertyPresentValue), bacnet::kArrayAll) == 0) {
                unidata_log::WriteLine("send failed");
                return;
            }
            if (Receive() == 0) {
                unidata_log::WriteLine("receive failed");
                return;
            }
            std::memcpy(&received, &receivedValue_, sizeof(float));
            // Built in one allocation, with room for the newline WriteLine adds.
            std::string line;
            line.reserve(remoteAddress_.size() + 48);
            line += remoteAddress_;
            line += " get 0 ";
            line += std::to_string(kInstances[i]);
            line += " value:";
            line += unidata_log::LogLineFloat(received);
            unidata_log::WriteLine(std::move(line));
        }
        // The slot is stored once the link is free again: a replayed round holds the round lock
        // and its hooks or host calls may wait for the link, so the round lock is never taken
        // inside it.
        std::lock_guard<std::mutex> round(roundMutex_);
        unsigned char* slot = RecordBytes() + offsetof(oskvel_Data_t, value) + 4 * i;
        std::memcpy(slot, &received, sizeof(float));
        std::memcpy(&values[i], slot, sizeof(float));
    }

    // A cache replay may have replaced the record meanwhile: publish this round's nine values.
    std::lock_guard<std::mutex> round(roundMutex_);
    std::memcpy(RecordBytes() + offsetof(oskvel_Data_t, value), values, sizeof(values));
    RoundDoneLocked();
}
