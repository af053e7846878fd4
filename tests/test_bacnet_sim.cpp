// The bacnet-sim tool as a child process: the nine values and its errors, drops and refusals,
// BACnet/IPv6, its own end, and the counts on its stop line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BacklogDrops.h"
#include "ClientReads.h"
#include "HostHarness.h"
#include "LoopbackSocket.h"
#include "SimReady.h"
#include "TempDir.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "framework/standin/BacnetClient.h"
#include "oskvel_facts.h"

using namespace std::chrono_literals;
using harness::Simulator;

namespace {

using oskvel_facts::kInstances;
// A reference to an array of nine, not a pointer, so the size stays part of the type and a table
// of another length would not compile here.
constexpr const float (&kValues)[9] = oskvel_facts::kSimulatorValues;

}  // namespace

namespace {

// The APDU the simulator sends back for `apdu` in a BACnet/IP frame, or nothing within 3 s.
std::optional<Bytes> RawApduExchange(uint16_t port, const Bytes& apdu) {
    // A new socket for each call, so a late answer to an earlier request is not waiting in its
    // queue to be taken for this one.
    const LoopbackSocket socket;
    const LoopbackSocket::Endpoint to = LoopbackSocket::To(port);
    Bytes frame(bacnet::kUnicastHeaderSize + apdu.size());
    // The vector is first made large enough for header and APDU, then cut to the number of octets
    // the encoder reports.
    frame.resize(
        bacnet::EncodeUnicastFrame(frame.data(), frame.size(), true, bacnet::ByteSpan{apdu.data(), apdu.size()}));
    uint8_t buf[1500];
    ::sendto(socket.Fd(), frame.data(), frame.size(), 0, to.Addr(), to.size);
    pollfd p{socket.Fd(), POLLIN, 0};
    // The poll bounds the wait, since recv alone would block for good on a request that is rightly
    // not answered. A timeout, a failed call and an empty datagram all end as nothing.
    const ssize_t n = ::poll(&p, 1, 3000) > 0 ? ::recv(socket.Fd(), buf, sizeof buf, 0) : -1;
    if (n <= 0) return std::nullopt;
    auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{buf, static_cast<std::size_t>(n)});
    // A reply that is no BACnet/IP envelope also counts as nothing, so an empty result means no
    // usable answer, not strictly silence.
    if (!env) return std::nullopt;
    // The envelope's APDU is a pointer and a size, so its octets are copied out before the local
    // receive buffer is gone.
    return Bytes(env->apdu.data, env->apdu.data + env->apdu.size);
}

// One exchange with raw sockets, to see exactly which reply comes back: `apdu` in a BACnet/IP
// frame, and the answer as the client reads it for `invokeId`.
bacnet::ReadPropertyReply RawExchange(uint16_t port, const Bytes& apdu, uint8_t invokeId) {
    const auto reply = RawApduExchange(port, apdu);
    // Without a reply the caller gets a default-made result, not a failure of its own, so tests
    // look at the kind before they use the other fields.
    return reply ? bacnet::DecodeReadPropertyReply(bacnet::ByteSpan{reply->data(), reply->size()}, invokeId)
                 : bacnet::ReadPropertyReply{};
}

bacnet::ReadPropertyReply RawRead(uint16_t port, const bacnet::ReadPropertyRequest& rq) {
    Bytes apdu(bacnet::kMaxRequestApdu);
    // The buffer starts at the largest request size and shrinks to what was encoded. The exchange
    // below then reads the reply under the invoke id of this same request.
    apdu.resize(bacnet::EncodeReadPropertyRequest(apdu.data(), apdu.size(), rq));
    return RawExchange(port, apdu, rq.invokeId);
}

}  // namespace

