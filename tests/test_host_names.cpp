// What each device calls its values: the object-name and units a run reads at start (from the
// project's simulator, whose --objects file names them) and the AI signal names of a settings
// file, stored in the names table and labelling `history`'s table and CSV; and the pieces
// behind it: units symbols, the --device list, the settings-file slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FixedPort.h"
#include "HostHarness.h"
#include "LoopbackResponder.h"
#include "LoopbackSocket.h"
#include "OptionTable.h"
#include "TempDir.h"
#include "bacnet/Services.h"
#include "bacnet/Units.h"
#include "host/history/HistoryOptions.h"
#include "host/link/ObjectNames.h"
#include "host/run/StartNames.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

std::string Device(uint32_t id, int port, int timeoutMs, const std::string& extra = "") {
    return "{\"id\": " + std::to_string(id) +
           ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
           ", \"apduTimeoutMs\": " + std::to_string(timeoutMs) + extra + "}}";
}

// "slot|instance|object_name|units|signal_name" of each stored row of a device.
std::vector<std::string> NamesOf(const std::filesystem::path& db, uint32_t device) {
    return Db(db.string())
        .Column(
            "SELECT slot || '|' || instance || '|' || coalesce(object_name, 'NULL') || '|' || coalesce(units, 'NULL') ||"
            " '|' || coalesce(signal_name, 'NULL') FROM names WHERE device = " +
            std::to_string(device) + " ORDER BY slot");
}

std::string CsvHeader(const TempWorkDir& work, const std::string& device) {
    const Result r = RunHost({"history", "--db", "h.db", "--csv", "--device", device}, work.Path().string());
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    return lines.empty() ? "" : lines[0];
}

constexpr const char* kPlainColumns = "value0,value1,value2,value3,value4,value5,value6,value7,value8";
// After the values: the record's own columns, then the events'.
constexpr const char* kEventColumns = "hex,replayed,event_seq,event,object,cause,retries,detail";

