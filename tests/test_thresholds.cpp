// Threshold hysteresis, alarm texts and analog report bands.
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TestDevice.h"

namespace {

// One sample and the state expected after it. An inactive step expects an empty message.
struct Step {
    float value;
    bool active;
    const char* message;
};

// Feeds the values one call at a time through a single-entry map and checks each call's outcome.
void RunSteps(bool upper, float threshold, float recover, const std::vector<Step>& steps) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    // The map outlives the loop, since the active flag in its entry is what carries the hysteresis
    // from one sample to the next.
    std::map<std::string, ThresholdEntry> map{{"temp", ThresholdEntry{"A1001", threshold, recover, false, 2}}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        c->Clear();
        d.jsonData_["temp"] = steps[i].value;
        d.CheckSignalThresholdMap(map, upper);
        EXPECT_EQ(steps[i].active, map["temp"].active);
        const auto calls = c->Of("CheckThresholdBool");
        // Exactly one call per sample, also while inactive, so the controller hears of the cleared
        // state as well. ASSERT leaves only RunSteps, not the calling test.
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(2, calls[0].level);
        EXPECT_EQ("temp", calls[0].key);
        EXPECT_EQ("A1001", calls[0].id);
        EXPECT_EQ(steps[i].message, calls[0].message);
        EXPECT_EQ(steps[i].active, calls[0].active);
        EXPECT_EQ(1, calls[0].u16);
    }
}

}  // namespace

// Both limits are inclusive: 30 sets and 28 clears. Between them the earlier state stays, so 29 is
// inactive at first but active after 30. The text carries the current value and the set limit, not
// the recovery limit.
TEST(Thresholds, UpperHysteresis) {
    RunSteps(true, 30, 28,
             {{29, false, ""},
              {30, true, "当前值30高于阈值:30"},
              {29, true, "当前值29高于阈值:30"},
              {28.5f, true, "当前值28.5高于阈值:30"},
              {28, false, ""}});
}

// The mirror image: 10 or less sets, 12 or more clears, and 11.5 keeps the alarm active.
TEST(Thresholds, LowerHysteresis) {
    RunSteps(false, 10, 12,
             {{10, true, "当前值10低于阈值:10"}, {11.5f, true, "当前值11.5低于阈值:10"}, {12, false, ""}});
}

// With equal limits a value of 5 meets both conditions. Only the one leading out of the current
// state is applied per call, so the same value flips the state each time.
TEST(Thresholds, EqualLimitsToggle) {
    RunSteps(true, 5, 5, {{5, true, "当前值5高于阈值:5"}, {5, false, ""}, {5, true, "当前值5高于阈值:5"}});
}

// Comparisons with NaN are false, so neither limit is met and the state stays as it was. An active
// alarm still gets its text, with nan as the value.
TEST(Thresholds, NanNeitherSetsNorClears) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    RunSteps(true, 30, 28,
             {{nan, false, ""}, {31.5f, true, "当前值31.5高于阈值:30"}, {nan, true, "当前值nan高于阈值:30"}});
}

// Nine significant digits tell any two floats apart, at the price of showing the stored value:
// 31.2f appears as 31.2000008. Small values switch to exponent form.
TEST(Thresholds, ValueTextsHaveNineDigits) {
    RunSteps(true, 0.1f, 0.0f, {{31.2f, true, "当前值31.2000008高于阈值:0.100000001"}});
    RunSteps(false, 0.00001f, 1.0f, {{0.00001f, true, "当前值9.99999975e-06低于阈值:9.99999975e-06"}});
}

