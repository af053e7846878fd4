// Reading an analog input's object-name and units, and how units read beside a value.
#include "ObjectNames.h"

#include <utility>

#include "BacnetNames.h"
#include "BacnetReadProperty.h"
#include "BacnetServices.h"

namespace host {

namespace {

constexpr uint32_t kObjectName = 77;
constexpr uint32_t kUnits = 117;
constexpr uint32_t kNoUnits = 95;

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
    static const std::pair<uint32_t, const char*> kSymbols[] = {
        {0, "m²"},     {2, "mA"},     {3, "A"},     {4, "Ω"},    {5, "V"},      {6, "kV"},   {8, "VA"},
        {9, "kVA"},    {11, "var"},   {12, "kvar"}, {14, "°"},   {16, "J"},     {17, "kJ"},  {18, "Wh"},
        {19, "kWh"},   {27, "Hz"},    {29, "%RH"},  {30, "mm"},  {31, "m"},     {39, "kg"},  {47, "W"},
        {48, "kW"},    {49, "MW"},    {53, "Pa"},   {54, "kPa"}, {55, "bar"},   {56, "psi"}, {62, "°C"},
        {63, "K"},     {64, "°F"},    {71, "h"},    {72, "min"}, {73, "s"},     {74, "m/s"}, {75, "km/h"},
        {80, "m³"},    {82, "l"},     {85, "m³/s"}, {87, "l/s"}, {88, "l/min"}, {96, "ppm"}, {97, "ppb"},
        {98, "%"},     {104, "rpm"},  {122, "kΩ"},  {124, "mV"}, {129, "kHz"},  {132, "mW"}, {133, "hPa"},
        {134, "mbar"}, {135, "m³/h"}, {136, "l/h"},
    };
    if (units == kNoUnits) return "";
    for (const auto& s : kSymbols) {
        if (s.first == units) return s.second;
    }
    return "units " + std::to_string(units);
}

std::string ValueLabel(uint32_t instance, const std::string& name, std::optional<uint32_t> units) {
    std::string label = name.empty() ? "analog-input " + std::to_string(instance) : name;
    const std::string symbol = units ? UnitsSymbol(*units) : "";
    if (!symbol.empty()) label += " (" + symbol + ")";
    return label;
}

}  // namespace host
