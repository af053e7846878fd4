// The command line of bacnet-sim: what its options set, and its option table, which the
// simulator parses with and explains itself from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OptionTable.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Protocol.h"

namespace bacnet_sim {

struct Options {
    std::string host = "127.0.0.1";
    unsigned long port = bacnet::kDefaultPort;
    std::map<uint32_t, float> fixed;
    bool vary = false;
    unsigned long dropEvery = 0;
    unsigned long delayMs = 0;
    double duration = 0;
    std::string readyFile;
    std::string log;
    bacnet::Vmac vmac = 0x0004D2;
    unsigned long deviceInstance = 1234;
    std::string name = "bacnet-sim";
    std::string objectsFile;
    unsigned long duplicateCacheMs = 0;  // 0: every request answered afresh
    unsigned long network = 0;           // 0: on the local network; else behind a router, on this network
    std::vector<uint8_t> mac;            // its MAC there
    bool noRpm = false;
};

// Every option of bacnet-sim, storing what it reads into `into`.
cmdline::Program CommandTable(Options& into);

}  // namespace bacnet_sim
