// The record, the framework's ABI, cache replay and the round cycle.
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TestDevice.h"
#include "oskvel.h"

namespace {

// Reads two digits at a time and skips spaces between pairs, so "2a00 41" gives 0x2a, 0x00, 0x41.
// A single digit left at the end is ignored, and a pair that does not start with a hex digit makes
// stoi throw.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Copies the whole 47-byte record: 4 bytes of id, 9 floats in 36 bytes and a 7-byte stamp. Being a
// copy, it does not change with later rounds.
std::vector<unsigned char> Bytes(const TestDevice& d) { return {d.Bytes(), d.Bytes() + 47}; }

// Under the Itanium ABI a pointer to a virtual member holds 1 + the slot's byte offset; the ARM
// variant keeps the plain offset and marks "virtual" in the low bit of the adjustment instead.
template <class F>
std::ptrdiff_t Slot(F f) {
    // Mirrors the two words of a member pointer. memcpy is used to read them because the language
    // offers no conversion from a member pointer to an integer.
    struct Rep {
        std::ptrdiff_t ptr, adj;
    } rep;
    static_assert(sizeof(F) == sizeof(Rep), "Itanium member pointer");
    std::memcpy(&rep, &f, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    // With 8-byte pointers a `ptr` of 16 is slot 2.
    return rep.ptr / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
    // The same slot 2 has a `ptr` of 17 here: (17 - 1) / 8 = 2. The result means something only
    // for virtual members, as otherwise `ptr` is the function's address.
    return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

}  // namespace

TEST(Record, ByteImageIsFixedLittleEndian) {
    oskvel_Data_t r{};
    r.id = 0x2A;
    // The nine floats fill bytes 4 to 39, straight after the id. They are copied in by offset, so
    // the check rests on positions and not on member names.
    const float values[9] = {20.5f, -3.25f, 12.5f, 0.0f, 1013.25f, 99.875f, -40.0f, 1.0f, 65535.5f};
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + 4, values, sizeof values);
    r.stamp = get_ttime(
        boost::posix_time::ptime(boost::gregorian::date(2026, 12, 21), boost::posix_time::time_duration(7, 5, 9)));
    std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(&r), reinterpret_cast<unsigned char*>(&r) + 47);
    // Each number has its low byte first: 20.5f is 0x41A40000 and reads 0000a441, and the year
    // 2026 is 0x07EA and reads ea07. After the year come one byte each for month 12 (0c), day 21
    // (15), and 07, 05, 09 for the time.
    EXPECT_EQ(bytes, Hex("2a000000 0000a441 000050c0 00004841 00000000 00507d44 00c0c742 000020c2 0000803f "
                         "80ff7f47 ea070c15070509"));
}

TEST(Record, NotADateTimeStampsZero) {
    // A default ptime is not_a_date_time and has no calendar fields to take apart, so the
    // conversion must handle it separately and give seven zero bytes.
    const ttime t = get_ttime(boost::posix_time::ptime());
    const std::array<unsigned char, 7> zero{};
    EXPECT_EQ(0, std::memcmp(&t, zero.data(), 7));
}

// Each field as the ptime's own accessors give it, on either side of 1970 and of the 32-bit
// seconds' end (2106), on leap days and the last second of a day.
TEST(Record, StampFieldsAreTheLocalTimes) {
    using boost::gregorian::date;
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    const ptime cases[] = {
        ptime(date(1970, 1, 1)),
        ptime(date(1969, 12, 31), time_duration(23, 59, 59)),
        ptime(date(2024, 2, 29), time_duration(12, 34, 56)),
        ptime(date(2026, 12, 31), time_duration(23, 59, 59)),
        ptime(date(2100, 3, 1), time_duration(0, 0, 1)),
        ptime(date(2106, 2, 7), time_duration(6, 28, 15)),
        ptime(date(2106, 2, 7), time_duration(6, 28, 16)),
        ptime(date(2400, 2, 29), time_duration(1, 2, 3)),
        ptime(date(1400, 1, 1), time_duration(4, 5, 6)),
    };
    for (const ptime& p : cases) {
        SCOPED_TRACE(static_cast<int>(&p - cases));
        const ttime t = get_ttime(p);
        EXPECT_EQ(static_cast<unsigned>(p.date().year()), t.year_lo + 256u * t.year_hi);
        EXPECT_EQ(p.date().month().as_number(), t.month);
        EXPECT_EQ(p.date().day(), t.day);
        EXPECT_EQ(p.time_of_day().hours(), t.hour);
        EXPECT_EQ(p.time_of_day().minutes(), t.minute);
        EXPECT_EQ(p.time_of_day().seconds(), t.second);
    }
}

