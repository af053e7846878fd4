// The options of `oskvel-host discover` and the words that explain them.
#include <arpa/inet.h>

#include "DiscoverCommand.h"
#include "Discovery.h"
#include "HostError.h"

namespace host {

namespace {

// The setter stores straight into `o` by reference, so `o` must outlive the Value. Of the two
// closing texts the setter accepts the first and refuses the second, because 2000 lies above 1000;
// keep that true if the parsing rule changes, as in the two setters below.
cmdline::Value Range(DiscoverOptions& o) {
    return {[&o](const std::string& option, const std::string& text) {
                const auto whoIs = ParseInstanceRange(text);
                // The dereferences below rely on Refuse not coming back. A lone instance passes as
                // well: "1234" gives low and high 1234.
                if (!whoIs) cmdline::Refuse(option, "LOW-HIGH, two instances 0-4194303 with LOW <= HIGH", text);
                // Set only once the text has parsed, so low and high are never marked as given
                // while they still hold something else.
                o.ranged = true;
                o.low = *whoIs->low;
                o.high = *whoIs->high;
            },
            "1000-1999", "2000-1000"};
}

cmdline::Value Target(std::string& out) {
    return {[&out](const std::string& option, const std::string& text) {
                // ParsePeer serves here only as a check; its result is dropped and the text is
                // kept as typed. Code that needs the address, port or family has to parse `out`
                // again.
                if (!ParsePeer(text)) cmdline::Refuse(option, "an address literal with an optional :PORT", text);
                out = text;
            },
            "127.0.0.1:47809", "localhost"};
}

cmdline::Value Broadcast(std::string& out) {
    return {[&out](const std::string& option, const std::string& text) {
                in_addr unused{};
                if (inet_pton(AF_INET, text.c_str(), &unused) != 1) {
                    cmdline::Refuse(option, "an IPv4 broadcast address", text);
                }
                out = text;
            },
            "192.168.1.255", "192.168.1"};
}

}  // namespace

// Range, Target and Broadcast keep references into `o`, so `o` must stay alive and in place for as
// long as the returned Command may store options.
cmdline::Command DiscoverTable(DiscoverOptions& o) {
    using cmdline::Option;
    cmdline::Command c;
    c.name = "discover";
    c.summary = "find the BACnet devices on the network with Who-Is and list what each says of itself";
    // The sample lines repeat by hand the format that DeviceLine and ObjectLine build; a change of
    // wording there has to be made here too. The line breaks are part of the text.
    c.about =
        "Sends one Who-Is, collects the I-Ams that come back for --timeout seconds, and prints\n"
        "one line per device (by instance; an I-Am heard twice counts once), then, unless\n"
        "--no-objects, the device's object-name and, for each of the nine analog inputs the\n"
        "plug-in reads, whether it exists, its object-name and its units:\n"
        "  device 1234 at 192.168.1.50:47808: max APDU 1476, segmentation none, vendor 999\n"
        "    name \"AHU-1\" (read with ReadPropertyMultiple)\n"
        "    analog-input 22220: \"Supply air\", units degrees-celsius\n"
        "    analog-input 22223: missing (Error object/unknown-object)\n"
        "  1 device answered\n"
        "The objects are asked for in one ReadPropertyMultiple; a device that refuses it or does\n"
        "not answer it is asked with one ReadProperty per property.\n"
        "\n"
        "The Who-Is goes out from --local-port, by default a free port the kernel picks. A device\n"
        "answers a unicast Who-Is to the port it came from, but many answer a broadcast one with a\n"
        "broadcast I-Am to port 47808: to hear those, give --local-port 47808 (no other BACnet\n"
        "program on this machine may hold it).\n";
    // --ipv6 and --interface each name the other as needed, so neither is meant to stand alone.
    // --target carries its own port and therefore excludes --port. The lower bounds differ on
    // purpose: --local-port takes 0, which lets the kernel choose, while 0 is no port to send to
    // and --port starts at 1.
    c.options = {
        Option("--broadcast", "ADDR", Broadcast(o.broadcast),
               "the IPv4 broadcast address to send to (default 255.255.255.255, the local broadcast, which needs a "
               "default route; a subnet's own such as 192.168.1.255 leaves by the interface of that subnet, and also "
               "reaches devices that listen only on it)."),
        Option("--target", "ADDR[:PORT]", Target(o.target),
               "send the Who-Is to this one address instead (default port 47808); an IPv6 one speaks BACnet/IPv6 "
               "([::1]:47809, fe80::1%eth0).")
            .Excludes("--broadcast"),
        Option("--ipv6", "", cmdline::Switch(o.ipv6),
               "BACnet/IPv6: send to the multicast group ff02::bac0 on --interface.")
            .Needs("--interface")
            .Excludes("--broadcast"),
        Option("--interface", "IF", cmdline::Text(o.interfaceName), "the interface of --ipv6's multicast, e.g. eth0.")
            .Needs("--ipv6"),
        Option("--port", "P", cmdline::Whole(1, 65535, o.port),
               "the devices' UDP port, for a broadcast or multicast (default 47808); --target names its own.")
            .Excludes("--target"),
        Option("--range", "LOW-HIGH", Range(o), "only devices whose instance lies in LOW-HIGH answer."),
        Option("--timeout", "S", cmdline::Seconds(o.seconds, false),
               "how long to collect I-Ams, at most 3600 (default 3)."),
        Option("--apdu-timeout", "MS", cmdline::Whole(1, 600000, o.apduTimeoutMs),
               "how long to wait for each device's answer to a read (default 3000)."),
        Option("--local-port", "P", cmdline::Whole(0, 65535, o.localPort),
               "our UDP port (default 0: any free one); 47808 to hear broadcast I-Ams."),
        Option("--no-objects", "", cmdline::Switch(o.noObjects), "only the I-Ams: read nothing from the devices."),
        Option("--config-out", "FILE", cmdline::Text(o.configOut, cmdline::Complete::File),
               "write a config with one device per instance heard, its id the device instance, its settings "
               "\"ip\", \"port\" (and \"vmac\" on BACnet/IPv6), as check and a run take it."),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // These are the outcomes declared for RunDiscover, plus the one for a bad command line; keep
    // both lists in step when an outcome is added.
    c.exits = {{kExitOk, "at least one device answered"},
               {kExitFailure, "none did, or no socket to send from"},
               {kExitUsage, "command line"},
               {kExitFiles, "the config file cannot be written"}};
    return c;
}

}  // namespace host
