// The link settings of a BACnet device, checked: one reader for the device's Init, the start of
// a run and the settings check, so that what one accepts the others accept too.
//
// Members: "ip" (an IPv4 or IPv6 address literal; absent, null or "": no address, not a
// problem; an IPv4-mapped IPv6 one such as "::ffff:127.0.0.1" is taken as the IPv4 address, and
// an IPv6 zone must name an interface of this machine), "port" (integer 1-65535, default 47808),
// "localPort" (integer 0-65535, default 0: an ephemeral port, a fresh one per round),
// "apduTimeoutMs" (integer 1-600000, default 3000), "apduRetries" (integer 0-10, default 0: the
// request is sent again after each timeout without a reply, or after a send the local stack
// refused, up to that many times; for lossy links and routers, at (retries + 1) x apduTimeoutMs
// per object at worst),
// "vmac" and "localVmac" (BACnet/IPv6 virtual MACs, six hex digits; default: resolved / drawn),
// "network" (integer 1-65534) and "mac" (1-7 octets in hex, "07" or "00:0f:a1"), which go together:
// a device behind the BACnet router at "ip", on that network at that MAC; "bbmd" ("ADDR" or
// "ADDR:PORT", IPv4) and "bbmdTtl" (integer 1-65535 s, default 300): register as a foreign device
// with that BBMD; "deviceInstance" (integer 0-4194302): the device instance that must answer there.
// A member that is absent or null takes its default; one of the wrong type or out of range is a
// problem, never a quiet default. The integers may also be written as a string holding a plain
// decimal integer ("47808"), which is taken with a note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "framework/standin/BacnetClient.h"
#include "text/DeviceText.h"  // QuoteText, for the problems

struct LinkSettings {
    bacnet::ClientConfig config;        // what was given, defaults elsewhere
    std::optional<uint32_t> deviceInstance;  // "deviceInstance": who must answer at the address
    std::vector<std::string> problems;  // one sentence each, naming the member and its value as written
    // What was taken but is worth knowing: `"port" "47808" is a number in a string: taken as 47808`.
    std::vector<std::string> notes;
};

// E.g. problems: `"port" 478080 is not an integer from 1 to 65535`,
// `"ip" "localhost" is not an IPv4 or IPv6 address literal (give an address literal, e.g. 127.0.0.1)`.
// Settings that are not a JSON object give the defaults and no problem.
LinkSettings ParseLinkSettings(const Json::Value& settings);

// "00:0f:a1" for a MAC address, octets in hex separated by colons.
std::string MacText(const std::vector<uint8_t>& mac);

// What to write instead of text that is not an address literal: "give an address literal, e.g.
// 127.0.0.1" for a host name, "give the port in \"port\"" for an address with a port; empty
// when there is nothing better to say.
std::string AddressLiteralHint(const std::string& text);