// Code compiled against these classes calls virtual members by slot number, so adding, removing or
// moving one silently redirects such calls. A new virtual placed before Reset, for instance, would
// push Reset from 10 to 11 and shift everything after it.
TEST(Framework, VirtualSlotsKeepTheHostOrder) {
    using V = VDeviceInterface;
    using Q = QVXVDevice;
    using S = QVXSocketDevice;
    EXPECT_EQ(0, Slot(&V::Get_Value));
    // The cast picks one overload; the bare name of an overloaded member is ambiguous as a
    // template argument.
    EXPECT_EQ(1, Slot(static_cast<bool (V::*)(const std::string&)>(&V::LoadFromCache)));
    EXPECT_EQ(2, Slot(static_cast<bool (V::*)(const unsigned char*, int)>(&V::LoadFromCache)));
    EXPECT_EQ(3, Slot(&V::DataId));
    EXPECT_EQ(4, Slot(&V::DeviceType));
    EXPECT_EQ(5, Slot(&V::DeviceIoControl));
    EXPECT_EQ(6, Slot(&V::RoundDone));
    EXPECT_EQ(7, Slot(&V::UseControllerDb));
    // 8 and 9: the complete and deleting destructors.
    EXPECT_EQ(10, Slot(&Q::Reset));
    EXPECT_EQ(11, Slot(&Q::InitV));
    EXPECT_EQ(12, Slot(&Q::Init));
    EXPECT_EQ(13, Slot(&Q::InitSetting));
    EXPECT_EQ(14, Slot(&Q::IsSupportDevice));
    EXPECT_EQ(15, Slot(&Q::GetChildVDevice));
    EXPECT_EQ(16, Slot(&Q::GetAllChildVDevices));
    EXPECT_EQ(17, Slot(&Q::SendSP));
    EXPECT_EQ(18, Slot(&Q::SendDelayData));
    EXPECT_EQ(19, Slot(&Q::SendDoData));
    EXPECT_EQ(20, Slot(&Q::ReadDi));
    EXPECT_EQ(21, Slot(&Q::ReadAi));
    EXPECT_EQ(22, Slot(&Q::Get_SP_Value));
    // A derived class appends its new virtuals behind those it inherits, so the numbers run on
    // from class to class: QVXSocketDevice starts at 23 and oskvel at 33. An override keeps the
    // slot of the member it overrides and adds none.
    EXPECT_EQ(23, Slot(&S::process));
    EXPECT_EQ(24, Slot(&S::process_data));
    EXPECT_EQ(25, Slot(&S::OnConnected));
    EXPECT_EQ(26, Slot(&S::RefreshStatus));
    EXPECT_EQ(27, Slot(&S::StartSocket));
    EXPECT_EQ(28, Slot(&S::CloseSocket));
    EXPECT_EQ(29, Slot(static_cast<int (S::*)(const unsigned char*, unsigned)>(&S::SendSocketData)));
    EXPECT_EQ(30, Slot(static_cast<int (S::*)(int, const unsigned char*, unsigned)>(&S::SendSocketData)));
    EXPECT_EQ(31, Slot(static_cast<int (S::*)(std::vector<boost::asio::const_buffer>)>(&S::SendSocketData)));
    EXPECT_EQ(32, Slot(static_cast<int (S::*)(int, std::vector<boost::asio::const_buffer>)>(&S::SendSocketData)));
    EXPECT_EQ(33, Slot(&oskvel::RunCheckThreshold));
    EXPECT_EQ(34, Slot(&oskvel::GenJsonData));
}

TEST(Framework, InlineMembers) {
    TestDevice d;
    EXPECT_THROW(
        {
            try {
                d.Get_Value(0, "x");
            } catch (const std::out_of_range& e) {
                // The inner catch checks the message, and the rethrow then lets EXPECT_THROW see
                // the type. Without the rethrow the outer check would report that nothing was
                // thrown.
                EXPECT_STREQ("数据未就绪", e.what());
                throw;
            }
        },
        std::out_of_range);
    EXPECT_EQ(nullptr, d.GetChildVDevice(1));
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
    // Declared without an initialiser, so the three flags can be false only through the class's
    // own defaults.
    QVXVDevice::BAOSetting s;
    EXPECT_FALSE(s.absoluteEnabled || s.percentEnabled || s.periodEnabled);
}

