// A loopback UDP port for tests that start a peer on a port of their choosing.
#pragma once

#include <cstdint>

#include "LoopbackSocket.h"

// A loopback UDP port that was free a moment ago.
inline uint16_t FreePort() { return LoopbackSocket().Port(); }
