// `oskvel-host read`: the link checked as a device's settings are, then one exchange per object.
#include "host/read/ReadCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <optional>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "bacnet/Names.h"
#include "bacnet/Units.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/BacnetFind.h"
#include "framework/standin/LinkSettings.h"
#include "host/link/CauseHint.h"
#include "host/link/DeviceIdentity.h"
#include "host/link/ObjectNames.h"
#include "host/process/HostError.h"
#include "host/record/Record.h"
#include "oskvel_facts.h"

namespace host {

namespace {

// The options as the settings a device would be given: a number stays a number, anything else
// a string, so that the one settings parser says what is wrong with it.
Json::Value SettingValue(const std::string& text) {
    const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.find_first_not_of("0123456789", sign);
    if (digits == std::string::npos && text.size() > sign && text.size() - sign <= 18) {
        return Json::Value(static_cast<Json::Int64>(std::strtoll(text.c_str(), nullptr, 10)));
    }
    return Json::Value(text);
}

// The problem as said of the option rather than the settings member.
std::string InOptionWords(std::string problem) {
    static const std::pair<const char*, const char*> kNames[] = {{"\"ip\"", "--ip"},
                                                                 {"\"port\"", "--port"},
                                                                 {"\"localPort\"", "--local-port"},
                                                                 {"\"apduTimeoutMs\"", "--timeout"},
                                                                 {"\"apduRetries\"", "--retries"},
                                                                 {"\"vmac\"", "--vmac"},
                                                                 {"\"localVmac\"", "--local-vmac"},
                                                                 {"\"network\"", "--network"},
                                                                 {"\"mac\"", "--mac"},
                                                                 {"\"bbmd\"", "--bbmd"},
                                                                 {"\"bbmdTtl\"", "BACNET_BBMD_TTL"},
                                                                 {"\"deviceInstance\"", "--device-instance"}};
    // Every member the problem names, the one it is about and another it refers to.
    for (const auto& n : kNames) {
        const std::string member = std::string(n.first) + " ";
        for (std::size_t at = problem.find(member); at != std::string::npos; at = problem.find(member, at)) {
            problem.replace(at, member.size() - 1, n.second);
            at += std::strlen(n.second);
        }
    }
    const std::string portHint = "(give the port in \"port\")";
    const std::size_t at = problem.find(portHint);
    if (at != std::string::npos) problem.replace(at, portHint.size(), "(give the port with --port)");
    return problem;
}

// The options as a device's link settings, with the BBMD of --bbmd or the environment.
Json::Value LinkOf(const ReadOptions& o, const std::optional<bacnet::BbmdConfig>& bbmd) {
    Json::Value settings(Json::objectValue);
    settings["ip"] = o.ip;
    if (!o.port.empty()) settings["port"] = SettingValue(o.port);
    if (!o.localPort.empty()) settings["localPort"] = SettingValue(o.localPort);
    if (!o.timeoutMs.empty()) settings["apduTimeoutMs"] = SettingValue(o.timeoutMs);
    if (!o.retries.empty()) settings["apduRetries"] = SettingValue(o.retries);
    // A VMAC is six hex digits in the settings too: text, never a number.
    if (!o.vmac.empty()) settings["vmac"] = o.vmac;
    if (!o.localVmac.empty()) settings["localVmac"] = o.localVmac;
    if (!o.network.empty()) settings["network"] = SettingValue(o.network);
    if (!o.mac.empty()) settings["mac"] = o.mac;  // hex: text, never a number
    if (!o.deviceInstance.empty()) settings["deviceInstance"] = SettingValue(o.deviceInstance);
    if (bbmd) {
        settings["bbmd"] = bbmd->address + ":" + std::to_string(bbmd->port);
        settings["bbmdTtl"] = bbmd->timeToLiveSeconds;
    }
    return settings;
}

LinkSettings CheckedLink(const Json::Value& settings) {
    LinkSettings link = ParseLinkSettings(settings);
    if (!link.problems.empty()) throw HostError(kExitUsage, "read: " + InOptionWords(link.problems.front()));
    return link;
}

std::optional<bacnet::BbmdConfig> CheckedBbmd(const ReadOptions& o) {
    const auto resolved = bacnet::ResolveBbmd(o.bbmd);
    if (!resolved) throw HostError(kExitUsage, "read: " + resolved.Problem());
    return *resolved;
}

void SayOnStderr(const std::string& line) { std::cerr << "read: " << line << std::endl; }

// Without --ip: where the device of --device-instance answers, into `settings`; false when it
// was not found, said on standard error.
bool FindByInstance(const ReadOptions& o, const LinkSettings& checked, Json::Value& settings) {
    bacnet::FindRequest find;
    find.instance = *checked.deviceInstance;
    find.broadcast = o.broadcast;
    find.port = checked.config.port;
    find.localPort = checked.config.localPort;
    find.timeoutMs = checked.config.apduTimeoutMs;
    find.bbmd = checked.config.bbmd;
    const bacnet::FindResult r = bacnet::FindDevice(find);
    if (!r.found) {
        SayOnStderr(r.cause);
        return false;
    }
    // The registration that stands is the read's own, said once it is made.
    settings["ip"] = r.found->address;
    settings["port"] = r.found->port;
    if (r.found->network && o.network.empty()) {
        settings["network"] = *r.found->network;
        settings["mac"] = MacText(r.found->mac);
    }
    bacnet::ClientConfig at = checked.config;
    at.address = r.found->address;
    at.port = r.found->port;
    at.network = r.found->network;
    at.mac = r.found->mac;
    SayOnStderr("device " + std::to_string(find.instance) + " answers at " + LinkPlace(at));
    return true;
}

// A reply to a timed-out request is named when the next exchange sees it come; after the last
// exchange of a read, the read waits this long for it (up to one timeout, at most 1 s).
bool AwaitLateReplyAtTheEnd(bacnet::ReadPropertyClient& client, const bacnet::ClientConfig& config) {
    return client.AwaitLateReply(std::chrono::milliseconds(std::min(config.apduTimeoutMs, 1000u)));
}

// ", name \"Supply air\", units degrees-celsius": each property, or why it did not come.
std::string NamesNote(bacnet::ReadPropertyClient& client, const bacnet::ClientConfig& config, uint32_t instance,
                      bool ipv6, bool lastExchanges) {
    ObjectNames n = ReadObjectNames(client, instance, ipv6);
    // The late reply of the read's last exchange: of the property that got none.
    if (lastExchanges && AwaitLateReplyAtTheEnd(client, config)) {
        (n.silent == "object-name" ? n.nameCause : n.unitsCause) = client.Last().cause;
    }
    const auto missing = [](const std::string& cause) { return cause.empty() ? "(not a name)" : "(" + cause + ")"; };
    std::string note = ", name " + (n.name ? QuoteText(*n.name) : missing(n.nameCause));
    if (!n.units) return note + ", units " + missing(n.unitsCause);
    const std::string units = bacnet::UnitsName(*n.units);
    return note + ", units " + (units.empty() ? std::to_string(*n.units) : units);
}

std::string Millis(uint64_t micros, const char* format) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, static_cast<double>(micros) / 1000.0);
    return buf;
}

