// The host's 7-byte time stamp carried at the end of every device record.
//
// Layout, all fields of the local time it was made from:
//   bytes 0-1  year, unsigned 16-bit little-endian
//   byte  2    month, 1-12
//   byte  3    day of month, 1-31
//   byte  4    hour, 0-23
//   byte  5    minute, 0-59
//   byte  6    second, 0-59
// A not-a-date-time gives seven zero bytes.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

struct ttime {
    uint8_t year_lo;
    uint8_t year_hi;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
static_assert(sizeof(ttime) == 7, "ttime is a 7-byte image");
static_assert(alignof(ttime) == 1, "ttime has no alignment of its own");

// Host operation: the stamp for a local time.
ttime get_ttime(boost::posix_time::ptime localTime);