// Device 42 names two of its inputs (one with a comma, one with units the table lacks), the
// simulator names the rest; device 43 never answers and has no names, which is one line.
TEST(HostNames, ReadAtStartStoredAndLabellingHistory) {
    TempWorkDir work;
    work.Write("objects.txt", "22220 62 supply_temp\n22229 29 Room, humidity\n22232 999 odd\n");
    Simulator sim({"--objects", (work.Path() / "objects.txt").string()});
    LoopbackSocket silent;
    work.Write("config.json", "{\"devices\": [" + Device(42, sim.Port(), 2000, ", \"appSetting\": {\"b_mode\": 3}") +
                                  ", " + Device(43, silent.Port(), 300, ", \"appSetting\": {\"b_mode\": 3}") + "]}");
    // Room for the start-up, the silent device's names wait and a first round on a loaded machine.
    const Result r = RunHost({"--config", "config.json", "--db", "h.db", "--seconds", "5"}, work.Path().string(), 60s);
    ASSERT_EQ(r.code, 1) << r.err;  // device 43 never published
    EXPECT_EQ(WithPrefix(Lines(r.err), "oskvel-host: device 43: names"),
              std::vector<std::string>{
                  "oskvel-host: device 43: names not read: object-name of analog-input 22220: no reply within 300 ms; its history "
                  "shows instances"})
        << r.err;
    EXPECT_TRUE(WithPrefix(Lines(r.err), "oskvel-host: device 42: names").empty()) << r.err;

    const std::vector<std::string> stored = NamesOf(work.Path() / "h.db", 42);
    ASSERT_EQ(stored.size(), 9u);
    EXPECT_EQ(stored[0], "0|22220|supply_temp|62|NULL");
    EXPECT_EQ(stored[1], "1|22223|Analog input 22223|95|NULL");
    EXPECT_EQ(stored[3], "3|22229|Room, humidity|29|NULL");
    EXPECT_EQ(stored[4], "4|22232|odd|999|NULL");
    EXPECT_TRUE(NamesOf(work.Path() / "h.db", 43).empty());
    EXPECT_EQ(Db((work.Path() / "h.db").string()).Column("SELECT count(DISTINCT read_ms) FROM names"),
              std::vector<std::string>{"1"});

    // The comma keeps the label one CSV field; the part before ':' is the column as ever.
    EXPECT_EQ(CsvHeader(work, "42"),
              std::string(
                  "kind,seq,device,received_ms,received,record_stamp,value0:supply_temp (°C),value1:Analog input 22223,"
                  "value2:Analog input 22226,\"value3:Room, humidity (%RH)\",value4:odd (units 999),"
                  "value5:Analog input 22235,value6:Analog input 22238,value7:Analog input 22241,"
                  "value8:Analog input 22244,") +
                  kEventColumns);
    // The long CSV has the name and the unit apart, by the one units table.
    const Result site =
        RunHost({"history", "--db", "h.db", "--csv", "--long", "--device", "42", "--last", "1"}, work.Path().string());
    ASSERT_EQ(site.code, 0) << site.err;
    const std::vector<std::string> longRows = Lines(site.out);
    ASSERT_EQ(longRows.size(), 10u) << site.out;
    EXPECT_EQ(longRows[1].substr(longRows[1].find(",0,22220,")), ",0,22220,supply_temp,°C,20.5");
    EXPECT_EQ(longRows[4].substr(longRows[4].find(",3,22229,")), ",3,22229,\"Room, humidity\",%RH,0");
    EXPECT_EQ(longRows[5].substr(longRows[5].find(",4,22232,")), ",4,22232,odd,units 999,1013.25");
    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    // The header and the records; the run's events are lines of their own.
    std::vector<std::string> lines;
    for (const std::string& l : Lines(table.out)) {
        if (l.rfind("-- ", 0) != 0) lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 2u) << table.out;
    // Columns line up by characters: "°C" is two, though three bytes.
    const std::size_t label = lines[0].find("supply_temp (°C)");
    ASSERT_NE(label, std::string::npos) << lines[0];
    const std::string next = "  Analog input 22223";
    const std::size_t after = lines[0].find(next, label);
    ASSERT_NE(after, std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(label, 4), "20.5") << lines[1];
    EXPECT_EQ(lines[1].substr(after + 1, 5), "-3.25") << lines[1];  // one byte before the header's
}

// The names read costs one ReadPropertyMultiple per device; a device that refuses it (Reject
// unrecognized-service) is asked with ReadProperty, two requests an input, and gives the same
// names. Counted in the simulator's log of what it received.
TEST(HostNames, OneReadPropertyMultiplePerDeviceAndReadPropertyFromOneThatRefusesIt) {
    std::vector<std::vector<std::string>> stored;
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "--no-rpm" : "ReadPropertyMultiple served");
        TempWorkDir work;
        work.Write("objects.txt", "22220 62 supply_temp\n22229 29 Room humidity\n");
        std::vector<std::string> simArgs = {"--objects", (work.Path() / "objects.txt").string(), "--log",
                                            (work.Path() / "sim.log").string()};
        if (refuses) simArgs.push_back("--no-rpm");
        Simulator sim(simArgs);
        const std::string mode3 = ", \"appSetting\": {\"b_mode\": 3}";
        work.Write("config.json", "{\"devices\": [" + Device(42, sim.Port(), 2000, mode3) + ", " +
                                      Device(43, sim.Port(), 2000, mode3) + "]}");
        const Result r = RunHost({"--config", "config.json", "--db", "h.db", "--rounds", "1", "--seconds", "20"},
                                 work.Path().string(), 60s);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(WithPrefix(Lines(r.err), "oskvel-host: device 42: names").empty()) << r.err;
        sim.Stop();
        std::size_t rpm = 0, refused = 0, nameReads = 0;
        for (const std::string& l : Lines(ReadFile((work.Path() / "sim.log").string()))) {
            rpm += l.find("RPM ") != std::string::npos;
            refused += l.find(" service=14 action=reject:unrecognized-service") != std::string::npos;
            nameReads += l.find(" property=77 ") != std::string::npos || l.find(" property=117 ") != std::string::npos;
        }
        EXPECT_EQ(rpm, refuses ? 0u : 2u);
        EXPECT_EQ(refused, refuses ? 2u : 0u);
        EXPECT_EQ(nameReads, refuses ? 2u * 18u : 0u);
        stored.push_back(NamesOf(work.Path() / "h.db", 42));
        EXPECT_EQ(NamesOf(work.Path() / "h.db", 43), stored.back());
    }
    ASSERT_EQ(stored[0].size(), 9u);
    EXPECT_EQ(stored[0][0], "0|22220|supply_temp|62|NULL");
    EXPECT_EQ(stored[0][3], "3|22229|Room humidity|29|NULL");
    EXPECT_EQ(stored[1], stored[0]);
}

