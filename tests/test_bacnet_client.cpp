// The BACnet/IP ReadProperty client against a loopback responder that misbehaves on request,
// and through the host's BACnet device base.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ClientReads.h"
#include "FixedPort.h"
#include "LoopbackResponder.h"
#include "LoopbackSocket.h"
#include "QVXBacNetDevice.h"
#include "RecordingController.h"
#include "RoundRequest.h"
#include "StdoutCapture.h"
#include "TargetCommand.h"
#include "TempDir.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/InvokeIds.h"
#include "oskvel_facts.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Plan = LoopbackResponder::Plan;
using Answer = LoopbackResponder::Answer;

namespace {

using oskvel_facts::kInstances;
// A reference to an array of exactly nine floats: it copies nothing, and it stops compiling if the
// table it names changes its length, which the loops up to 9 depend on.
constexpr const float (&kValues)[9] = oskvel_facts::kSimulatorValues;


}  // namespace

// Compares bits instead of using ==, so a value that merely prints alike does not pass. Ids are
// checked relative to the first request, because each client starts at a random one. The count of
// other datagrams must be 0: a plain read needs nothing besides its request.
TEST(BacnetClient, ReadsTheNineAnalogInputs) {
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
    for (int i = 0; i < 9; ++i) {
        const Read r = ReadPv(client, kInstances[i]);
        ASSERT_TRUE(r.ok) << kInstances[i];
        EXPECT_TRUE(SameBits(r.value, kValues[i])) << kInstances[i] << ": " << r.value;
    }
    const auto requests = dev.Requests();
    ASSERT_EQ(requests.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(requests[i].invokeId, (requests[0].invokeId + i) % 256);
        EXPECT_EQ(requests[i].objectType, 0u);
        EXPECT_EQ(requests[i].instance, kInstances[i]);
        EXPECT_EQ(requests[i].property, 85u);
        EXPECT_EQ(requests[i].arrayIndex, bacnet::kArrayAll);
    }
    EXPECT_EQ(dev.OtherCount(), 0u);
}

TEST(BacnetClient, InvokeIdsIncrementAndWrap) {
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
    // 260 reads are more than the 256 values of the one-octet id, so the wrap is met wherever the
    // client started. From 250, for example, the seventh request has (250 + 6) % 256 = 0.
    for (int i = 0; i < 260; ++i) ASSERT_TRUE(ReadPv(client, 22226).ok) << i;
    const auto requests = dev.Requests();
    ASSERT_EQ(requests.size(), 260u);
    for (int i = 0; i < 260; ++i) ASSERT_EQ(requests[i].invokeId, (requests[0].invokeId + i) % 256) << i;
}

// Each client draws where its ids start. Eight that all start alike (at 0, or anywhere) would
// let a forger who cannot see the requests count along; by chance that is 1 in 256^7.
TEST(BacnetClient, InvokeIdsStartAtRandom) {
    LoopbackResponder dev;
    std::vector<int> firsts;
    for (int i = 0; i < 8; ++i) {
        // A new client for each pass, since one client just counts on from its first id. The read
        // has succeeded by the time the requests are fetched, so back() is the request of this
        // client.
        bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
        ASSERT_TRUE(ReadPv(client, 22226).ok) << i;
        firsts.push_back(dev.Requests().back().invokeId);
    }
    EXPECT_NE(std::count(firsts.begin(), firsts.end(), firsts[0]), 8) << "every client started at " << firsts[0];
}

// A device that remembers each request by source and invoke id for 6 s and answers a repeat with
// its earlier reply (as the standard lets a server do). Clients that send from one fixed local
// port one after the other, as the names read at start and then a device's rounds do, must not
// meet an id of the other in that time. Each trial is a fresh device; with ids drawn apart per
// client about one trial in ten met one.
TEST(BacnetClient, ClientsOfOneLocalPortNeverRepeatAnIdToADuplicateCache) {
    const uint16_t port = PortBelowEphemeralRange();
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        LoopbackResponder dev;
        dev.SetDuplicateCache(6s);
        bacnet::ClientConfig c = Config(dev.Port(), 1000);
        c.localPort = port;
        {
            bacnet::ReadPropertyClient names(c);
            float unused = 0.0f;
            for (uint32_t instance : kInstances) {
                for (uint32_t property : {77u, 117u}) {  // object-name, units: Error unknown-property here
                    ASSERT_TRUE(names.Send(0, instance, property, bacnet::kArrayAll)) << names.Last().cause;
                    EXPECT_FALSE(names.Receive(unused));
                    ASSERT_EQ(names.Last().cause, "Error property/unknown-property");
                }
            }
        }
        bacnet::ReadPropertyClient rounds(c);
        for (int i = 0; i < 9; ++i) {
            const Read r = ReadPv(rounds, kInstances[i]);
            ASSERT_TRUE(r.ok) << rounds.Last().cause;
            EXPECT_TRUE(SameBits(r.value, kValues[i]));
        }
        ASSERT_EQ(dev.DuplicatesAnswered(), 0u);
    }
}

// Paced ids follow the wall clock: a process started on the same port after another has gone
// starts past every id the other sent within a device's 6 s of memory, whatever the gap.
TEST(InvokeIds, ARestartedProcessStartsPastTheIdsOfTheLastOne) {
    using WallClock = bacnet::InvokeIds::WallClock;
    const WallClock::time_point t0 = WallClock::now();
    for (auto gap = 300ms; gap <= 6000ms; gap += 100ms) {
        SCOPED_TRACE(gap.count());
        WallClock::time_point now = t0;
        bacnet::InvokeIds first([&] { return now; });
        std::vector<std::pair<WallClock::time_point, uint8_t>> sent;
        const auto burst = [&](bacnet::InvokeIds& ids, int n, std::vector<std::pair<WallClock::time_point, uint8_t>>& log) {
            for (int i = 0; i < n; ++i) {
                const uint8_t id = ids.Take();
                log.emplace_back(now, id);
                ids.Release(id);
                now += 1ms;  // a loopback exchange
            }
        };
        burst(first, 18 + 9, sent);  // the names at start, the first round
        for (int round = 1; round <= 3; ++round) {
            now = t0 + round * 5s;
            burst(first, 9, sent);
        }
        now += gap;
        bacnet::InvokeIds second([&] { return now; });
        std::vector<std::pair<WallClock::time_point, uint8_t>> next;
        burst(second, 18 + 9, next);
        now += 5s;
        burst(second, 9, next);
        for (const auto& [at, id] : next) {
            for (const auto& [was, old] : sent) {
                if (at - was < 6s) {
                    ASSERT_NE(id, old) << "sent again after " << (at - was).count() << " ticks";
                }
            }
        }
    }
}

TEST(InvokeIds, OnePortSharesOneSequenceThatSkipsHeldIds) {
    EXPECT_EQ(bacnet::InvokeIds::ForPort(AF_INET, 40123), bacnet::InvokeIds::ForPort(AF_INET, 40123));
    EXPECT_NE(bacnet::InvokeIds::ForPort(AF_INET, 40123), bacnet::InvokeIds::ForPort(AF_INET6, 40123));
    EXPECT_NE(bacnet::InvokeIds::ForPort(AF_INET, 40123), bacnet::InvokeIds::ForPort(AF_INET, 40124));

    bacnet::InvokeIds own(254);
    EXPECT_EQ(own.Take(), 254);  // held
    EXPECT_EQ(own.Take(), 255);
    own.Release(255);
    EXPECT_EQ(own.Take(), 0);
    own.Release(0);
    for (int i = 1; i < 254; ++i) own.Release(own.Take());
    EXPECT_EQ(own.Take(), 255) << "254 is still held and skipped";
    own.Release(255);
    own.Release(254);
    EXPECT_EQ(own.Take(), 0);
}

