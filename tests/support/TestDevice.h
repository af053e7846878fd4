// A concrete UniDataDevice for tests: the oskvel record on the BACnet base, with its state open
// to inspection and a GenJsonData that can be fed values.
#pragma once

#include <functional>
#include <memory>

#include "QVXBacNetDevice.h"
#include "RecordingController.h"
#include "UniDataDevice.h"
#include "oskvel_Data_t.h"

class TestDevice : public UniDataDevice<oskvel_Data_t, QVXBacNetDevice, 5156> {
public:
    using Base = UniDataDevice<oskvel_Data_t, QVXBacNetDevice, 5156>;

    explicit TestDevice(const std::string& model = "oskvel") { model_ = model; }

    // Binds the device to a recording controller with the given data id.
    void Bind(const std::shared_ptr<RecordingController>& controller, unsigned dataId,
              const Json::Value& settings = Json::Value(Json::objectValue)) {
        Init(controller, dataId, settings);
    }

    int process_data(int, unsigned char*, int) override { return 0; }
    void RunCheckThreshold() override { ++runCheckCalls; }
    void GenJsonData() override {
        ++genJsonCalls;
        if (genJson) genJson(jsonData_);
    }

    std::function<void(Json::Value&)> genJson;  // fills jsonData_ when set
    int runCheckCalls = 0;
    int genJsonCalls = 0;

    // Open state.
    using Base::aiSignalMap_;
    using Base::alarmSignalIdMap_;
    using Base::b_mode_;
    using Base::baoSettings_;
    using Base::data_;
    using Base::dataMutex_;
    using Base::jsonData_;
    using Base::low2ThresholdMap_;
    using Base::lowThresholdMap_;
    using Base::signalIdMap_;
    using Base::signalLevelMap_;
    using Base::signalNameMap_;
    using Base::signalValueMap_;
    using Base::up2ThresholdMap_;
    using Base::upThresholdMap_;
    using QVXVDevice::alarmFlag_;
    using QVXVDevice::dataReady_;
    using QVXVDevice::ruleValues_;
    using QVXVDevice::status_;

    const unsigned char* Bytes() const { return RecordBytes(); }
};