// Milliseconds with up to three decimals, trailing zeros dropped.
std::string JsonMillis(uint64_t micros) {
    std::string text = Millis(micros, "%.3f");
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string TextLine(uint32_t instance, bool ok, float value, const std::string& cause, uint64_t micros,
                     const std::string& names) {
    std::ostringstream line;
    line << bacnet::ObjectTypeName(bacnet::kObjectAnalogInput) << ' ' << instance << ": ";
    if (ok) {
        line << ShortText(value);
    } else {
        line << cause;
    }
    line << names << " (" << Millis(micros, "%.1f") << " ms)";
    return line.str();
}

std::string JsonLine(uint32_t instance, bool ok, float value, const std::string& cause, uint64_t micros,
                     const std::string& names) {
    std::string line = "{\"objectType\":" + std::to_string(bacnet::kObjectAnalogInput) +
                       ",\"instance\":" + std::to_string(instance) + ",\"ok\":" + (ok ? "true" : "false");
    if (ok && std::isfinite(value)) {
        line += ",\"value\":" + JsonNumberText(value);
    } else if (ok) {
        // JSON has no infinity or NaN.
        line += ",\"value\":null,\"valueText\":\"" + FloatText(value) + "\"";
    } else {
        line += ",\"cause\":" + Json::valueToQuotedString(cause.c_str());
    }
    if (!names.empty()) line += ",\"names\":" + Json::valueToQuotedString(names.substr(2).c_str());
    return line + ",\"ms\":" + JsonMillis(micros) + "}";
}

}  // namespace

