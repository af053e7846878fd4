// `oskvel-host discover`: Who-Is on the network, then what each device that answered says of
// itself and of the nine analog inputs the plug-in reads, for commissioning a site.
#pragma once

#include "host/discover/DiscoverOptions.h"

namespace host {

// 0 when at least one device answered, 1 when none did (with a line saying what was sent
// where); a socket that cannot be had throws HostError(kExitFailure), a config that cannot be
// written HostError(kExitFiles).
int RunDiscover(const DiscoverOptions& options);

}  // namespace host
