// `oskvel-host read`: the link checked as a device's settings are, then one exchange per object.
#include "ReadCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "BacnetClient.h"
#include "BacnetNames.h"
#include "BacnetUnits.h"
#include "CauseHint.h"
#include "HostError.h"
#include "LinkSettings.h"
#include "ObjectNames.h"
#include "Record.h"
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
                                                                 {"\"localVmac\"", "--local-vmac"}};
    for (const auto& n : kNames) {
        const std::string member = std::string(n.first) + " ";
        if (problem.rfind(member, 0) == 0) {
            problem = n.second + problem.substr(member.size() - 1);
            break;
        }
    }
    const std::string portHint = "(give the port in \"port\")";
    const std::size_t at = problem.find(portHint);
    if (at != std::string::npos) problem.replace(at, portHint.size(), "(give the port with --port)");
    return problem;
}

bacnet::ClientConfig CheckedConfig(const ReadOptions& o) {
    Json::Value settings(Json::objectValue);
    settings["ip"] = o.ip;
    if (!o.port.empty()) settings["port"] = SettingValue(o.port);
    if (!o.localPort.empty()) settings["localPort"] = SettingValue(o.localPort);
    if (!o.timeoutMs.empty()) settings["apduTimeoutMs"] = SettingValue(o.timeoutMs);
    if (!o.retries.empty()) settings["apduRetries"] = SettingValue(o.retries);
    // A VMAC is six hex digits in the settings too: text, never a number.
    if (!o.vmac.empty()) settings["vmac"] = o.vmac;
    if (!o.localVmac.empty()) settings["localVmac"] = o.localVmac;
    LinkSettings link = ParseLinkSettings(settings);
    if (!link.problems.empty()) throw HostError(kExitUsage, "read: " + InOptionWords(link.problems.front()));
    return std::move(link.config);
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
    // The late reply of the read's last exchange: units, or the name when units was left out.
    if (lastExchanges && AwaitLateReplyAtTheEnd(client, config)) {
        const bool unitsLeftOut = !n.answered && n.unitsCause == n.nameCause;
        n.unitsCause = client.Last().cause;
        if (unitsLeftOut) n.nameCause = n.unitsCause;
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
    const bacnet::ClientConfig config = CheckedConfig(options);
    const bool ipv6 = config.address.find(':') != std::string::npos;
    bacnet::ReadPropertyClient client(config);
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
