// Reading an analog input's object-name and units, and how units read beside a value.
#include "ObjectNames.h"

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
                                                uint32_t property, const char* name, uint8_t wanted,
                                                std::string& cause, bool& answered) {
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

}  // namespace

ObjectNames ReadObjectNames(bacnet::ReadPropertyClient& client, uint32_t instance, bool /*ipv6*/) {
    ObjectNames n;
    n.instance = instance;
    if (const auto v = ReadOne(client, instance, kObjectName, "object-name", bacnet::tag::kCharacterString,
                               n.nameCause, n.answered)) {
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

// An empty name with instance 22229 and units 62 gives "analog-input 22229 (°C)"; units 123 gives
// "(units 123)". Absent units and no-units both leave the brackets out.
std::string ValueLabel(uint32_t instance, const std::string& name, std::optional<uint32_t> units) {
    std::string label = name.empty() ? "analog-input " + std::to_string(instance) : name;
    const std::string symbol = units ? UnitsSymbol(*units) : "";
    if (!symbol.empty()) label += " (" + symbol + ")";
    return label;
}

}  // namespace host
