// The oskvel device's rounds against a loopback BACnet/IP device.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "LoopbackResponder.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "oskvel.h"
#include "oskvel_facts.h"

// Fails the Nth datagram send from now on when armed, so a send can fail mid-round.
namespace {
// A count of N lets N more sends through and fails the one after: armed with 3, sends 0, 1 and 2
// pass and the fourth fails. That failure leaves -1, which is the disarmed state, so one arming
// causes one failure. The count is shared by the whole process, so for 3 to mean the fourth
// request, the responder's replies must not go through the two functions below.
std::atomic<int> sendsUntilFailure{-1};

// Each call takes one off the count while it is not negative. Only the caller that moves it from 0
// to -1 gets true, so two threads sending at once cannot both fail. When the exchange loses a race
// it reloads `left`, and the loop tests the fresh value again.
bool FailThisSend() {
    int left = sendsUntilFailure.load();
    while (left >= 0) {
        if (sendsUntilFailure.compare_exchange_weak(left, left - 1)) return left == 0;
    }
    return false;
}
}  // namespace

// Defined in the test program, this takes the place of the C library's function for code that
// links to the name dynamically. It keeps the library's signature exactly, because callers are
// compiled against that declaration.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    using Fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    // RTLD_NEXT looks for the next definition after this one; a plain call to sendto here would
    // recurse into itself. The static is initialised once, even when several threads send first at
    // the same time.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
    if (FailThisSend()) {
        // A real failure is -1 with errno set, so both are given to the caller.
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, buf, len, flags, to, tolen);
}

// Shares the counter with sendto, so a test can fail a send without knowing which of the two calls
// the device's link uses.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using Fn = ssize_t (*)(int, const struct msghdr*, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (FailThisSend()) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, msg, flags);
}

namespace {

// The using-declarations make the two inherited members public, so that tests can hold the link's
// mutex and look into the record directly.
class TestOskvel : public oskvel {
public:
    using oskvel::bacnetMutex_;
    using oskvel::data_;
    // The nine floats lie one after another from byte 4 of the record: slot 0 at bytes 4 to 7,
    // slot 8 at bytes 36 to 39. Copying bytes avoids reading the record through a float pointer.
    std::vector<float> Values() const {
        std::vector<float> v(9);
        std::memcpy(v.data(), reinterpret_cast<const unsigned char*>(&data_) + 4, 36);
        return v;
    }
    // Fills all nine slots with one value, so that a slot a round did not write can be told from
    // one it did.
    void SetValues(float x) {
        for (int i = 0; i < 9; ++i) std::memcpy(reinterpret_cast<unsigned char*>(&data_) + 4 + 4 * i, &x, 4);
    }
};

// A reference to an array of exactly nine: a table of another length would not compile here, so
// the loops to 9 stay within it.
constexpr const float (&kDefaults)[9] = oskvel_facts::kSimulatorValues;

// The timeout leaves a loaded machine room for the answers the responder sends at once.
Json::Value Settings(const LoopbackResponder& dev, unsigned timeoutMs = 1000) {
    Json::Value s(Json::objectValue);
    s["ip"] = LoopbackResponder::Address();
    s["port"] = dev.Port();
    s["apduTimeoutMs"] = timeoutMs;
    return s;
}

// The member order matters. `dev` exists before the constructor body asks it for its port, and
// `device` is destroyed first, while the responder and host are still there. InitSetting is not
// called, so the rounds are those a test runs itself through do_sample.
struct Fixture {
    LoopbackResponder dev;
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    TestOskvel device;
    explicit Fixture(unsigned timeoutMs = 1000) { device.Init(host, 42, Settings(dev, timeoutMs)); }
};

std::vector<std::string> ValueLines(const float* v) {
    std::vector<std::string> lines;
    for (int i = 0; i < 9; ++i) {
        std::ostringstream os;
        os << "127.0.0.1 get 0 " << oskvel::kInstances[i] << " value:" << v[i];
        lines.push_back(os.str());
    }
    return lines;
}

}  // namespace

