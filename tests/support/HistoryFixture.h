// A history database with a gap, for the tests of `oskvel-host history`: its table, its CSV
// and its chart read the same records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "TempDir.h"
#include "host/history_db/HistoryDb.h"

namespace harness {

constexpr int64_t kT0 = 1766300000000;  // ms since the epoch

class HistoryFixture : public ::testing::Test {
protected:
    // Device 42: six records 5 s apart, 40 s of nothing, four more; its value3 is not a number
    // in the eighth. Device 7 every 5 s all along, in between.
    void SetUp() override {
        const auto dbHeld = OpenDb((work.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
        auto save = [&](uint32_t device, int64_t ms, int k) {
            const float f = static_cast<float>(k);
            float v[9] = {20.5f + f, -3.25f,     12.5f, 0.001f * f,         1013.25f,
                          99.875f,   -40.0f - f, 21.7f, 65535.5f + 0.5f * f};
            if (device == 42 && k == 7) v[3] = std::numeric_limits<float>::quiet_NaN();
            const std::vector<unsigned char> r = MakeRecord(device, v, stamp);
            ASSERT_TRUE(Stored(db.SaveRecord(device, ms, r.data(), r.size())));
        };
        for (int k = 0; k < 6; ++k) save(42, kT0 + 5000 * k, k);
        for (int k = 0; k < 14; ++k) save(7, kT0 + 5000 * k + 100, k);
        for (int k = 6; k < 10; ++k) save(42, kT0 + 25000 + 40000 + 5000 * (k - 6), k);
        ASSERT_TRUE(Closed(db.Close()));
    }
    Result History(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"history", "--db", "h.db"};
        all.insert(all.end(), args.begin(), args.end());
        return RunHost(all, work.Path().string());
    }
    TempWorkDir work;
};

}  // namespace harness
