// Reading an analog input's object-name and units, and how units read beside a value.
#include "host/link/ObjectNames.h"

#include <utility>

#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "bacnet/Units.h"

namespace host {

namespace {

constexpr uint32_t kObjectName = 77;
constexpr uint32_t kUnits = 117;

// One ReadProperty of `property` (named `name`), which should come as an application value of
// tag `wanted`: the value, or nothing with the cause in words that name the property.
std::optional<bacnet::ApplicationValue> ReadOne(bacnet::ReadPropertyClient& client, uint32_t instance,
                                                uint32_t property, const char* name, uint8_t wanted, std::string& cause,
                                                bool& answered) {
    float unused = 0.0f;
    client.Send(bacnet::kObjectAnalogInput, instance, property, bacnet::kArrayAll) && client.Receive(unused);
    const bacnet::Exchange& last = client.Last();
    answered = !last.reply.empty();
    const std::optional<bacnet::ApplicationValue>& v = client.LastValue();
    if (!v) {
        // An Error, a Reject, no reply, ...: the client's words; an ACK of more than one value, ours.
        const bool ack = answered && last.cause.rfind("reply is not", 0) == 0;
        cause = ack ? std::string(name) + " is not one application value" : last.cause;
        return std::nullopt;
    }
    cause = bacnet::PropertyValueProblem(*v, wanted, name);
    if (!cause.empty()) return std::nullopt;
    return v;
}

// One property of one object in a ReadPropertyMultiple's results, which should be an application
// value of tag `wanted`: the value, or nothing with the cause as ReadOne gives it.
std::optional<bacnet::ApplicationValue> ResultOf(const std::vector<bacnet::ReadAccessResult>& results,
                                                 uint32_t instance, uint32_t property, const char* name, uint8_t wanted,
                                                 std::string& cause) {
    cause = "not in the reply";
    for (const bacnet::ReadAccessResult& access : results) {
        if (access.objectType != bacnet::kObjectAnalogInput || access.instance != instance) continue;
        for (const bacnet::PropertyResult& r : access.results) {
            if (r.property != property) continue;
            if (r.error) {
                cause = "Error " + bacnet::ErrorClassName(r.errorClass) + "/" + bacnet::ErrorCodeName(r.errorCode);
                return std::nullopt;
            }
            const auto v = bacnet::DecodeSingleValue({r.value.data(), r.value.size()});
            if (!v) {
                cause = std::string(name) + " is not one application value";
                return std::nullopt;
            }
            cause = bacnet::PropertyValueProblem(*v, wanted, name);
            if (!cause.empty()) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

// The names and units of `instances` from one ReadPropertyMultiple; nothing, with the cause in
// `refused`, when the device did not answer it with an ACK that decodes, and `answered` false
// when nothing at all came back.
std::optional<std::vector<ObjectNames>> ReadMultiple(bacnet::ReadPropertyClient& client,
                                                     const std::vector<uint32_t>& instances, std::string& refused,
                                                     bool& answered) {
    bacnet::ReadPropertyMultipleRequest request;
    for (uint32_t instance : instances) {
        request.accesses.push_back(
            {bacnet::kObjectAnalogInput, instance, {{kObjectName, bacnet::kArrayAll}, {kUnits, bacnet::kArrayAll}}});
    }
    std::vector<uint8_t> apdu;
    const bool acked =
        client.SendConfirmed(bacnet::EncodeReadPropertyMultipleRequest(request)) && client.ReceiveAnswer(apdu);
    const bacnet::Exchange& last = client.Last();
    answered = !last.reply.empty();
    refused = last.cause;
    if (!acked) return std::nullopt;
    const auto results = bacnet::DecodeReadPropertyMultipleAck({apdu.data(), apdu.size()}, apdu[1]);
    if (!results) {
        refused = "an ACK that does not decode";
        return std::nullopt;
    }
    std::vector<ObjectNames> out;
    out.reserve(instances.size());
    for (uint32_t instance : instances) {
        ObjectNames n;
        n.instance = instance;
        if (const auto v =
                ResultOf(*results, instance, kObjectName, "object-name", bacnet::tag::kCharacterString, n.nameCause)) {
            n.name = v->text;
        }
        if (const auto v = ResultOf(*results, instance, kUnits, "units", bacnet::tag::kEnumerated, n.unitsCause)) {
            n.units = v->unsignedValue;
        }
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace

std::vector<ObjectNames> ReadInputNames(bacnet::ReadPropertyClient& client, const std::vector<uint32_t>& instances,
                                        bool ipv6, std::string& how) {
    bool answered = false;
    std::string refused;
    if (auto all = ReadMultiple(client, instances, refused, answered)) {
        how = "ReadPropertyMultiple";
        return std::move(*all);
    }
    std::vector<ObjectNames> out;
    if (!answered) {
        // Silent, or interrupted: not asked once per object as well. Said as for the first
        // object-name a reader by ReadProperty would have asked.
        ObjectNames n;
        n.instance = instances.empty() ? 0 : instances.front();
        n.answered = false;
        n.silent = "object-name";
        n.nameCause = refused;
        n.unitsCause = "not asked: the object-name request got no reply";
        out.push_back(std::move(n));
        how = "no reply";
        return out;
    }
    how = "ReadProperty: ReadPropertyMultiple got " + refused;
    out.reserve(instances.size());
    for (uint32_t instance : instances) {
        out.push_back(ReadObjectNames(client, instance, ipv6));
        if (!out.back().answered) break;
    }
    return out;
}

ObjectNames ReadObjectNames(bacnet::ReadPropertyClient& client, uint32_t instance, bool /*ipv6*/) {
    ObjectNames n;
    n.instance = instance;
    if (const auto v = ReadOne(client, instance, kObjectName, "object-name", bacnet::tag::kCharacterString, n.nameCause,
                               n.answered)) {
        n.name = v->text;
    }
    if (!n.answered) {
        n.silent = "object-name";
        n.unitsCause = "not asked: the object-name request got no reply";
        return n;
    }
    if (const auto v = ReadOne(client, instance, kUnits, "units", bacnet::tag::kEnumerated, n.unitsCause, n.answered)) {
        n.units = v->unsignedValue;
    }
    if (!n.answered) n.silent = "units";
    return n;
}

std::string SilentCause(const ObjectNames& n) {
    const std::string& cause = n.silent == "units" ? n.unitsCause : n.nameCause;
    return n.silent + " of analog-input " + std::to_string(n.instance) + ": " + cause;
}

std::string UnitsSymbol(uint32_t units) {
    if (const bacnet::Units* u = bacnet::FindUnits(units)) return u->symbol;
    return "units " + std::to_string(units);
}

std::string ValueLabel(uint32_t instance, const std::string& name, std::optional<uint32_t> units) {
    std::string label = name.empty() ? "analog-input " + std::to_string(instance) : name;
    const std::string symbol = units ? UnitsSymbol(*units) : "";
    if (!symbol.empty()) label += " (" + symbol + ")";
    return label;
}

}  // namespace host