// No Init has run here, so these answers must not depend on a host or on settings.
TEST(Device, ConstructedState) {
    TestOskvel d;
    EXPECT_EQ("oskvel", d.DeviceType());
    EXPECT_EQ(0, d.RefreshStatus());
    unsigned char buf[4] = {};
    EXPECT_EQ(0, d.process_data(0, buf, 4));
}

// Settings without "ip" leave nothing to ask: the round prints its first line, sends no record to
// the host and reports no failure.
TEST(Device, EmptyAddressSkipsTheRound) {
    auto host = std::make_shared<RecordingController>();
    TestOskvel d;
    d.Init(host, 1, Json::Value(Json::objectValue));
    StdoutCapture out;
    d.do_sample();
    EXPECT_EQ(std::vector<std::string>{"oskvel::RefreshStatus"}, out.Lines());
    EXPECT_TRUE(host->Calls().empty());
}

TEST(Device, FullRoundReadsNineInputsInOrder) {
    Fixture f;
    f.device.data_.id = 42;
    // Requests are counted from here, so the indexes below hold whatever the responder had already
    // received.
    const unsigned before = f.dev.RequestCount();

    StdoutCapture out;
    f.device.do_sample();
    auto lines = out.Lines();

    std::vector<std::string> expected{"oskvel::RefreshStatus"};
    for (const auto& l : ValueLines(kDefaults)) expected.push_back(l);
    expected.push_back("rvSize is 0");
    EXPECT_EQ(expected, lines);
    EXPECT_EQ("127.0.0.1 get 0 22226 value:12.5", lines[3]);

    const auto req = f.dev.Requests();
    ASSERT_EQ(before + 9, req.size());
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(0u, req[before + i].objectType);
        EXPECT_EQ(static_cast<uint32_t>(oskvel::kInstances[i]), req[before + i].instance);
        EXPECT_EQ(85u, req[before + i].property);
        EXPECT_EQ(bacnet::kArrayAll, req[before + i].arrayIndex);
    }
    const auto sp = f.host->Of("SendSP");
    ASSERT_EQ(1u, sp.size());
    EXPECT_EQ(5156, sp[0].spId);
    EXPECT_EQ(42u, sp[0].bytes[0]);
    // Compared as raw bytes, so the values must be exact and sit directly behind the first four
    // bytes of the record.
    EXPECT_EQ(0, std::memcmp(sp[0].bytes.data() + 4, kDefaults, 36));
    // The history gets the very record that was sent; at(0) throws, and so fails the test, if
    // nothing was saved.
    EXPECT_EQ(sp[0].bytes, f.host->Of("SaveDeviceHistory").at(0).bytes);
}

