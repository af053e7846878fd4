// The oskvel record: the exact 47-byte little-endian image that is published, saved to history
// and accepted back from the host's cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oskvel_facts.h"
#include "ttime.h"

struct __attribute__((packed)) oskvel_Data_t {
    uint32_t id;                             // the device's data id
    float value[oskvel_facts::kValueCount];  // present values of analog inputs 22220, 22223, ..., 22244
    ttime stamp;                             // local time of the last completed round
};

static_assert(sizeof(oskvel_Data_t) == 47, "the record is 47 bytes");
static_assert(sizeof(oskvel_Data_t) == oskvel_facts::kRecordSize, "the record is kRecordSize bytes");
static_assert(alignof(oskvel_Data_t) == 1, "the record is packed");
static_assert(offsetof(oskvel_Data_t, id) == 0, "id at offset 0");
static_assert(offsetof(oskvel_Data_t, value) == oskvel_facts::kValuesOffset, "values at offset 4");
static_assert(sizeof(oskvel_Data_t::value) / sizeof(float) == oskvel_facts::kValueCount, "nine values");
static_assert(offsetof(oskvel_Data_t, stamp) == oskvel_facts::kStampOffset, "stamp at offset 40");
