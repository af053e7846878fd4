// A plug-in of IsolationPlugin.h's inline code and data, built twice (ISOLATION_VARIANT 1 and 2)
// and with several sets of flags by tests/plugin.cmake for test_plugin_isolation.
#include <memory>
#include <vector>

#include "IsolationPlugin.h"

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<isolation::DeviceProvider>()};
}