TEST(Thresholds, MissingOrNonNumericValuesAreSkipped) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    std::map<std::string, ThresholdEntry> map{{"a", ThresholdEntry{"X001", 1, 0, false, 1}},
                                              {"b", ThresholdEntry{"X002", 1, 0, false, 1}},
                                              {"c", ThresholdEntry{"X003", 1, 0, false, 1}}};
    d.CheckSignalThresholdMap(map, true);  // null jsonData_
    d.jsonData_ = Json::Value(Json::arrayValue);
    d.CheckSignalThresholdMap(map, true);  // not an object
    d.jsonData_ = Json::Value(Json::objectValue);
    // As a number, 5 would pass the limit of 1 and set the alarm; as a string it must be skipped.
    // Key "a" is absent and "c" is null, so each entry covers a different way of having no number.
    d.jsonData_["b"] = "5";
    d.jsonData_["c"] = Json::Value();
    d.CheckSignalThresholdMap(map, true);
    EXPECT_TRUE(c->Calls().empty());
    // The non-const operator[] of Json::Value would add a null member for a missing key, so the
    // lookup must not go through it.
    EXPECT_FALSE(d.jsonData_.isMember("a"));  // looked up without inserting
    for (const auto& e : map) EXPECT_FALSE(e.second.active);
}

TEST(Thresholds, RoundWalksTheFourTablesInOrder) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    d.b_mode_ = 5;
    // The round's value of 35 reaches the first upper limit, 30, but not the second, 40, and lies
    // above both lower limits, 10 and 0. Only S001 becomes active, while all four are reported.
    d.upThresholdMap_["s"] = ThresholdEntry{"S001", 30, 28, false, 1};
    d.up2ThresholdMap_["s"] = ThresholdEntry{"S002", 40, 38, false, 2};
    d.lowThresholdMap_["s"] = ThresholdEntry{"S003", 10, 12, false, 3};
    d.low2ThresholdMap_["s"] = ThresholdEntry{"S004", 0, 2, false, 4};
    d.genJson = [](Json::Value& j) { j["s"] = 35; };
    testing::internal::CaptureStdout();
    d.RoundDone();
    testing::internal::GetCapturedStdout();
    const auto calls = c->Of("CheckThresholdBool");
    ASSERT_EQ(4u, calls.size());
    const char* ids[] = {"S001", "S002", "S003", "S004"};
    const bool active[] = {true, false, false, false};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i], calls[i].id);
        EXPECT_EQ(active[i], calls[i].active);
    }
    // The batch call carries one rule per table entry, active or not. at(0) throws if no such call
    // was recorded.
    EXPECT_EQ(4u, c->Of("DoBatchCheckThreshold").at(0).rules.size());
}

namespace {

// reported is the expected return value, 1 or 0, and also tells whether the controller must have
// been called.
struct BandCase {
    const char* what;
    QVXVDevice::BAOSetting setting;
    float value;
    int reported;
};

// Value-initialising turns the other checks off, so a case exercises one check alone.
QVXVDevice::BAOSetting Absolute(float last, float delta) {
    QVXVDevice::BAOSetting s{};
    s.absoluteEnabled = true;
    s.absoluteDelta = delta;
    s.lastValue = last;
    s.lastTime = static_cast<uint32_t>(std::time(nullptr));
    return s;
}

// delta is in percent of the last value: 10 with a last value of 50 gives the band 45 to 55.
QVXVDevice::BAOSetting Percent(float last, float delta) {
    QVXVDevice::BAOSetting s{};
    s.percentEnabled = true;
    s.percentDelta = delta;
    s.lastValue = last;
    s.lastTime = static_cast<uint32_t>(std::time(nullptr));
    return s;
}

// lastValue stays 0 and the period cases feed 0, so only elapsed time can cause a report.
QVXVDevice::BAOSetting Period(uint32_t lastTime, float minutes) {
    QVXVDevice::BAOSetting s{};
    s.periodEnabled = true;
    s.periodMinutes = minutes;
    s.lastTime = lastTime;
    return s;
}

}  // namespace

