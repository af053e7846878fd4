// Checking the link settings: every value is taken as written or named as a problem.
#include "framework/standin/LinkSettings.h"

#include <net/if.h>

#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "bacnet/ReadProperty.h"

namespace {

constexpr unsigned kMaxApduTimeoutMs = 600000;
// Beyond a few retries a link is down, not lossy; ten keeps the worst wait a bounded multiple.
constexpr unsigned kMaxApduRetries = 10;

bool IsAddressLiteral(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

// The zone of an IPv6 literal ("eth0" of "fe80::1%eth0") when no interface has that name or
// index; boost takes an unknown name as zone 0, and the sends would then fail for another
// reason.
std::string UnknownZone(const std::string& text) {
    const std::size_t percent = text.find('%');
    if (percent == std::string::npos) return "";
    const std::string zone = text.substr(percent + 1);
    char name[IF_NAMESIZE] = {};
    const bool digits = !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos;
    if (digits && zone.size() < 10 && ::if_indextoname(static_cast<unsigned>(std::stoul(zone)), name) != nullptr) {
        return "";
    }
    if (!digits && ::if_nametoindex(zone.c_str()) != 0) return "";
    return zone;
}

// An IPv4-mapped IPv6 literal ("::ffff:127.0.0.1") as the IPv4 address it stands for: the device
// behind it speaks BACnet/IP, not BACnet/IPv6. Any other literal as written.
std::string WithoutV4Mapping(const std::string& text) {
    boost::system::error_code ec;
    const boost::asio::ip::address a = boost::asio::ip::make_address(text, ec);
    if (ec || !a.is_v6() || !a.to_v6().is_v4_mapped()) return text;
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
}

// A member's value as written in the settings, for a problem sentence.
std::string Shown(const Json::Value& v) {
    if (v.isString()) return QuoteText(v.asString());
    if (v.isObject()) return "an object";
    if (v.isArray()) return "an array";
    std::string text = v.toStyledString();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// A string that is a plain decimal integer: digits only, no sign, no spaces, no leading zero
// (which some readers take for octal), short enough for 32 bits.
std::optional<unsigned> NumericText(const Json::Value& v) {
    if (!v.isString()) return std::nullopt;
    const std::string text = v.asString();
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    return static_cast<unsigned>(std::stoul(text));
}

// An integer member within [min, max]; absent or null: the fallback. A string holding a plain
// decimal integer is taken with a note; anything else is a problem, never a quiet default.
unsigned Integer(const Json::Value& settings, const char* name, unsigned fallback, unsigned min, unsigned max,
                 LinkSettings& out) {
    const Json::Value& v = settings[name];
    if (v.isNull()) return fallback;
    const bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
    if (integer && v.isUInt() && v.asUInt() >= min && v.asUInt() <= max) return v.asUInt();
    const std::optional<unsigned> text = NumericText(v);
    if (text && *text >= min && *text <= max) {
        out.notes.push_back(std::string("\"") + name + "\" " + Shown(v) + " is a number in a string: taken as " +
                            std::to_string(*text));
        return *text;
    }
    out.problems.push_back(std::string("\"") + name + "\" " + Shown(v) + " is not an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
    return fallback;
}

// A 3-octet VMAC written as six hex digits.
std::optional<uint32_t> Vmac(const Json::Value& settings, const char* name, std::vector<std::string>& problems) {
    const Json::Value& v = settings[name];
    if (v.isNull()) return std::nullopt;
    if (v.isString()) {
        const std::string text = v.asString();
        bool hex = text.size() == 6;
        for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (hex) return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    }
    problems.push_back(std::string("\"") + name + "\" " + Shown(v) + " is not six hex digits such as \"0004d2\"");
    return std::nullopt;
}

// A MAC address: 1 to 7 octets written as hex pairs, with or without colons between them.
std::optional<std::vector<uint8_t>> Mac(const std::string& text) {
    std::vector<uint8_t> mac;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!mac.empty()) {
            if (text[i] == ':') {
                ++i;
            } else if (text.find(':') != std::string::npos) {
                return std::nullopt;  // colons between all octets or none
            }
        }
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::nullopt;
        }
        mac.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    if (mac.empty() || mac.size() > bacnet::kMaxMacSize) return std::nullopt;
    return mac;
}

}  // namespace

std::string MacText(const std::vector<uint8_t>& mac) {
    std::string out;
    for (uint8_t b : mac) {
        char octet[4];
        std::snprintf(octet, sizeof octet, "%02x", b);
        out += (out.empty() ? "" : ":") + std::string(octet);
    }
    return out;
}

std::string AddressLiteralHint(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return "";
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string port = text.substr(colon + 1);
        const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
        if (digits && IsAddressLiteral(host)) return "give the port in \"port\"";
    }
    if (std::isspace(static_cast<unsigned char>(text.front())) ||
        std::isspace(static_cast<unsigned char>(text.back()))) {
        return "remove the spaces";
    }
    // Letters, digits, dots and hyphens only: a host name, which the device does not look up.
    bool name = false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) name = true;
        if (!std::isalnum(u) && c != '.' && c != '-') return "";
    }
    return name ? "give an address literal, e.g. 127.0.0.1" : "";
}