namespace {

using Bytes = LoopbackResponder::Bytes;
using Crafted = std::function<std::vector<Bytes>(const bacnet::ReadPropertyRequest&)>;

// BVLC and NPDU around an APDU, with the BVLC length telling the truth.
Bytes Frame(const Bytes& apdu) {
    // The buffer gets room for header and APDU, and the second resize cuts it to the length the
    // encoder reports.
    Bytes frame(bacnet::kUnicastHeaderSize + apdu.size());
    frame.resize(
        bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, bacnet::ByteSpan{apdu.data(), apdu.size()}));
    return frame;
}

// The request given need not be the one that arrived. A test may change the id or object in a copy
// first and so obtain an ACK to a question that has not been asked.
Bytes Ack(const bacnet::ReadPropertyRequest& answered, float value) {
    Bytes apdu(64);
    apdu.resize(bacnet::EncodeReadPropertyAckReal(apdu.data(), apdu.size(), answered, value));
    return Frame(apdu);
}

// A Complex-ACK ReadProperty APDU for `rq` whose [3] holds `inside` as given, closed or not.
Bytes AckWith(const bacnet::ReadPropertyRequest& rq, const Bytes& inside, bool close) {
    // The object type sits above the 22 bits of the instance. Type 0 with instance 22220 gives
    // 0x000056CC, sent high octet first as 00 00 56 cc.
    const uint32_t oid = rq.objectType << 22 | rq.instance;
    // The Complex-ACK header by hand: 0x30 is the PDU type, 0x0c opens context tag 0 with four
    // octets of object id, 0x19 context tag 1 with one octet of property, and 0x3e opens tag 3,
    // the value. It is written out because the regular encoder would not produce the broken
    // contents that the callers want.
    const uint8_t head[] = {0x30,
                            rq.invokeId,
                            bacnet::kServiceReadProperty,
                            0x0c,
                            static_cast<uint8_t>(oid >> 24),
                            static_cast<uint8_t>(oid >> 16),
                            static_cast<uint8_t>(oid >> 8),
                            static_cast<uint8_t>(oid),
                            0x19,
                            static_cast<uint8_t>(rq.property),
                            0x3e};
    // The buffer is filled with 0x3f, the closing tag 3, and then overwritten from the front. With
    // `close` there is one octet more than head and contents take up, so the last one keeps the
    // closing tag. Without it nothing of the fill is left.
    Bytes apdu(sizeof head + inside.size() + (close ? 1 : 0), 0x3f);
    std::copy(std::begin(head), std::end(head), apdu.begin());
    std::copy(inside.begin(), inside.end(), apdu.begin() + sizeof head);
    return apdu;
}

// An ACK whose NPDU names destination network `dnet` (no DADR, hop count 255).
Bytes RoutedAck(const bacnet::ReadPropertyRequest& answered, float value, uint16_t dnet) {
    Bytes apdu(64);
    apdu.resize(bacnet::EncodeReadPropertyAckReal(apdu.data(), apdu.size(), answered, value));
    // The frame is built by hand to get a destination into the NPDU. The two zeros after the
    // function octet hold the place of the BVLC length, which is known only when the APDU has been
    // added and is then written high octet first. The zero after the network number is the length
    // of the missing DADR.
    const uint8_t head[] = {bacnet::kBvlcTypeBip,
                            bacnet::kBvlcOriginalUnicastNpdu,
                            0,
                            0,
                            bacnet::kNpduVersion,
                            bacnet::npdu::kDestination,
                            static_cast<uint8_t>(dnet >> 8),
                            static_cast<uint8_t>(dnet),
                            0,
                            0xff};
    Bytes frame(sizeof head + apdu.size());
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::copy(apdu.begin(), apdu.end(), frame.begin() + sizeof head);
    frame[2] = static_cast<uint8_t>(frame.size() >> 8);
    frame[3] = static_cast<uint8_t>(frame.size());
    return frame;
}

// The `server` flag tells whose request is aborted. Set, the sender acted as server, so the Abort
// concerns a request of the client's. Clear, it concerns one the sender made itself, and the
// client has to let it pass even with a matching invoke id.
Bytes Abort(uint8_t invokeId, uint8_t reason, bool server) {
    Bytes apdu(3);
    apdu.resize(bacnet::EncodeAbortPdu(apdu.data(), apdu.size(), invokeId, reason, server));
    return Frame(apdu);
}

}  // namespace