// Every case breaks the fourth of nine reads, by a failed send or by an answer that is no usable
// value. The round must stop there, keep what it had already read, and give the host nothing.
TEST(Device, FailedExchangeEndsTheRoundUnpublished) {
    struct Case {
        const char* what;
        int failingSend;                   // 0-based send to fail, or -1
        LoopbackResponder::Answer answer;  // the plan for the 4th request
        const char* line;
    } cases[] = {
        {"send failure", 3, LoopbackResponder::Answer::Value, "send failed"},
        {"timeout", -1, LoopbackResponder::Answer::Drop, "receive failed"},
        {"error pdu", -1, LoopbackResponder::Answer::Error, "receive failed"},
        {"reject pdu", -1, LoopbackResponder::Answer::Reject, "receive failed"},
        {"abort pdu", -1, LoopbackResponder::Answer::Abort, "receive failed"},
        {"not a real", -1, LoopbackResponder::Answer::OtherType, "receive failed"},
        {"segmented", -1, LoopbackResponder::Answer::SegmentedAck, "receive failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fixture f;
        // 7 differs from the expected readings, so slots 3 to 8 show whether the broken round
        // touched them.
        f.device.SetValues(7.0f);
        LoopbackResponder::Plan plan;
        plan.answer = k.answer;
        f.dev.SetPlanFor(4, plan);

        StdoutCapture out;
        // Armed just before the round and disarmed right after it, so that a count left over from
        // a round that ended early cannot fail a later send.
        sendsUntilFailure = k.failingSend;
        f.device.do_sample();
        sendsUntilFailure = -1;
        const auto lines = out.Lines();

        std::vector<std::string> expected{"oskvel::RefreshStatus"};
        const auto values = ValueLines(kDefaults);
        expected.insert(expected.end(), values.begin(), values.begin() + 3);
        expected.push_back(k.line);
        EXPECT_EQ(expected, lines);
        const auto v = f.device.Values();
        // Values go into the record as they arrive: slots 0 to 2 hold new readings while the rest
        // still hold 7.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(i < 3 ? kDefaults[i] : 7.0f, v[i]) << i;
        EXPECT_TRUE(f.host->Calls().empty());

        // The next round starts again at 22220 and completes.
        StdoutCapture again;
        // Eleven lines make a full round: the heading, nine values and the closing size line. The
        // single SendSP belongs to this round, as the broken one sent none.
        f.device.do_sample();
        const auto next = again.Lines();
        ASSERT_EQ(11u, next.size());
        EXPECT_EQ(values[0], next[1]);
        EXPECT_EQ(1u, f.host->Count("SendSP"));
    }
}

// Each plan surrounds the true answers with datagrams the device has to pass over. The noise must
// neither end a round nor put a wrong value into a slot.
TEST(Device, NoiseBeforeTheAnswerIsIgnored) {
    struct Case {
        const char* what;
        LoopbackResponder::Plan plan;
    };
    std::vector<Case> cases(5);
    cases[0] = {"reply for an old invoke id", {}};
    cases[0].plan.oldInvokeId = true;
    cases[1] = {"reply from another port", {}};
    cases[1].plan.spoofed = true;
    cases[2] = {"garbage datagrams", {}};
    cases[2].plan.garbage = 5;
    cases[3] = {"truncated and oversized copies", {}};
    cases[3].plan.truncated = true;
    cases[3].plan.oversized = true;
    cases[4] = {"duplicated answers", {}};
    cases[4].plan.duplicates = 2;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fixture f(1000);
        f.dev.SetPlan(k.plan);
        StdoutCapture out;
        f.device.do_sample();
        f.device.do_sample();  // duplicates of the last answer must not be taken as the next one
        const auto lines = out.Lines();
        ASSERT_EQ(22u, lines.size());
        EXPECT_EQ(ValueLines(kDefaults)[8], lines[9]);
        EXPECT_EQ(ValueLines(kDefaults)[8], lines[20]);
        ASSERT_EQ(2u, f.host->Count("SendSP"));
        for (const auto& sp : f.host->Of("SendSP")) EXPECT_EQ(0, std::memcmp(sp.bytes.data() + 4, kDefaults, 36));
    }
}

