// The oskvel device: reads nine BACnet analog inputs every 5 seconds (oskvel_facts.h) on its own thread and
// completes each full round through UniDataDevice::RoundDone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QVXBacNetDevice.h"
#include "SampleThread.h"
#include "UniDataDevice.h"
#include "oskvel_Data_t.h"
#include "oskvel_facts.h"

class oskvel : public UniDataDevice<oskvel_Data_t, QVXBacNetDevice, 5156> {
public:
    using Base = UniDataDevice<oskvel_Data_t, QVXBacNetDevice, 5156>;

    // Analog-input instances, slot i of the record's values holding kInstances[i].
    static constexpr const uint32_t (&kInstances)[oskvel_facts::kValueCount] = oskvel_facts::kInstances;

    oskvel();
    ~oskvel() override;

    int InitSetting(const Json::Value& settings) override;
    int process_data(int socketId, unsigned char* data, int length) override;
    int RefreshStatus() override;
    void RunCheckThreshold() override;

    // The sampling thread's body: a round, then the pause, until the device goes away.
    void sample_data(void* thread);
    // One sampling round.
    void do_sample();

private:
    // One value's line, as the round writes it.
    void WriteValueLine(uint32_t instance, float value) const;

    std::atomic<bool> stopping_{false};
    std::unique_ptr<SampleThread> sampleThread_;
};
