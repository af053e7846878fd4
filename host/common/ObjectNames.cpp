// Reading an analog input's object-name and units, and how units read beside a value.
#include "ObjectNames.h"

#include <utility>

#include "BacnetEnvelope.h"
#include "BacnetEnvelope6.h"
#include "BacnetNames.h"
#include "BacnetReadProperty.h"
#include "BacnetServices.h"
#include "BacnetUnits.h"

namespace host {

namespace {

constexpr uint32_t kObjectName = 77;
constexpr uint32_t kUnits = 117;

// The value of a ReadProperty Complex-ACK frame: a CharacterString (UTF-8) as text, an Enumerated
// as its number. Neither when the frame holds neither.
struct PropertyValue {
    std::optional<std::string> text;
    std::optional<uint32_t> enumerated;
};

PropertyValue ValueOf(const std::optional<bacnet::ApplicationValue>& value) {
    PropertyValue v;
    if (value && value->tag == bacnet::tag::kCharacterString) v.text = value->text;
    if (value && value->tag == bacnet::tag::kEnumerated) v.enumerated = value->unsignedValue;
    return v;
}

PropertyValue DecodeProperty(const std::vector<uint8_t>& frame, bool ipv6) {
    const bacnet::ByteSpan datagram{frame.data(), frame.size()};
    std::optional<bacnet::Envelope> env;
    if (!ipv6) {
        env = bacnet::DecodeEnvelope(datagram);
    } else if (const auto m = bacnet::DecodeBvll6(datagram)) {
        env = m->envelope;
    }
    return ValueOf(env ? bacnet::DecodeReadPropertyAckValue(env->apdu) : std::nullopt);
}

// One ReadProperty of `property`: what came back, or why nothing did.
PropertyValue ReadOne(bacnet::ReadPropertyClient& client, uint32_t instance, uint32_t property, bool ipv6,
                      std::string& cause, bool& answered) {
    float unused = 0.0f;
    client.Send(bacnet::kObjectAnalogInput, instance, property, bacnet::kArrayAll) && client.Receive(unused);
    const bacnet::Exchange& last = client.Last();
    answered = !last.reply.empty();
    cause = last.cause;
    return answered ? DecodeProperty(last.reply, ipv6) : PropertyValue{};
}

// One property of one object in a ReadPropertyMultiple's results: its value, or why not.
PropertyValue ResultOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t instance, uint32_t property,
                       std::string& cause) {
    cause = "not in the reply";
    for (const bacnet::ReadAccessResult& access : results) {
        if (access.objectType != bacnet::kObjectAnalogInput || access.instance != instance) continue;
        for (const bacnet::PropertyResult& r : access.results) {
            if (r.property != property) continue;
            if (r.error) {
                cause = "Error " + bacnet::ErrorClassName(r.errorClass) + "/" + bacnet::ErrorCodeName(r.errorCode);
                return {};
            }
            cause.clear();
            return ValueOf(bacnet::DecodeSingleValue({r.value.data(), r.value.size()}));
        }
    }
    return {};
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
        n.name = ResultOf(*results, instance, kObjectName, n.nameCause).text;
        n.units = ResultOf(*results, instance, kUnits, n.unitsCause).enumerated;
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
        // Silent, or interrupted: not asked once per object as well.
        ObjectNames n;
        n.instance = instances.empty() ? 0 : instances.front();
        n.answered = false;
        n.nameCause = n.unitsCause = refused;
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

ObjectNames ReadObjectNames(bacnet::ReadPropertyClient& client, uint32_t instance, bool ipv6) {
    ObjectNames n;
    n.instance = instance;
    n.name = ReadOne(client, instance, kObjectName, ipv6, n.nameCause, n.answered).text;
    if (!n.answered) {
        n.unitsCause = n.nameCause;
        return n;
    }
    n.units = ReadOne(client, instance, kUnits, ipv6, n.unitsCause, n.answered).enumerated;
    return n;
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
