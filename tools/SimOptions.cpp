// The option table of bacnet-sim.
#include "SimOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "bacnet/ReadProperty.h"

namespace bacnet_sim {

namespace {

// "INSTANCE=NUMBER": a present-value of its own for one analog input. Any float can be given
// exactly: a hexadecimal one (0x1p-149, the smallest subnormal) converts without rounding, and
// inf, -inf and nan are taken too. A finite number beyond the float range is refused rather than
// made infinite.
cmdline::Value FixedValue(std::map<uint32_t, float>& fixed) {
    // The lambda keeps a reference to the map, so the map has to outlive the returned Value. It
    // checks the instance first, then the number, and stores nothing until both have passed, so a
    // refused text leaves the map as it was. Of the two sample texts after it, the first passes
    // these checks and the second fails for want of '='.
    return {[&fixed](const std::string& option, const std::string& text) {
                const std::string wanted = "INSTANCE=NUMBER with an instance up to " +
                                           std::to_string(bacnet::kMaxInstance) +
                                           " and a number a float holds (or inf, -inf, nan), e.g. 22226=12.5";
                const std::size_t eq = text.find('=');
                const std::string instance = eq == std::string::npos ? "" : text.substr(0, eq);
                // Without '=' the instance is empty and is refused here, before eq + 1 is used.
                // The digit test shuts out the sign and leading blanks that strtoul would take,
                // and seven characters keep the value at 9999999 or less, so it cannot overflow.
                // Leading zeros count towards the seven: 0022226 is instance 22226, 00022226 is
                // refused.
                if (instance.empty() || instance.size() > 7 ||
                    instance.find_first_not_of("0123456789") != std::string::npos) {
                    cmdline::Refuse(option, wanted, text);
                }
                const unsigned long n = std::strtoul(instance.c_str(), nullptr, 10);
                const char* number = text.c_str() + eq + 1;
                char* end = nullptr;
                // strtod sets errno on a range error but does not clear it on success, so a value
                // left by an earlier call could pass for an overflow.
                errno = 0;
                const double x = std::strtod(number, &end);
                // ERANGE near 0 is a number below the double range, which is a float 0 all the same.
                const bool overflow = errno == ERANGE && std::fabs(x) > 1.0;
                // From halfway between FLT_MAX and the next power of two a float is infinite.
                const bool beyondFloat = std::isfinite(x) && std::fabs(x) >= 0x1.ffffffp+127;
                // strtod converts nothing from "22226=" and leaves end at the terminator, so the
                // *end test alone would accept it; hence the test of *number. In "22226=12.5x" end
                // stops at the x. 1e999 comes back infinite with ERANGE and is refused, while a
                // typed inf sets no error and passes; 3.5e38 fits a double and is caught by
                // beyondFloat.
                if (n > bacnet::kMaxInstance || *number == '\0' || *end != '\0' || overflow || beyondFloat) {
                    cmdline::Refuse(option, wanted, text);
                }
                // Assignment rather than insert, so a later value for the same instance replaces
                // the earlier one.
                fixed[static_cast<uint32_t>(n)] = static_cast<float>(x);
            },
            "22226=12.5", "22226"};
}

// The digit test matters because strtoul in base 16 also takes a 0x prefix: "0x04d2" has six
// characters and is refused for its x. Exactly six digits keep the result within 24 bits; 0004d2
// becomes 1234, and a short 4d2 is refused rather than padded.
cmdline::Value SixHexDigits(bacnet::Vmac& out) {
    return {[&out](const std::string& option, const std::string& text) {
                if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    cmdline::Refuse(option, "six hex digits, e.g. 0004d2", text);
                }
                out = static_cast<bacnet::Vmac>(std::strtoul(text.c_str(), nullptr, 16));
            },
            "0a0b0c", "0004d"};
}

// One to seven octets in hex, "07" or "0a0b0c".
cmdline::Value MacHex(std::vector<uint8_t>& out) {
    // Two characters make an octet, so an odd length is refused and 14 characters are the limit of
    // seven octets. Refusing the empty text matters to Simulator::ForUs, where a destination
    // address of size 0 on the device's network means a broadcast, not a MAC.
    return {[&out](const std::string& option, const std::string& text) {
                if (text.empty() || text.size() % 2 != 0 || text.size() > 14 ||
                    text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    cmdline::Refuse(option, "1 to 7 octets in hex, e.g. 07 or 0a0b0c", text);
                }
                // Emptied first, so that a second use replaces the MAC instead of lengthening it.
                out.clear();
                // Takes two characters a turn: 0a0b0c gives the octets 0x0a, 0x0b and 0x0c.
                for (std::size_t i = 0; i < text.size(); i += 2) {
                    out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
                }
            },
            "0a0b0c", "0a0"};
}

}  // namespace

