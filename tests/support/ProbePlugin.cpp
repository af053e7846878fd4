// A plug-in that the loader can unload again: built without unique symbols (oskvel.so has them,
// so glibc keeps it loaded for good), so that a test can see when the host lets go of a library.
// A device whose settings hold "initMs" takes that long in Init and says on standard output
// when it begins, which makes a slow start-up of a few devices. One whose settings hold
// "lineProbe" says which way the plug-in's lines would take in this host: straight to
// descriptor 1 without a lock, or through std::cout's buffer under it. OSKVEL_PROBE_CREATE_THROWS
// makes its create fail.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LogLine.h"
#include "Provider.h"
#include "QVXSocketDevice.h"

namespace {

class ProbeDevice : public QVXSocketDevice {
public:
    ProbeDevice() { model_ = "probe"; }
    int Init(std::weak_ptr<QVXController> controller, unsigned int dataId, const Json::Value& settings) override {
        const int ms = settings.isObject() ? settings.get("initMs", 0).asInt() : 0;
        if (settings.isObject() && settings.get("lineProbe", false).asBool()) {
            unidata_log::WriteLine("probe " + std::to_string(dataId) + ": lines " +
                                   (unidata_log::CoutIsPlainStdout() ? "lock-free" : "under the lock"));
        }
        if (ms > 0) {
            std::printf("probe %u: Init\n", dataId);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return QVXSocketDevice::Init(std::move(controller), dataId, settings);
    }
    using VDeviceInterface::LoadFromCache;
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    void RoundDone() override {}
    int process_data(int, unsigned char*, int) override { return 0; }
};

class ProbeProvider : public QVXSocketDeviceProvider {
public:
    // With OSKVEL_PROBE_CREATE_THROWS set, create throws as new does under an address-space limit.
    QVXSocketDevice* create() const override {
        if (std::getenv("OSKVEL_PROBE_CREATE_THROWS") != nullptr) throw std::bad_alloc();
        return new ProbeDevice;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<ProbeProvider>()};
}
