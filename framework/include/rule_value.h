// One pending threshold-rule result, gathered during a round and handed to the host in a batch.
#pragma once

#include <string>

struct rule_value {
    int level = 0;        // alarm level (CheckThresholdBool) or check kind (CheckThreshold)
    std::string key;      // signal key (CheckThresholdBool) or signal name (CheckThreshold)
    std::string alarmId;  // alarm id, or the signal id the host evaluates
    std::string value;    // the value as text
    std::string message;  // alarm text; empty while not active
    bool active = false;  // the device's own view; the host answers for CheckThreshold rules
};