// The options hold references to the members of `o`, so `o` has to outlive the returned Program,
// and parsing with it writes straight into `o`.
cmdline::Program CommandTable(Options& o) {
    using cmdline::Complete;
    using cmdline::Option;
    cmdline::Command c;
    c.summary = "a BACnet/IP device for tests and demos";
    // This text repeats by hand the instances and default values that the simulator takes from
    // oskvel_facts, and the fallback name that Simulator::Settings builds. A change there needs
    // one here.
    c.about =
        "A BACnet/IP device for tests and demos. It answers confirmed ReadProperty of present-value\n"
        "for analog-input 22220, 22223, ..., 22244 with a REAL (defaults 20.5, -3.25, 12.5, 0,\n"
        "1013.25, 99.875, -40, 21.7, 65535.5). Another object gets Error object/unknown-object,\n"
        "another property property/unknown-property, an array index property/property-is-not-an-array.\n"
        "\n"
        "It is a BACnet device as other tools see it: a Device object, analog inputs with object-name,\n"
        "units, status-flags, event-state, out-of-service and description; Who-Is (global or ranged,\n"
        "unicast or local broadcast) is answered with I-Am, ReadPropertyMultiple (all, required,\n"
        "optional) and WriteProperty are served: present-value of an analog input takes a REAL while\n"
        "its out-of-service is true. Unnamed inputs are \"Analog input INSTANCE\", no-units.\n";
    // Apart from the port's, the defaults named in these texts are typed in, so they have to
    // follow the initializers of Options. The ranges carry meaning as well: --network starts at 1
    // because 0 stands for not routed, and stops at 65534 because 65535 is the global broadcast
    // network. --network and --mac need each other, so a routed device has a MAC to compare with.
    c.options = {
        Option(
            "--host", "ADDR", cmdline::Text(o.host),
            "address of this machine to bind (default 127.0.0.1); on an IPv6 one (::1) it speaks BACnet/IPv6: "
            "answers Virtual-Address-Resolution and Address-Resolution with its VMAC, Original-Unicast-NPDU addressed to "
            "that VMAC, and Who-Is to the multicast group ff02::bac0 on the address's interface"),
        Option("--vmac", "HEX", SixHexDigits(o.vmac), "its BACnet/IPv6 VMAC, six hex digits (default 0004d2)"),
        Option("--port", "P", cmdline::Whole(0, 65535, o.port), "UDP port; 0 picks a free one (default " + std::to_string(bacnet::kDefaultPort) + ")"),
        Option("--value", "INST=X", FixedValue(o.fixed),
               "present-value X for analog-input INST, repeatable; an INST that is not one of the nine becomes a "
               "tenth object. X is a decimal or hexadecimal (0x1p-149) number, rounded to the nearest float, "
               "or inf, -inf or nan; a number beyond the float range is refused")
            .Repeatable(),
        Option("--vary", "", cmdline::Switch(o.vary),
               "values not set by --value follow a slow sine around their defaults (amplitude 1, period 60 s, each "
               "object 40 degrees apart)"),
        Option("--drop-every", "N", cmdline::Whole(0, 1000000, o.dropEvery),
               "silently drop every Nth ReadProperty request (0: none; 1: all)"),
        Option("--delay-ms", "MS", cmdline::Whole(0, 600000, o.delayMs), "send every reply MS milliseconds late"),
        Option("--duration", "S", cmdline::Seconds(o.duration, true),
               "exit after S seconds (0: run until SIGINT or SIGTERM; default 0)"),
        Option("--ready-file", "FILE", cmdline::Text(o.readyFile, Complete::File),
               "write the bound port to FILE once listening"),
        Option("--log", "FILE|-", cmdline::Text(o.log, Complete::File),
               "one line per datagram received, to FILE or '-' for standard output"),
        Option("--device-instance", "N", cmdline::Whole(0, bacnet::kMaxInstance - 1, o.deviceInstance),
               "instance of its Device object, which Who-Is ranges and I-Am name (default 1234)"),
        Option("--name", "TEXT", cmdline::Text(o.name), "object-name of its Device object (default bacnet-sim)"),
        Option("--objects", "FILE", cmdline::Text(o.objectsFile, Complete::File),
               "names and units of analog inputs: one a line, \"INSTANCE UNITS NAME\" with UNITS the BACnet "
               "engineering-units number (62 degrees-Celsius, 98 percent, 95 no-units), e.g. \"22220 62 Supply air\"; "
               "a NAME in double quotes takes \\n \\r \\t \\0 \\\\ \\\" and \\xHH for bytes a line cannot hold; "
               "'#' starts a comment line; a listed instance that is not one of the nine becomes another object"),
        Option("--duplicate-cache-ms", "MS", cmdline::Whole(0, 600000, o.duplicateCacheMs),
               "remember each confirmed request by its source address, port and invoke id for MS ms, and answer one "
               "that repeats them within that time with the earlier reply, as a device that detects duplicate "
               "requests does (0: off, the default; one independent stack keeps them 6000 ms)"),
        Option("--network", "N", cmdline::Whole(1, 65534, o.network),
               "BACnet/IP only: be a device behind a router, on network N, at --mac: take only requests addressed to "
               "that network and MAC (DNET/DADR) and answer from it (SNET/SADR), as the router passes it on; a request "
               "for another network gets the router's Reject-Message-To-Network")
            .Needs("--mac"),
        Option("--mac", "HEX", MacHex(o.mac), "its MAC on --network, 1 to 7 octets in hex (an MS/TP one is one octet)")
            .Needs("--network"),
        Option("--no-rpm", "", cmdline::Switch(o.noRpm),
               "answer ReadPropertyMultiple with Reject unrecognized-service, as a device without it does"),
        cmdline::HelpOption(),
        cmdline::VersionOption(),
    };
    // Apart from socket_drops, the names in the STOP line are those of the fields of Stats in
    // SimServer.h.
    c.notes =
        "Standard output: \"READY ADDR:PORT rcvbuf=BYTES\" once listening (the receive buffer the\n"
        "kernel granted for the 8 MiB asked), \"STOP rp=N replied=N dropped=N errors=N other=N\n"
        "socket_drops=N duplicates=N\" at exit; socket_drops counts the datagrams the kernel dropped\n"
        "because the receive buffer was full, duplicates the requests answered from\n"
        "--duplicate-cache-ms.\n";
    // Die in SimServer.h exits with 2 as well, so a log or objects file that cannot be opened ends
    // the program like a bad argument.
    c.exits = {
        {0, "stopped (--duration, SIGINT or SIGTERM)"}, {1, "the address cannot be bound"}, {2, "a bad argument"}};
    cmdline::Program p;
    p.name = "bacnet-sim";
    p.commands = {c};
    return p;
}

}  // namespace bacnet_sim
