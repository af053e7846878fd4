// A plug-in that the loader can unload again: built without unique symbols (oskvel.so has them,
// so glibc keeps it loaded for good), so that a test can see when the host lets go of a library.
#include <memory>
#include <vector>

#include "Provider.h"
#include "QVXSocketDevice.h"

namespace {

class ProbeDevice : public QVXSocketDevice {
public:
    ProbeDevice() { model_ = "probe"; }
    using VDeviceInterface::LoadFromCache;
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    void RoundDone() override {}
    int process_data(int, unsigned char*, int) override { return 0; }
};

class ProbeProvider : public QVXSocketDeviceProvider {
public:
    QVXSocketDevice* create() const override { return new ProbeDevice; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<ProbeProvider>()};
}