// A device that answers a repeat of a source and invoke id within 6 s with its earlier reply,
// read from a fixed localPort: the names read at start and the device's rounds share one
// sequence of ids, and a second run right after the first starts past the first's. Every round
// of both publishes and the device never answers from its memory. (With ids drawn apart per
// client, about one run in ten lost a round, one in five when runs followed each other.) Runs of
// one round, each 1.5 s after the one before (whose start took its 27 ids about a second ahead
// of the clock): the same.
TEST(HostNames, ADuplicateDetectingDeviceLosesNoRoundWithAFixedLocalPort) {
    TempWorkDir work;
    Simulator sim({"--duplicate-cache-ms", "6000"});
    const uint16_t localPort = PortBelowEphemeralRange();
    work.Write("config.json",
               "{\"devices\": [" +
                   Device(42, sim.Port(), 2000,
                          ", \"localPort\": " + std::to_string(localPort) + ", \"appSetting\": {\"b_mode\": 3}") +
                   "]}");
    const auto runs = [&](const char* rounds, int count) {
        for (int run = 0; run < count; ++run) {
            if (run > 0) std::this_thread::sleep_for(1500ms);
            SCOPED_TRACE(std::string(rounds) + " round(s), run " + std::to_string(run));
            const Result r = RunHost({"--config", "config.json", "--db", "h.db", "--rounds", rounds, "--seconds", "30"},
                                     work.Path().string(), 60s);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(WithPrefix(Lines(r.err), "oskvel-host: device 42: receive failed").empty()) << r.err;
            EXPECT_TRUE(WithPrefix(Lines(r.err), "oskvel-host: device 42: names").empty()) << r.err;
        }
    };
    runs("2", 2);
    sim.Stop();
    EXPECT_NE(sim.Stdout().find(" duplicates=0"), std::string::npos) << sim.Stdout();

    Simulator again({"--duplicate-cache-ms", "6000"});
    work.Write("config.json",
               "{\"devices\": [" +
                   Device(42, again.Port(), 2000,
                          ", \"localPort\": " + std::to_string(localPort) + ", \"appSetting\": {\"b_mode\": 3}") +
                   "]}");
    runs("1", 3);
    again.Stop();
    EXPECT_NE(again.Stdout().find(" duplicates=0"), std::string::npos) << again.Stdout();
}

