// The exported entry point.
#include "oskvelProvider.h"

// Gives the host a new list with one new oskvelProvider, held through its Provider base.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    std::shared_ptr<oskvelProvider> provider = std::make_shared<oskvelProvider>();
    std::vector<std::shared_ptr<Provider>> providers;
    providers.push_back(std::shared_ptr<Provider>(std::move(provider)));
    return providers;
}