// Each case misbehaves on the first request only; the second read must then get its own value,
// whatever the first left behind (duplicates, a late reply). The crafted datagrams leave from
// the device's own address and port, so the client cannot tell them from the answer by where
// they come from, only by what they hold.
TEST(BacnetClient, MisbehavingDevice) {
    // Long beside the 150 ms of "a little late" and an answer at once, which a loaded machine
    // must still see in time and well before the timeout.
    constexpr int kTimeoutMs = 2000;
    const float wrong = -999.0f;
    enum class First { Answered, Refused, TimedOut };  // what the first read comes to
    auto plan = [](auto edit) {
        Plan p;
        edit(p);
        return p;
    };
    auto crafted = [](Crafted make, Answer answer = Answer::Value, bool fromOtherAddress = false) {
        Plan p;
        p.crafted = std::move(make);
        p.answer = answer;
        p.craftedFromOtherAddress = fromOtherAddress;
        return p;
    };
    auto lengthSetTo = [=](unsigned length) {
        return [=](const bacnet::ReadPropertyRequest& rq) {
            Bytes a = Ack(rq, wrong);
            a[2] = static_cast<uint8_t>(length >> 8);
            a[3] = static_cast<uint8_t>(length);
            return std::vector<Bytes>{a};
        };
    };
    struct Case {
        const char* name;
        Plan plan;
        First first;
        std::function<void(LoopbackResponder&)> prepare = nullptr;
        // An ACK to the request's id about another object is a device answering from its memory of
        // an earlier request: the client asks again under a new id, and takes either answer.
        unsigned requests = 2;
    } cases[] = {
        {"plain reply", Plan{}, First::Answered},
        {"Error", plan([](Plan& p) { p.answer = Answer::Error; }), First::Refused},
        {"Reject", plan([](Plan& p) { p.answer = Answer::Reject; }), First::Refused},
        {"Abort", plan([](Plan& p) { p.answer = Answer::Abort; }), First::Refused},
        {"Unsigned instead of REAL", plan([](Plan& p) { p.answer = Answer::OtherType; }), First::Refused},
        {"segmented ACK", plan([](Plan& p) { p.answer = Answer::SegmentedAck; }), First::Refused},
        {"unknown object", Plan{}, First::Refused, [](LoopbackResponder& d) { d.RemoveObject(22220); }},
        {"dropped", plan([](Plan& p) { p.answer = Answer::Drop; }), First::TimedOut},
        {"answered from another port only", plan([](Plan& p) { p.answerFromOtherPort = true; }), First::TimedOut},
        {"too late", plan([](Plan& p) { p.delayMs = kTimeoutMs + 300; }), First::TimedOut},
        {"a little late", plan([](Plan& p) { p.delayMs = 150; }), First::Answered},
        {"spoofed reply first", plan([](Plan& p) { p.spoofed = true; }), First::Answered},
        {"old invoke id first", plan([](Plan& p) { p.oldInvokeId = true; }), First::Answered},
        {"ACK about another object first", plan([](Plan& p) { p.otherObject = true; }), First::Answered, nullptr, 3},
        {"garbage first", plan([](Plan& p) { p.garbage = 40; }), First::Answered},
        {"truncated copies first", plan([](Plan& p) { p.truncated = true; }), First::Answered},
        {"oversized datagrams first", plan([](Plan& p) { p.oversized = true; }), First::Answered},
        {"duplicated reply", plan([](Plan& p) { p.duplicates = 3; }), First::Answered},
        {"everything at once", plan([](Plan& p) {
             p.spoofed = p.oldInvokeId = p.otherObject = p.truncated = p.oversized = true;
             p.garbage = 10;
             p.duplicates = 2;
         }),
         First::Answered, nullptr, 3},
        {"BVLC length one more than the datagram", crafted([=](const bacnet::ReadPropertyRequest& rq) {
             Bytes a = Ack(rq, wrong);
             ++a[3];
             return std::vector<Bytes>{a};
         }),
         First::Answered},
        {"BVLC length one less than the datagram (a byte appended)",
         crafted([=](const bacnet::ReadPropertyRequest& rq) {
             Bytes a = Ack(rq, wrong);
             a.push_back(0x00);
             return std::vector<Bytes>{a};
         }),
         First::Answered},
        {"BVLC length 0", crafted(lengthSetTo(0)), First::Answered},
        {"BVLC length 4 (header only)", crafted(lengthSetTo(4)), First::Answered},
        {"BVLC length 65535", crafted(lengthSetTo(65535)), First::Answered},
        {"nested tags opened inside [3] and never closed", crafted([](const bacnet::ReadPropertyRequest& rq) {
             const Bytes open = {0x0e, 0x0e, 0x0e, 0x44, 0xc4, 0x79, 0xc0, 0x00};
             return std::vector<Bytes>{Frame(AckWith(rq, open, false))};
         }),
         First::Answered},
        {"a tag whose length runs past the end", crafted([](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{Frame(AckWith(rq, {0x0e, 0x65, 0xfe, 0xff, 0xff, 0x00}, true))};
         }),
         First::Answered},
        {"17 nested levels", crafted([](const bacnet::ReadPropertyRequest& rq) {
             Bytes deep(17 + 5 + 17, 0x0f);
             std::fill(deep.begin(), deep.begin() + 17, 0x0e);
             const uint8_t real[] = {0x44, 0xc4, 0x79, 0xc0, 0x00};
             std::copy(std::begin(real), std::end(real), deep.begin() + 17);
             return std::vector<Bytes>{Frame(AckWith(rq, deep, true))};
         }),
         First::Answered},
        {"Abort segmentation-not-supported for this request, then an answer anyway",
         crafted([](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{Abort(rq.invokeId, bacnet::errors::kAbortSegmentationNotSupported, true)};
         }),
         First::Refused},
        {"Abort segmentation-not-supported for another invoke id", crafted([](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{
                 Abort(static_cast<uint8_t>(rq.invokeId + 1), bacnet::errors::kAbortSegmentationNotSupported, true)};
         }),
         First::Answered},
        {"Abort with the server bit clear (about a request of the device's own)",
         crafted([](const bacnet::ReadPropertyRequest& rq) {
             return std::vector<Bytes>{Abort(rq.invokeId, bacnet::errors::kAbortSegmentationNotSupported, false)};
         }),
         First::Answered},
        {"an ACK routed to network 5 first",
         crafted([=](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{RoutedAck(rq, wrong, 5)}; }),
         First::Answered},
        {"the right answer routed to network 5, and no other",
         crafted([](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{RoutedAck(rq, 20.5f, 5)}; },
                 Answer::Drop),
         First::TimedOut},
        {"the right answer to the global broadcast network 0xFFFF, and no other",
         crafted([](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{RoutedAck(rq, 20.5f, 0xFFFF)}; },
                 Answer::Drop),
         First::Answered},
        {"the right answer from 127.0.0.2, same port, and none from the device",
         crafted([](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{Ack(rq, 20.5f)}; }, Answer::Drop,
                 true),
         First::TimedOut},
        {"a wrong answer from 127.0.0.2 first, then the device's",
         crafted([=](const bacnet::ReadPropertyRequest& rq) { return std::vector<Bytes>{Ack(rq, wrong)}; },
                 Answer::Value, true),
         First::Answered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackResponder dev;
        dev.SetPlanFor(1, c.plan);
        if (c.prepare) c.prepare(dev);
        bacnet::ReadPropertyClient client(Config(dev.Port(), kTimeoutMs));

        const Read first = ReadPv(client, 22220);
        EXPECT_EQ(first.ok, c.first == First::Answered);
        if (c.first == First::Answered) {
            EXPECT_TRUE(SameBits(first.value, 20.5f)) << first.value;
        }
        if (c.first == First::TimedOut) {
            EXPECT_GE(first.tookMs, kTimeoutMs);
        } else {
            EXPECT_LT(first.tookMs, kTimeoutMs * 7 / 10) << "should not wait for the timeout";
        }

        const Read second = ReadPv(client, 22223);
        EXPECT_TRUE(second.ok);
        EXPECT_TRUE(SameBits(second.value, -3.25f)) << second.value;
        const auto requests = dev.Requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests.back().instance, 22223u);
        for (std::size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_NE(requests.back().invokeId, requests[i].invokeId);
    }
}

// A device that answers the request's id with an earlier reply about another object (its
// duplicate cache, which an earlier process on the port filled) and never the request itself:
// the client asks again at once under an id past the stale ones, and the read succeeds. Twice
// at most; a third stale answer is waited out as a stray.
TEST(BacnetClient, AStaleReplyFromADuplicateCacheRenewsTheInvokeId) {
    const auto stale = [](const bacnet::ReadPropertyRequest& rq) {
        bacnet::ReadPropertyRequest earlier = rq;
        earlier.property = 117;  // the units an earlier process asked for under this id
        Bytes apdu(64);
        const uint8_t units[] = {0x91, 0x3e};
        apdu.resize(bacnet::EncodeReadPropertyAck(apdu.data(), apdu.size(), earlier, bacnet::ByteSpan{units, 2}));
        return std::vector<Bytes>{Frame(apdu)};
    };
    Plan remembered;
    remembered.crafted = stale;
    remembered.answer = Answer::Drop;
    {
        LoopbackResponder dev;
        dev.SetPlanFor(1, remembered);
        dev.SetPlanFor(2, remembered);
        bacnet::ReadPropertyClient client(Config(dev.Port(), 1000));
        const Read r = ReadPv(client, 22220);
        ASSERT_TRUE(r.ok) << client.Last().cause;
        EXPECT_TRUE(SameBits(r.value, 20.5f));
        EXPECT_LT(r.tookMs, 500) << "asked again at once, not after the timeout";
        const auto requests = dev.Requests();
        ASSERT_EQ(requests.size(), 3u);
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(requests[i].instance, 22220u);
            const unsigned skipped = static_cast<uint8_t>(requests[i].invokeId - requests[i - 1].invokeId);
            EXPECT_GE(skipped, 47u) << i;
            EXPECT_LE(skipped, 47u + 31u) << i;
        }
        EXPECT_EQ(client.Last().strays, 2u);
    }
    LoopbackResponder dev;
    dev.SetPlan(remembered);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 300));
    const Read r = ReadPv(client, 22220);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(dev.RequestCount(), 3u);
    EXPECT_GE(r.tookMs, 300);
}