TEST(AOReport, Bands) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // A value exactly on a limit isn't reported: with 20 and 0.5, both 19.5 and 20.5 stay quiet.
    // For -20 and 10 percent the half-width is 2, giving -22 to -18. A last value of 0 leaves a
    // percent band of no width, so 0.001 is reported but 0 is not.
    const BandCase cases[] = {
        {"all checks off", QVXVDevice::BAOSetting{}, 1e9f, 0},
        {"absolute inside high", Absolute(20, 0.5f), 20.5f, 0},
        {"absolute inside low", Absolute(20, 0.5f), 19.5f, 0},
        {"absolute above", Absolute(20, 0.5f), 20.6f, 1},
        {"absolute below", Absolute(20, 0.5f), 19.4f, 1},
        {"percent at upper limit", Percent(50, 10), 55, 0},
        {"percent at lower limit", Percent(50, 10), 45, 0},
        {"percent above", Percent(50, 10), 55.01f, 1},
        {"percent below", Percent(50, 10), 44.99f, 1},
        {"percent from zero", Percent(0, 10), 0.001f, 1},
        {"percent zero stays", Percent(0, 10), 0, 0},
        // Measured from |lastValue|: a temperature below zero has a band too.
        {"percent negative inside", Percent(-20, 10), -19, 0},
        {"percent negative inside low", Percent(-20, 10), -21.5f, 0},
        {"percent negative above", Percent(-20, 10), -17.9f, 1},
        {"percent negative below", Percent(-20, 10), -22.1f, 1},
        // A negative percentage: lastValue·p/100 below zero swaps the two limits, and a
        // negative lastValue with it swaps them back, as the formula gives.
        {"percent both negative inside", Percent(-20, -10), -19, 0},
        {"percent both negative inside low", Percent(-20, -10), -21.5f, 0},
        {"percent both negative at upper limit", Percent(-20, -10), -18, 0},
        {"percent both negative above", Percent(-20, -10), -17.9f, 1},
        {"percent both negative below", Percent(-20, -10), -22.1f, 1},
        {"percent negative delta inside", Percent(50, -10), 54, 0},
        {"percent negative delta inside low", Percent(50, -10), 45, 0},
        {"percent negative delta above", Percent(50, -10), 55.01f, 1},
        {"percent negative delta below", Percent(50, -10), 44.99f, 1},
        {"period never reported", Period(0, 1), 0, 1},
        // Exact seconds: 100 s ago with a 2-minute period is not due, 121 s ago is.
        {"period not yet", Period(now - 100, 2), 0, 0},
        {"period due", Period(now - 121, 2), 0, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = std::make_shared<RecordingController>();
        TestDevice d;
        d.Bind(c, 1);
        // The signal has a setting of its own, so the id "fallback", which has none, plays no part
        // here.
        d.baoSettings_["sig"] = k.setting;
        // Taken before the call, so the check on lastTime holds even if the clock moves to the
        // next second in between.
        const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
        EXPECT_EQ(k.reported, d.CheckAOReport("fallback", "sig", k.value));
        const auto& s = d.baoSettings_["sig"];
        if (k.reported) {
            ASSERT_EQ(1u, c->Count("CheckAOReport"));
            EXPECT_EQ("sig", c->Of("CheckAOReport")[0].id);
            EXPECT_EQ(k.value, c->Of("CheckAOReport")[0].value);
            EXPECT_EQ(k.value, s.lastValue);
            EXPECT_GE(s.lastTime, before);
        } else {
            EXPECT_TRUE(c->Calls().empty());
            // A sample that isn't reported must leave the reference value and time alone.
            // Otherwise a slow drift in steps smaller than the band would never be reported.
            EXPECT_EQ(k.setting.lastValue, s.lastValue);
            EXPECT_EQ(k.setting.lastTime, s.lastTime);
        }
    }
}

