// The options of `oskvel-host discover` and the words that explain them.
#include "host/discover/DiscoverOptions.h"

#include <arpa/inet.h>

#include "framework/standin/BacnetForeign.h"
#include "host/discover/DiscoverCommand.h"
#include "host/discover/Discovery.h"
#include "host/process/HostError.h"

namespace host {

namespace {

// Builds the option table of the discover command, from which the command line is turned into the
// fields of one DiscoverOptions. Each of the four helpers pairs a handler, which checks an
// option's text and then stores it, with two sample texts: one the handler takes and one it
// refuses. DiscoverTable joins these with ready-made values from cmdline, the rules on which
// options go together, the help text and the exit codes. The handlers hold references into the
// caller's DiscoverOptions, so that object must stay alive and in place for as long as the table
// can be used.
cmdline::Value Range(DiscoverOptions& o) {
    return {[&o](const std::string& option, const std::string& text) {
                const auto whoIs = ParseInstanceRange(text);
                // Refuse must not return: the lines below dereference the result without another
                // test. They also count on ParseInstanceRange setting both ends whenever it gives
                // a result.
                if (!whoIs) cmdline::Refuse(option, "LOW-HIGH, two instances 0-4194303 with LOW <= HIGH", text);
                // A separate flag is needed because every instance from 0 to 4194303 is a valid
                // end, so no value of low or high could mean that no range was given. With
                // "1000-1999" the three fields become true, 1000 and 1999; "0-0" is a range too.
                o.ranged = true;
                o.low = *whoIs->low;
                o.high = *whoIs->high;
            },
            "1000-1999", "2000-1000"};
}

// ParsePeer serves here only as a check: its result is dropped and the text is kept as typed. An
// address given without a port is therefore stored without one, and whoever reads the field has to
// parse it again and supply the default. A host name such as the second sample is refused, as only
// literals pass.
cmdline::Value Target(std::string& out) {
    return {[&out](const std::string& option, const std::string& text) {
                if (!ParsePeer(text)) cmdline::Refuse(option, "an address literal with an optional :PORT", text);
                out = text;
            },
            "127.0.0.1:47809", "localhost"};
}

cmdline::Value Broadcast(std::string& out) {
    return {[&out](const std::string& option, const std::string& text) {
                // inet_pton needs a place to write the parsed address; only its return value
                // matters here.
                in_addr unused{};
                // inet_pton returns 1 only for a full dotted address of four decimal parts, so the
                // short form in the second sample is refused, which inet_aton would have taken.
                // The check is one of form: whether an address is the broadcast address of some
                // subnet depends on a netmask, which the text does not carry.
                if (inet_pton(AF_INET, text.c_str(), &unused) != 1) {
                    cmdline::Refuse(option, "an IPv4 broadcast address", text);
                }
                out = text;
            },
            "192.168.1.255", "192.168.1"};
}

cmdline::Value Bbmd(std::string& out) {
    return {[&out](const std::string& option, const std::string& text) {
                // This goes through the BACnet layer's own parser, not ParsePeer, because a BBMD
                // has to be an IPv4 address while --target may be IPv6. As there, the text itself
                // is stored and the parsed form dropped.
                if (!bacnet::ParseBbmd(text)) {
                    cmdline::Refuse(option, "an IPv4 address literal with an optional :PORT", text);
                }
                out = text;
            },
            "192.168.2.1:47808", "bbmd.example"};
}

}  // namespace

// The handlers defined in this file write to the options only when they are called, not while the
// table is built. An option left out thus keeps the value the caller's object came with, and the
// defaults named in the help have to agree with those initial values.
cmdline::Command DiscoverTable(DiscoverOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "discover";
    c.summary = "find the BACnet devices on the network with Who-Is and list what each says of itself";
    // The adjacent literals join into one string, so each line break has to be written out. The
    // figures in it, such as 3 s, 47808, 16 devices and nine inputs, are typed by hand and must be
    // changed along with the code they describe, unlike the defaults below that are built from the
    // bacnet constants.
    c.about =
        "Sends one Who-Is and, for --timeout (3 s), hears the I-Ams that come back and reads the\n"
        "devices that sent them. Each device is printed as it is heard (by instance; an I-Am heard\n"
        "twice counts once), then, unless --no-objects, once it is read: its object-name and, for\n"
        "each of the nine analog inputs the plug-in reads, whether it exists, its object-name and\n"
        "its units:\n"
        "  device 1234 at 192.168.1.50:47808: max APDU 1476, segmentation none, vendor 999\n"
        "    name \"AHU-1\" (read with ReadPropertyMultiple)\n"
        "    analog-input 22220: \"Supply air\", units degrees-celsius\n"
        "    analog-input 22223: missing (Error object/unknown-object)\n"
        "  1 device answered\n"
        "When other devices were printed in between, a device's read lines come under its line\n"
        "printed again. The objects are asked for in one ReadPropertyMultiple; a device that\n"
        "refuses it or does not answer it is asked with one ReadProperty per property. Up to 16\n"
        "devices are read side by side; --timeout ends the reads too, and a device whose reads it\n"
        "cut says so. A device behind a BACnet router is listed, read and written with its\n"
        "network and MAC there (\"at 192.168.1.1:47808 network 5 mac 0a\").\n"
        "\n"
        "The Who-Is goes out from --local-port, by default a free port the kernel picks, which\n"
        "hears the I-Ams sent back to it. Many devices answer every Who-Is with a broadcast I-Am to\n"
        "their own port (47808, the --target's port or --port): discover listens for those too, on\n"
        "each broadcast address of this machine (BACnet/IPv6: the groups ff02::bac0 and ff05::bac0\n"
        "on --interface, or on the interface that leads to --target), sharing the port with any\n"
        "BACnet program that shares it. A program that holds the port without sharing it is named\n"
        "in a line: the broadcast I-Ams are then missed. While discover runs, such a program\n"
        "cannot bind it.\n"
        "\n"
        "A Ctrl-C (SIGINT, SIGTERM, SIGHUP) ends it early: the devices heard so far are listed and\n"
        "written, and it exits 128 + the signal. The kernel's count of datagrams it dropped for\n"
        "want of room (a burst of I-Ams beyond the receive buffer) is said, and makes the exit 1.\n"
        "\n"
        "Times take a unit, as 500ms or 3s; without one --timeout counts seconds (up to 60) and\n"
        "--apdu-timeout milliseconds (from 100), as ever, and a number that could be either is\n"
        "refused (read --timeout counts milliseconds).\n";
    // --ipv6 and --interface each need the other, and --keep-lacking needs --config-out even when
    // --ini-out is given. Both duration handlers receive milliseconds whatever unit was typed, so
    // the limit 3600000 is the 3600s of the help; the --apdu-timeout limit of 600000 fits an
    // unsigned long even at 32 bits, and the cast drops any fraction. --local-port takes 0, which
    // lets the kernel choose, while --port starts at 1 because nothing can be sent to port 0.
    c.options = {
        Option("--broadcast", "ADDR", Broadcast(o.broadcast),
               "the IPv4 broadcast address to send to (default 255.255.255.255, the local broadcast, which needs a "
               "default route; a subnet's own such as 192.168.1.255 leaves by the interface of that subnet, and also "
               "reaches devices that listen only on it)."),
        Option("--target", "ADDR[:PORT]", Target(o.target),
               "send the Who-Is to this one address instead (default port " + std::to_string(bacnet::kDefaultPort) + "); an IPv6 one speaks BACnet/IPv6 "
               "([::1]:47809, fe80::1%eth0). Only I-Ams from that address are taken, whether it answers to our port "
               "or by broadcast.")
            .Excludes("--broadcast"),
        Option("--ipv6", "", cmdline::Switch(o.ipv6),
               "BACnet/IPv6: send to the multicast group ff02::bac0 on --interface.")
            .Needs("--interface")
            .Excludes("--broadcast"),
        Option("--interface", "IF", cmdline::Text(o.interfaceName), "the interface of --ipv6's multicast, e.g. eth0.")
            .Needs("--ipv6"),
        Option("--port", "P", cmdline::Whole(1, 65535, o.port),
               "the devices' UDP port, for a broadcast or multicast (default " + std::to_string(bacnet::kDefaultPort) + "); --target names its own.")
            .Excludes("--target"),
        Option("--range", "LOW-HIGH", Range(o), "only devices whose instance lies in LOW-HIGH answer."),
        Option("--timeout", "TIME",
               cmdline::Duration(cmdline::TimeUnit::Seconds, 1, 3600000, false, [&o](double ms) { o.timeoutMs = ms; }),
               "how long the whole discover takes: the I-Ams heard and the devices' reads, at most 3600s (default "
               "3s; without a unit, seconds up to 60)."),
        Option("--apdu-timeout", "TIME",
               cmdline::Duration(cmdline::TimeUnit::Milliseconds, 1, 600000, true,
                                 [&o](double ms) { o.apduTimeoutMs = static_cast<unsigned long>(ms); }),
               "how long to wait for each device's answer to a read (default " + std::to_string(bacnet::kDefaultApduTimeoutMs) + "ms; without a unit, milliseconds "
               "from 100)."),
        Option("--local-port", "P", cmdline::Whole(0, 65535, o.localPort),
               "our UDP port (default 0: any free one). The devices' own port (" + std::to_string(bacnet::kDefaultPort) + ") hears their broadcasts itself, "
               "but no other program may hold it."),
        Option("--bbmd", "ADDR[:PORT]", Bbmd(o.bbmd),
               "register as a foreign device with this BBMD (default port " + std::to_string(bacnet::kDefaultPort) + ") and send the Who-Is through it as "
               "Distribute-Broadcast-To-Network, to reach the devices of the subnets it serves; their I-Ams come back "
               "forwarded by it. Without it, BACNET_BBMD_ADDRESS (with BACNET_BBMD_PORT) names one, as for "
               "bacnet-stack's tools; BACNET_BBMD_TTL (or BACNET_BBMD_TIMETOLIVE) sets the time-to-live, default " +
                   std::to_string(bacnet::kDefaultTimeToLiveSeconds) + " s, renewed at half of it. A BBMD that refuses (a NAK) or does not answer within --apdu-timeout "
               "is named, and nothing is sent. BACnet/IP only.")
            .Excludes("--broadcast"),
        Option("--no-objects", "", cmdline::Switch(o.noObjects), "only the I-Ams: read nothing from the devices."),
        Option("--config-out", "FILE", cmdline::Text(o.configOut, cmdline::Complete::File),
               "write a config with one device per instance heard, its id the device instance, its settings "
               "\"ip\", \"port\" (\"vmac\" on BACnet/IPv6, \"network\" and \"mac\" behind a router), as check "
               "and a run take it, and in \"discovered\" what discover found (its name; the inputs it lacks; that it "
               "was not read). A device that lacks one of the nine analog inputs is left out, since every round would "
               "fail at it; the summary says which."),
        Option("--keep-lacking", "", cmdline::Switch(o.keepLacking),
               "keep the devices that lack analog inputs in --config-out and --ini-out, with the inputs they lack in "
               "\"discovered\", which check reports as a problem.")
            .Needs("--config-out"),
        Option("--ini-out", "DIR", cmdline::Text(o.iniOut, cmdline::Complete::Directory),
               "write for each device read a settings file DIR/ID.ini (created with DIR when missing, replaced when "
               "there), whose AI entries name the nine values by the object-names the device gave; its signal ids are "
               "placeholders to replace with the controller's. In a site folder, --ini-out ini puts them where a run "
               "and check look."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // One code can stand for several outcomes, so each text lists all that end in it. These texts
    // must be kept in step with what RunDiscover returns and with the codes its HostErrors carry.
    c.exits = {{kExitOk, "at least one device answered"},
               {kExitFailure,
                "none did, the kernel dropped datagrams (the list may lack devices), no device heard "
                "could serve (no config written), the BBMD refused or did not answer, or no socket to "
                "send from"},
               {kExitUsage, "command line"},
               {kExitFiles, "the config file or a signal map cannot be written"}};
    // This is a note and not a row above because the code varies with the signal: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
    c.exitNote = "A SIGINT, SIGTERM or SIGHUP ends it with 128 + the signal, after the devices heard so far.";
    // Returning by value is fine for the handlers, since what they captured belongs to the
    // caller's options and not to this local.
    return c;
}

}  // namespace host
