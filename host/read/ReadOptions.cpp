// The options of `oskvel-host read` and the words that explain them.
#include "host/read/ReadOptions.h"

#include "bacnet/Protocol.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetForeign.h"
#include "host/process/HostError.h"

namespace host {

// Builds the table that ties the command line of `read` to a ReadOptions owned by the caller.
// Parsing with the table fills `o`, and RunRead then takes that same object, turns the link values
// into a device's settings and has ParseLinkSettings judge them. Link values such as the port or a
// VMAC are therefore kept as text here, while the timeout and the instances are given their ranges
// in the table. A link member left empty stays out of the settings, so the wording of a default in
// the help has to agree with what the settings parser and the client do without that member.
cmdline::Command ReadTable(ReadOptions& o) {
    using cmdline::Option;
    // Two options below convert their value before storing it. The timeout arrives as a double in
    // milliseconds and is written back as whole digits: 0.5s becomes 500, then the text "500",
    // which SettingValue later turns into the integer apduTimeoutMs. Instances are appended in the
    // order given and duplicates are kept, so naming 22220 twice reads it twice; an empty list
    // makes RunRead take oskvel_facts::kInstances. --network and --mac need each other, as a
    // routed address takes both.
    cmdline::Command c;
    // RunRead's errors and its lines on standard error spell out the prefix "read: " themselves,
    // so a new name here has to be carried over there.
    c.name = "read";
    c.summary = "read each analog input's present value once and print it or the cause, to test the wiring";
    // The sample lines follow TextLine: the value or the cause, then the round trip with one
    // decimal, so 1234 microseconds show as 1.2 ms. A change to that format belongs here too.
    c.about =
        "A wiring test: reads the present value of each analog input once, one ReadProperty\n"
        "after the other, on the same BACnet client a run's devices use, and prints one line\n"
        "per object with the value or the cause, and the round trip:\n"
        "  analog-input 22220: 20.5 (1.2 ms)\n"
        "  analog-input 22229: Error object/unknown-object (0.8 ms)\n"
        "  analog-input 22232: no reply within 3000 ms (3000.4 ms)\n"
        "The options are checked as a device's \"ip\", \"port\", \"localPort\", \"apduTimeoutMs\",\n"
        "\"apduRetries\", \"vmac\", \"localVmac\", \"network\", \"mac\", \"bbmd\" and \"deviceInstance\"\n"
        "settings are; nothing falls back to a default. Without --ip, --device-instance N finds the\n"
        "device by a Who-Is for N alone (through the BBMD with --bbmd) and reads it where its I-Am\n"
        "came from. Lines about the link itself (where the device was found, the BBMD's answer, a\n"
        "device that is not the one asked for) go to standard error.\n";
    // The link values stay text: the read checks them as a device checks its settings.
    c.options = {
        Option("--ip", "ADDRESS", cmdline::Text(o.ip),
               "the device: an IPv4 or IPv6 address literal (IPv6 speaks BACnet/IPv6), or the BACnet router in "
               "front of it with --network and --mac. Without it, --device-instance finds the device."),
        Option("--port", "P", cmdline::Text(o.port),
               "its UDP port, 1-65535 (default " + std::to_string(bacnet::kDefaultPort) + ")."),
        Option("--local-port", "P", cmdline::Text(o.localPort), "our UDP port, 0-65535 (default 0: any free one)."),
        Option("--timeout", "TIME",
               cmdline::Duration(cmdline::TimeUnit::Milliseconds, 1, 600000, true,
                                 [&o](double ms) { o.timeoutMs = std::to_string(static_cast<unsigned long>(ms)); }),
               "how long to wait for each reply, 1ms to 600s (default " +
                   std::to_string(bacnet::kDefaultApduTimeoutMs) +
                   "ms; without a unit, milliseconds from 100, "
                   "as discover's --apdu-timeout: 500, 500ms and 0.5s are the same)."),
        Option("--retries", "N", cmdline::Text(o.retries),
               "times a request without a reply is sent again, 0-10 (default 0)."),
        Option("--vmac", "HEX", cmdline::Text(o.vmac),
               "BACnet/IPv6: the device's VMAC, six hex digits (default: asked for with an address resolution)."),
        Option("--local-vmac", "HEX", cmdline::Text(o.localVmac),
               "BACnet/IPv6: our VMAC, six hex digits (default: a random one)."),
        Option("--network", "N", cmdline::Text(o.network),
               "a device behind the BACnet router at --ip: its network number, 1-65534 (needs --mac).")
            .Needs("--mac"),
        Option("--mac", "HEX", cmdline::Text(o.mac),
               "its MAC address on that network, 1-7 octets in hex: 07 (MS/TP), 00:0f:a1 (a BACnet/IPv6 VMAC).")
            .Needs("--network"),
        Option(
            "--bbmd", "ADDR[:PORT]", cmdline::Text(o.bbmd),
            "register as a foreign device with this BBMD first (BACnet/IP; default port " +
                std::to_string(bacnet::kDefaultPort) +
                "), as on another "
                "subnet; the environment bacnet-stack's tools read gives it too: BACNET_BBMD_ADDRESS, BACNET_BBMD_PORT, "
                "and the time-to-live in BACNET_BBMD_TTL or BACNET_BBMD_TIMETOLIVE (1-65535 s, default " +
                std::to_string(bacnet::kDefaultTimeToLiveSeconds) +
                "). A "
                "refusal or silence is said on standard error; the reads go on."),
        Option("--device-instance", "N", cmdline::Text(o.deviceInstance),
               "the device instance that must answer, 0-4194302: with --ip it is checked first (one ReadProperty of "
               "the Device object's identifier) and another device ends the read with exit 1; without --ip the "
               "device is found by a ranged Who-Is for N."),
        Option("--broadcast", "ADDR", cmdline::Text(o.broadcast),
               "where the Who-Is of --device-instance without --ip goes (default 255.255.255.255; the subnet's own "
               "broadcast address reaches devices that hear only that), to the port of --port.")
            .Needs("--device-instance"),
        Option("--names", "", cmdline::Switch(o.names),
               "also read each object's object-name and units and print them beside the value."),
        Option("--instance", "N",
               cmdline::Whole(0, bacnet::kMaxInstance,
                              [&o](unsigned long v) { o.instances.push_back(static_cast<uint32_t>(v)); }),
               "an analog input to read; repeat for several (default the nine the plug-in reads: 22220, 22223, "
               "..., 22244).")
            .Repeatable(),
        Option("--json", "", cmdline::Switch(o.json),
               "one JSON object per read and line instead:\n"
               " {\"objectType\":0,\"instance\":22220,\"ok\":true,\"value\":20.5,\"ms\":1.2}\n"
               " {\"objectType\":0,\"instance\":22229,\"ok\":false,\"cause\":\"...\",\"ms\":0.8}"),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // One failed object is enough for kExitFailure, yet the remaining ones are still read and
    // printed. A device not found, or one with another instance, ends the run before the first
    // object; an identity that could not be read is only reported and the reads go on. kExitUsage
    // leaves RunRead as a thrown HostError, not as a return value.
    c.exits = {{kExitOk, "every read answered with a value"},
               {kExitFailure, "some did not, the device was not found, or another device answers there"},
               {kExitUsage, "command line (a bad option value included)"}};
    // The lambdas for --timeout and --instance hold a reference to `o`, so `o` must stay alive and
    // in place for as long as the returned table is used for parsing.
    return c;
}

}  // namespace host
