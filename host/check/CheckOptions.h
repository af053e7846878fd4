// The options of `oskvel-host check`.
#pragma once

#include <string>

#include "OptionTable.h"

namespace host {

struct CheckOptions {
    std::string configPath;
    std::string pluginPath;  // resolved: the default when not given
};

// Its options, storing into `o`.
cmdline::Command CheckTable(CheckOptions& o);

}  // namespace host
