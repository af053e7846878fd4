// oskvel-host refusing bad input: each case one line on stderr, its exit code, and nothing
// left behind (no device started, no database, trace or cache created).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "HostHarness.h"
#include "TempDir.h"
#include "host/command_line/CommandLine.h"
#include "host/files/OutputFile.h"

namespace {

using namespace harness;
using namespace std::string_literals;

// Cases whose fault lies elsewhere use this config, so that the refusal comes from the option,
// settings file, plug-in or output under test. Its one id is 42, which is why the settings file
// cases plant ini/42.ini and expect "device 42" in the line.
const char* const kGood = "{\"devices\": [{\"id\": 42}]}";

// Lists what is below a folder at any depth. Directory order is unspecified, so the names go into
// a set, and two listings of an unchanged folder compare equal. Only names are kept: a change of
// contents or size does not show.
std::set<std::string> Entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // relative() resolves symbolic links on both sides first. A work dir reached through a
        // link therefore gives the same short names, and an entry that is itself a link is
        // recorded by the path of its target.
        names.insert(std::filesystem::relative(e.path(), dir).string());
    }
    return names;
}

// One row of the table below. The rows are brace-initialised by position, so a field added or
// moved here changes the meaning of the rows.
struct BadInput {
    const char* name;
    // Keys are paths relative to the work dir, values the text to write. One more marker counts
    // besides those named beside the fields: "@EXAMPLE_INI" is replaced by the contents of the
    // file ExampleIni() names. A marker must be the whole value, except that "@LINK:" is matched
    // as a prefix.
    std::map<std::string, std::string> files;  // written below the work dir first; "@FIFO" makes a
                                               // FIFO, "@ZERO" a link to /dev/zero, "@LINK:T" a
                                               // link to T, "@BIG" a sparse file over 64 MiB
    std::vector<std::string> args;             // "@QVXHOST" stands for libqvxhost.so
    // The code tells what was refused: 2 the command line, 3 the config or a settings file, 4 the
    // plug-in, 5 a database, trace, cache directory or chart.
    int code;
    // Written without the newline, since it is compared with one element of Lines().
    std::string line;  // the one stderr line; a trailing '*' matches any rest
};

