// The oskvel record: the exact 47-byte little-endian image that is published, saved to history
// and accepted back from the host's cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ttime.h"

struct __attribute__((packed)) oskvel_Data_t {
    uint32_t id;     // the device's data id
    float value[9];  // present values of analog inputs 22220, 22223, ..., 22244
    ttime stamp;     // local time of the last completed round
};

static_assert(sizeof(oskvel_Data_t) == 47, "the record is 47 bytes");
static_assert(alignof(oskvel_Data_t) == 1, "the record is packed");
static_assert(offsetof(oskvel_Data_t, id) == 0, "id at offset 0");
static_assert(offsetof(oskvel_Data_t, value) == 4, "values at offset 4");
static_assert(offsetof(oskvel_Data_t, stamp) == 40, "stamp at offset 40");