TEST(BacnetClient, SegmentedAckIsAbortedTowardsTheDevice) {
    LoopbackResponder dev;
    Plan p;
    p.answer = Answer::SegmentedAck;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 1000));
    EXPECT_FALSE(ReadPv(client, 22220).ok);
    // The client's Abort may still be on its way when the read has returned, so the test looks
    // again every 10 ms for up to 2 s. The responder counts it as other than a ReadProperty
    // request, and there must be just one.
    for (int i = 0; i < 200 && dev.OtherCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dev.OtherCount(), 1u);
}

// Strays that keep coming must not push the deadline out.
TEST(BacnetClient, TimeoutIsOneDeadlineNotPerDatagram) {
    LoopbackResponder dev;
    Plan p;
    p.answer = Answer::Drop;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 300));
    // Send and Receive are called apart here because the test needs the client's port in between,
    // and it learns that from the source of the request that arrived.
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    ASSERT_TRUE(dev.WaitForRequests(1, 2s));
    const uint16_t clientPort = dev.Requests()[0].sourcePort;

    std::atomic<bool> done{false};
    // Sends a stray about every 10 ms, so some thirty of them fall into a wait of 300 ms. The
    // bound of 500 ends the thread after roughly 5 s even if the wait should hang. The datagram
    // states its true length of 5 but breaks off after the first octet of the NPDU.
    std::thread strays([&] {
        const LoopbackSocket socket;
        const LoopbackSocket::Endpoint to = LoopbackSocket::To(clientPort);
        const uint8_t junk[] = {0x81, 0x0a, 0x00, 0x05, 0x01};
        for (int i = 0; i < 500 && !done; ++i) {
            ::sendto(socket.Fd(), junk, sizeof junk, 0, to.Addr(), to.size);
            std::this_thread::sleep_for(10ms);
        }
    });
    float value = 0;
    const Clock::time_point start = Clock::now();
    const bool ok = client.Receive(value);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Set as soon as the wait is over and before join, or the join would sit through the rest of
    // the 500 datagrams.
    done = true;
    strays.join();
    EXPECT_FALSE(ok);
    // Both ends matter: strays must not end the wait early, nor restart it. With a fresh timeout
    // for each datagram the wait would last as long as the strays do, about 5 s, well past the
    // bound of 2.5 s.
    EXPECT_GE(tookMs, 300);
    EXPECT_LT(tookMs, 2500) << "the strays kept the wait open";
}

// Each timeout without a reply sends the request again with its invoke id, up to apduRetries
// times; the read succeeds when a try gets through and names the retries when none does.
TEST(BacnetClient, RetriesResendTheRequestUntilATryIsAnswered) {
    // Each try that is answered must be answered within it, on a loaded machine too.
    constexpr unsigned kTimeoutMs = 300;
    for (unsigned retries = 0; retries <= 3; ++retries) {
        for (unsigned drops = 0; drops <= 4; ++drops) {
            SCOPED_TRACE("retries " + std::to_string(retries) + ", drops " + std::to_string(drops));
            LoopbackResponder dev;
            Plan drop;
            drop.answer = Answer::Drop;
            for (unsigned n = 1; n <= drops; ++n) dev.SetPlanFor(n, drop);
            bacnet::ClientConfig config = Config(dev.Port(), kTimeoutMs);
            config.apduRetries = retries;
            bacnet::ReadPropertyClient client(config);
            const Read r = ReadPv(client, 22226);
            const unsigned tries = std::min(drops, retries) + 1;
            EXPECT_EQ(client.Last().retries, tries - 1);
            if (drops <= retries) {
                EXPECT_TRUE(r.ok) << client.Last().cause;
                EXPECT_EQ(r.value, 12.5f);
                EXPECT_EQ(client.Last().cause, "");
            } else {
                EXPECT_FALSE(r.ok);
                const std::string note = retries == 0   ? ""
                                         : retries == 1 ? " after 1 retry"
                                                        : " after " + std::to_string(retries) + " retries";
                EXPECT_EQ(client.Last().cause, "no reply within 300 ms" + note);
                EXPECT_GE(r.tookMs, static_cast<long long>(tries * kTimeoutMs));
            }
            // Every try is the same request: same invoke id and object.
            ASSERT_TRUE(dev.WaitForRequests(tries, 2s));
            const auto requests = dev.Requests();
            ASSERT_EQ(requests.size(), tries);
            for (const auto& rq : requests) {
                EXPECT_EQ(rq.invokeId, requests[0].invokeId);
                EXPECT_EQ(rq.instance, 22226u);
            }
        }
    }
}

TEST(BacnetClient, RetriesTakeALateReplyToAnEarlierTryButNotToAnEarlierRequest) {
    {
        // The first try's answer arrives halfway through the second try, which the device drops.
        LoopbackResponder dev;
        Plan late;
        late.delayMs = 1500;
        dev.SetPlanFor(1, late);
        Plan drop;
        drop.answer = Answer::Drop;
        dev.SetPlanFor(2, drop);
        bacnet::ClientConfig config = Config(dev.Port(), 1000);
        config.apduRetries = 1;
        bacnet::ReadPropertyClient client(config);
        const Read r = ReadPv(client, 22220);
        EXPECT_TRUE(r.ok) << client.Last().cause;
        EXPECT_EQ(r.value, 20.5f);
        EXPECT_EQ(client.Last().retries, 1u);
        // The second try is read by the device only after it answered the first.
        ASSERT_TRUE(dev.WaitForRequests(2, 2s));
        EXPECT_EQ(dev.RequestCount(), 2u);
    }
    {
        // An answer to the previous request of the same object, with its invoke id, does not
        // answer any try of this one.
        LoopbackResponder dev;
        Plan stale;
        stale.answer = Answer::Drop;
        stale.oldInvokeId = true;
        dev.SetPlanFor(2, stale);
        dev.SetPlanFor(3, stale);
        bacnet::ClientConfig config = Config(dev.Port(), 1000);
        config.apduRetries = 1;
        bacnet::ReadPropertyClient client(config);
        ASSERT_TRUE(ReadPv(client, 22220).ok);
        const Read r = ReadPv(client, 22220);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.value, -999.0f);
        EXPECT_EQ(client.Last().cause, "no reply within 1000 ms after 1 retry (2 stray datagrams ignored)");
        EXPECT_EQ(client.Last().retries, 1u);
    }
}

TEST(BacnetClient, ReceiveAnswersOnlyAnOutstandingRequest) {
    LoopbackResponder dev;
    Plan p;
    p.duplicates = 2;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 10000));
    float value = 0;
    EXPECT_FALSE(client.Receive(value));  // nothing sent yet
    ASSERT_TRUE(ReadPv(client, 22226).ok);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.Receive(value));  // answered already; the duplicates do not count
    EXPECT_LT(Clock::now() - start, 5s) << "waited for the timeout";
}

// A device of the test's script for requests of another service: for the n-th request it gets,
// the n-th list of reply APDUs, each with the request's invoke id put in at its second octet
// (none: no answer). It answers for at most 10 s.
class ScriptedDevice {
public:
    explicit ScriptedDevice(std::vector<std::vector<std::string>> script)
        : socket_("127.0.0.1", 0, 50), script_(std::move(script)), thread_([this] { Run(); }) {}
    ~ScriptedDevice() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return socket_.Port(); }
    unsigned Requests() const { return requests_.load(); }