TEST(AOReport, FallbackSettingIsCopiedOnce) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    // With no setting under either id nothing is reported, and the lookup must not leave an empty
    // entry behind.
    EXPECT_EQ(0, d.CheckAOReport("fb", "sig", 5));
    EXPECT_TRUE(d.baoSettings_.empty());

    d.baoSettings_["fb"] = Absolute(20, 0.5f);
    // The first use copies the fallback with its last value. 20.2 lies within 0.5 of 20, so the
    // copied reference stays at 20.
    EXPECT_EQ(0, d.CheckAOReport("fb", "sig", 20.2f));
    ASSERT_EQ(1u, d.baoSettings_.count("sig"));
    EXPECT_EQ(20.0f, d.baoSettings_["sig"].lastValue);
    EXPECT_TRUE(d.baoSettings_["sig"].absoluteEnabled);

    d.baoSettings_["fb"].absoluteDelta = 100;  // no longer consulted
    // 21 is 1 away from 20, beyond the copied delta of 0.5. Had the changed delta of 100 been
    // read, it would stay quiet.
    EXPECT_EQ(1, d.CheckAOReport("fb", "sig", 21));
    EXPECT_EQ(21.0f, d.baoSettings_["sig"].lastValue);
    // Reports move the signal's own copy only, so other signals still start from the fallback's
    // untouched value.
    EXPECT_EQ(20.0f, d.baoSettings_["fb"].lastValue);
    // Bands follow the last reported value, not the last sample.
    EXPECT_EQ(0, d.CheckAOReport("fb", "sig", 21.4f));
    // 0.8 below the previous sample but only 0.4 below the reported 21, hence quiet. The next,
    // 20.4, is 0.6 below it.
    EXPECT_EQ(0, d.CheckAOReport("fb", "sig", 20.6f));
    EXPECT_EQ(1, d.CheckAOReport("fb", "sig", 20.4f));
}

// An analog report from outside a round and the rounds themselves update the same settings: each
// takes the round lock, so neither sees the other's half-written band (TSan watches this one).
TEST(AOReport, OutsideCallsAndRoundsShareTheRoundLock) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    d.b_mode_ = 1;
    d.aiSignalMap_["supply"] = {"101-01-001", "supply_temp"};
    d.baoSettings_["101601-011"] = Absolute(0, 0.5f);  // the checked id of 101-01-001
    int n = 0;
    // Alternates 1, 0, 1 and so on. Starting from the fallback's 0, each round's value differs by
    // 1 from the last reported one, twice the band.
    d.genJson = [&n](Json::Value& j) { j["supply"] = static_cast<float>(++n % 2); };
    constexpr int kRounds = 200;
    std::atomic<bool> go{false};
    // The outside value 0.5 lies exactly on the limit from either 0 or 1, so it is never reported
    // and never moves the reference. That is what makes the count of round reports exact. The last
    // call uses a new id, so it adds an entry to the shared map, possibly while rounds are still
    // running.
    std::thread outside([&d, &go] {
        while (!go) std::this_thread::yield();
        // The rounds' own signal, inside its band mostly: reads what the rounds write.
        for (int i = 0; i < 20 * kRounds; ++i) d.CheckAOReport("101601-011", "101-01-001", 0.5f);
        d.CheckAOReport("101601-011", "other", 0.0f);
    });
    {
        StdoutCapture quiet;
        // Releases the waiting thread just before the first round, so that the two loops overlap.
        go = true;
        for (int i = 0; i < kRounds; ++i) d.RoundDone();
    }
    // The checks below read the settings directly, without the round lock, so the other thread
    // must have ended first.
    outside.join();
    EXPECT_EQ(1u, d.baoSettings_.count("101-01-001"));
    EXPECT_EQ(1u, d.baoSettings_.count("other"));
    EXPECT_EQ(static_cast<std::size_t>(kRounds), c->Count("SendSP"));
    // Every round's value lies 1 from the last reported one, so each round reports it.
    std::size_t reported = 0;
    // Rounds only produce 0 or 1, so leaving out 0.5 counts their reports and none from the
    // outside thread.
    for (const auto& r : c->Of("CheckAOReport")) reported += r.id == "101-01-001" && r.value != 0.5f ? 1 : 0;
    EXPECT_EQ(static_cast<std::size_t>(kRounds), reported);
}
