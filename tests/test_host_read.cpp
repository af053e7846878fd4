// `oskvel-host read` against the project's simulator: values, an Error, a dead port, the
// command lines it refuses, and its JSON lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "FixedPort.h"
#include "HostHarness.h"
#include "LoopbackBbmd.h"
#include "TempDir.h"
#include "bacnet/Envelope.h"
#include "bacnet/Services.h"

namespace {

// Runs `oskvel-host read` with these arguments and collects its exit code and both output streams.
// The subcommand is put in front here, so Read({}) runs a bare `read`, and cases list only what
// follows it.
harness::Result Read(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"read"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::RunHost(argv, "");
}

// "analog-input 22220: 20.5 (0.3 ms)" without its time, which varies.
std::vector<std::string> Untimed(const std::string& out) {
    // Anchored at the end of the line, so only the trailing time goes. Other text in brackets,
    // such as "(ICMP port unreachable)", stays in the cause for the tests to compare.
    static const std::regex time(R"( \(\d+\.\d ms\)$)");
    std::vector<std::string> lines;
    for (const std::string& l : harness::Lines(out)) {
        // A line without a time fails the test but is still kept below, so the result has one
        // entry for each output line and indexes keep matching the objects asked for.
        EXPECT_TRUE(std::regex_search(l, time)) << l;
        lines.push_back(std::regex_replace(l, time, ""));
    }
    return lines;
}

}  // namespace

// With no --instance the command reads its own list of nine objects. The comparison is exact in
// text and order, so it also fixes how numbers are written: whole values without a decimal point
// (0, -40), fractions with no padding (20.5, 1013.25).
TEST(HostRead, ReadsTheNineByDefaultAndExitsZero) {
    harness::Simulator sim;
    const auto r = Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port())});
    // The code is an optional, and one without a value equals no number, so a host that gave no
    // exit code fails here too.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{"analog-input 22220: 20.5", "analog-input 22223: -3.25",
                                                        "analog-input 22226: 12.5", "analog-input 22229: 0",
                                                        "analog-input 22232: 1013.25", "analog-input 22235: 99.875",
                                                        "analog-input 22238: -40", "analog-input 22241: 21.7",
                                                        "analog-input 22244: 65535.5"}));
    EXPECT_EQ(r.err, "");
}

// One failed object is enough for exit code 1, yet the others are still read and printed: 22226
// gives its value although 22230 fails after it. Lines come in the order of the --instance
// options.
TEST(HostRead, AnUnknownInstanceAndADeadPortAreCausesAndExitOne) {
    harness::Simulator sim;
    const auto r =
        Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--instance", "22226", "--instance", "22230"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{"analog-input 22226: 12.5",
                                                        "analog-input 22230: Error object/unknown-object"}));

    LoopbackSocket silent;  // takes the request and never answers
    // A bare 200 counts as milliseconds. The socket is open, so no ICMP error cuts the wait short
    // and the cause has to be the timeout, quoted with its length.
    const auto dead =
        Read({"--ip", "127.0.0.1", "--port", std::to_string(silent.Port()), "--timeout", "200", "--instance", "22220"});
    EXPECT_EQ(dead.code, 1) << dead.err;
    EXPECT_EQ(Untimed(dead.out), std::vector<std::string>{"analog-input 22220: no reply within 200 ms"});
}

// Nothing listens at the port: the kernel's port-unreachable ends each object's wait at once, so
// nine objects take milliseconds, not nine timeouts (loopback sends every such error; a LAN
// peer's kernel fewer, see the README).
TEST(HostRead, AClosedPortEndsEachWaitAtTheIcmpError) {
    // No socket may be bound to this port while the host runs. One that was bound but silent would
    // lead to the "no reply within" cause instead of the ICMP one.
    const std::string port = std::to_string(PortBelowEphemeralRange());
    const auto start = std::chrono::steady_clock::now();
    const auto r = Read({"--ip", "127.0.0.1", "--port", port, "--timeout", "3000"});
    // The limit equals a single timeout, so even one object that waits its full 3000 ms breaks it;
    // nine such waits would take 27 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.code, 1);
    const std::vector<std::string> lines = Untimed(r.out);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    for (const std::string& l : lines) {
        EXPECT_NE(l.find(": nobody listening at 127.0.0.1:" + port + " (ICMP port unreachable)"), std::string::npos) << l;
    }
}

