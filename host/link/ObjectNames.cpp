// Reading an analog input's object-name and units, and how units read beside a value.
#include "host/link/ObjectNames.h"

#include <utility>

#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "bacnet/Units.h"
#include "host/Result.h"

namespace host {

namespace {

constexpr uint32_t kObjectName = 77;
constexpr uint32_t kUnits = 117;

using Value = Result<bacnet::ApplicationValue>;

// One ReadProperty of `property` (named `name`), which should come as an application value of
// tag `wanted`: the value, or the cause in words that name the property; `answered` says whether
// anything came back.
Value ReadOne(bacnet::ReadPropertyClient& client, uint32_t instance, uint32_t property, const char* name,
              uint8_t wanted, bool& answered) {
    float unused = 0.0f;
    client.Send(bacnet::kObjectAnalogInput, instance, property, bacnet::kArrayAll) && client.Receive(unused);
    const bacnet::Exchange& last = client.Last();
    answered = !last.reply.empty();
    const std::optional<bacnet::ApplicationValue>& v = client.LastValue();
    if (!v) {
        // An Error, a Reject, no reply, ...: the client's words; an ACK of more than one value, ours.
        const bool ack = answered && last.cause.rfind("reply is not", 0) == 0;
        return Value::Failed(ack ? std::string(name) + " is not one application value" : last.cause);
    }
    const std::string problem = bacnet::PropertyValueProblem(*v, wanted, name);
    if (!problem.empty()) return Value::Failed(problem);
    return *v;
}

// One property of one object in a ReadPropertyMultiple's results, which should be an application
// value of tag `wanted`: the value, or the cause as ReadOne gives it.
Value ResultOf(const std::vector<bacnet::ReadAccessResult>& results, uint32_t instance, uint32_t property,
               const char* name, uint8_t wanted) {
    for (const bacnet::ReadAccessResult& access : results) {
        if (access.objectType != bacnet::kObjectAnalogInput || access.instance != instance) continue;
        for (const bacnet::PropertyResult& r : access.results) {
            if (r.property != property) continue;
            if (r.error) {
                return Value::Failed("Error " + bacnet::ErrorClassName(r.errorClass) + "/" +
                                     bacnet::ErrorCodeName(r.errorCode));
            }
            const auto v = bacnet::DecodeSingleValue({r.value.data(), r.value.size()});
            if (!v) return Value::Failed(std::string(name) + " is not one application value");
            const std::string problem = bacnet::PropertyValueProblem(*v, wanted, name);
            if (!problem.empty()) return Value::Failed(problem);
            return *v;
        }
    }
    return Value::Failed("not in the reply");
}

// The names and units of `instances` from one ReadPropertyMultiple, or the cause when the device
// did not answer it with an ACK that decodes; `answered` false when nothing at all came back.
Result<std::vector<ObjectNames>> ReadMultiple(bacnet::ReadPropertyClient& client,
                                              const std::vector<uint32_t>& instances, bool& answered) {
    using Names = Result<std::vector<ObjectNames>>;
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
    if (!acked) return Names::Failed(last.cause);
    const auto results = bacnet::DecodeReadPropertyMultipleAck({apdu.data(), apdu.size()}, apdu[1]);
    if (!results) return Names::Failed("an ACK that does not decode");
    std::vector<ObjectNames> out;
    out.reserve(instances.size());
    for (uint32_t instance : instances) {
        ObjectNames n;
        n.instance = instance;
        const Value name = ResultOf(*results, instance, kObjectName, "object-name", bacnet::tag::kCharacterString);
        if (name) {
            n.name = name->text;
        } else {
            n.nameCause = name.Problem();
        }
        const Value units = ResultOf(*results, instance, kUnits, "units", bacnet::tag::kEnumerated);
        if (units) {
            n.units = units->unsignedValue;
        } else {
            n.unitsCause = units.Problem();
        }
        out.push_back(std::move(n));
    }
    return Names(std::move(out));
}

}  // namespace

std::vector<ObjectNames> ReadInputNames(bacnet::ReadPropertyClient& client, const std::vector<uint32_t>& instances,
                                        bool ipv6, std::string& how) {
    bool answered = false;
    Result<std::vector<ObjectNames>> all = ReadMultiple(client, instances, answered);
    if (all) {
        how = "ReadPropertyMultiple";
        return std::move(*all);
    }
    const std::string& refused = all.Problem();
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
    const Value name = ReadOne(client, instance, kObjectName, "object-name", bacnet::tag::kCharacterString, n.answered);
    if (name) {
        n.name = name->text;
    } else {
        n.nameCause = name.Problem();
    }
    if (!n.answered) {
        n.silent = "object-name";
        n.unitsCause = "not asked: the object-name request got no reply";
        return n;
    }
    const Value units = ReadOne(client, instance, kUnits, "units", bacnet::tag::kEnumerated, n.answered);
    if (units) {
        n.units = units->unsignedValue;
    } else {
        n.unitsCause = units.Problem();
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