LinkSettings ParseLinkSettings(const Json::Value& settings) {
    LinkSettings out;
    if (!settings.isObject()) return out;
    bacnet::ClientConfig& c = out.config;
    std::vector<std::string>& problems = out.problems;

    const Json::Value& ip = settings["ip"];
    if (ip.isString()) {
        c.address = ip.asString();
        if (!c.address.empty() && !IsAddressLiteral(c.address)) {
            const std::string hint = AddressLiteralHint(c.address);
            problems.push_back("\"ip\" " + Shown(ip) + " is not an IPv4 or IPv6 address literal" +
                               (hint.empty() ? "" : " (" + hint + ")"));
        } else if (!c.address.empty()) {
            const std::string zone = UnknownZone(c.address);
            if (!zone.empty()) {
                problems.push_back("\"ip\" " + Shown(ip) + " names no network interface of this machine (" +
                                   QuoteText(zone) + ")");
            }
            c.address = WithoutV4Mapping(c.address);
        }
    } else if (!ip.isNull()) {
        problems.push_back("\"ip\" " + Shown(ip) + " is not an IPv4 or IPv6 address literal in a string");
    }
    c.port = static_cast<uint16_t>(Integer(settings, "port", c.port, 1, 65535, out));
    c.localPort = static_cast<uint16_t>(Integer(settings, "localPort", c.localPort, 0, 65535, out));
    c.apduTimeoutMs = Integer(settings, "apduTimeoutMs", c.apduTimeoutMs, 1, kMaxApduTimeoutMs, out);
    c.apduRetries = Integer(settings, "apduRetries", c.apduRetries, 0, kMaxApduRetries, out);
    c.vmac = Vmac(settings, "vmac", problems);
    c.localVmac = Vmac(settings, "localVmac", problems);

    // A device behind a router: its network and MAC, one meaning nothing without the other.
    const bool hasNetwork = !settings["network"].isNull();
    const unsigned network = Integer(settings, "network", 0, 1, 65534, out);
    if (hasNetwork && network != 0) c.network = static_cast<uint16_t>(network);
    const Json::Value& mac = settings["mac"];
    if (!mac.isNull()) {
        const std::optional<std::vector<uint8_t>> octets = mac.isString() ? Mac(mac.asString()) : std::nullopt;
        if (octets) {
            c.mac = *octets;
        } else {
            problems.push_back("\"mac\" " + Shown(mac) +
                               " is not 1 to 7 octets in hex, such as \"07\" (MS/TP) or \"00:0f:a1\"");
        }
    }
    if (hasNetwork && mac.isNull()) {
        problems.push_back("\"network\" " + Shown(settings["network"]) +
                           " needs \"mac\" too: the device's address on that network");
    } else if (!hasNetwork && !mac.isNull()) {
        problems.push_back("\"mac\" " + Shown(mac) + " needs \"network\" too: the network the device is on");
    }

    // Foreign-device registration, BACnet/IP only.
    const Json::Value& bbmd = settings["bbmd"];
    const unsigned ttl = Integer(settings, "bbmdTtl", bacnet::kDefaultTimeToLiveSeconds, 1, 65535, out);
    if (!bbmd.isNull()) {
        bacnet::BbmdConfig given;
        given.timeToLiveSeconds = static_cast<uint16_t>(ttl);
        if (!bbmd.isString()) {
            problems.push_back("\"bbmd\" " + Shown(bbmd) + " is not an IPv4 address literal with an optional :PORT");
        } else if (const auto b = bacnet::ParseBbmd(bbmd.asString(), given); !b) {
            problems.push_back("\"bbmd\" " + b.Problem());
        } else if (c.address.find(':') != std::string::npos) {
            problems.push_back("\"bbmd\" " + Shown(bbmd) + " is for BACnet/IP: the \"ip\" " + Shown(settings["ip"]) +
                               " is an IPv6 device");
        } else {
            c.bbmd = *b;
        }
    } else if (!settings["bbmdTtl"].isNull()) {
        problems.push_back("\"bbmdTtl\" " + Shown(settings["bbmdTtl"]) + " needs \"bbmd\" too: the BBMD to register with");
    }

    // 4194303 is the wildcard every device answers to: no identity to check.
    const std::size_t before = problems.size();
    const unsigned instance = Integer(settings, "deviceInstance", 0, 0, bacnet::kMaxInstance - 1, out);
    if (!settings["deviceInstance"].isNull() && problems.size() == before) out.deviceInstance = instance;
    return out;
}
