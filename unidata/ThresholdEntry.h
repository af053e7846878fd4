// One threshold rule of the mode-5 tables, with its alarm state.
#pragma once

#include <cstdint>
#include <string>

struct ThresholdEntry {
    std::string alarmId;        // the signal's ID followed by the level suffix "001".."004"
    float threshold = 0.0f;     // raise limit
    float recoverValue = 0.0f;  // clear limit
    bool active = false;        // alarm state; false when loaded
    int32_t alarmLevel = 0;     // level handed to the host with the alarm
};
