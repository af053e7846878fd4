// The options of `oskvel-host discover`.
#pragma once

#include <cstdint>
#include <string>

#include "OptionTable.h"
#include "bacnet/Protocol.h"

namespace host {

// `discover`: the Who-Is to send and what to do with the I-Ams.
struct DiscoverOptions {
    std::string broadcast = "255.255.255.255";
    bool ipv6 = false;  // to the multicast group ff02::bac0 on `interfaceName`
    std::string interfaceName;
    std::string target;                         // ADDR[:PORT]; empty: a broadcast
    unsigned long port = bacnet::kDefaultPort;  // the devices' port, for a broadcast
    bool ranged = false;
    uint32_t low = 0, high = 0;
    double timeoutMs = 3000;  // the whole run: the I-Ams and the reads
    unsigned long apduTimeoutMs = bacnet::kDefaultApduTimeoutMs;
    unsigned long localPort = 0;
    bool noObjects = false;
    std::string configOut;     // empty: no config written
    bool keepLacking = false;  // devices that lack one of the nine stay in the config
    std::string iniOut;        // a folder for one signal map per device; empty: none written
    std::string bbmd;          // --bbmd ADDR[:PORT]; empty: BACNET_BBMD_ADDRESS, else none
};

// Its options, storing into `o`.
cmdline::Command DiscoverTable(DiscoverOptions& o);

}  // namespace host