// --names reads object-name and units after the value; a device without them says why.
TEST(HostRead, NamesGoBesideTheValueOrTheirCause) {
    harness::Simulator sim;
    const auto r = Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--retries", "1", "--names",
                         "--instance", "22220"});
    // Stops the test when there is no line, as the next statement indexes the first one. The time
    // is printed after the units, so stripping it leaves the whole name and units part.
    ASSERT_EQ(Untimed(r.out).size(), 1u) << r.out;
    const std::string line = Untimed(r.out)[0];
    // rfind with position 0 can match only at the start, so this is a prefix test. The name itself
    // is left open here, and the router test below compares it in full.
    EXPECT_EQ(line.rfind("analog-input 22220: 20.5, name ", 0), 0u) << line;
    EXPECT_NE(line.find(", units "), std::string::npos) << line;
    EXPECT_EQ(r.code, 0) << r.err;
}

// Units by the standard's names, one table for every output: hectopascals, CFM, GPM, inches of
// water and BTU/h by name, and a number the standard does not define as itself.
TEST(HostRead, UnitsAreNamedByTheStandardsNames) {
    TempWorkDir work;
    // Each line gives an instance, a units number and a name. The instances are requested in this
    // same order, so the n-th output line belongs to the n-th units number, 133 first and 4000
    // last.
    work.Write("objects.txt",
               "22220 133 p\n22223 84 airflow\n22226 89 water\n22229 58 duct\n22232 50 heat\n"
               "22235 4000 vendor\n");
    harness::Simulator sim({"--objects", (work.Path() / "objects.txt").string()});
    const auto r =
        Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--names", "--instance", "22220", "--instance",
              "22223", "--instance", "22226", "--instance", "22229", "--instance", "22232", "--instance", "22235"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Untimed(r.out);
    // Same order as objects.txt and the --instance options; a change to one of the three needs the
    // same change in the others. 4000 has no name and is expected as its digits.
    const std::vector<std::string> units = {"hectopascals",    "cubic-feet-per-minute", "us-gallons-per-minute",
                                            "inches-of-water", "btus-per-hour",         "4000"};
    ASSERT_EQ(lines.size(), units.size()) << r.out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string end = ", units " + units[i];
        // The length check keeps the subtraction from wrapping round on a line shorter than the
        // ending, which would make substr throw. Such a line compares as an empty string and fails
        // with its text shown.
        EXPECT_EQ(lines[i].size() >= end.size() ? lines[i].substr(lines[i].size() - end.size()) : "", end) << lines[i];
    }
}

