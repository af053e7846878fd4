// A host expects the plug-in to carry its own weak copy of the host's provider classes: their
// constructors, destructors and virtual tables, all inline in Provider.h. An optimised build keeps
// only what is called out of line, and oskvelProvider inlines all of theirs; this file is built
// without optimisation (CMakeLists.txt) so that making and destroying one of each emits them.
#include "Provider.h"
#include "QVXSocketDevice.h"

namespace {

class SocketProviderCopy final : public QVXSocketDeviceProvider {
public:
    QVXSocketDevice* create() const override { return nullptr; }
};

// Never called: `used` keeps it, and so what it calls, in every build.
[[gnu::used]] void KeepProviderCopies() {
    delete new Provider();
    delete new SocketProviderCopy();
}

}  // namespace
