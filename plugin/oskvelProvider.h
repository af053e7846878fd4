// The plug-in's one provider: it creates oskvel devices. Inline, like the host's providers.
#pragma once

#include <memory>
#include <vector>

#include "Provider.h"
#include "oskvel.h"

class oskvelProvider : public QVXSocketDeviceProvider {
public:
    ~oskvelProvider() override {}
    QVXSocketDevice* create() const override { return new oskvel(); }
};

// The plug-in's entry point, looked up by the host under this plain name.
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
