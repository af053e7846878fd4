// `oskvel-host read` against the project's simulator: values, an Error, a dead port, the
// command lines it refuses, and its JSON lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "FixedPort.h"
#include "HostHarness.h"

namespace {

harness::Result Read(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"read"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::RunHost(argv, "");
}

// "analog-input 22220: 20.5 (0.3 ms)" without its time, which varies.
std::vector<std::string> Untimed(const std::string& out) {
    static const std::regex time(R"( \(\d+\.\d ms\)$)");
    std::vector<std::string> lines;
    for (const std::string& l : harness::Lines(out)) {
        EXPECT_TRUE(std::regex_search(l, time)) << l;
        lines.push_back(std::regex_replace(l, time, ""));
    }
    return lines;
}

}  // namespace

TEST(HostRead, ReadsTheNineByDefaultAndExitsZero) {
    harness::Simulator sim;
    const auto r = Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port())});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{"analog-input 22220: 20.5", "analog-input 22223: -3.25",
                                                        "analog-input 22226: 12.5", "analog-input 22229: 0",
                                                        "analog-input 22232: 1013.25", "analog-input 22235: 99.875",
                                                        "analog-input 22238: -40", "analog-input 22241: 21.7",
                                                        "analog-input 22244: 65535.5"}));
    EXPECT_EQ(r.err, "");
}

TEST(HostRead, AnUnknownInstanceAndADeadPortAreCausesAndExitOne) {
    harness::Simulator sim;
    const auto r =
        Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--instance", "22226", "--instance", "22230"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{"analog-input 22226: 12.5",
                                                        "analog-input 22230: Error object/unknown-object"}));

    LoopbackSocket silent;  // takes the request and never answers
    const auto dead =
        Read({"--ip", "127.0.0.1", "--port", std::to_string(silent.Port()), "--timeout", "200", "--instance", "22220"});
    EXPECT_EQ(dead.code, 1) << dead.err;
    EXPECT_EQ(Untimed(dead.out), std::vector<std::string>{"analog-input 22220: no reply within 200 ms"});
}

// --names reads object-name and units after the value; a device without them says why.
TEST(HostRead, NamesGoBesideTheValueOrTheirCause) {
    harness::Simulator sim;
    const auto r = Read({"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--retries", "1", "--names",
                         "--instance", "22220"});
    ASSERT_EQ(Untimed(r.out).size(), 1u) << r.out;
    const std::string line = Untimed(r.out)[0];
    EXPECT_EQ(line.rfind("analog-input 22220: 20.5, name ", 0), 0u) << line;
    EXPECT_NE(line.find(", units "), std::string::npos) << line;
    EXPECT_EQ(r.code, 0) << r.err;
}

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
        ASSERT_TRUE(reader->parse(l.data(), l.data() + l.size(), &v, &errors)) << l << ": " << errors;
        EXPECT_EQ(v["objectType"], 0) << l;
        EXPECT_TRUE(v["ms"].isDouble() || v["ms"].isIntegral()) << l;
        reads.push_back(v);
    }
    EXPECT_EQ(reads[0]["instance"], 22241);
    EXPECT_TRUE(reads[0]["ok"].asBool());
    EXPECT_EQ(reads[0]["value"].asFloat(), 21.7f);  // every digit a float needs
    EXPECT_EQ(reads[1]["instance"], 22230);
    EXPECT_FALSE(reads[1]["ok"].asBool());
    EXPECT_EQ(reads[1]["cause"], "Error object/unknown-object");
    EXPECT_FALSE(reads[1].isMember("value"));
}

// A device slower than the timeout: each read's late reply is named by the one after it, and the
// last read's by a short wait at the end, up to one more timeout.
TEST(HostRead, AReplyAfterTheTimeoutIsNamedForTheLastObjectToo) {
    struct Case {
        const char* name;
        int delayMs;
        std::vector<std::string> instances;
        std::vector<std::string> causes;  // "late": the reply came N ms after, N at least the delay
    };
    const std::vector<Case> cases = {
        {"one object", 450, {"22220"}, {"late"}},
        {"two objects", 450, {"22220", "22223"}, {"no reply within 300 ms", "late"}},
        {"later than the wait", 1500, {"22220"}, {"no reply within 300 ms"}},
    };
    static const std::regex late(
        R"(reply came (\d+) ms after the request, after the 300 ms timeout \(raise apduTimeoutMs\))");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Simulator sim({"--delay-ms", std::to_string(c.delayMs)});
        std::vector<std::string> args = {"--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--timeout", "300"};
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
            EXPECT_GE(std::stoi(m[1].str()), c.delayMs) << cause;
        }
    }
}

TEST(HostRead, BadCommandLinesExitTwoWithTheirLine) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "oskvel-host: read needs --ip ADDRESS (see --help)"},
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
    };
    for (const Case& c : cases) {
        const auto r = Read(c.args);
        EXPECT_EQ(r.code, 2) << c.line;
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    const auto help = Read({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: oskvel-host read --ip ADDRESS", 0), 0u) << help.out;
}