// --no-names asks the devices nothing; the AI entries of the settings file still name the
// slots, in file order (the example file's nine), or by the slots their keys name.
TEST(HostNames, NoNamesStoresOnlyTheSettingsFileNames) {
    TempWorkDir work;
    work.Write("objects.txt", "22220 62 supply_temp\n");
    Simulator sim({"--objects", (work.Path() / "objects.txt").string()});
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("ini/7.ini",
               "[AI]\nvalue3 = 101-01-00101,Return air\n22244 = 101-01-00102,Flow\n"
               "fan = 101-01-00103,Fan\n[ALARM]\nf = 101-17-001\n");
    work.Write("config.json", "{\"devices\": [" + Device(42, sim.Port(), 2000) + ", " + Device(7, sim.Port(), 2000) +
                                  ", " + Device(9, sim.Port(), 2000, ", \"appSetting\": {\"b_mode\": 3}") + "]}");
    const Result r =
        RunHost({"--config", "config.json", "--db", "h.db", "--seconds", "4", "--no-names"}, work.Path().string(), 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(WithPrefix(Lines(r.err), "oskvel-host: device 42: names").empty()) << r.err;

    const std::vector<std::string> example = NamesOf(work.Path() / "h.db", 42);
    ASSERT_EQ(example.size(), 9u);
    EXPECT_EQ(example[0], "0|22220|NULL|NULL|Supply air temperature");
    EXPECT_EQ(example[8], "8|22244|NULL|NULL|Water flow rate");
    const std::vector<std::string> keyed = NamesOf(work.Path() / "h.db", 7);
    ASSERT_EQ(keyed.size(), 9u);
    EXPECT_EQ(keyed[0], "0|22220|NULL|NULL|NULL");
    EXPECT_EQ(keyed[3], "3|22229|NULL|NULL|Return air");
    EXPECT_EQ(keyed[8], "8|22244|NULL|NULL|Flow");
    EXPECT_TRUE(NamesOf(work.Path() / "h.db", 9).empty()) << "mode 3 reads no settings file";

    const std::string example42 = CsvHeader(work, "42");
    EXPECT_NE(example42.find(",value0:Supply air temperature,value1:Outdoor temperature,"), std::string::npos)
        << example42;
    EXPECT_EQ(CsvHeader(work, "9"),
              std::string("kind,seq,device,received_ms,received,record_stamp,") + kPlainColumns + "," + kEventColumns);
    // Two devices that name a slot differently leave it by its column; a device without names
    // leaves every slot so.
    const std::string both = CsvHeader(work, "42,7");
    EXPECT_NE(both.find(",value3,value4"), std::string::npos) << both;
    EXPECT_EQ(CsvHeader(work, "42,9"),
              std::string("kind,seq,device,received_ms,received,record_stamp,") + kPlainColumns + "," + kEventColumns);

    // The whole site in the long CSV: each device's rows by its own names, where the wide one
    // falls back to the columns.
    const Result site = RunHost({"history", "--db", "h.db", "--csv", "--long"}, work.Path().string());
    ASSERT_EQ(site.code, 0) << site.err;
    const std::vector<std::string> rows = Lines(site.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "device,seq,received_ms,received,index,instance,name,unit,value");
    std::map<std::string, std::vector<std::string>> byDeviceSlot;  // "42/3": name, unit
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream in(rows[i]);
        for (std::string part; std::getline(in, part, ',');) f.push_back(part);
        ASSERT_EQ(f.size(), 9u) << rows[i];
        byDeviceSlot[f[0] + "/" + f[4]] = {f[5], f[6], f[7]};
    }
    EXPECT_EQ(byDeviceSlot["42/0"], (std::vector<std::string>{"22220", "Supply air temperature", ""}));
    EXPECT_EQ(byDeviceSlot["42/3"], (std::vector<std::string>{"22229", "CO2 concentration", ""}));
    EXPECT_EQ(byDeviceSlot["7/3"], (std::vector<std::string>{"22229", "Return air", ""}));
    EXPECT_EQ(byDeviceSlot["7/8"], (std::vector<std::string>{"22244", "Flow", ""}));
    EXPECT_EQ(byDeviceSlot["9/4"], (std::vector<std::string>{"22232", "", ""}));
    EXPECT_EQ(byDeviceSlot.size(), 27u);
}

