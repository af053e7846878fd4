// A request whose datagram the local stack refuses (a firewall's EPERM) is tried again within
// apduRetries, like one that got no reply, and the cause says which tries did not go out. The
// test interposes sendto() to refuse the client's sends; the responder's bypass it.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackResponder.h"
#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "framework/standin/BacnetClient.h"
#include "oskvel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One character per send from now on: 'x' refuses it with EPERM, anything else lets it go;
// sends past the end go.
std::mutex patternMutex;
std::string sendPattern;

void RefuseSends(std::string pattern) {
    std::lock_guard<std::mutex> lock(patternMutex);
    sendPattern = std::move(pattern);
}

bool RefuseThisSend() {
    std::lock_guard<std::mutex> lock(patternMutex);
    if (sendPattern.empty()) return false;
    const bool refuse = sendPattern[0] == 'x';
    sendPattern.erase(0, 1);
    return refuse;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    using Fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
    if (RefuseThisSend()) {
        errno = EPERM;
        return -1;
    }
    return real(fd, buf, len, flags, to, tolen);
}

TEST(LocalSendErrors, AreRetriedLikeATimeoutAndTold) {
    // A try that goes out is answered at once, which a loaded machine must still see within it.
    constexpr unsigned kTimeoutMs = 300;
    using Answer = LoopbackResponder::Answer;
    struct Case {
        const char* name;
        unsigned retries;
        std::string refused;  // the pattern of the client's sends
        bool dropAll;         // the device answers nothing
        bool sent;            // Send's result
        bool received;
        std::string cause;  // "{to}": the device's address and port
        unsigned requestsSeen;
        unsigned triesWaited;  // APDU timeouts the exchange waits at least
    } cases[] = {
        {"no retries: the round ends at the send", 0, "x", false, false, false,
         "send to {to} failed: Operation not permitted", 0, 0},
        {"the retry goes out and is answered", 1, "x", false, true, true, "", 1, 1},
        {"the second retry is answered", 2, "xx", false, true, true, "", 1, 2},
        {"no try goes out", 2, "xxx", false, true, false,
         "send to {to} failed: Operation not permitted after 2 retries", 0, 3},
        {"the last try does not go out", 1, ".x", true, true, false,
         "send to {to} failed: Operation not permitted after 1 retry", 1, 2},
        {"one try did not go out, the others got no reply", 2, "x", true, true, false,
         "no reply within 300 ms after 2 retries (1 send failed: Operation not permitted)", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackResponder dev;
        if (c.dropAll) {
            LoopbackResponder::Plan drop;
            drop.answer = Answer::Drop;
            dev.SetPlan(drop);
        }
        bacnet::ClientConfig config;
        config.address = LoopbackResponder::Address();
        config.port = dev.Port();
        config.apduTimeoutMs = kTimeoutMs;
        config.apduRetries = c.retries;
        bacnet::ReadPropertyClient client(config);

        RefuseSends(c.refused);
        const Clock::time_point start = Clock::now();
        const bool sent = client.Send(0, 22226, 85, bacnet::kArrayAll);
        EXPECT_EQ(sent, c.sent);
        float value = 0.0f;
        const bool received = sent && client.Receive(value);
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        RefuseSends("");
        EXPECT_EQ(received, c.received);
        if (c.received) {
            EXPECT_EQ(value, 12.5f);
        }
        std::string cause = c.cause;
        const std::size_t at = cause.find("{to}");
        if (at != std::string::npos) cause.replace(at, 4, "127.0.0.1:" + std::to_string(dev.Port()));
        EXPECT_EQ(client.Last().cause, cause);
        EXPECT_GE(tookMs, static_cast<long long>(c.triesWaited * kTimeoutMs));
        if (c.requestsSeen > 0) {
            ASSERT_TRUE(dev.WaitForRequests(c.requestsSeen, 2s));
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(dev.RequestCount(), c.requestsSeen);
        for (const auto& rq : dev.Requests()) EXPECT_EQ(rq.instance, 22226u);

        // The next exchange is a plain one again.
        if (!c.dropAll) {
            EXPECT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll) && client.Receive(value));
            EXPECT_EQ(value, 20.5f);
        }
    }
}

// Through the device: with "apduRetries" a refused send costs one APDU timeout, not the round.
TEST(LocalSendErrors, ARoundWithRetriesSurvivesARefusedSend) {
    TempWorkDir work;
    LoopbackResponder dev;
    auto host = std::make_shared<RecordingController>();
    Json::Value s(Json::objectValue);
    s["ip"] = LoopbackResponder::Address();
    s["port"] = dev.Port();
    s["apduTimeoutMs"] = 1000;
    s["apduRetries"] = 1;
    std::vector<std::string> lines;
    {
        StdoutCapture out;
        RefuseSends("...x");  // the fourth object's first try
        oskvel device;
        device.Init(host, 42, s);
        device.InitSetting(Json::Value(Json::objectValue));
        const Clock::time_point end = Clock::now() + 15s;
        while (host->Of("SendSP").empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
        lines = out.Lines();
    }
    RefuseSends("");
    EXPECT_EQ(host->Of("SendSP").size(), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "send failed"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "receive failed"), 0);
    EXPECT_EQ(dev.RequestCount(), 9u);
}
