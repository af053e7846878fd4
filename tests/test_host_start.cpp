// SideBySide, which starts and stops thousands of devices from several threads: every item once,
// a halt or an exception ends the work of every thread, and the exception reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/run/SideBySide.h"

namespace {

struct Sizes {
    const char* name;
    std::size_t n, perHelper, mostHelpers;
};

// Below perHelper the caller works alone, above it helpers join, up to their most.
const std::vector<Sizes> kSizes = {
    {"none", 0, 16, 4},
    {"fewer than one helper's share", 15, 16, 4},
    {"one helper", 40, 16, 4},
    {"helpers at their most", 1000, 16, 4},
    {"no helpers at all", 100, 0, 4},
};

TEST(SideBySide, EveryItemOnce) {
    for (const Sizes& c : kSizes) {
        SCOPED_TRACE(c.name);
        const auto calls = std::make_unique<std::atomic<int>[]>(c.n + 1);
        std::set<std::thread::id> threads;
        std::mutex threadsMutex;
        host::SideBySide(c.n, c.perHelper, c.mostHelpers, [&](std::size_t i) {
            ++calls[i];
            const std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
            return true;
        });
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << "item " << i;
        const std::size_t most = 1 + (c.perHelper == 0 ? 0 : std::min(c.n / c.perHelper, c.mostHelpers));
        EXPECT_LE(threads.size(), most);
    }
}

// An item that says stop, or throws, ends the work: no item runs twice, and the caller gets
// the exception once every helper has ended.
TEST(SideBySide, AHaltOrAnExceptionEndsTheWork) {
    for (const bool throws : {false, true}) {
        for (const Sizes& c : kSizes) {
            if (c.n == 0) continue;
            SCOPED_TRACE(std::string(c.name) + (throws ? ", throws" : ", halts"));
            const std::size_t stopAt = c.n / 2;
            const auto calls = std::make_unique<std::atomic<int>[]>(c.n);
            std::atomic<std::size_t> done{0};
            const auto run = [&] {
                host::SideBySide(c.n, c.perHelper, c.mostHelpers, [&](std::size_t i) {
                    ++calls[i];
                    ++done;
                    if (i != stopAt) return true;
                    if (throws) throw std::runtime_error("item " + std::to_string(i));
                    return false;
                });
            };
            if (throws) {
                EXPECT_THROW(run(), std::runtime_error);
            } else {
                EXPECT_NO_THROW(run());
            }
            for (std::size_t i = 0; i < c.n; ++i) EXPECT_LE(calls[i].load(), 1) << "item " << i;
            EXPECT_EQ(calls[stopAt].load(), 1);
            // Alone, nothing after it; with helpers, what they had begun by then.
            const bool alone = c.perHelper == 0 || c.n / c.perHelper == 0;
            if (alone) {
                EXPECT_EQ(done.load(), stopAt + 1);
            }
        }
    }
}

}  // namespace