private:
    void Run() {
        const auto until = Clock::now() + 10s;
        while (!stop_ && Clock::now() < until) {
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(socket_.Fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            const auto env = n > 0 ? bacnet::DecodeEnvelope({buf, static_cast<std::size_t>(n)}) : std::nullopt;
            if (!env || env->apdu.size < 4) continue;
            const unsigned k = requests_++;
            if (k >= script_.size()) continue;
            for (const std::string& hex : script_[k]) {
                Bytes apdu = HexBytes(hex);
                apdu[1] = env->apdu.data[2];
                uint8_t frame[1500];
                const std::size_t f =
                    bacnet::EncodeUnicastFrame(frame, sizeof frame, false, {apdu.data(), apdu.size()});
                ::sendto(socket_.Fd(), frame, f, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }

    LoopbackSocket socket_;
    const std::vector<std::vector<std::string>> script_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> requests_{0};
    std::thread thread_;
};

// A request of another service (ReadPropertyMultiple) goes out with the client's invoke id and
// is waited for, tried again and refused as a ReadProperty is; its ACK comes back whole.
TEST(BacnetClient, ARequestOfAnotherServiceGetsItsAnswerOrTheRefusalsWords) {
    const std::string ack = "30 00 0E 0C 00 00 56 CC 1E 29 4D 4E 75 04 00 41 42 43 4F 1F";
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> script;
        unsigned retries;
        bool ok;
        std::string cause;
        unsigned strays, retried, requests;
    };
    const std::vector<Case> cases = {
        {"its ACK", {{ack}}, 0, true, "", 0, 0, 1},
        {"another service's ACK, then its own",
         {{"30 00 0C 0C 00 00 56 CC 19 4D 3E 75 01 00 3F", ack}},
         0,
         true,
         "",
         1,
         0,
         1},
        {"refused", {{"60 00 09"}}, 0, false, "Reject unrecognized-service", 0, 0, 1},
        {"an Error", {{"50 00 0E 91 02 91 20"}}, 0, false, "Error property/unknown-property", 0, 0, 1},
        {"an Abort from the device", {{"71 00 04"}}, 0, false, "Abort segmentation-not-supported", 0, 0, 1},
        {"segmented", {{"38 00 00 04 0E 0C"}}, 0, false, "segmented reply (not supported)", 0, 0, 1},
        {"silent", {}, 0, false, "no reply within 200 ms", 0, 0, 1},
        {"the retry answered", {{}, {ack}}, 1, true, "", 0, 1, 2},
    };
    bacnet::ReadPropertyMultipleRequest rpm;
    rpm.accesses.push_back({bacnet::kObjectAnalogInput, 22220, {{77, bacnet::kArrayAll}}});
    const Bytes request = bacnet::EncodeReadPropertyMultipleRequest(rpm);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice dev(c.script);
        bacnet::ClientConfig config = Config(dev.Port(), 200);
        config.apduRetries = c.retries;
        bacnet::ReadPropertyClient client(config);
        std::vector<uint8_t> answer;
        ASSERT_TRUE(client.SendConfirmed(request)) << client.Last().cause;
        ASSERT_EQ(client.Last().request.size(), 6 + request.size());
        const uint8_t invokeId = client.Last().request[6 + 2];
        EXPECT_EQ(client.ReceiveAnswer(answer), c.ok);
        EXPECT_EQ(client.Last().cause, c.cause);
        EXPECT_EQ(client.Last().strays, c.strays);
        EXPECT_EQ(client.Last().retries, c.retried);
        EXPECT_EQ(dev.Requests(), c.requests);
        if (c.ok) {
            Bytes want = HexBytes(ack);
            want[1] = invokeId;
            EXPECT_EQ(answer, want);
        }
        // Nothing is outstanding for either kind of wait now.
        float value = 0;
        EXPECT_FALSE(client.Receive(value));
        EXPECT_FALSE(client.ReceiveAnswer(answer));
        EXPECT_EQ(client.Last().cause, "no request to answer");
    }
    // A ReadProperty's answer is not ReceiveAnswer's, nor the other way round.
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 500));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    EXPECT_FALSE(client.ReceiveAnswer(answer));
    ASSERT_TRUE(client.SendConfirmed(request));
    float value = 0;
    EXPECT_FALSE(client.Receive(value));
    EXPECT_FALSE(client.SendConfirmed(Bytes{0x30, 0x00, 0x0E}));
}

TEST(BacnetClient, AddressesThatDoNotParseNeverSend) {
    // Each looks almost like an address: names, an IPv4 address with a port, a bracketed IPv6
    // address, an octet above 255, a leading space.
    for (const char* address : {"not-an-address", "localhost", "127.0.0.1:47808", "[::1]", "999.1.1.1", " 127.0.0.1"}) {
        SCOPED_TRACE(address);
        bacnet::ReadPropertyClient client(Config(47808, 100, address));
        EXPECT_FALSE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        // Called twice to show that the failure lasts. The first attempt must not leave something
        // half set up that lets the second go through.
        EXPECT_FALSE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        float value = 0;
        EXPECT_FALSE(client.Receive(value));
    }
    // The same refusal for another reason: the address is good and the object type is one past the
    // largest that fits. The responder is there to show that nothing was sent.
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 100));
    EXPECT_FALSE(client.Send(bacnet::kMaxObjectType + 1, 1, 85, bacnet::kArrayAll));  // cannot be encoded
    EXPECT_EQ(dev.RequestCount(), 0u);
}

// Nothing listens there: the kernel's port-unreachable for the request ends its wait at once
// (it used to wait out the timeout), retries and all, and leaves the socket fine for the next.
TEST(BacnetClient, ClosedPortEndsTheWaitAtTheIcmpError) {
    bacnet::ClientConfig c = Config(PortBelowEphemeralRange(), 2000);
    c.apduRetries = 2;
    bacnet::ReadPropertyClient client(c);
    for (int i = 0; i < 3; ++i) {
        const Read r = ReadPv(client, 22220 + 3 * static_cast<uint32_t>(i));
        EXPECT_FALSE(r.ok);
        EXPECT_LT(r.tookMs, 1000);
        EXPECT_EQ(client.Last().cause, "nobody listening at 127.0.0.1:" + std::to_string(c.port) + " (ICMP port unreachable)");
        EXPECT_EQ(client.Last().retries, 0u);
        EXPECT_FALSE(client.AwaitLateReply(500ms)) << "nothing to wait for";
    }
}

TEST(BacnetClient, BindsTheConfiguredLocalPortAndRetriesWhenItWasBusy) {
    LoopbackResponder dev;
    bacnet::ClientConfig c = Config(dev.Port(), 1000);
    c.localPort = PortBelowEphemeralRange();
    // Held by pointer so that the test can destroy this client halfway through and so release its
    // port.
    auto first = std::make_unique<bacnet::ReadPropertyClient>(c);
    ASSERT_TRUE(ReadPv(*first, 22220).ok);
    EXPECT_EQ(dev.Requests().at(0).sourcePort, c.localPort);
    ASSERT_TRUE(ReadPv(*first, 22220).ok);  // a second round keeps the configured port
    EXPECT_EQ(dev.Requests().at(1).sourcePort, c.localPort);

    bacnet::ReadPropertyClient second(c);
    EXPECT_FALSE(second.Send(0, 22220, 85, bacnet::kArrayAll));  // the port is taken
    first.reset();
    // The same client that failed to bind now succeeds. Unlike an address that does not parse, a
    // busy port is tried again on the next send.
    const Read r = ReadPv(second, 22223);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, -3.25f);
    EXPECT_EQ(dev.Requests().back().sourcePort, c.localPort);
}