// The object-name and units of one input as a device may give them: a Character String of set 0
// or 5 (ISO 8859-1, read as UTF-8), another set named by number, an Unsigned where the units
// Enumerated belongs, no reply: each cause is about its own property, and a units request that
// times out says so rather than repeat the object-name's.
TEST(HostNamesRead, CharacterSetsTypesAndACauseForEachProperty) {
    using Bytes = LoopbackResponder::Bytes;
    const auto text = [](uint8_t set, const std::string& octets) {
        Bytes b;
        bacnet::AppendCharacterString(b, set, octets);
        return b;
    };
    Bytes enumerated, unsignedUnits;
    bacnet::AppendEnumerated(enumerated, 62);
    bacnet::AppendUnsigned(unsignedUnits, 62);
    const Bytes drop;  // no answer at all
    const struct {
        const char* name;
        Bytes nameValue, unitsValue;
        std::optional<std::string> objectName;
        std::optional<uint32_t> units;
        std::string nameCause, unitsCause, silent;
    } cases[] = {
        {"UTF-8 and an Enumerated", text(0, "B\xC3\xBCro"), enumerated, std::string("B\xC3\xBCro"), 62u, "", "", ""},
        {"ISO 8859-1", text(5, "B\xFCro 2 \xB0"), enumerated, std::string("B\xC3\xBCro 2 \xC2\xB0"), 62u, "", "", ""},
        {"UCS-2", text(4, std::string("\0B\0\xFC", 4)), enumerated, std::nullopt, 62u,
         "object-name is a Character String in character set 4 (UCS-2), which is not read: only 0 (UTF-8) and 5 (ISO "
         "8859-1) are",
         "", ""},
        {"units an Unsigned", text(0, "Supply"), unsignedUnits, std::string("Supply"), std::nullopt, "",
         "units is an Unsigned, not an Enumerated", ""},
        {"units unanswered", text(0, "Supply"), drop, std::string("Supply"), std::nullopt, "", "no reply within 300 ms",
         "units"},
        {"object-name unanswered", drop, drop, std::nullopt, std::nullopt, "no reply within 300 ms",
         "not asked: the object-name request got no reply", "object-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackResponder dev;
        const auto answerWith = [](const Bytes& value) {
            LoopbackResponder::Plan p;
            p.answer = LoopbackResponder::Answer::Drop;
            if (value.empty()) return p;
            p.crafted = [value](const bacnet::ReadPropertyRequest& rq) {
                Bytes apdu(128);
                apdu.resize(bacnet::EncodeReadPropertyAck(apdu.data(), apdu.size(), rq, {value.data(), value.size()}));
                Bytes frame(bacnet::kUnicastHeaderSize + apdu.size());
                frame.resize(bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, {apdu.data(), apdu.size()}));
                return std::vector<Bytes>{frame};
            };
            return p;
        };
        dev.SetPlanFor(1, answerWith(c.nameValue));
        dev.SetPlanFor(2, answerWith(c.unitsValue));
        bacnet::ClientConfig config;
        config.address = "127.0.0.1";
        config.port = dev.Port();
        config.apduTimeoutMs = 300;
        bacnet::ReadPropertyClient client(config);
        const host::ObjectNames n = host::ReadObjectNames(client, 22220, false);
        EXPECT_EQ(n.name, c.objectName);
        EXPECT_EQ(n.units, c.units);
        EXPECT_EQ(n.nameCause, c.nameCause);
        EXPECT_EQ(n.unitsCause, c.unitsCause);
        EXPECT_EQ(n.silent, c.silent);
        if (!c.silent.empty()) {
            EXPECT_EQ(host::SilentCause(n), c.silent + " of analog-input 22220: no reply within 300 ms");
        }
    }
}