TEST(Framework, CallsWithoutControllerAreDropped) {
    TestDevice d;
    {
        auto c = std::make_shared<RecordingController>();
        d.Bind(c, 7);
    }  // the controller is gone
    StdoutCapture out;
    d.RoundDone();
    // The round still runs to the point where it prints its line; only the calls to the controller
    // fall away.
    EXPECT_EQ(std::vector<std::string>{"rvSize is 0"}, out.Lines());
    // The qualified name calls the base version directly, past any override in a derived class.
    EXPECT_EQ(0, d.QVXVDevice::InitSetting(Json::Value()));
}

TEST(Core, FreshDeviceState) {
    TestDevice d;
    EXPECT_EQ(std::vector<unsigned char>(47, 0), Bytes(d));
    // Mode 1 is the default, and the tests below that never set `b_mode_` depend on it.
    EXPECT_EQ(1, d.b_mode_);
    EXPECT_TRUE(d.aiSignalMap_.empty() && d.alarmSignalIdMap_.empty() && d.signalIdMap_.empty() &&
                d.signalNameMap_.empty() && d.upThresholdMap_.empty() && d.up2ThresholdMap_.empty() &&
                d.lowThresholdMap_.empty() && d.low2ThresholdMap_.empty());
    EXPECT_TRUE(d.jsonData_.isNull());
    EXPECT_FALSE(d.dataReady_);
}

TEST(Core, LoadFromCacheTakesOnlyWholeRecords) {
    // 46 and 48 lie just on either side of the one accepted length. Each length gets a new
    // controller and device, so a rejected record can be seen to leave all 47 bytes at zero.
    for (int length : {0, 46, 48, 47}) {
        SCOPED_TRACE(length);
        auto c = std::make_shared<RecordingController>();
        TestDevice d;
        d.Bind(c, 9);
        d.b_mode_ = 3;
        std::string cached(static_cast<std::size_t>(length), '\0');
        // The bytes run from 1 to 47, all different, so a shifted or shortened copy would show.
        for (int i = 0; i < length; ++i) cached[i] = static_cast<char>(i + 1);

        StdoutCapture out;
        const bool taken = d.LoadFromCache(cached);
        const auto lines = out.Lines();
        if (length != 47) {
            EXPECT_FALSE(taken);
            EXPECT_TRUE(c->Calls().empty());
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(std::vector<unsigned char>(47, 0), Bytes(d));
            EXPECT_FALSE(d.dataReady_);
            continue;
        }
        EXPECT_TRUE(taken);
        EXPECT_TRUE(d.dataReady_);
        ASSERT_EQ(1u, c->Count("SendSP"));
        const auto published = c->Of("SendSP")[0].bytes;
        // Only the first 40 bytes can match the cache, since the last 7 are the stamp, which the
        // round writes anew. The id is among the 40 and therefore comes from the cache, not from
        // the 9 given to Bind.
        EXPECT_EQ(std::vector<unsigned char>(cached.begin(), cached.begin() + 40),
                  std::vector<unsigned char>(published.begin(), published.begin() + 40));
        EXPECT_EQ(published, Bytes(d));
        EXPECT_EQ(published, c->Of("SaveDeviceHistory").at(0).bytes);
        EXPECT_EQ(1u, c->Count("SaveDeviceHistory"));
        EXPECT_EQ(std::vector<std::string>{"rvSize is 0"}, lines);
    }
    TestDevice d;
    // The length is right here, so it is the null pointer itself that must be refused.
    EXPECT_FALSE(d.LoadFromCache(nullptr, 47));
}

TEST(Core, CachedStampIsReplacedByTheRoundTime) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 9);
    d.b_mode_ = 0;
    // A stamp of seven 0xff bytes cannot equal a real time, so a cached stamp that survived would
    // be noticed.
    const std::string cached(47, '\xff');
    const auto before = boost::posix_time::second_clock::local_time();
    StdoutCapture out;
    ASSERT_TRUE(d.LoadFromCache(cached));
    const auto after = boost::posix_time::second_clock::local_time();
    ttime b = get_ttime(before), a = get_ttime(after), got;
    std::memcpy(&got, c->Of("SendSP").at(0).bytes.data() + 40, 7);
    // The clock may move to the next second during the call, so the time before and the time after
    // are both accepted.
    EXPECT_TRUE(std::memcmp(&got, &b, 7) == 0 || std::memcmp(&got, &a, 7) == 0);
}