// With an ephemeral port each round of reads (it starts with an object asked for before) goes
// out from a fresh port the kernel draws at random, so a blind forger must guess the port too;
// the reads of one round share theirs.
TEST(BacnetClient, EachRoundGoesOutFromAFreshEphemeralPort) {
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
    // Asking for 22220 again is what starts the next round, so four passes over these three give
    // four rounds of three requests.
    const uint32_t round[] = {22220, 22223, 22226};
    constexpr std::size_t kRounds = 4;
    for (std::size_t r = 0; r < kRounds; ++r) {
        for (uint32_t instance : round) ASSERT_TRUE(ReadPv(client, instance).ok) << r << " " << instance;
    }
    const auto requests = dev.Requests();
    ASSERT_EQ(requests.size(), kRounds * 3);
    std::set<uint16_t> ports;
    for (std::size_t r = 0; r < kRounds; ++r) {
        // Request 3 * r + k is read k of round r, and all three of a round must have the port of
        // its first.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(requests[3 * r + k].sourcePort, requests[3 * r].sourcePort);
        ports.insert(requests[3 * r].sourcePort);
        if (r > 0) {
            // Changing the port must not restart the ids. For round 2, request 6 is compared with
            // request 5, the last of round 1.
            EXPECT_EQ(requests[3 * r].invokeId, (requests[3 * r - 1].invokeId + 1) % 256) << "ids go on counting";
        }
    }
    // Two rounds may draw one port by chance (1 in 28,000 each); three of four alike is no chance.
    EXPECT_GE(ports.size(), kRounds - 1);
}

// Whatever was queued before a request went out is not its answer, not even a forgery that
// guessed its invoke id and object: it came before the question.
TEST(BacnetClient, ADatagramQueuedBeforeTheRequestIsNotItsAnswer) {
    LoopbackResponder dev;
    Plan p;
    p.craftedAfterAnswer = true;
    p.crafted = [](const bacnet::ReadPropertyRequest& rq) {
        bacnet::ReadPropertyRequest next = rq;
        next.invokeId = static_cast<uint8_t>(rq.invokeId + 1);
        next.instance = 22223;
        return std::vector<Bytes>{Ack(next, -999.0f)};
    };
    dev.SetPlanFor(1, p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 1000));
    ASSERT_TRUE(ReadPv(client, 22220).ok);
    // The forgery follows the answer out of the responder; a loopback send is delivered before
    // it returns, so it is queued at the client once the responder is done with the request.
    ASSERT_TRUE(dev.WaitForHandled(1, 5s));
    const Read r = ReadPv(client, 22223);
    ASSERT_TRUE(r.ok) << client.Last().cause;
    EXPECT_TRUE(SameBits(r.value, -3.25f)) << r.value;
    EXPECT_EQ(client.Last().strays, 0u);
}

// The owner's interrupt ends a wait at once, not after the APDU timeout, and fails every later
// call, of a client that opens its socket only afterwards too.
TEST(BacnetClient, AnInterruptEndsTheWaitAtOnceAndFailsWhatFollows) {
    LoopbackResponder dev;
    Plan drop;
    drop.answer = Answer::Drop;
    dev.SetPlan(drop);
    bacnet::LinkInterrupt stop;
    bacnet::ClientConfig c = Config(dev.Port(), 20000);
    c.apduRetries = 3;
    c.interrupt = &stop;
    bacnet::ReadPropertyClient client(c);
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    std::atomic<Clock::rep> interruptedAt{0};
    std::thread interrupter([&] {
        std::this_thread::sleep_for(300ms);
        interruptedAt = Clock::now().time_since_epoch().count();
        stop.Interrupt();
    });
    float value = 0;
    EXPECT_FALSE(client.Receive(value));
    const Clock::time_point end = Clock::now();
    interrupter.join();
    const Clock::time_point interrupted{Clock::duration{interruptedAt.load()}};
    EXPECT_GE(end, interrupted) << "the wait ended before the interrupt";
    EXPECT_LT(end - interrupted, 10s) << "the wait ran to its timeout";
    EXPECT_EQ(client.Last().cause, "interrupted (the device is stopping)");
    EXPECT_TRUE(client.Last().interrupted);
    EXPECT_EQ(client.Last().retries, 0u);

    EXPECT_FALSE(client.Send(0, 22223, 85, bacnet::kArrayAll));
    EXPECT_TRUE(client.Last().interrupted);
    bacnet::ReadPropertyClient late(c);
    EXPECT_FALSE(late.Send(0, 22223, 85, bacnet::kArrayAll));
    EXPECT_EQ(late.Last().cause, "interrupted (the device is stopping)");
    EXPECT_EQ(dev.RequestCount(), 1u);
}

namespace {

constexpr bacnet::Vmac kOurVmac = 0x123456;
constexpr bacnet::Vmac kDeviceVmac = 0x0004D2;

// A BACnet/IPv6 device on [::1] scripted by the test: `answer` turns each datagram received
// into the datagrams sent back to its sender. Records what arrived; stops after 10 s at most.
class Ipv6Peer {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes&)>;