// Also covers the --option=value spelling. One good and one unknown object give both shapes of a
// JSON line, and the failed one still makes the exit code 1.
TEST(HostRead, JsonLinesParse) {
    harness::Simulator sim;
    const auto r = Read(
        {"--ip=127.0.0.1", "--port=" + std::to_string(sim.Port()), "--instance=22241", "--instance=22230", "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    const auto lines = harness::Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    std::vector<Json::Value> reads;
    for (const std::string& l : lines) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Every line has to parse by itself as a complete document, which lets a consumer read the
        // output line by line.
        ASSERT_TRUE(reader->parse(l.data(), l.data() + l.size(), &v, &errors)) << l << ": " << errors;
        EXPECT_EQ(v["objectType"], 0) << l;
        // The time differs from run to run, so only its being a number is checked.
        EXPECT_TRUE(v["ms"].isDouble() || v["ms"].isIntegral()) << l;
        reads.push_back(v);
    }
    EXPECT_EQ(reads[0]["instance"], 22241);
    EXPECT_TRUE(reads[0]["ok"].asBool());
    // 21.7 has no exact binary form, so this equality holds only if the printed digits round back
    // to the very same float.
    EXPECT_EQ(reads[0]["value"].asFloat(), 21.7f);  // every digit a float needs
    EXPECT_EQ(reads[1]["instance"], 22230);
    EXPECT_FALSE(reads[1]["ok"].asBool());
    EXPECT_EQ(reads[1]["cause"], "Error object/unknown-object");
    // A failed read carries a cause and no value member at all, so a consumer has to look at "ok"
    // before it takes a value.
    EXPECT_FALSE(reads[1].isMember("value"));
}

// A device slower than the timeout: each read's late reply is named by the one after it, and the
// last read's by a short wait at the end, up to one more timeout.
TEST(HostRead, AReplyAfterTheTimeoutIsNamedForTheLastObjectToo) {
    struct Case {
        const char* name;
        int delayMs;
        std::vector<std::string> instances;
        // One cause for each instance, at the same index. "late" is a marker for the pattern
        // below, while other texts are compared as they stand.
        std::vector<std::string> causes;  // "late": the reply came N ms after, N at least the delay
    };
    // A 1 s timeout, and so a 1 s wait at the end: a reply 1.5 s late comes half a second into
    // the next read's wait or the last wait, which a loaded machine still sees in time.
    const std::vector<Case> cases = {
        {"one object", 1500, {"22220"}, {"late"}},
        {"two objects", 1500, {"22220", "22223"}, {"no reply within 1000 ms", "late"}},
        {"later than the wait", 4000, {"22220"}, {"no reply within 1000 ms"}},
    };
    // The group captures the measured delay. The 1000 ms in the pattern, like that in the plain
    // causes above, has to agree with the --timeout given in the loop.
    static const std::regex late(
        R"(reply came (\d+) ms after the request, after the 1000 ms timeout \(raise apduTimeoutMs\))");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The delay is a start option of the simulator, so each case starts its own, and no late
        // reply of one case can reach the next.
        harness::Simulator sim({"--delay-ms", std::to_string(c.delayMs)});
        std::vector<std::string> args = {"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--timeout", "1000"};
        for (const std::string& i : c.instances) args.insert(args.end(), {"--instance", i});
        const auto r = Read(args);
        EXPECT_EQ(r.code, 1) << r.err;
        const std::vector<std::string> lines = Untimed(r.out);
        ASSERT_EQ(lines.size(), c.causes.size()) << r.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string head = "analog-input " + c.instances[i] + ": ";
            ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
            const std::string cause = lines[i].substr(head.size());
            if (c.causes[i] != "late") {
                EXPECT_EQ(cause, c.causes[i]);
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(cause, m, late)) << cause;
            // Only a lower bound is possible: the reply cannot come before the simulator's delay
            // is over, but a busy machine may add to it.
            EXPECT_GE(std::stoi(m[1].str()), c.delayMs) << cause;
        }
    }
}