// Init writes the address under the link's lock; a round reads it under that lock too, even to
// find it empty, so while another thread holds the link a round cannot get past its first line.
TEST(Device, TheRoundReadsTheAddressUnderTheLinkLock) {
    LoopbackResponder dev;
    const struct {
        const char* what;
        Json::Value settings;
        std::size_t published;
    } cases[] = {
        {"no address", Json::Value(Json::objectValue), 0},
        {"loopback address", Settings(dev), 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto host = std::make_shared<RecordingController>();
        TestOskvel d;
        d.Init(host, 1, k.settings);
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        bool doneWhileHeld = false;
        StdoutCapture out;
        // Declared outside the block so that join comes after the lock is released. Joining inside
        // would wait forever for a round that is itself waiting for the link.
        std::thread round;
        {
            boost::mutex::scoped_lock link(d.bacnetMutex_);
            round = std::thread([&] {
                started = true;
                d.do_sample();
                done = true;
            });
            // However late the thread starts, it has 100 ms to get past the lock if it could.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Waits for the thread to run at all, but gives up after ten seconds so that a thread
            // that never starts cannot hang the test.
            while (!started && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Read while the lock is still held; after the block the round may finish at any
            // moment.
            doneWhileHeld = done;
        }
        round.join();
        out.Lines();
        EXPECT_FALSE(doneWhileHeld) << "the round read the address without the link's lock";
        // Once the link is free the round completes normally: no record without an address, one
        // with the loopback address.
        EXPECT_EQ(k.published, host->Count("SendSP"));
    }
}

TEST(Device, AnAddressThatDoesNotParseFailsTheSend) {
    auto host = std::make_shared<RecordingController>();
    TestOskvel d;
    Json::Value s(Json::objectValue);
    s["ip"] = "not-an-address";
    d.Init(host, 1, s);
    StdoutCapture out;
    d.do_sample();
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{"oskvel::RefreshStatus", "send failed"}), out.Lines());
}

TEST(Device, DestroyedMidRoundStopsPromptly) {
    auto host = std::make_shared<RecordingController>();
    StdoutCapture out;
    for (unsigned after : {1u, 2u, 5u}) {
        SCOPED_TRACE(after);
        LoopbackResponder dev;
        LoopbackResponder::Plan slow;
        // Nine answers at 100 ms each keep a round going for about 900 ms, so destroying the
        // device after 1, 2 or 5 requests falls in the middle of it.
        slow.delayMs = 100;
        dev.SetPlan(slow);
        auto d = std::make_unique<TestOskvel>();
        d->Init(host, 1, Settings(dev, 1000));
        // Starts the device's own thread; this test never calls do_sample itself.
        d->InitSetting(Json::Value(Json::objectValue));
        ASSERT_TRUE(dev.WaitForRequests(after, std::chrono::seconds(5)));
        const auto t0 = std::chrono::steady_clock::now();
        d.reset();
        // At most one reply timeout plus a moment.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    }
    out.Lines();
    EXPECT_EQ(0u, host->Count("SendSP"));  // no round was completed on a dying device
}

// The one test that waits for the real pause: a fault in one round is written as a line and the
// next round follows five seconds later.
TEST(Device, ThreadKeepsItsRhythmThroughAFault) {
    class ThrowingOnce : public RecordingController {
    public:
        std::atomic<int> sends{0};
        int SendSP(uint32_t id, int sp, const unsigned char* d, unsigned n, bool f) override {
            // Recorded before the throw, so the refused record counts as well: two SendSP calls
            // are expected below, but one SaveDeviceHistory.
            RecordingController::SendSP(id, sp, d, n, f);
            if (sends++ == 0) throw std::runtime_error("host refused the record");
            return 1;
        }
    };
    LoopbackResponder dev;
    auto host = std::make_shared<ThrowingOnce>();
    StdoutCapture out;
    {
        // The inner block destroys the device before the output is read, so its thread adds no
        // more lines.
        TestOskvel d;
        d.Init(host, 9, Settings(dev));
        const auto t0 = std::chrono::steady_clock::now();
        d.InitSetting(Json::Value(Json::objectValue));
        // The first round makes nine requests, so the tenth shows that a second round has begun.
        // The limit below is 4900 ms to leave the five-second pause a little tolerance.
        ASSERT_TRUE(dev.WaitForRequests(10, std::chrono::seconds(8)));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The tenth request only opens the second round. Waiting for its history record lets that
        // round finish before the device goes.
        while (host->Count("SaveDeviceHistory") < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto lines = out.Lines();
    EXPECT_EQ(2u, host->Count("SendSP"));
    EXPECT_EQ(1u, host->Count("SaveDeviceHistory"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "oskvel 9 round failed: host refused the record"));
}
