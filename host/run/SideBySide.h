// Work on the items 0..n-1 from a few threads at once, for what is mostly waiting on the kernel
// (a device's thread made or joined), so that one item's wait does not hold up the next.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace host {

// Calls each(i) once for every i in 0..n-1 until one returns false, from the caller and up to
// mostHelpers threads more (one per perHelper items; none below that). A helper that cannot be
// made (every thread the address space holds is taken) leaves its share to the others. No item
// is begun once a call has returned false or thrown; the first exception is thrown again here,
// after every helper has ended. The items run in no set order.
template <class Each>
void SideBySide(std::size_t n, std::size_t perHelper, std::size_t mostHelpers, Each each) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> halted{false};
    std::mutex errorMutex;
    std::exception_ptr error;
    const auto work = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < n && !halted.load(); i = next.fetch_add(1)) {
                if (!each(i)) halted = true;
            }
        } catch (...) {
            halted = true;
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = perHelper == 0 ? 0 : std::min(n / perHelper, mostHelpers);
    for (std::size_t k = 0; k < wanted; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace host
