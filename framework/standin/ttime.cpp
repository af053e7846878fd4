// The host's time stamp.
#include "ttime.h"

#include <cstdint>

namespace {

ttime Stamp(const boost::gregorian::date& date, unsigned hour, unsigned minute, unsigned second) {
    ttime t{};
    const unsigned year = static_cast<unsigned>(date.year());
    t.year_lo = static_cast<uint8_t>(year & 0xFFu);
    t.year_hi = static_cast<uint8_t>((year >> 8) & 0xFFu);
    t.month = static_cast<uint8_t>(date.month().as_number());
    t.day = static_cast<uint8_t>(date.day());
    t.hour = static_cast<uint8_t>(hour);
    t.minute = static_cast<uint8_t>(minute);
    t.second = static_cast<uint8_t>(second);
    return t;
}

}  // namespace

ttime get_ttime(boost::posix_time::ptime localTime) {
    if (localTime.is_special()) return ttime{};
    // Once a round: the date and the time of day from one 64-bit division (a library call on a
    // 32-bit CPU; ptime's own accessors take one each), the rest in 32 bits.
    static const boost::gregorian::date epochDate(1970, 1, 1);
    static const boost::posix_time::ptime epoch(epochDate);
    const int64_t seconds = (localTime - epoch).total_seconds();
    if (seconds >= 0 && seconds <= INT64_C(0xFFFFFFFF)) {
        const auto s = static_cast<uint32_t>(seconds);
        const uint32_t ofDay = s % 86400u;
        return Stamp(epochDate + boost::gregorian::days(static_cast<long>(s / 86400u)), ofDay / 3600u,
                     ofDay / 60u % 60u, ofDay % 60u);
    }
    const auto tod = localTime.time_of_day();
    return Stamp(localTime.date(), static_cast<unsigned>(tod.hours()), static_cast<unsigned>(tod.minutes()),
                 static_cast<unsigned>(tod.seconds()));
}