int RunRead(const ReadOptions& options) {
    const std::optional<bacnet::BbmdConfig> bbmd = CheckedBbmd(options);
    Json::Value settings = LinkOf(options, bbmd);
    if (options.ip.empty()) {
        if (options.deviceInstance.empty()) {
            throw HostError(kExitUsage, "read: give --ip ADDRESS, or --device-instance N to find the device by a Who-Is");
        }
        // The checks of every other option first; the address is what the Who-Is finds.
        Json::Value probe = settings;
        probe["ip"] = "0.0.0.0";
        const LinkSettings checked = CheckedLink(probe);
        if (!FindByInstance(options, checked, settings)) return kExitFailure;
    }
    const LinkSettings link = CheckedLink(settings);
    const bacnet::ClientConfig& config = link.config;
    const bool ipv6 = config.address.find(':') != std::string::npos;
    bacnet::ReadPropertyClient client(config);
    if (config.bbmd) {
        client.Register();
        SayOnStderr(client.Registration());
    }
    // A device given by its address too is asked which device it is before anything else.
    if (link.deviceInstance && !options.ip.empty()) {
        const DeviceIdentity id = ReadDeviceIdentity(client);
        if (id.instance) {
            const std::string problem = IdentityProblem(*link.deviceInstance, *id.instance, config, "--device-instance");
            if (!problem.empty()) {
                SayOnStderr("problem: " + problem);
                return kExitFailure;
            }
        } else {
            SayOnStderr("device instance " + std::to_string(*link.deviceInstance) + " not checked at " +
                        LinkPlace(config) + ": object-identifier of the Device object: " + id.cause);
        }
    }
    std::vector<uint32_t> instances = options.instances;
    if (instances.empty()) {
        for (uint32_t instance : oskvel_facts::kInstances) instances.push_back(instance);
    }

    bool allOk = true;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const uint32_t instance = instances[i];
        const bool lastObject = i + 1 == instances.size();
        const auto start = std::chrono::steady_clock::now();
        float value = 0.0f;
        const bool ok =
            client.Send(bacnet::kObjectAnalogInput, instance, bacnet::kPropertyPresentValue, bacnet::kArrayAll) &&
            client.Receive(value);
        const auto micros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        // The round trip shown is the exchange's; the wait for a late reply is not part of it.
        if (lastObject && !options.names) AwaitLateReplyAtTheEnd(client, config);
        const std::string cause = WithCauseHint(client.Last().cause);
        allOk = allOk && ok;
        const std::string names = options.names ? NamesNote(client, config, instance, ipv6, lastObject) : "";
        std::cout << (options.json ? JsonLine(instance, ok, value, cause, micros, names)
                                   : TextLine(instance, ok, value, cause, micros, names))
                  << std::endl;
    }
    return allOk ? kExitOk : kExitFailure;
}

}  // namespace host
