// The host's time stamp.
#include "ttime.h"

// Breaks a local time into single-byte calendar and clock fields, dropping any fraction of a
// second.
ttime get_ttime(boost::posix_time::ptime localTime) {
    ttime t{};
    // not_a_date_time and the infinities have no calendar date, so they give the zeroed struct.
    if (localTime.is_special()) return t;
    const auto date = localTime.date();
    const auto tod = localTime.time_of_day();
    const unsigned year = static_cast<unsigned>(date.year());
    // The year 2024 is 0x07E8: low byte 0xE8, high byte 0x07.
    t.year_lo = static_cast<uint8_t>(year & 0xFFu);
    t.year_hi = static_cast<uint8_t>((year >> 8) & 0xFFu);
    t.month = static_cast<uint8_t>(date.month().as_number());
    t.day = static_cast<uint8_t>(date.day());
    t.hour = static_cast<uint8_t>(tod.hours());
    t.minute = static_cast<uint8_t>(tod.minutes());
    t.second = static_cast<uint8_t>(tod.seconds());
    return t;
}
