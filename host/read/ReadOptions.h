// The options of `oskvel-host read`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OptionTable.h"

namespace host {

// `read`: the link values as written, checked by ParseLinkSettings when the read starts.
struct ReadOptions {
    std::string ip, port, localPort, timeoutMs, retries, vmac, localVmac;  // empty: not given
    std::string network, mac, bbmd, deviceInstance;                        // likewise
    std::string broadcast = "255.255.255.255";  // the Who-Is of a device found by instance alone
    std::vector<uint32_t> instances;            // empty: the nine
    bool json = false;
    bool names = false;  // object-name and units beside each value
};

// Its options, storing into `o`.
cmdline::Command ReadTable(ReadOptions& o);

}  // namespace host
