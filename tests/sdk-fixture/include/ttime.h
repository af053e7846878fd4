// A minimal controller SDK, as an integrator would have one, for building oskvel.so against:
// the host's time stamp and the call that makes it.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

// Seven bytes whose inner layout is the host's; the plug-in copies them unchanged.
struct ttime {
    uint8_t bytes[7];
};

ttime get_ttime(boost::posix_time::ptime time);