TEST(BacnetSim, ServesTheNineValuesAndErrorsOnAFreePort) {
    TempWorkDir dir;
    // The log and ready file are given as bare names and looked for in the temporary directory, so
    // that directory has to be set up before the simulator starts. Port 0 lets the system pick a
    // free one.
    Simulator sim(
        {"--port", "0", "--duration", "60", "--value", "22229=7.25", "--ready-file", "port.txt", "--log", "sim.log"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    std::ifstream ready(dir.Path() / "port.txt");
    unsigned fromFile = 0;
    // fromFile stays 0 if the file is missing or holds no number, and the comparison then fails
    // because the port is known not to be 0.
    ready >> fromFile;
    EXPECT_EQ(fromFile, port);

    bacnet::ReadPropertyClient client(Config(port, 2000));
    for (int i = 0; i < 9; ++i) {
        const Read r = ReadPv(client, kInstances[i]);
        ASSERT_TRUE(r.ok) << kInstances[i];
        // Index 3 is instance 22229, the one overridden with --value. The other eight must keep
        // their built-in values.
        EXPECT_TRUE(SameBits(r.value, i == 3 ? 7.25f : kValues[i])) << kInstances[i];
    }

    bacnet::ReadPropertyRequest rq;
    rq.invokeId = 9;
    // The served instances are 3 apart from 22220 on, so 22221 falls between two of them and the
    // error is about the object, not the property.
    rq.instance = 22221;
    rq.property = 85;
    bacnet::ReadPropertyReply r = RawRead(port, rq);
    EXPECT_EQ(r.kind, bacnet::ReplyKind::Error);
    EXPECT_EQ(r.errorClass, bacnet::errors::kClassObject);
    EXPECT_EQ(r.errorCode, bacnet::errors::kCodeUnknownObject);
    // The same request with an instance that exists and a property that does not. The class of the
    // error must change along with its code.
    rq.instance = 22220;
    rq.property = 4000;  // no property of an analog input
    r = RawRead(port, rq);
    EXPECT_EQ(r.kind, bacnet::ReplyKind::Error);
    EXPECT_EQ(r.errorClass, bacnet::errors::kClassProperty);
    EXPECT_EQ(r.errorCode, bacnet::errors::kCodeUnknownProperty);

    // Stop comes before the output and the log are examined: the stop line is written at the end,
    // and a log read earlier could lack its last lines.
    EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
    // Nine reads by the client and two raw ones make rp=11. Error replies are counted under errors
    // and not under replied, so 9 + 2 accounts for all of them.
    EXPECT_NE(sim.Stdout().find("STOP rp=11 replied=9 dropped=0 errors=2 other=0"), std::string::npos) << sim.Stdout();
    std::ifstream log(dir.Path() / "sim.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    // One line per request, the two answered with errors included.
    EXPECT_EQ(lines, 11);
}

// As a device other tools see: I-Am to a Who-Is in its range only, ReadPropertyMultiple, and a
// present-value written while out of service, which ReadProperty then reads.
TEST(BacnetSim, AnswersWhoIsReadPropertyMultipleAndWriteProperty) {
    // An instance and name other than the defaults, so the answers below can only come from these
    // options.
    Simulator sim({"--port", "0", "--duration", "60", "--device-instance", "4321", "--name", "Desk"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    using bacnet::ByteSpan;
    const auto iAm = RawApduExchange(port, bacnet::EncodeWhoIs({4000u, 5000u}));
    ASSERT_TRUE(iAm.has_value());
    const auto decoded = bacnet::DecodeIAm(ByteSpan{iAm->data(), iAm->size()});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->instance, 4321u);
    EXPECT_EQ(decoded->maxApdu, 1476u);
    // The range ends one below 4321, which checks the limit exactly. Silence is the right result,
    // so this line always takes the full wait.
    EXPECT_FALSE(RawApduExchange(port, bacnet::EncodeWhoIs({1u, 4320u}))) << "outside the range";

    bacnet::ReadPropertyMultipleRequest rpm;
    rpm.invokeId = 3;
    // Property 77 comes back as the name given on the command line. Property 76 with index 0 asks
    // for the size of a list, not its contents.
    rpm.accesses = {{bacnet::kObjectDevice, 4321, {{77, bacnet::kArrayAll}, {76, 0}}},
                    {bacnet::kObjectAnalogInput, 22220, {{bacnet::kPropertyAll, bacnet::kArrayAll}}}};
    const auto ack = RawApduExchange(port, bacnet::EncodeReadPropertyMultipleRequest(rpm));
    ASSERT_TRUE(ack.has_value());
    const auto results = bacnet::DecodeReadPropertyMultipleAck(ByteSpan{ack->data(), ack->size()}, 3);
    ASSERT_TRUE(results.has_value());
    // Both accesses must be there, in the order asked, before they are indexed below.
    ASSERT_EQ(results->size(), 2u);
    const auto& device = (*results)[0].results;
    ASSERT_EQ(device.size(), 2u);
    EXPECT_EQ(bacnet::DecodeSingleValue(ByteSpan{device[0].value.data(), device[0].value.size()})->text, "Desk");
    // Ten objects: the nine analog inputs and the device itself.
    EXPECT_EQ(bacnet::DecodeSingleValue(ByteSpan{device[1].value.data(), device[1].value.size()})->unsignedValue, 10u);
    EXPECT_EQ((*results)[1].results.size(), 10u);

    // The object type is not set here, so the helper relies on the request's default being the
    // type of instance 22220. Only the invoke id, property and value differ between writes.
    auto write = [&](uint8_t invokeId, uint32_t property, Bytes value) {
        bacnet::WritePropertyRequest wp;
        wp.invokeId = invokeId;
        wp.instance = 22220;
        wp.property = property;
        wp.value = std::move(value);
        return RawApduExchange(port, bacnet::EncodeWritePropertyRequest(wp));
    };
    Bytes real, yes;
    bacnet::AppendReal(real, 42.5f);
    bacnet::AppendBoolean(yes, true);
    // This write must come first, while the object is still in service. The same value is accepted
    // below once property 81 has been set to true, which shows that the refusal was about the
    // state and not the value.
    const auto denied = write(4, bacnet::kPropertyPresentValue, real);
    ASSERT_TRUE(denied.has_value());
    // The PDU type is the high half of the first octet, so an Error starts with 50.
    EXPECT_EQ(denied->at(0), bacnet::pdu::kError << 4) << "in service";
    // The order matters: property 81 is written before present-value, which would otherwise be
    // refused again. Each acknowledgement is checked against its own invoke id.
    for (const auto& [id, property, value] :
         {std::tuple{uint8_t{5}, uint32_t{81}, yes}, std::tuple{uint8_t{6}, bacnet::kPropertyPresentValue, real}}) {
        const auto ok = write(id, property, value);
        ASSERT_TRUE(ok.has_value());
        EXPECT_TRUE(bacnet::IsSimpleAck(ByteSpan{ok->data(), ok->size()}, id, bacnet::kServiceWriteProperty));
    }
    bacnet::ReadPropertyRequest rq;
    rq.invokeId = 7;
    rq.instance = 22220;
    rq.property = bacnet::kPropertyPresentValue;
    // Read back through the other service, so the write must have reached the value that
    // ReadProperty serves, not just been acknowledged. 42.5 is exact in a float, so plain equality
    // is enough.
    const bacnet::ReadPropertyReply r = RawRead(port, rq);
    ASSERT_EQ(r.kind, bacnet::ReplyKind::Ack);
    EXPECT_EQ(r.value.real, 42.5f);
}


// A ReadProperty it cannot take is rejected with the decoder's reason, in the log as well.
TEST(BacnetSim, RejectsABadRequestWithItsReason) {
    TempWorkDir dir;
    Simulator sim({"--port", "0", "--duration", "30", "--log", "sim.log"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    // The first request ends after the object identifier, the second has an octet after its last
    // parameter, and the third writes the identifier with the application tag C4 where the context
    // tag 0C belongs.
    const struct {
        Bytes apdu;
        uint8_t reason;
        const char* logged;
    } cases[] = {
        {HexBytes("00 05 07 0c 0c 00 00 56 cc"), bacnet::errors::kRejectMissingRequiredParameter,
         "action=reject:missing-required-parameter"},
        {HexBytes("00 05 08 0c 0c 00 00 56 cc 19 55 00"), bacnet::errors::kRejectTooManyArguments,
         "action=reject:too-many-arguments"},
        {HexBytes("00 05 09 0c c4 00 00 56 cc 19 55"), bacnet::errors::kRejectInvalidTag, "action=reject:invalid-tag"},
    };
    for (const auto& c : cases) {
        // The third octet of a confirmed request is its invoke id, so each reply is read under the
        // id of its own row.
        const bacnet::ReadPropertyReply r = RawExchange(port, c.apdu, c.apdu[2]);
        EXPECT_EQ(r.kind, bacnet::ReplyKind::Reject) << c.logged;
        EXPECT_EQ(r.reason, c.reason) << c.logged;
    }
    EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
    std::ifstream log(dir.Path() / "sim.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The sizes must agree before lines and cases are paired by index. Pairing works because each
    // request waits for its reply, which keeps the log in the order of the table.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(cases[i].logged), std::string::npos) << lines[i];
}

TEST(BacnetSim, DropsAndRefusesWhatItShould) {
    {
        // Every second request is dropped, so of three reads the first and third succeed. That
        // pattern needs one request per read: a client that retried by itself would get its answer
        // on the second try.
        Simulator sim({"--port", "0", "--duration", "30", "--drop-every", "2"});
        const uint16_t port = static_cast<uint16_t>(sim.Port());
        ASSERT_NE(port, 0) << sim.Stdout();
        // A short timeout, because the dropped read has to run it out in full.
        bacnet::ReadPropertyClient client(Config(port, 300));
        EXPECT_TRUE(ReadPv(client, 22220).ok);
        EXPECT_FALSE(ReadPv(client, 22220).ok);
        EXPECT_TRUE(ReadPv(client, 22220).ok);
    }
    // Any one address of the machine, never a wildcard.
    const std::pair<const char*, const char*> refused[] = {
        {"192.0.2.1", "--host 192.0.2.1 is not an address of this machine"},
        {"0.0.0.0", "--host must be one address of this machine, not the wildcard 0.0.0.0"},
        {"::", "--host must be one address of this machine, not the wildcard ::"},
        {"localhost", "--host wants an IPv4 or IPv6 address literal, not localhost"},
    };
    for (const auto& [host, message] : refused) {
        SCOPED_TRACE(host);
        // The simulator is only awaited as started, since one that refuses its options never
        // prints the READY line a caller would otherwise wait for.
        Simulator sim({"--host", host, "--port", "0"}, Simulator::Await::Started);
        EXPECT_EQ(sim.Wait(), 2) << sim.Stderr();
        EXPECT_NE(sim.Stderr().find(message), std::string::npos) << sim.Stderr();
        // Neither stream may say READY, or a script waiting for that word would go on to use a
        // simulator that has ended.
        EXPECT_EQ(sim.Stdout().find("READY"), std::string::npos) << sim.Stdout();
        EXPECT_EQ(sim.Stderr().find("READY"), std::string::npos) << sim.Stderr();
    }
}

// --value sets any float bit for bit, the ones text is apt to lose included; a number no float
// holds is refused, not made infinite.
TEST(BacnetSim, AValueIsAnyFloatExactlyAndOneBeyondTheFloatsIsRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, float> taken[] = {
        {"-0", -0.0f},
        {"0x1p-149", std::numeric_limits<float>::denorm_min()},
        {"1e-50", 0.0f},  // below the smallest subnormal: a zero
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"-inf", -inf},
        {"nan", std::numeric_limits<float>::quiet_NaN()},
    };
    std::vector<std::string> args = {"--port", "0", "--duration", "30"};
    for (std::size_t i = 0; i < std::size(taken); ++i) {
        // Value i goes to instance 22220 + 3 * i, so one process takes all six: -0 to 22220,
        // 0x1p-149 to 22223, and so on to nan at 22235.
        args.insert(args.end(), {"--value", std::to_string(22220 + 3 * i) + "=" + taken[i].first});
    }
    {
        Simulator sim(args);
        bacnet::ReadPropertyClient client(Config(static_cast<uint16_t>(sim.Port()), 1000));
        for (std::size_t i = 0; i < std::size(taken); ++i) {
            SCOPED_TRACE(taken[i].first);
            const Read r = ReadPv(client, static_cast<uint32_t>(22220 + 3 * i));
            ASSERT_TRUE(r.ok) << client.Last().cause;
            // Compared as bytes because equality would miss the point twice: -0 equals 0, and a
            // NaN does not equal even itself.
            EXPECT_EQ(std::memcmp(&r.value, &taken[i].second, sizeof r.value), 0) << r.value;
        }
    }
    // The largest float is about 3.4028235e38, so 3.5e38 and 0x1p128 lie just beyond it, while
    // 1e999 is beyond a double too. 12x has something left over after the number, and the last has
    // no number at all.
    for (const char* refused : {"3.5e38", "-1e39", "1e999", "0x1p128", "12x", ""}) {
        SCOPED_TRACE(refused);
        Simulator sim({"--port", "0", "--value", std::string("22220=") + refused}, Simulator::Await::Started);
        EXPECT_EQ(sim.Wait(), 2) << sim.Stderr();
        // The message repeats the argument as it was given, and its limit of 4194303 is 2^22 - 1,
        // the highest instance that fits an object identifier.
        EXPECT_NE(sim.Stderr().find("--value needs INSTANCE=NUMBER with an instance up to 4194303 and a number a float "
                                    "holds (or inf, -inf, nan), e.g. 22226=12.5, not '22220=" +
                                    std::string(refused) + "'"),
                  std::string::npos)
            << sim.Stderr();
    }
}

// On BACnet/IPv6 a node looking for it by VMAC (Address-Resolution) gets its ACK, one looking for
// the device by Who-Is in an Original-Broadcast-NPDU gets I-Am to its VMAC; another VMAC nothing.
TEST(BacnetSim, AnswersAddressResolutionAndBroadcastWhoIsOnIpv6) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    Simulator sim({"--host", "::1", "--port", "0", "--vmac", "0a0b0c", "--duration", "30"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    // All exchanges share one socket, so each must take its answer before the next is sent. A
    // reply left unread would be returned for the following request.
    auto exchange = [&](const Bytes& d) -> std::optional<Bytes> {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[1500];
        const ssize_t n = ::poll(&p, 1, 2000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0) return std::nullopt;
        return Bytes(buf, buf + n);
    };
    // The ACK has the two addresses the other way round: the simulator's 0a0b0c is now the source,
    // and the asker's 123456 the destination.
    EXPECT_EQ(exchange(HexBytes("82 03 00 0a 12 34 56 0a 0b 0c")), HexBytes("82 05 00 0a 0a 0b 0c 12 34 56"));
    // Differs from the simulator's VMAC in the last octet only, so a comparison of part of the
    // address would wrongly answer.
    EXPECT_FALSE(exchange(HexBytes("82 03 00 0a 12 34 56 0a 0b 0d"))) << "another VMAC looked for";
    const Bytes whoIs = bacnet::EncodeWhoIs({});
    // Room for the broadcast header, the local NPDU header and the APDU, cut afterwards to the
    // length the encoder returns.
    Bytes frame(bacnet::bvlc6::kBroadcastHeaderSize + bacnet::kLocalNpduHeaderSize + whoIs.size());
    frame.resize(bacnet::EncodeBroadcastFrame6(frame.data(), frame.size(), 0x123456,
                                               bacnet::ByteSpan{whoIs.data(), whoIs.size()}));
    const auto iAm = exchange(frame);
    ASSERT_TRUE(iAm.has_value());
    // The reply is read with the decoder that handles unicast, since I-Am is sent to the asker
    // alone and must name its VMAC as destination.
    const auto m = bacnet::DecodeBvll6(bacnet::ByteSpan{iAm->data(), iAm->size()});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->source, 0x0a0b0cu);
    EXPECT_EQ(*m->destination, 0x123456u);
    ASSERT_TRUE(m->envelope.has_value());
    const auto a = bacnet::DecodeIAm(m->envelope->apdu);
    ASSERT_TRUE(a.has_value());
    // No --device-instance was given, so this is the default instance.
    EXPECT_EQ(a->instance, 1234u);
    ::close(fd);
}


// On ::1 it is a B/IPv6 node: what is not Annex U, or not for its VMAC, is not answered.
TEST(BacnetSim, SpeaksBacnetIpv6OnIpv6Loopback) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TempWorkDir dir;
    Simulator sim({"--host", "::1", "--port", "0", "--vmac", "0a0b0c", "--duration", "30", "--log", "sim.log"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    EXPECT_NE(sim.Stdout().find("READY [::1]:"), std::string::npos) << sim.Stdout();
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and the
    // harness keeps them as part of the address.
    EXPECT_EQ(sim.Ready().address, "[::1]") << sim.Stdout();

    // The client's own VMAC, 123456, is what the log line at the end shows as the asker.
    bacnet::ReadPropertyClient client(Config6(port, 2000, 0x123456));
    for (int i = 0; i < 9; ++i) {
        const Read r = ReadPv(client, kInstances[i]);
        ASSERT_TRUE(r.ok) << kInstances[i];
        EXPECT_TRUE(SameBits(r.value, kValues[i])) << kInstances[i];
    }
    // BACnet/IP framing, and a request for another VMAC: neither gets an answer.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    // Both carry the same valid ReadProperty of instance 22220 and have correct lengths (11 is 17
    // octets, 17 is 23). Only the framing type 81, or the destination ending in 0d, is wrong.
    for (const Bytes& d : {HexBytes("81 0a 00 11 01 04 00 05 00 0c 0c 00 00 56 cc 19 55"),
                           HexBytes("82 01 00 17 12 34 56 0a 0b 0d 01 04 00 05 00 0c 0c 00 00 56 cc 19 55")}) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        // 0 from poll means the time ran out with nothing to read. The wait is short because the
        // count on the stop line confirms below that the datagrams did arrive.
        EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered";
    }
    ::close(fd);
    EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
    // other=2 shows that both datagrams were received and passed over. Without it, the silence
    // above could also mean that they were lost on the way.
    EXPECT_NE(sim.Stdout().find("STOP rp=9 replied=9 dropped=0 errors=0 other=2"), std::string::npos) << sim.Stdout();
    std::ifstream log(dir.Path() / "sim.log");
    std::string first;
    // The first line belongs to the client's first read, since the two unanswered datagrams were
    // sent after all nine.
    std::getline(log, first);
    EXPECT_NE(first.find("VAR src=[::1]:"), std::string::npos) << first;
    EXPECT_NE(first.find("vmac=123456 action=ack vmac=0a0b0c"), std::string::npos) << first;
}

TEST(BacnetSim, EndsByItselfAfterItsDuration) {
    Simulator sim({"--port", "0", "--duration", "0.3"});
    ASSERT_NE(sim.Port(), 0);
    // Wait, not Stop: no signal is sent, so the exit status 0 comes from the duration running out.
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    // The stop line is printed even when no request came in, with zero counts.
    EXPECT_NE(sim.Stdout().find("STOP rp=0"), std::string::npos) << sim.Stdout();
}


namespace {

// NAME=N on the line starting with `line` ("READY", "STOP"); 0 when it is not there.
unsigned long CountOn(const std::string& out, const std::string& line, const std::string& name) {
    const std::size_t start = out.find(line + " ");
    if (start == std::string::npos) return 0;
    // Cuts out the one line, so a name is not found on a later one. If the output ends without a
    // newline, find gives npos, and substr takes what is left.
    const std::string text = out.substr(start, out.find('\n', start) - start);
    // The leading space makes the name match whole: a search for drops= alone would also hit
    // socket_drops=. The number starts past the space, the name and the equals sign, hence size +
    // 2, and stoul stops at the first character that is no digit.
    const std::size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + name.size() + 2));
}

}  // namespace

namespace {

// The state letter of /proc/PID/stat ('T' once stopped), or 0.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // only the last parenthesis marks its end. In "12 (a) b) T 1" the state is two characters
    // after it. An empty file, from a process that is gone, gives 0.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

TEST(BacnetSim, ItsStopLineCountsWhatItsSocketDropped) {
    // qemu-user hands neither SO_RXQ_OVFL's control data nor SO_MEMINFO through to the guest.
    if (std::getenv("OSKVEL_EMULATOR") != nullptr) GTEST_SKIP() << "the socket's drop counter is not emulated";
    Simulator sim({"--port", "0", "--duration", "30"});
    const uint16_t port = static_cast<uint16_t>(sim.Port());
    ASSERT_NE(port, 0) << sim.Stdout();
    // The size the simulator itself reports for its receive buffer. The burst is worked out from
    // it, so a 0 here would mean no flood at all, which the assertion rules out.
    const unsigned long rcvbuf = sim.Ready().rcvbuf;
    ASSERT_GT(rcvbuf, 0u) << sim.Stdout();

    auto frameFor = [](uint8_t invokeId) {
        bacnet::ReadPropertyRequest rq;
        rq.invokeId = invokeId;
        rq.instance = 22220;
        rq.property = 85;
        std::vector<uint8_t> frame(bacnet::kMaxRequestFrame);
        frame.resize(bacnet::EncodeReadPropertyRequestFrame(frame.data(), frame.size(), rq));
        return frame;
    };
    const LoopbackSocket::Endpoint to = LoopbackSocket::To(port);
    // True only if the kernel took the whole datagram. Only those are counted as sent, since the
    // balance at the end has to account for each of them.
    auto send = [&to](const LoopbackSocket& from, const std::vector<uint8_t>& frame) {
        return ::sendto(from.Fd(), frame.data(), frame.size(), 0, to.Addr(), to.size) ==
               static_cast<ssize_t>(frame.size());
    };

    // Each queued datagram is charged its kernel bookkeeping too, well over 512 bytes: this
    // many fill the buffer three times over while the simulator reads nothing.
    const std::size_t burst = 3 * rcvbuf / 512;
    // The counter belongs to the machine and does not start at 0, so it is taken before the first
    // datagram and only the difference is used.
    const uint64_t backlogBefore = BacklogDrops();
    unsigned long sent = 0;
    const LoopbackSocket flood;
    const std::vector<uint8_t> request = frameFor(1);
    // While stopped, the simulator reads nothing, so its receive buffer must overflow however fast
    // the machine is.
    sim.Signal(SIGSTOP);
    // The stop takes effect once the simulator next enters the kernel: flood only once it has.
    const auto stopped = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Asks every millisecond for up to 10 s. The assertion after the loop tells a stop from a
    // timeout.
    while (ProcessState(sim.Pid()) != 'T' && std::chrono::steady_clock::now() < stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ProcessState(sim.Pid()), 'T') << "the simulator did not stop";
    // A buffer of 212992 bytes, for example, gives 3 * 212992 / 512 = 1248 datagrams. Replies to
    // this socket are never read, as only the counts matter.
    for (std::size_t i = 0; i < burst; ++i) sent += send(flood, request) ? 1 : 0;
    sim.Signal(SIGCONT);

    // Sent from another socket until it is answered: what came before it has been read. Then
    // quiet for 300 ms, so that a second one sent meanwhile is read too.
    const LoopbackSocket marker;
    const std::vector<uint8_t> last = frameFor(2);
    bool answered = false;
    // A marker can itself be dropped while the queue is still full, so it is sent again, up to 100
    // times with 100 ms each. Every copy adds to sent, as it too must be either read or dropped.
    for (int i = 0; i < 100 && !answered; ++i) {
        sent += send(marker, last) ? 1 : 0;
        pollfd p{marker.Fd(), POLLIN, 0};
        // The reply is only noticed here and left in the queue. The loop below takes it out along
        // with any others.
        answered = ::poll(&p, 1, 100) > 0;
    }
    ASSERT_TRUE(answered) << "the simulator never read its queue";
    // Ends at the first 300 ms without a reply. The limit of 50 keeps it finite if replies go on
    // arriving.
    for (int i = 0; i < 50; ++i) {
        pollfd p{marker.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 300) <= 0) break;
        uint8_t buf[1500];
        ::recv(marker.Fd(), buf, sizeof buf, 0);
    }
    // Stop ends the run and the counting, and the backlog counter is read straight after it,
    // before any check, to let in as few of other programs' drops as possible.
    const std::optional<int> status = sim.Stop();
    const uint64_t backlogDropped = BacklogDrops() - backlogBefore;
    EXPECT_EQ(status, 0) << sim.Stderr();

    const unsigned long rp = CountOn(sim.Stdout(), "STOP", "rp");
    const unsigned long other = CountOn(sim.Stdout(), "STOP", "other");
    const unsigned long drops = CountOn(sim.Stdout(), "STOP", "socket_drops");
    // Proof that the flood did overflow the buffer. With no drops the balance below would hold
    // without testing the drop counter.
    EXPECT_GT(drops, 0u) << sim.Stdout();
    EXPECT_GT(rp, 0u) << sim.Stdout();
    EXPECT_EQ(other, 0u) << sim.Stdout();
    // Each datagram was read or dropped by the socket, unless a backlog (the machine's, shared
    // with everything else running) dropped it first.
    EXPECT_LE(rp + other + drops, sent) << sim.Stdout();
    // With 1250 sent, 400 read and 845 dropped by the socket, the backlog must account for at
    // least 5. It may show more, because other traffic counts in it too, so this is a lower bound
    // and not an equality.
    EXPECT_GE(rp + other + drops + backlogDropped, sent) << sim.Stdout() << " sent=" << sent;
}