// Each row runs the real host in a work dir of its own: the files are laid out, the folder is
// listed, the host runs, then exit code, stderr, stdout and a second listing are checked. A new
// case needs only a new row, unless it calls for a new kind of file.
TEST(HostInput, EveryBadInputGetsOneLineAndItsExitCodeAndLeavesNothing) {
    // Kept as a string because it is used twice: as the argument put in for "@QVXHOST" and inside
    // the line expected back, where the loader's message quotes the path. It is a library that
    // loads but lacks get_providers.
    const std::string qvxhost = OSKVEL_QVXHOST_LIB;
    // Columns count from 1: in {"devices": [{"id": 42},]} the brace after 42 is column 23 and the
    // extra comma column 24. Texts holding a NUL need the s suffix, because a plain literal would
    // be cut at the NUL and the text-after-a-NUL case would become a good config. Some rows also
    // fix the order of checks: the chart rows name an h.db that does not exist, yet expect the
    // line about the chart. A plug-in given as p.so is expected back as ./p.so, for dlopen looks
    // up a name without a slash in the library path.
    const std::vector<BadInput> cases = {
        // command line: 2
        {"no config", {}, {}, 2, "oskvel-host: --config FILE is required (see --help)"},
        {"unknown option",
         {{"c.json", kGood}},
         {"--config", "c.json", "--colour"},
         2,
         "oskvel-host: unknown option --colour (see --help)"},
        {"value missing", {}, {"--config"}, 2, "oskvel-host: --config needs a value (see --help)"},
        {"zero rounds",
         {{"c.json", kGood}},
         {"--config", "c.json", "--rounds", "0"},
         2,
         "oskvel-host: --rounds needs a whole number from 1 to 1000000000, not '0' (see --help)"},
        {"seconds not a number",
         {{"c.json", kGood}},
         {"--config", "c.json", "--seconds", "soon"},
         2,
         "oskvel-host: --seconds needs a number of seconds above 0, not 'soon' (see --help)"},
        {"option twice",
         {{"c.json", kGood}},
         {"--config", "c.json", "--db", "a.db", "--db=b.db"},
         2,
         "oskvel-host: --db is given twice (see --help)"},
        // config: 3
        {"config missing",
         {},
         {"--config", "missing.json"},
         3,
         "oskvel-host: cannot read config missing.json: No such file or directory"},
        {"config is a directory",
         {{"d/x", ""}},
         {"--config", "d"},
         3,
         "oskvel-host: cannot read config d: Is a directory"},
        {"config a FIFO",
         {{"c.json", "@FIFO"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: cannot read config c.json: not a regular file (a FIFO)"},
        {"config a link to /proc/kmsg, whose read never ends",
         {{"c.json", "@LINK:/proc/kmsg"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: cannot read config c.json: a file of /proc, not a regular file"},
        {"config a file of /sys",
         {},
         {"--config", "/sys/devices/system/cpu/online"},
         3,
         "oskvel-host: cannot read config /sys/devices/system/cpu/online: a file of /sys, not a regular file"},
        {"config over 64 MiB",
         {{"c.json", "@BIG"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json is 67108865 bytes, more than the 64 MiB the host reads"},
        // The example's signal map given where the config goes: named for what it is.
        {"an INI settings file as the config",
         {{"ini/oskvel.ini", "@EXAMPLE_INI"}},
         {"--config", "ini/oskvel.ini"},
         3,
         "oskvel-host: config ini/oskvel.ini is an INI settings file (a device's signal map, which each device reads "
         "from ./ini/ itself), not a config: --config takes JSON, {\"devices\": [{\"id\": 42, \"settings\": "
         "{...}}]}"},
        {"an INI file without comments, in check",
         {{"42.ini", "[AI]\nsupply = 101-01-001,Supply\n[ALARM]\nf = 101-17-001\n"}},
         {"check", "--config", "42.ini"},
         3,
         "oskvel-host: config 42.ini is an INI settings file (a device's signal map, which each device reads from "
         "./ini/ itself), not a config: --config takes JSON, {\"devices\": [{\"id\": 42, \"settings\": {...}}]}"},
        {"a JSON array is no INI file",
         {{"c.json", "[\"devices\"]"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: the top level must be an object with \"devices\""},
        {"comment after the config",
         {{"c.json", "{\"devices\": [{\"id\": 42}]} // one device\n"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 27: a comment, which strict JSON does not allow"},
        {"comment before a member (jsoncpp skips it whatever it is told)",
         {{"c.json", "{\n  // the devices\n  \"devices\": [{\"id\": 42}]\n}\n"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 2, Column 3: a comment, which strict JSON does not allow"},
        {"block comment as a value",
         {{"c.json", "{\"devices\": [{\"id\": /* 42 */ 43}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 21: a comment, which strict JSON does not allow"},
        // strict JSON: what jsoncpp lets through, each with where and why
        {"trailing comma in an array",
         {{"c.json", "{\"devices\": [{\"id\": 42},]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 24: a trailing comma before ']', which strict JSON does not allow"},
        {"trailing comma in an object",
         {{"c.json", "{\"devices\": [{\"id\": 42,}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 23: a trailing comma before '}', which strict JSON does not allow"},
        {"NUL inside a string",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\0x\"}}]}"s}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 54: a NUL byte inside a string"},
        {"text after a NUL",
         {{"c.json", "{\"devices\": [{\"id\": 42}]}\0garbage"s}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 26: a NUL byte, which JSON text cannot hold"},
        {"raw control character in a string",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\t\"}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 54: a raw control character (0x09) inside a string; write it as "
         "\\u0009"},
        {"invalid UTF-8",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"name\": \"\xC3(\"}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 47: invalid UTF-8 (byte 0xc3)"},
        {"UTF-8 of a surrogate",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"name\": \"\xED\xA0\x80\"}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 47: invalid UTF-8 (byte 0xed)"},
        {"overlong UTF-8 on line 2",
         {{"c.json", "{\"devices\": [{\"id\": 42,\n \"settings\": {\"name\": \"\xC0\xAF\"}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 2, Column 24: invalid UTF-8 (byte 0xc0)"},
        // A byte order mark is skipped: what follows is read and placed as if it were not there.
        {"byte order mark, then a bad id",
         {{"c.json", "\xEF\xBB\xBF{\"devices\": [{\"id\": 4.5}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not 4.5"},
        {"JSON syntax",
         {{"c.json", "{\n  \"devices\": [\n    {\"id\": 42,, \"settings\": {}}\n  ]\n}\n"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 3, Column 15: Missing '}' or object member name"},
        {"JSON cut short",
         {{"c.json", "{\"devices\": [{\"id\": 42}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 24: *"},
        {"duplicate key",
         {{"c.json", "{\"devices\": [{\"id\": 1, \"id\": 2}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: Line 1, Column 24: Duplicate key: 'id'"},
        {"no devices member",
         {{"c.json", "[]"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: the top level must be an object with \"devices\""},
        {"empty devices",
         {{"c.json", "{\"devices\": []}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: \"devices\" must be a non-empty array"},
        {"device without id",
         {{"c.json", "{\"devices\": [{\"id\": 1}, {\"settings\": {}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[1] has no \"id\""},
        {"id as text",
         {{"c.json", "{\"devices\": [{\"id\": \"42\"}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not \"42\""},
        {"negative id",
         {{"c.json", "{\"devices\": [{\"id\": -1}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not -1"},
        {"id 42.0",
         {{"c.json", "{\"devices\": [{\"id\": 42.0}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not 42.0"},
        {"id 1e3",
         {{"c.json", "{\"devices\": [{\"id\": 1e3}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not 1e3"},
        {"id 4.2e1",
         {{"c.json", "{\"devices\": [{\"id\": 4.2e1}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not 4.2e1"},
        {"id 042",
         {{"c.json", "{\"devices\": [{\"id\": 042}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not 042"},
        {"id -0",
         {{"c.json", "{\"devices\": [{\"id\": -0}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"id\" must be a whole number from 0 to 4294967295, not -0"},
        {"duplicate id",
         {{"c.json", "{\"devices\": [{\"id\": 42}, {\"id\": 7}, {\"id\": 42}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[2]: duplicate id 42 (devices[0] has it too)"},
        {"settings not an object",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"settings\": [1]}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: \"settings\" must be an object"},
        {"misspelt member",
         {{"c.json", "{\"devices\": [{\"id\": 42, \"setting\": {}}]}"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: config c.json: devices[0]: unknown member \"setting\"; did you mean \"settings\"?"},
        // a settings file InitSetting would never finish reading: 3, before any device starts
        {"settings file a FIFO",
         {{"c.json", kGood}, {"ini/42.ini", "@FIFO"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: device 42: settings file ./ini/42.ini is not a regular file (a FIFO) and reading it would "
         "not end; refused before any device starts"},
        {"settings file a FIFO, in check",
         {{"c.json", kGood}, {"ini/42.ini", "@FIFO"}},
         {"check", "--config", "c.json"},
         3,
         "oskvel-host: device 42: settings file ./ini/42.ini is not a regular file (a FIFO) and reading it would "
         "not end; refused before any device starts"},
        {"settings file /dev/zero, by model",
         {{"c.json", kGood}, {"ini/karsin/oskvel.ini", "@ZERO"}},
         {"--config", "c.json", "--db", "h.db"},
         3,
         "oskvel-host: device 42: settings file ./ini/karsin/oskvel.ini is not a regular file (a character "
         "device) and reading it would not end; refused before any device starts"},
        {"settings file a link to /proc/kmsg",
         {{"c.json", kGood}, {"ini/42.ini", "@LINK:/proc/kmsg"}},
         {"--config", "c.json"},
         3,
         "oskvel-host: device 42: settings file ./ini/42.ini is a file of /proc, not a regular file, and reading it "
         "may not end; refused before any device starts"},
        {"settings file over 64 MiB",
         {{"c.json", kGood}, {"ini/42.ini", "@BIG"}},
         {"check", "--config", "c.json"},
         3,
         "oskvel-host: device 42: settings file ./ini/42.ini is 67108865 bytes, more than the 64 MiB the host reads; "
         "refused before any device starts"},
        // plug-in: 4, with the loader's text
        {"plug-in a FIFO, which dlopen would wait on",
         {{"c.json", kGood}, {"p.so", "@FIFO"}},
         {"--config", "c.json", "--plugin", "p.so"},
         4,
         "oskvel-host: cannot load plug-in: ./p.so: not a regular file (a FIFO)"},
        {"plug-in missing",
         {{"c.json", kGood}},
         {"--config", "c.json", "--plugin", "nope.so"},
         4,
         "oskvel-host: cannot load plug-in: ./nope.so: cannot open shared object file: No such file or directory"},
        {"plug-in not a library",
         {{"c.json", kGood}},
         {"--config", "c.json", "--plugin", "c.json"},
         4,
         "oskvel-host: cannot load plug-in: ./c.json: *"},
        {"plug-in without get_providers",
         {{"c.json", kGood}},
         {"--config", "c.json", "--plugin", "@QVXHOST"},
         4,
         "oskvel-host: plug-in has no get_providers: " + qvxhost + ": undefined symbol: get_providers"},
        // database, trace, cache: 5
        {"database directory missing",
         {{"c.json", kGood}},
         {"--config", "c.json", "--db", "nodir/h.db"},
         5,
         "oskvel-host: cannot open database nodir/h.db (--db): no such folder nodir"},
        {"database not a database",
         {{"c.json", kGood}, {"h.db", "not a database, just text long enough......"}},
         {"--config", "c.json", "--db", "h.db"},
         5,
         "oskvel-host: cannot open database h.db (--db): file is not a database"},
        {"trace directory missing",
         {{"c.json", kGood}},
         {"--config", "c.json", "--trace", "nodir/t.jsonl"},
         5,
         "oskvel-host: cannot open trace file nodir/t.jsonl: no such folder nodir"},
        {"trace a FIFO",
         {{"c.json", kGood}, {"t.jsonl", "@FIFO"}},
         {"--config", "c.json", "--db", "h.db", "--trace", "t.jsonl"},
         5,
         "oskvel-host: cannot open trace file t.jsonl: not a regular file (a FIFO)"},
        {"trace a device",
         {{"c.json", kGood}},
         {"--config", "c.json", "--db", "h.db", "--trace", "/dev/full"},
         5,
         "oskvel-host: cannot open trace file /dev/full: not a regular file (a character device)"},
        {"trace a file of /proc",
         {{"c.json", kGood}},
         {"--config", "c.json", "--db", "h.db", "--trace", "/proc/self/comm"},
         5,
         "oskvel-host: cannot open trace file /proc/self/comm: a file of /proc, not a regular file"},
        {"database a file of /proc",
         {{"c.json", kGood}},
         {"--config", "c.json", "--db", "/proc/self/comm"},
         5,
         "oskvel-host: cannot open database /proc/self/comm (--db): a file of /proc, not a regular file"},
        {"cache directory is a file",
         {{"c.json", kGood}},
         {"--config", "c.json", "--cache-dir", "c.json"},
         5,
         "oskvel-host: cannot use cache directory c.json: not a folder (a regular file)"},
        {"trace fails after the cache directory is made",
         {{"c.json", kGood}},
         {"--config", "c.json", "--cache-dir", "cache", "--trace", "nodir/t.jsonl"},
         5,
         "oskvel-host: cannot open trace file nodir/t.jsonl: no such folder nodir"},
        // history
        {"history without --db", {}, {"history"}, 2, "oskvel-host: history needs --db FILE (see --help)"},
        {"history of a missing database",
         {},
         {"history", "--db", "nope.db"},
         5,
         "oskvel-host: cannot open database nope.db (--db): no such file; history reads the database a run wrote (its --db)"},
        {"chart to a FIFO, which fopen would wait on",
         {{"x.svg", "@FIFO"}},
         {"history", "--db", "h.db", "--device", "42", "--svg", "x.svg"},
         5,
         "oskvel-host: cannot write chart x.svg: not a regular file (a FIFO)"},
        {"chart to a file of /proc",
         {},
         {"history", "--db", "h.db", "--device", "42", "--svg", "/proc/self/comm"},
         5,
         "oskvel-host: cannot write chart /proc/self/comm: a file of /proc, not a regular file"},
        {"history of another file",
         {{"h.db", "not a database, just text long enough......"}},
         {"history", "--db", "h.db"},
         5,
         "oskvel-host: cannot read history from h.db: file is not a database"},
    };

    // The ASSERT macros in this loop return from the whole test, so a case that fails one also
    // stops the cases after it; a failed EXPECT lets the loop go on.
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that nothing one case plants or leaves can turn up in the
        // listing of the next.
        TempWorkDir work;
        for (const auto& [path, text] : c.files) {
            // These markers need something other than a plain write. "@EXAMPLE_INI" is left out on
            // purpose: it ends up as ordinary text and is handled in the last branch. rfind with
            // position 0 can match only at the start, so it is a prefix test.
            if (text == "@FIFO" || text == "@ZERO" || text == "@BIG" || text.rfind("@LINK:", 0) == 0) {
                const std::filesystem::path p = work.Path() / path;
                // mkfifo and create_symlink do not make missing parents, and paths such as
                // ini/karsin/oskvel.ini lie two folders down. For a file at the top this is the
                // work dir itself, which exists already, and the call does nothing.
                std::filesystem::create_directories(p.parent_path());
                if (text == "@FIFO") {
                    // Asserted, because without the FIFO the case would test a missing file
                    // instead.
                    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << path;
                } else if (text == "@BIG") {
                    // The file has to exist before it can be resized; the single byte also makes
                    // it start like a JSON object.
                    work.Write(path, "{");
                    // 64 << 20 is 67108864, so the file is 67108865 bytes, one over the limit and
                    // the number the expected lines quote. The added length reads as zeros and
                    // normally takes no disk space. Another size here means another number in the
                    // table.
                    std::filesystem::resize_file(p, (64u << 20) + 1);  // sparse
                } else {
                    // "@LINK:" is six characters long, so "@LINK:/proc/kmsg" gives /proc/kmsg.
                    // Making a link does not open its target, so nothing blocks here; only a
                    // reader of the link could.
                    std::filesystem::create_symlink(text == "@ZERO" ? "/dev/zero" : text.substr(6), p);
                }
            } else {
                work.Write(path, text == "@EXAMPLE_INI" ? ReadFile(ExampleIni()) : text);
            }
        }
        // Taken after the inputs are in place and before the host starts, so that the planted
        // files do not count as left behind.
        const std::set<std::string> before = Entries(work.Path());
        // The table is const, so the marker is replaced in a copy.
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            // Only a whole argument is replaced; a form such as --plugin=@QVXHOST would reach the
            // host as it stands.
            if (a == "@QVXHOST") a = qvxhost;
        }

        // The host runs inside the work dir, so the relative names in the table resolve there and
        // come back in its messages without the changing name of the temporary folder.
        const Result r = RunHost(args, work.Path().string());
        // No code means the host did not end, as it might if it waited on a FIFO or kept reading
        // an endless file. The code is read on the next line, so this must come first.
        ASSERT_TRUE(r.code.has_value()) << "did not end";
        EXPECT_EQ(*r.code, c.code) << r.err;
        const std::vector<std::string> err = Lines(r.err);
        // Asserted, because err[0] is read below. It also fails on a second line, for instance a
        // message printed by a later stage after the refusal.
        ASSERT_EQ(err.size(), 1u) << r.err;
        // The star stands for words that belong to the JSON library or the loader. For
        // "oskvel-host: cannot load plug-in: ./c.json: *" the part before the star must match
        // exactly. The test for empty keeps back() from being called on an empty string.
        if (!c.line.empty() && c.line.back() == '*') {
            EXPECT_EQ(err[0].substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << err[0];
            // The prefix alone is not enough: at least one character has to follow it, so a line
            // that stops after "./c.json: " fails.
            EXPECT_GT(err[0].size(), c.line.size() - 1) << "no reason given";
        } else {
            EXPECT_EQ(err[0], c.line);
        }
        // A refused run prints nothing on stdout, so output here means that the run went further
        // than it should have.
        EXPECT_EQ(r.out, "") << "a device ran";
        // Checks both ways: a new name fails, and so does a planted file that is gone. The case of
        // a trace FIFO also passes --db h.db, so a database created before the trace was refused
        // would show here; in the nodir/t.jsonl case with --cache-dir the same holds for the
        // folder cache.
        EXPECT_EQ(Entries(work.Path()), before) << "a refused run left files behind";
    }
}

// A header of a shared object built for `machine`, long enough for the loader to read it.
std::string ElfHeader(uint16_t machine, bool is64) {
    // 64 bytes is the length of a 64-bit ELF header; the 32-bit one is 52 bytes and fits too.
    // Fields not set below stay zero, so there are no segments or sections: the header says what
    // the file is, but there is nothing to load.
    std::string h(64, '\0');
    // The literal is in two parts because a hex escape takes as many hex digits as follow, and the
    // E of ELF is one. Four characters replace four, so the length stays 64.
    h.replace(0, 4,
              "\x7f"
              "ELF");
    // 2 marks a 64-bit object, 1 a 32-bit one. It must agree with the machine the caller passes,
    // since a loader looks at both.
    h[4] = is64 ? 2 : 1;  // EI_CLASS
    h[5] = 1;             // little-endian
    h[6] = 1;             // EV_CURRENT
    // The type is a two-byte field, low byte first, so the zero already at offset 17 completes it.
    h[16] = 3;            // ET_DYN
    // The machine number is stored low byte first at offsets 18 and 19: 183 becomes b7 00 and 243
    // becomes f3 00. The cast keeps the bits even where char is signed and the value is above 127.
    h[18] = static_cast<char>(machine & 0xff);
    h[19] = static_cast<char>(machine >> 8);
    return h;
}

// A plug-in built for another machine is named for what it is before the loader tries it: the
// loader's own words are "wrong ELF class: ELFCLASS32", or "No such file or directory" for a
// file that is there. The cross builds' own objects are tried too where they have been built.
TEST(HostInput, APluginOfAnotherArchitectureIsNamedForWhatItIs) {
#if defined(__x86_64__)
    // The host's own name for the machine it was built for. It must be spelt exactly as in the
    // expected lines below, because it is both part of them and the key by which this machine's
    // own row is taken out.
    const std::string own = "x86-64";
#elif defined(__aarch64__)
    const std::string own = "ARM (64-bit)";
#elif defined(__arm__)
    const std::string own = "ARM (32-bit)";
#else
    // The skip returns from the test at run time, but the code after it still has to compile,
    // hence the empty name declared next.
    GTEST_SKIP() << "no foreign architecture is known for this build's machine";
    const std::string own;
#endif
    // An empty header marks a real object found on disk, whose file is then a full path; otherwise
    // file is a name in the work dir and header its whole contents.
    struct Case {
        std::string file, header, line;
    };
    const std::string tail = ", this host is " + own + ": use the dev host of that build";
    // Three rows are for machines that have a build of their own to point to, so the line names
    // that build. The last is for a machine the host has no name for: it gives the number, word
    // size and byte order, and only qemu is left as advice.
    std::vector<Case> cases = {
        {"armhf.so", ElfHeader(40, false), "built for ARM (32-bit)" + tail + " (`./run cross armhf`) or qemu"},
        {"arm64.so", ElfHeader(183, true), "built for ARM (64-bit)" + tail + " (`./run cross arm64`) or qemu"},
        {"x86-64.so", ElfHeader(62, true),
         "built for x86-64" + tail + " (the default build, build/default/oskvel-host) or qemu"},
        {"riscv.so", ElfHeader(243, true), "built for ELF machine 243 (64-bit, little-endian)" + tail + " or qemu"},
    };
    // An object for this very machine is not foreign, so its row goes. On x86-64 the row starting
    // "built for x86-64," is removed. The comma makes the whole name match, not just the start of
    // a longer one.
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&own](const Case& c) { return c.line.rfind("built for " + own + ",", 0) == 0; }),
                cases.end());
    // One of the four rows must have gone. If the wording of own and of the rows drift apart,
    // nothing is removed and this fails first, with a clearer cause than the runs below.
    ASSERT_EQ(cases.size(), 3u);
    TempWorkDir work;
    work.Write("c.json", kGood);
    // Must come before the real objects are added: those have an empty header and a path outside
    // the work dir, and are only to be read.
    for (const Case& c : cases) work.Write(c.file, c.header);
    // The real objects of the cross builds beside this one, where they have been built.
    const std::filesystem::path builds = std::filesystem::path(Env("OSKVEL_BUILD_DIR")).parent_path();
    for (const char* arch : {"armhf", "arm64"}) {
        // The builds are expected side by side: with OSKVEL_BUILD_DIR at build/default, the armhf
        // object is looked for at build/cross-armhf/oskvel.so.
        const std::filesystem::path built = builds / ("cross-" + std::string(arch)) / "oskvel.so";
        // Looked up afresh for each architecture, because the push_back below may move the
        // vector's elements and leave an older pointer dangling. It stays null when the row was
        // removed as this machine's own.
        const Case* same = nullptr;
        for (const Case& c : cases) {
            if (c.file == std::string(arch) + ".so") same = &c;
        }
        // With an error code, a path that cannot be examined counts as no file instead of
        // throwing, so a tree without cross builds just runs the made-up headers.
        std::error_code ec;
        if (same == nullptr || !std::filesystem::is_regular_file(built, ec)) continue;
        // The real object has to give the same words as the made-up header for its architecture,
        // so the line is copied from that row. The copy is complete before the vector grows.
        cases.push_back({built.string(), "", same->line});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The made-up files are passed with ./ in front and the built ones by their full path.
        // Both hold a slash, so the message is expected to repeat the path just as it was given.
        const std::string path = c.header.empty() ? c.file : "./" + c.file;
        // The empty string stands for a plain run, which has no command word. check has to refuse
        // the plug-in with the same code and words.
        for (const char* command : {"", "check"}) {
            std::vector<std::string> args = {"--config", "c.json", "--plugin", path};
            // The command word has to come before the options.
            if (*command != '\0') args.insert(args.begin(), command);
            const Result r = RunHost(args, work.Path().string());
            // The code is optional, and an empty one does not equal 4, so a host that did not end
            // fails here too.
            EXPECT_EQ(r.code, 4) << r.err;
            // All of stderr is compared, newline included, so an extra line from the loader would
            // fail.
            EXPECT_EQ(r.err, "oskvel-host: cannot load plug-in: " + path + ": " + c.line + "\n");
        }
    }
}

// Here the config exists and is a regular file, so the refusal can come only from opening it, and
// the reason is the system's own text for that error.
TEST(HostInput, UnreadableConfigIsRefused) {
    // Mode bits do not stop root from reading, so the config would be accepted and the case would
    // prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempWorkDir work;
    work.Write("c.json", kGood);
    // Replaces the mode with 0000. That shuts out the owner as well, which matters because the
    // host runs as the user who made the file.
    std::filesystem::permissions(work.Path() / "c.json", std::filesystem::perms::none);
    const Result r = RunHost({"--config", "c.json"}, work.Path().string());
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "oskvel-host: cannot read config c.json: Permission denied\n");
}

// A database the host cannot open is named by its cause and the option, in a person's words,
// never SQLite's "unable to open database file". Run as root, the host runs as nobody here, for
// whom a folder's permissions count.
TEST(HostInput, DatabaseErrorsNameTheirCauseAndTheOption) {
    const bool root = ::geteuid() == 0;
    // Without setpriv there is no way here to give up root, and as root the read-only cases would
    // be able to write.
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv to run as nobody";
    // The expected text depends on who runs the test. As an ordinary user the host shares this
    // process's user, so the host's own function supplies the name; as root the child is switched
    // to nobody.
    const std::string user = root ? "user nobody" : host::UserName();
    // line leaves out the "oskvel-host: " in front and the newline behind, which are added when it
    // is compared.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a run's folder that does not exist",
         {"--config", "c.json", "--db", "nodir/h.db"},
         "cannot open database nodir/h.db (--db): no such folder nodir"},
        {"a run's folder this user may not write",
         {"--config", "c.json", "--db", "ro/h.db"},
         "cannot open database ro/h.db (--db): permission denied for " + user +
             ": cannot create files in folder ro (mode 0555)"},
        {"a run's database this user may not write",
         {"--config", "c.json", "--db", "ro.db"},
         "cannot open database ro.db (--db): read-only for " + user + " (mode 0444)"},
        {"history of a database that does not exist",
         {"history", "--db", "h.db"},
         "cannot open database h.db (--db): no such file; history reads the database a run wrote (its --db)"},
        {"history in a folder that does not exist",
         {"history", "--db", "nodir/h.db"},
         "cannot open database nodir/h.db (--db): no such folder nodir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        work.Write("c.json", kGood);
        // Empty on purpose: SQLite takes a file of no bytes as a new, empty database, so the only
        // thing wrong with it is its mode.
        work.Write("ro.db", "");
        // The modes are set by chmod after everything is created, because the umask would alter
        // modes given at creation and the expected lines quote 0555 and 0444 exactly. The work dir
        // itself is opened to 0755 so that nobody can enter it; otherwise each case run as root
        // would fail on the folder above.
        std::filesystem::create_directory(work.Path() / "ro");
        ::chmod((work.Path() / "ro").c_str(), 0555);
        ::chmod((work.Path() / "ro.db").c_str(), 0444);
        ::chmod(work.Path().c_str(), 0755);
        // The command is built by hand instead of through RunHost, because a program may have to
        // go in front of it to change the user.
        std::vector<std::string> argv = TargetCommand([&] {
            std::vector<std::string> a = {HostExe(), "--plugin", PluginPath()};
            // For history the command word must follow the program directly, so "--plugin" and its
            // path, elements 1 and 2, are taken out again. The end of the range, begin() + 3, is
            // not itself erased. front() needs each row to have at least one argument.
            if (c.args.front() == "history") a.erase(a.begin() + 1, a.begin() + 3);
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        // Put in front last, so that it starts the whole command. 65534 is the id of nobody, and
        // --clear-groups drops root's other groups, which might still grant access. setpriv
        // replaces itself with the command, so the exit code read below is the host's.
        if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        ChildProcess host(argv, work.Path().string());
        EXPECT_EQ(host.Wait(std::chrono::seconds(30)), 5) << host.Stderr();
        EXPECT_EQ(host.Stderr(), "oskvel-host: " + c.line + "\n");
        // SQLite by default creates a missing file when it opens one, so a history of a database
        // that is not there could leave an empty h.db behind. The next check does the same for the
        // folder that may not be written.
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "h.db"));
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "ro/h.db"));
    }
}

// Every option of every command, as its table declares it, in that command's --help; the ones
// for the build only in none.
TEST(HostInput, HelpExplainsEveryOption) {
    TempWorkDir work;
    // Nothing is parsed into it; the table just needs an object to be built around. It is declared
    // before the table and so outlives it.
    host::CommandLine scratch;
    // Taken from the host's own code, so an option added there is checked here without a change to
    // this test. The help text itself comes from running the program, which ties the two together.
    const cmdline::Program table = host::CommandTable(scratch, "");
    for (const cmdline::Command& command : table.commands) {
        // The command with the empty name is the plain run. Its help is asked for with --help
        // alone, the others' with their name in front.
        SCOPED_TRACE(command.name.empty() ? "run" : command.name);
        std::vector<std::string> args = {"--help"};
        if (!command.name.empty()) args.insert(args.begin(), command.name);
        const Result r = RunHost(args, work.Path().string());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 yields 0 only if the output starts with this text, so nothing may
        // be printed before the usage line.
        EXPECT_EQ(r.out.rfind("usage: oskvel-host" + (command.name.empty() ? "" : " " + command.name), 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\nExit codes: "), std::string::npos) << r.out;
        for (const cmdline::Option& o : command.options) {
            // Rebuilds the start of an option's line in the help. An option --db with meta FILE
            // and no alias gives a newline, two spaces and "--db FILE ". The leading newline keeps
            // a mention inside another option's text from counting, and the trailing space keeps a
            // longer name from matching.
            const std::string listed =
                "\n  " + (o.alias.empty() ? "" : o.alias + ", ") + o.name + (o.meta.empty() ? "" : " " + o.meta) + " ";
            // One comparison covers both directions: a listed option must be found and a hidden
            // one must not.
            EXPECT_EQ(r.out.find(listed) != std::string::npos, !o.hidden) << o.name << "\n" << r.out;
        }
        // Only the plain help has to list the commands as well, each on its own line with the same
        // two-space indent; the nameless one is passed over.
        if (command.name.empty()) {
            for (const cmdline::Command& other : table.commands) {
                if (other.name.empty()) continue;
                EXPECT_NE(r.out.find("\n  " + other.name + " "), std::string::npos) << other.name;
            }
        }
    }
    // The default plug-in is the one next to the host.
    const Result run = RunHost({"--help"}, work.Path().string());
    // The text up to the last slash is the host's folder: a host at /b/oskvel-host must show
    // /b/oskvel.so. This relies on HostExe() giving a path with a slash in it.
    const std::string host = HostExe();
    EXPECT_NE(run.out.find(host.substr(0, host.rfind('/')) + "/oskvel.so"), std::string::npos) << run.out;
}

}  // namespace