// The one units table: every number the standard gives from 0 to 254, ascending and each once,
// each with a name and (but no-units) a symbol; read and discover show the names, the history
// the symbols, and a number it lacks is shown as the number.
TEST(HostNamesUnits, OneTableOfTheStandardsUnitsWithNameAndSymbol) {
    ASSERT_GE(bacnet::UnitsCount(), 420u);
    std::set<uint32_t> numbers;
    for (std::size_t i = 0; i < bacnet::UnitsCount(); ++i) {
        const bacnet::Units& u = bacnet::UnitsAt(i);
        if (i > 0) {
            EXPECT_LT(bacnet::UnitsAt(i - 1).number, u.number) << u.name;
        }
        numbers.insert(u.number);
        EXPECT_EQ(bacnet::FindUnits(u.number), &u);
        EXPECT_NE(std::string(u.name), "") << u.number;
        EXPECT_EQ(std::string(u.symbol).empty(), u.number == 95) << u.name;
    }
    for (uint32_t n = 0; n <= 254; ++n) EXPECT_EQ(numbers.count(n), 1u) << n;
    EXPECT_EQ(bacnet::FindUnits(255), nullptr);
    EXPECT_EQ(bacnet::FindUnits(4000), nullptr);  // a vendor's own

    const struct {
        uint32_t number;
        const char* name;
        const char* symbol;
    } cases[] = {
        {62, "degrees-celsius", "°C"},
        {64, "degrees-fahrenheit", "°F"},
        {29, "percent-relative-humidity", "%RH"},
        {133, "hectopascals", "hPa"},
        {84, "cubic-feet-per-minute", "CFM"},
        {89, "us-gallons-per-minute", "GPM"},
        {58, "inches-of-water", "inH₂O"},
        {50, "btus-per-hour", "BTU/h"},
        {19, "kilowatt-hours", "kWh"},
        {135, "cubic-meters-per-hour", "m³/h"},
        {63, "kelvin", "K"},
        {95, "no-units", ""},
        {47979, "microseconds", "µs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(bacnet::FindUnits(c.number), nullptr);
        EXPECT_EQ(bacnet::UnitsName(c.number), c.name);
        EXPECT_EQ(host::UnitsSymbol(c.number), c.symbol);
    }
    EXPECT_EQ(bacnet::UnitsName(4000), "");
    EXPECT_EQ(host::UnitsSymbol(4000), "units 4000");
    EXPECT_EQ(host::UnitsSymbol(65535), "units 65535");
    EXPECT_EQ(host::ValueLabel(22229, "supply_temp", 62), "supply_temp (°C)");
    EXPECT_EQ(host::ValueLabel(22229, "", 62), "analog-input 22229 (°C)");
    EXPECT_EQ(host::ValueLabel(22229, "", std::nullopt), "analog-input 22229");
    EXPECT_EQ(host::ValueLabel(22229, "flow", 95), "flow");
}

TEST(HostNamesOptions, DeviceListsAreIdsSeparatedByCommas) {
    struct Case {
        std::string text;
        std::vector<uint32_t> ids;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"42", {42}},
        {"42,43", {42, 43}},
        {"43,42,43", {43, 42}},
        {"0,4294967295", {0, 4294967295u}},
        {"", {}},
        {"42,", {}},
        {",42", {}},
        {"42,,43", {}},
        {"-1", {}},
        {"+1", {}},
        {"4294967296", {}},
        {"42 43", {}},
        {"99999999999", {}},
        {"0x2a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        if (c.ids.empty()) {
            try {
                host::ParseDeviceIds("--device", c.text);
                ADD_FAILURE() << "taken";
            } catch (const cmdline::UsageError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "--device needs device ids from 0 to 4294967295, comma-separated, not '" + c.text + "'");
            }
        } else {
            EXPECT_EQ(host::ParseDeviceIds("--device", c.text), c.ids);
        }
    }
}

TEST(HostNamesFile, BrokenOrSectionlessFilesNameNothing) {
    TempWorkDir work;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no AI section", "[ALARM]\nf = 101-17-001\n"},
        {"a line without =", "[AI]\nbroken\n"},
        {"AI entries without a name", "[AI]\nvalue0 = 101-01-001,\n"},
    };
    for (const auto& [what, text] : cases) {
        work.Write("f.ini", text);
        EXPECT_TRUE(host::IniSignalNames((work.Path() / "f.ini").string()).empty()) << what;
    }
    EXPECT_TRUE(host::IniSignalNames((work.Path() / "absent.ini").string()).empty());
}

}  // namespace