// The round's host calls, in order, for each settings mode.
TEST(Round, CallsInOrderForEachMode) {
    struct Case {
        int mode;
        // How often the round must ask for values: once in modes 1 and 5, not at all in 0, 3 and
        // 7.
        int genJson;
    } cases[] = {{1, 1}, {3, 0}, {5, 1}, {0, 0}, {7, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        auto c = std::make_shared<RecordingController>();
        TestDevice d;
        d.Bind(c, 42);
        d.b_mode_ = k.mode;
        d.data_.id = 42;
        d.upThresholdMap_["t"] = ThresholdEntry{"A1001", 30.0f, 28.0f, false, 2};
        d.genJson = [](Json::Value& j) { j["t"] = 31.0; };
        // Set beforehand so that the clearing at the end can be seen; a flag that was false all
        // along would prove nothing.
        d.alarmFlag_ = true;

        StdoutCapture out;
        d.RoundDone();
        const auto lines = out.Lines();

        // Publishing comes first and saving last in each mode. Mode 5 adds one CheckThresholdBool
        // for the single threshold entry, ahead of the batch.
        std::vector<std::string> expected = {"SendSP", "Reset"};
        if (k.mode == 5) expected.push_back("CheckThresholdBool");
        expected.insert(expected.end(), {"DoBatchCheckThreshold", "SaveDeviceHistory"});
        EXPECT_EQ(expected, c->Names());
        EXPECT_EQ(1, d.runCheckCalls);
        EXPECT_EQ(k.genJson, d.genJsonCalls);
        // The printed number matches the rules handed to the batch: the one value in mode 5 gives
        // 1, while the other modes give 0 even though the threshold is set.
        EXPECT_EQ(std::vector<std::string>{k.mode == 5 ? "rvSize is 1" : "rvSize is 0"}, lines);

        const auto sp = c->Of("SendSP").at(0);
        EXPECT_EQ(5156, sp.spId);
        EXPECT_EQ(47u, sp.bytes.size());
        EXPECT_FALSE(sp.flag);
        EXPECT_EQ(42u, sp.dataId);
        EXPECT_EQ(sp.bytes, c->Of("SaveDeviceHistory").at(0).bytes);
        EXPECT_EQ(k.mode == 5 ? 1u : 0u, c->Of("DoBatchCheckThreshold").at(0).rules.size());
        // The rules must be gone after the round, or the next batch would send them again.
        EXPECT_TRUE(d.ruleValues_.empty());
        EXPECT_EQ(1, d.status_);
        EXPECT_TRUE(d.dataReady_);
        EXPECT_FALSE(d.alarmFlag_);  // cleared each round; the batch answered false
    }
}

TEST(Round, BatchResultSetsTheAlarmFlag) {
    auto c = std::make_shared<RecordingController>();
    c->batchResult = true;
    TestDevice d;
    d.Bind(c, 1);
    d.b_mode_ = 0;
    StdoutCapture out;
    d.RoundDone();
    EXPECT_TRUE(d.alarmFlag_);
    c->batchResult = false;
    // The second round shows that the flag follows the latest answer and does not stay set after
    // one alarm.
    d.RoundDone();
    EXPECT_FALSE(d.alarmFlag_);
}

TEST(Round, ModeOneWithoutValuesLeavesNullMembers) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    StdoutCapture out;
    d.RoundDone();  // empty map: jsonData_ stays null
    EXPECT_TRUE(d.jsonData_.isNull());
    d.aiSignalMap_["volt_a"] = {"101-01-001", "Voltage A"};
    d.aiSignalMap_["volt_b"] = {"101-02-001", "101-02-001"};
    // No values are supplied, yet both names end up in the object: reading a missing key through
    // JsonCpp's non-const operator[] creates it as null. Such null members must not reach the
    // threshold or report checks, hence the zero count.
    d.RoundDone();
    EXPECT_EQ(0u, c->Count("CheckThreshold") + c->Count("CheckAOReport"));
    ASSERT_TRUE(d.jsonData_.isObject());
    EXPECT_EQ((Json::Value::Members{"volt_a", "volt_b"}), d.jsonData_.getMemberNames());
    EXPECT_TRUE(d.jsonData_["volt_a"].isNull() && d.jsonData_["volt_b"].isNull());
}

