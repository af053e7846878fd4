// Reading an analog input's object-name and units, and how units read beside a value.
#include "ObjectNames.h"

#include <utility>

#include "BacnetEnvelope.h"
#include "BacnetEnvelope6.h"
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

PropertyValue DecodeProperty(const std::vector<uint8_t>& frame, bool ipv6) {
    const bacnet::ByteSpan datagram{frame.data(), frame.size()};
    std::optional<bacnet::Envelope> env;
    if (!ipv6) {
        env = bacnet::DecodeEnvelope(datagram);
    } else if (const auto m = bacnet::DecodeBvll6(datagram)) {
        env = m->envelope;
    }
    const auto value = env ? bacnet::DecodeReadPropertyAckValue(env->apdu) : std::nullopt;
    PropertyValue v;
    if (value && value->tag == bacnet::tag::kCharacterString) v.text = value->text;
    if (value && value->tag == bacnet::tag::kEnumerated) v.enumerated = value->unsignedValue;
    return v;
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

}  // namespace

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
