// The oskvel device and its sampling loop.
#include "oskvel.h"

#include <algorithm>
#include <charconv>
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

// "<address> get 0 <instance> value:<value>", composed on the stack (an address of any length
// fits: the settings' checks keep it short, else it goes in a string).
void oskvel::WriteValueLine(uint32_t instance, float value) const {
    static constexpr char kGet[] = " get 0 ";
    static constexpr char kValue[] = " value:";
    char line[160];
    const std::size_t address = remoteAddress_.size();
    const std::size_t most =
        address + (sizeof kGet - 1) + 10 + (sizeof kValue - 1) + unidata_log::kLogLineFloatSize + 1;
    if (most > sizeof line) {
        std::string text = remoteAddress_ + kGet + std::to_string(instance) + kValue;
        text += unidata_log::LogLineFloat(value);
        unidata_log::WriteLine(std::move(text));
        return;
    }
    char* out = line;
    out = std::copy(remoteAddress_.begin(), remoteAddress_.end(), out);
    out = std::copy(kGet, kGet + sizeof kGet - 1, out);
    out = std::to_chars(out, out + 10, instance).ptr;
    out = std::copy(kValue, kValue + sizeof kValue - 1, out);
    out = unidata_log::LogLineFloatTo(out, value);
    *out++ = '\n';
    unidata_log::WriteEndedLine(line, static_cast<std::size_t>(out - line));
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
            WriteValueLine(kInstances[i], received);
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