TEST(Round, ModeOneChecksWithTheRewrittenId) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    // The rewrite puts '6' at index 3 and '1' at index 8, so ABCDEFGHIJ becomes ABC6EFGH1J and
    // 101-01-001 becomes 101601-011. SHORT has only five characters and no index 8.
    d.aiSignalMap_["a"] = {"ABCDEFGHIJ", "Alpha"};
    d.aiSignalMap_["b"] = {"SHORT", "Beta"};  // too short to rewrite: skipped
    d.aiSignalMap_["c"] = {"101-01-001", "Gamma"};
    d.baoSettings_["ABC6EFGH1J"].absoluteEnabled = true;  // only under the rewritten id
    d.baoSettings_["ABC6EFGH1J"].absoluteDelta = 1.0f;
    d.genJson = [](Json::Value& j) {
        j["a"] = 5.5;
        j["b"] = 1.0;
        j["c"] = 2.25;
    };
    StdoutCapture out;
    d.RoundDone();
    // The members are handled in key order. "a" gets a threshold check and a report, "b" gets
    // neither, and "c" gets just the check because it has no report setting.
    EXPECT_EQ((std::vector<std::string>{"SendSP", "Reset", "CheckThreshold", "CheckAOReport", "CheckThreshold",
                                        "DoBatchCheckThreshold", "SaveDeviceHistory"}),
              c->Names());
    const auto th = c->Of("CheckThreshold");
    EXPECT_EQ("ABC6EFGH1J", th[0].id);
    EXPECT_EQ("Alpha", th[0].name);
    EXPECT_FLOAT_EQ(5.5f, th[0].value);
    EXPECT_EQ(1, th[0].level);
    EXPECT_EQ("101601-011", th[1].id);
    EXPECT_EQ("ABCDEFGHIJ", c->Of("CheckAOReport")[0].id);  // reported under the stored id
    // The rewrite works on a copy: the signal map must keep the stored id, which the report uses.
    EXPECT_EQ("ABCDEFGHIJ", d.aiSignalMap_["a"].first);
    EXPECT_EQ(1u, d.baoSettings_.count("ABCDEFGHIJ"));  // copied from the rewritten id
    // Two rules, from "a" and "c"; the skipped "b" adds none.
    EXPECT_EQ(std::vector<std::string>{"rvSize is 2"}, out.Lines());
}

TEST(Round, SameSecondSameStamp) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 1);
    d.b_mode_ = 0;
    StdoutCapture out;
    for (int tries = 0; tries < 5; ++tries) {
        c->Clear();
        // Both rounds count only if the clock shows the same second before and after them.
        // Otherwise the attempt is repeated, up to five times, and the calls recorded so far are
        // cleared first.
        const auto t0 = boost::posix_time::second_clock::local_time();
        d.RoundDone();
        d.RoundDone();
        if (boost::posix_time::second_clock::local_time() != t0) continue;  // crossed a second
        const auto sp = c->Of("SendSP");
        EXPECT_EQ(0, std::memcmp(sp[0].bytes.data() + 40, sp[1].bytes.data() + 40, 7));
        return;
    }
    ADD_FAILURE() << "could not fit two rounds in one second";
}

// Cache replays from several host threads against rounds: every published record is one that a
// single replay or round produced, and the history holds the same bytes.
TEST(Round, ConcurrentReplaysNeverTearTheRecord) {
    auto c = std::make_shared<RecordingController>();
    TestDevice d;
    d.Bind(c, 5);
    // Mode 5 with one threshold entry makes exactly five controller calls a round, which the step
    // of 5 in the last loop relies on.
    d.b_mode_ = 5;
    d.upThresholdMap_["t"] = ThresholdEntry{"A1001", 30.0f, 28.0f, false, 2};
    d.genJson = [](Json::Value& j) { j["t"] = 29.0; };
    StdoutCapture out;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // Each thread fills its record with a single letter, 'a' to 'd', so a mixture of two
            // records shows as unequal bytes.
            std::string rec(47, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) d.LoadFromCache(rec);
        });
    }
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) d.RoundDone();
    });
    // The threads spin until this point, so that they start together and overlap as much as
    // possible.
    go = true;
    for (auto& t : threads) t.join();
    out.Lines();

    const auto sent = c->Of("SendSP");
    const auto saved = c->Of("SaveDeviceHistory");
    // Four threads with 200 replays each and one with 200 rounds make 1000, as an accepted replay
    // runs a full round too.
    ASSERT_EQ(1000u, sent.size());
    ASSERT_EQ(sent.size(), saved.size());
    const auto names = c->Names();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& b = sent[i].bytes;
        EXPECT_EQ(b, saved[i].bytes);
        // Stops at byte 40, where the stamp begins. Plain rounds pass as well, since they publish
        // what is already there: zeros or some replay's letter.
        for (int k = 1; k < 40; ++k) ASSERT_EQ(b[0], b[k]) << "torn record " << i;
    }
    // Rounds never interleave: each SendSP is followed by its own round's calls.
    for (std::size_t i = 0; i < names.size(); i += 5) {
        // Five calls belong to one round, so each block must open with SendSP and close with
        // SaveDeviceHistory. A call slipped in by another thread would shift the blocks.
        ASSERT_EQ("SendSP", names[i]);
        ASSERT_EQ("SaveDeviceHistory", names[i + 4]);
    }
}