// A refused command line exits with 2, apart from the 1 of a read that failed, and prints exactly
// one line on standard error and nothing on standard output. No simulator is started, since these
// commands must end before they need a device.
TEST(HostRead, BadCommandLinesExitTwoWithTheirLine) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "oskvel-host: read: give --ip ADDRESS, or --device-instance N to find the device by a Who-Is"},
        {{"--ip", "localhost"},
         "oskvel-host: read: --ip \"localhost\" is not an IPv4 or IPv6 address literal (give an address literal, e.g. "
         "127.0.0.1)"},
        {{"--ip", "127.0.0.1:47808"},
         "oskvel-host: read: --ip \"127.0.0.1:47808\" is not an IPv4 or IPv6 address literal (give the port with "
         "--port)"},
        {{"--ip", "127.0.0.1", "--port", "478080"},
         "oskvel-host: read: --port 478080 is not an integer from 1 to 65535"},
        {{"--ip", "127.0.0.1", "--port", "0"}, "oskvel-host: read: --port 0 is not an integer from 1 to 65535"},
        {{"--ip", "127.0.0.1", "--local-port", "-1"},
         "oskvel-host: read: --local-port -1 is not an integer from 0 to 65535"},
        {{"--ip", "127.0.0.1", "--timeout", "3"},
         "oskvel-host: --timeout '3' has no unit, and 3 could be seconds or milliseconds: write 3ms or 3s (without a "
         "unit --timeout counts milliseconds, from 100) (see --help)"},
        {{"--ip", "127.0.0.1", "--timeout", "601s"},
         "oskvel-host: --timeout needs a time from 1ms to 600s such as 500ms or 3s, not '601s' (see --help)"},
        {{"--ip", "127.0.0.1", "--timeout", "1.5ms"},
         "oskvel-host: --timeout needs whole milliseconds (a time from 1ms to 600s such as 500ms or 3s), not '1.5ms' "
         "(see --help)"},
        {{"--ip", "127.0.0.1", "--retries", "11"}, "oskvel-host: read: --retries 11 is not an integer from 0 to 10"},
        {{"--ip", "::1", "--vmac", "12345G"},
         "oskvel-host: read: --vmac \"12345G\" is not six hex digits such as \"0004d2\""},
        {{"--ip", "::1", "--local-vmac", "1234567"},
         "oskvel-host: read: --local-vmac \"1234567\" is not six hex digits such as \"0004d2\""},
        {{"--ip", "127.0.0.1", "--instance", "x"},
         "oskvel-host: --instance needs a whole number from 0 to 4194303, not 'x' (see --help)"},
        {{"--ip", "127.0.0.1", "--ip", "::1"}, "oskvel-host: --ip is given twice (see --help)"},
        {{"--ip", "127.0.0.1", "--rounds", "1"}, "oskvel-host: unknown option --rounds for read (see --help)"},
        {{"--ip", "127.0.0.1", "--json=yes"}, "oskvel-host: --json takes no value (see --help)"},
        {{"--ip", "127.0.0.1", "--network", "0", "--mac", "07"},
         "oskvel-host: read: --network 0 is not an integer from 1 to 65534"},
        {{"--ip", "127.0.0.1", "--network", "2", "--mac", "xyz"},
         "oskvel-host: read: --mac \"xyz\" is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\""},
        {{"--ip", "127.0.0.1", "--mac", "07"}, "oskvel-host: --mac needs --network N (see --help)"},
        {{"--ip", "127.0.0.1", "--bbmd", "bbmd.site"},
         "oskvel-host: read: --bbmd \"bbmd.site\" is not an IPv4 address literal with an optional :PORT"},
        {{"--ip", "::1", "--bbmd", "10.0.0.1"},
         "oskvel-host: read: --bbmd \"10.0.0.1:47808\" is for BACnet/IP: the --ip \"::1\" is an IPv6 device"},
        {{"--ip", "127.0.0.1", "--device-instance", "4194303"},
         "oskvel-host: read: --device-instance 4194303 is not an integer from 0 to 4194302"},
        {{"--device-instance", "x"}, "oskvel-host: read: --device-instance \"x\" is not an integer from 0 to 4194302"},
        {{"--broadcast", "10.0.0.255"}, "oskvel-host: --broadcast needs --device-instance N (see --help)"},
    };
    for (const Case& c : cases) {
        const auto r = Read(c.args);
        EXPECT_EQ(r.code, 2) << c.line;
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Asking for help is no error: exit code 0, and the text goes to standard output. Only its
    // beginning is compared, so options can be added without touching this test.
    const auto help = Read({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: oskvel-host read [--ip ADDRESS]", 0), 0u) << help.out;
}

// A device behind a router (the simulator on network 5 at MAC 07): read through the router by
// network and MAC; without them the router passes nothing on, to another MAC neither, and a
// network it has no route to is its Reject-Message-To-Network, named.
TEST(HostRead, ADeviceBehindARouterIsReadByNetworkAndMac) {
    harness::Simulator sim({"--network", "5", "--mac", "07"});
    const std::string port = std::to_string(sim.Port());
    // The --ip address is the router's; --network and --mac name the device behind it. With
    // --names the further properties have to travel the same route as the values.
    const auto routed = Read({"--ip", "127.0.0.1", "--port", port, "--network", "5", "--mac", "07", "--names",
                              "--instance", "22220", "--instance", "22223"});
    EXPECT_EQ(routed.code, 0) << routed.err;
    EXPECT_EQ(Untimed(routed.out),
              (std::vector<std::string>{"analog-input 22220: 20.5, name \"Analog input 22220\", units no-units",
                                        "analog-input 22223: -3.25, name \"Analog input 22223\", units no-units"}));
    // The first two routes end in silence, so the host can report only its timeout. The third gets
    // an answer from the router itself, and the cause then names the router and the network
    // instead of a timeout.
    const struct {
        std::vector<std::string> route;
        std::string cause;
    } cases[] = {
        {{}, "no reply within 300 ms"},
        {{"--network", "5", "--mac", "08"}, "no reply within 300 ms"},
        {{"--network", "6", "--mac", "07"},
         "the router at 127.0.0.1:" + port + " cannot reach network 6: no route to that network (Reject-Message-To-Network)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        std::vector<std::string> args = {"--ip", "127.0.0.1", "--port", port, "--timeout", "300", "--instance", "22220"};
        args.insert(args.end(), c.route.begin(), c.route.end());
        const auto r = Read(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(Untimed(r.out), std::vector<std::string>{"analog-input 22220: " + c.cause});
    }
}

// By instance alone the Who-Is finds the device, behind its router too, and the read goes there;
// with an address, another device than the one named ends the read before any value.
TEST(HostRead, ByDeviceInstanceAWhoIsFindsItAndAnotherDeviceEndsTheRead) {
    harness::Simulator sim({"--network", "5", "--mac", "07", "--device-instance", "777"});
    const std::string port = std::to_string(sim.Port());
    // The Who-Is goes to the loopback address, so it reaches this simulator and no real network.
    // The address found is told on standard error, which keeps standard output to the values
    // alone.
    const auto found = Read({"--device-instance", "777", "--broadcast", "127.0.0.1", "--port", port, "--instance", "22223"});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.err, "read: device 777 answers at 127.0.0.1:" + port + " network 5 MAC 07\n");
    EXPECT_EQ(Untimed(found.out), std::vector<std::string>{"analog-input 22223: -3.25"});

    // Without an I-Am there is no address to read from, so standard output stays empty and no
    // object gets a line. Only the start of the message is compared.
    const auto missing =
        Read({"--device-instance", "778", "--broadcast", "127.0.0.1", "--port", port, "--timeout", "300"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("read: no I-Am from device 778 within 300 ms to a Who-Is sent to 127.0.0.1:" + port, 0),
              0u)
        << missing.err;

    // A complete route to the device, shared by the two runs below, which differ only in the
    // device instance they expect there.
    const std::vector<std::string> at = {"--ip", "127.0.0.1", "--port", port, "--network", "5", "--mac", "07",
                                         "--instance", "22223"};
    std::vector<std::string> other = at;
    other.insert(other.end(), {"--device-instance", "778"});
    // The command line is valid, so the mismatch gives 1 and not 2. The instance is checked before
    // any object is read, and a value from the wrong device is never printed.
    const auto swapped = Read(other);
    EXPECT_EQ(swapped.code, 1);
    EXPECT_EQ(swapped.out, "");
    EXPECT_EQ(swapped.err, "read: problem: the device at 127.0.0.1:" + port +
                               " network 5 MAC 07 is device 777, not device 778 (--device-instance)\n");
    std::vector<std::string> same = at;
    same.insert(same.end(), {"--device-instance", "777"});
    // When the address was given and the instance agrees, nothing is said on standard error,
    // unlike the run above that had to find its device.
    const auto checked = Read(same);
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(Untimed(checked.out), std::vector<std::string>{"analog-input 22223: -3.25"});
}

// --bbmd (or the environment bacnet-stack's tools read): the registration is said on standard
// error, accepted, refused or unanswered, and the reads go on; by instance alone the Who-Is
// goes through the BBMD, whose forwarded I-Am names the device.
TEST(HostRead, ABbmdRegistrationIsSaidWhateverItComesTo) {
    harness::Simulator sim;
    const std::string port = std::to_string(sim.Port());
    const struct {
        const char* name;
        bool silent;
        // Of no account in the silent case, where the BBMD sends no answer; the 0 there only fills
        // the field.
        uint16_t answer;
        // %P stands for the BBMD's port, known only once the loop has opened its socket. Each line
        // must contain it, as the replacement below does not check that it was found.
        std::string line;
    } cases[] = {
        {"accepted", false, bacnet::bvlc::kSuccessfulCompletion,
         "registered as a foreign device with BBMD 127.0.0.1:%P for 300 s"},
        {"refused", false, bacnet::bvlc::kRegisterForeignDeviceNak,
         "BBMD 127.0.0.1:%P refused the foreign-device registration (Register-Foreign-Device NAK)"},
        {"silent", true, 0, "BBMD 127.0.0.1:%P did not answer the foreign-device registration within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new BBMD for each case, so the registrations counted below are those of this one run.
        LoopbackBbmd bbmd;
        bbmd.SetSilent(c.silent);
        bbmd.SetAnswer(c.answer);
        std::string line = c.line;
        line.replace(line.find("%P"), 2, std::to_string(bbmd.Port()));
        // --ip leads straight to the simulator, so the value arrives and the exit code is 0 even
        // when the BBMD refuses or stays silent.
        const auto r = Read({"--ip", "127.0.0.1", "--port", port, "--timeout", "300", "--bbmd",
                             "127.0.0.1:" + std::to_string(bbmd.Port()), "--instance", "22220"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "read: " + line + "\n");
        EXPECT_EQ(Untimed(r.out), std::vector<std::string>{"analog-input 22220: 20.5"});
        // Exactly one, in the silent case too: a registration left unanswered is not sent again
        // during the run. The 300 s below is what the host asks for when no time to live is given.
        ASSERT_EQ(bbmd.Registrations().size(), 1u);
        EXPECT_EQ(bbmd.Registrations()[0].timeToLive, 300);
    }

    LoopbackBbmd bbmd;
    const uint16_t simPort = static_cast<uint16_t>(sim.Port());
    // Plays the device side of the discovery: takes the broadcast apart, and for a Who-Is that
    // includes device 1234 returns one Forwarded-NPDU holding an I-Am. Anything else gets an empty
    // list, so a malformed or unrelated broadcast leaves the host without a device and the test
    // fails.
    bbmd.OnBroadcast([simPort](bacnet::ByteSpan npdu) {
        const auto env = bacnet::DecodeNpdu(npdu);
        // An NPDU that cannot be decoded becomes an empty whoIs, so the single check below covers
        // both failures.
        const auto whoIs = env ? bacnet::DecodeWhoIs(env->apdu) : std::nullopt;
        std::vector<LoopbackBbmd::Bytes> out;
        if (!whoIs || !bacnet::WhoIsCovers(*whoIs, 1234)) return out;
        const std::vector<uint8_t> iAm = bacnet::EncodeIAm({1234, 1476, bacnet::kSegmentationNone, 999});
        // The buffer starts at the largest header plus the APDU, and the resize cuts it to the
        // length the encoder returns. The forwarded message below is built in the same way, so no
        // unused bytes are sent after either one.
        std::vector<uint8_t> inner(bacnet::kMaxNpduHeaderSize + iAm.size());
        inner.resize(bacnet::EncodeNpdu(inner.data(), inner.size(), false, {iAm.data(), iAm.size()}));
        LoopbackBbmd::Bytes forwarded(bacnet::bvlc::kForwardedHeaderSize + inner.size());
        // A forwarded message carries the address of the original sender. Putting the simulator's
        // here makes the host read from the simulator and not from the BBMD that delivered the
        // I-Am.
        const bacnet::BipAddress device{{127, 0, 0, 1}, simPort};
        forwarded.resize(bacnet::EncodeForwardedNpdu(forwarded.data(), forwarded.size(), device,
                                                     {inner.data(), inner.size()}));
        out.push_back(forwarded);
        return out;
    });
    ::setenv("BACNET_BBMD_ADDRESS", ("127.0.0.1:" + std::to_string(bbmd.Port())).c_str(), 1);
    ::setenv("BACNET_BBMD_TTL", "30", 1);
    // The host inherits the two variables set above, and no --bbmd is given, so only they can lead
    // it to the BBMD. They are removed right after the run, before an ASSERT can leave the test,
    // or later runs of the host would register as well.
    const auto found = Read({"--device-instance", "1234", "--instance", "22220", "--timeout", "1000"});
    ::unsetenv("BACNET_BBMD_ADDRESS");
    ::unsetenv("BACNET_BBMD_TTL");
    EXPECT_EQ(found.code, 0) << found.err;
    // Searched for and not compared whole, because the registration is reported on standard error
    // too.
    EXPECT_NE(found.err.find("read: device 1234 answers at 127.0.0.1:" + port + "\n"), std::string::npos) << found.err;
    EXPECT_EQ(Untimed(found.out), std::vector<std::string>{"analog-input 22220: 20.5"});
    EXPECT_EQ(bbmd.Broadcasts(), 1u);
    // At least one, as the number of registrations is left open here, unlike in the runs with
    // --ip. The first must carry the 30 s from the environment in place of the usual 300.
    ASSERT_GE(bbmd.Registrations().size(), 1u);
    EXPECT_EQ(bbmd.Registrations()[0].timeToLive, 30);
}