    // Binds to port 0, so the kernel picks a free one, and getsockname tells which. If a step
    // fails the port stays 0 and no thread is started, which the tests take as the sign to skip.
    // The thread starts last, when the members declared after it have been initialised as well.
    explicit Ipv6Peer(Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin6_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The order is needed: ask the thread to stop, wait for it, then close. Closing first would
    // pull the socket from under a poll or a send. A constructor that gave up leaves nothing to
    // join, hence the two checks.
    ~Ipv6Peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t Port() const { return port_; }  // 0: no IPv6 loopback here
    // Returns a copy made under the lock, as the thread may be adding to the list at the same
    // moment.
    std::vector<Bytes> Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Run() {
        const Clock::time_point end = Clock::now() + 10s;
        Bytes buf(2048);
        while (!stop_ && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Waits 20 ms at a time so that a stop request is noticed soon; a blocking recvfrom
            // would hold up the destructor. Timeouts and errors both go round again, bounded by
            // the 10 s.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in6 from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            const Bytes datagram(buf.begin(), buf.begin() + n);
            {
                // The datagram is recorded before it is answered, so once a client has its reply,
                // the request is in Received(). The lock is given up before the answer is worked
                // out and sent.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(datagram);
            }
            for (const Bytes& out : answer_(datagram)) {
                ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        }
    }

    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
};

// The caller chooses both VMACs, so this serves for the device's true answer as well as for one
// meant for somebody else.
Bytes ResolutionAck(bacnet::Vmac source, bacnet::Vmac destination) {
    Bytes b(bacnet::bvlc6::kVirtualAddressResolutionAckSize);
    b.resize(bacnet::EncodeVirtualAddressResolutionAck(b.data(), b.size(), source, destination));
    return b;
}

// The ACK to a BACnet/IPv6 ReadProperty request, from `source` to `destination`.
Bytes Ack6(const bacnet::ReadPropertyRequest& rq, float value, bacnet::Vmac source, bacnet::Vmac destination) {
    // Like Ack, but in BACnet/IPv6 framing, whose header carries a source and a destination VMAC.
    // Tests vary these two while the APDU stays right.
    uint8_t apdu[64];
    const std::size_t an = bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, rq, value);
    Bytes b(bacnet::kUnicast6HeaderSize + an);
    b.resize(bacnet::EncodeUnicastFrame6(b.data(), b.size(), source, destination, false, bacnet::ByteSpan{apdu, an}));
    return b;
}

constexpr uint32_t kUnanswered = 1;  // an instance the device never answers for

// How a well-behaved B/IPv6 device with VMAC kDeviceVmac answers, with `noise` sent first.
Ipv6Peer::Answer Device6(
    std::function<std::vector<Bytes>(const bacnet::Bvll6&, const bacnet::ReadPropertyRequest*)> noise = {},
    bool answerResolution = true) {
    // Captures by copy, since the function runs later on the peer's thread, when the arguments of
    // Device6 are long gone.
    return [noise, answerResolution](const Bytes& d) {
        std::vector<Bytes> out;
        const auto m = bacnet::DecodeBvll6(bacnet::ByteSpan{d.data(), d.size()});
        if (!m) return out;
        std::optional<bacnet::ReadPropertyRequest> rq;
        if (m->envelope) rq = bacnet::DecodeReadPropertyRequest(m->envelope->apdu);
        // The noise goes into the list first and so leaves ahead of the true answer. It is asked
        // for each datagram that decodes, with a null request if that was no ReadProperty, and
        // therefore has to check the pointer.
        if (noise) out = noise(*m, rq ? &*rq : nullptr);
        // A resolution is answered with the device's VMAC unless it is told to keep silent. A read
        // is answered only if it is addressed to that VMAC, so a client that skipped or mistook
        // the resolution would get nothing.
        if (m->function == bacnet::bvlc6::kVirtualAddressResolution && answerResolution) {
            out.push_back(ResolutionAck(kDeviceVmac, m->source));
        } else if (rq && m->destination == kDeviceVmac && rq->instance != kUnanswered) {
            out.push_back(Ack6(*rq, 42.25f, kDeviceVmac, m->source));
        }
        return out;
    };
}


}  // namespace

// Annex U framing byte for byte: the device's VMAC is asked for once, then every request goes
// from our VMAC to the device's.
TEST(BacnetClientIpv6, ResolvesTheDeviceVmacOnceThenSpeaksOriginalUnicast) {
    Ipv6Peer dev(Device6());
    if (dev.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    bacnet::ReadPropertyClient client(Config6(dev.Port(), 2000, kOurVmac));
    EXPECT_EQ(client.LocalVmac(), kOurVmac);
    for (uint32_t instance : {22220u, 22223u}) {
        const Read r = ReadPv(client, instance);
        ASSERT_TRUE(r.ok) << instance;
        EXPECT_EQ(r.value, 42.25f);
    }
    // The first line is the resolution: type 82, function 06, length 7, our VMAC. The other two
    // are reads: function 01, length 0x17 = 23, source and destination VMAC, two octets of NPDU,
    // then the request for 22220 (56 cc) or 22223 (56 cf) and property 85 (55). That there is one
    // resolution and not two shows that the VMAC was kept.
    std::vector<Bytes> expected = {
        HexBytes("82 06 00 07 12 34 56"),
        HexBytes("82 01 00 17 12 34 56 00 04 d2 01 04 00 05 00 0c 0c 00 00 56 cc 19 55"),
        HexBytes("82 01 00 17 12 34 56 00 04 d2 01 04 00 05 01 0c 0c 00 00 56 cf 19 55"),
    };
    // The invoke ids (octet 14) start where the client drew and count up.
    const std::vector<Bytes> received = dev.Received();
    ASSERT_EQ(received.size(), expected.size());
    // Makes sure that octet 14 exists before it is copied. The second id is derived from the first
    // and not copied too, so the step of one is still tested, with the cast taking care of 255.
    ASSERT_GT(received[1].size(), 14u);
    expected[1][14] = received[1][14];
    expected[2][14] = static_cast<uint8_t>(received[1][14] + 1);
    EXPECT_EQ(received, expected);

    // No local VMAC is configured here, so each client draws its own. The upper bound keeps the
    // number within 22 bits, below the value 0x3FFFFF.
    bacnet::ClientConfig c = Config(dev.Port(), 2000, "::1");
    bacnet::ReadPropertyClient a(c), b(c);
    EXPECT_NE(a.LocalVmac(), b.LocalVmac()) << "random VMACs collided (1 in 4 million)";
    EXPECT_LE(a.LocalVmac(), 0x3FFFFEu);
}

// Each case sends its noise ahead of the true answer; the noise must be passed over.
TEST(BacnetClientIpv6, AcceptsOnlyRepliesBetweenTheRightVmacs) {
    using Noise = std::function<std::vector<Bytes>(const bacnet::Bvll6&, const bacnet::ReadPropertyRequest*)>;
    auto onRequest = [](std::function<Bytes(const bacnet::ReadPropertyRequest&)> make) -> Noise {
        return [make](const bacnet::Bvll6&, const bacnet::ReadPropertyRequest* rq) {
            return rq ? std::vector<Bytes>{make(*rq)} : std::vector<Bytes>{};
        };
    };
    auto onResolution = [](Bytes noise) -> Noise {
        return [noise](const bacnet::Bvll6& m, const bacnet::ReadPropertyRequest*) {
            return m.function == bacnet::bvlc6::kVirtualAddressResolution ? std::vector<Bytes>{noise}
                                                                          : std::vector<Bytes>{};
        };
    };
    struct Case {
        const char* name;
        Noise noise;
    } cases[] = {
        {"ACK to another VMAC", onRequest([](auto& rq) { return Ack6(rq, -1.0f, kDeviceVmac, kOurVmac + 1); })},
        {"ACK from another VMAC", onRequest([](auto& rq) { return Ack6(rq, -2.0f, kDeviceVmac + 1, kOurVmac); })},
        {"ACK in BACnet/IP framing", onRequest([](auto& rq) {
             uint8_t apdu[64];
             const std::size_t an = bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, rq, -3.0f);
             Bytes b(80);
             b.resize(bacnet::EncodeUnicastFrame(b.data(), b.size(), false, bacnet::ByteSpan{apdu, an}));
             return b;
         })},
        {"resolution ACK for another VMAC", onResolution(ResolutionAck(0x777777, kOurVmac + 1))},
        {"BVLC-Result successful completion", onResolution(HexBytes("82 00 00 09 00 04 d2 00 00"))},
        {"truncated resolution ACK", onResolution(HexBytes("82 07 00 07 77 77 77"))},
        {"the device asks for our VMAC", onResolution(HexBytes("82 06 00 07 00 04 d2"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ipv6Peer dev(Device6(c.noise));
        if (dev.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
        bacnet::ReadPropertyClient client(Config6(dev.Port(), 5000, kOurVmac));
        const Read r = ReadPv(client, 22226);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, 42.25f);
        EXPECT_LT(r.tookMs, 2500) << "the noise held up the answer";
    }
    // A device that asks for our VMAC is answered with it.
    Ipv6Peer dev(Device6(onResolution(HexBytes("82 06 00 07 00 04 d2"))));
    bacnet::ReadPropertyClient client(Config6(dev.Port(), 1000, kOurVmac));
    ASSERT_TRUE(ReadPv(client, 22226).ok);
    const auto answered = Clock::now() + 5s;
    while (dev.Received().size() < 3 && Clock::now() < answered) std::this_thread::sleep_for(10ms);
    const auto got = dev.Received();
    EXPECT_NE(std::find(got.begin(), got.end(), HexBytes("82 07 00 0a 12 34 56 00 04 d2")), got.end());
}

TEST(BacnetClientIpv6, FailedResolutionFailsTheExchangeLikeATimeout) {
    {
        Ipv6Peer silent(Device6({}, false));
        if (silent.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
        bacnet::ReadPropertyClient client(Config6(silent.Port(), 300, kOurVmac));
        const Read r = ReadPv(client, 22220);
        EXPECT_FALSE(r.ok);
        EXPECT_GE(r.tookMs, 300);
        EXPECT_EQ(silent.Received().size(), 1u) << "no request without the device's VMAC";
    }
    {
        Ipv6Peer refusing([](const Bytes&) { return std::vector<Bytes>{HexBytes("82 00 00 09 00 04 d2 00 60")}; });
        bacnet::ReadPropertyClient client(Config6(refusing.Port(), 5000, kOurVmac));
        const Read r = ReadPv(client, 22220);
        EXPECT_FALSE(r.ok);
        EXPECT_LT(r.tookMs, 2500) << "a NAK needs no waiting";
    }
    {
        // Configured: no resolution at all, and it stays configured after a timeout.
        Ipv6Peer dev(Device6({}, false));
        bacnet::ClientConfig c = Config6(dev.Port(), 1000, kOurVmac);
        c.vmac = kDeviceVmac;
        bacnet::ReadPropertyClient client(c);
        EXPECT_TRUE(ReadPv(client, 22220).ok);
        EXPECT_FALSE(ReadPv(client, kUnanswered).ok);
        EXPECT_TRUE(ReadPv(client, 22223).ok);
        for (const Bytes& d : dev.Received()) EXPECT_EQ(d.at(1), bacnet::bvlc6::kOriginalUnicastNpdu);
    }
    {
        // Learned: a request that got no answer makes the next one ask again (the device may
        // have come back with another VMAC).
        Ipv6Peer dev(Device6());
        bacnet::ReadPropertyClient client(Config6(dev.Port(), 1000, kOurVmac));
        EXPECT_TRUE(ReadPv(client, 22220).ok);
        EXPECT_FALSE(ReadPv(client, kUnanswered).ok);
        EXPECT_TRUE(ReadPv(client, 22223).ok);
        std::vector<uint8_t> functions;
        for (const Bytes& d : dev.Received()) functions.push_back(d.at(1));
        EXPECT_EQ(functions, (std::vector<uint8_t>{6, 1, 1, 6, 1}));
    }
}

namespace {

// Lets a test use the device base by itself. The two overrides are stubs, and the using
// declarations make the received value and the address visible to the test.
class BacnetProbe : public QVXBacNetDevice {
public:
    int process_data(int, unsigned char*, int) override { return 0; }
    using QVXBacNetDevice::LoadFromCache;
    // Declaring this overload would hide the others of the same name from the base, which is why
    // the using declaration stands above it.
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    using QVXBacNetDevice::receivedValue_;
    using QVXBacNetDevice::remoteAddress_;
};

}  // namespace

TEST(BacnetDeviceBase, SettingsChooseTheDeviceAndTheExchangeFillsReceivedValue) {
    LoopbackResponder dev;
    auto controller = std::make_shared<RecordingController>();

    BacnetProbe probe;
    Json::Value s(Json::objectValue);
    s["ip"] = dev.Address();
    s["port"] = dev.Port();
    s["apduTimeoutMs"] = 1000;
    probe.Init(controller, 7, s);
    EXPECT_EQ(probe.remoteAddress_, "127.0.0.1");
    ASSERT_NE(
        probe.Send_Read_Property_Request_Address(kAnalogInputType, 22226, kPresentValueProperty, bacnet::kArrayAll), 0);
    ASSERT_NE(probe.Receive(), 0);
    EXPECT_EQ(probe.receivedValue_, 12.5f);

    // An Error leaves the last value alone.
    ASSERT_NE(probe.Send_Read_Property_Request_Address(kAnalogInputType, 1, kPresentValueProperty, bacnet::kArrayAll),
              0);
    EXPECT_EQ(probe.Receive(), 0);
    EXPECT_EQ(probe.receivedValue_, 12.5f);

    Json::Value bad(Json::objectValue);
    bad["ip"] = "plc-7.local";
    probe.Init(controller, 7, bad);
    EXPECT_EQ(probe.remoteAddress_, "plc-7.local");
    EXPECT_EQ(
        probe.Send_Read_Property_Request_Address(kAnalogInputType, 22220, kPresentValueProperty, bacnet::kArrayAll), 0);
    EXPECT_EQ(
        probe.Send_Read_Property_Request_Address(kAnalogInputType, 22220, kPresentValueProperty, bacnet::kArrayAll), 0);
    EXPECT_EQ(probe.Receive(), 0);

    probe.Init(controller, 7, Json::Value(Json::objectValue));
    EXPECT_EQ(probe.remoteAddress_, "");
    EXPECT_EQ(
        probe.Send_Read_Property_Request_Address(kAnalogInputType, 22220, kPresentValueProperty, bacnet::kArrayAll), 0);
    EXPECT_EQ(dev.RequestCount(), 2u);
}

TEST(BacnetDeviceBase, VmacSettingsOnIpv6AndABadOneRefusesTheLink) {
    Ipv6Peer dev(Device6());
    if (dev.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    auto controller = std::make_shared<RecordingController>();
    BacnetProbe probe;
    Json::Value s(Json::objectValue);
    s["ip"] = "::1";
    s["port"] = dev.Port();
    s["vmac"] = "0004D2";
    s["localVmac"] = "abcdef";
    probe.Init(controller, 7, s);
    ASSERT_NE(
        probe.Send_Read_Property_Request_Address(kAnalogInputType, 22226, kPresentValueProperty, bacnet::kArrayAll), 0);
    ASSERT_NE(probe.Receive(), 0);
    EXPECT_EQ(probe.receivedValue_, 42.25f);
    const auto first = dev.Received();
    ASSERT_EQ(first.size(), 1u);  // the configured VMAC needs no resolution
    EXPECT_EQ(Bytes(first[0].begin(), first[0].begin() + 10), HexBytes("82 01 00 17 ab cd ef 00 04 d2"));

    // A bad VMAC is not passed over: the device prints nothing and fails every send with the cause.
    const Json::Value bad[] = {"4d2", "0004d2 ", "0x04d2", "00g4d2", "1234567", Json::Value(1234), Json::Value(true)};
    const std::size_t before = dev.Received().size();
    for (const Json::Value& v : bad) {
        SCOPED_TRACE(v.toStyledString());
        Json::Value b = s;
        b["vmac"] = v;
        StdoutCapture out;
        probe.Init(controller, 7, b);
        EXPECT_TRUE(out.Lines().empty());
        controller->ClearLinkReports();
        EXPECT_EQ(
            probe.Send_Read_Property_Request_Address(kAnalogInputType, 22226, kPresentValueProperty, bacnet::kArrayAll),
            0);
        const auto reports = controller->LinkReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].cause.rfind("bad link settings: \"vmac\" ", 0), 0u) << reports[0].cause;
    }
    EXPECT_EQ(dev.Received().size(), before);
}
