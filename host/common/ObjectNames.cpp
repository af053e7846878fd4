// Reading an analog input's object-name and units, and how units read beside a value.
#include "ObjectNames.h"

#include <utility>

#include "BacnetEnvelope.h"
#include "BacnetEnvelope6.h"
#include "BacnetReadProperty.h"
#include "BacnetServices.h"

namespace host {

namespace {

// Asks a device for two properties of one analog input over a caller's client, and turns units
// numbers into text for display. Each read runs one exchange, then decodes the raw reply the
// client kept, since the client's own receive call yields only a float. Decoding and transport
// failures end as empty optionals. The label code sends nothing and works from values already
// obtained.
constexpr uint32_t kObjectName = 77;
constexpr uint32_t kUnits = 117;
constexpr uint32_t kNoUnits = 95;

// The value of a ReadProperty Complex-ACK frame: a CharacterString (UTF-8) as text, an Enumerated
// as its number. Neither when the frame holds neither.
struct PropertyValue {
    std::optional<std::string> text;
    std::optional<uint32_t> enumerated;
};

// The two transports wrap the same APDU differently, so `ipv6` must match the client's link. A
// failure at either decoding step leaves both fields empty.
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
    // A failed Send skips Receive. Both results are dropped because the outcome is taken from
    // Last() below.
    client.Send(bacnet::kObjectAnalogInput, instance, property, bacnet::kArrayAll) && client.Receive(unused);
    const bacnet::Exchange& last = client.Last();
    // Any reply bytes count as an answer, even when Receive returned false, so `cause` can be set
    // while `answered` is true.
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
    // This overwrites `answered`: a name can be present while it is false, when only the second
    // read went unanswered.
    n.units = ReadOne(client, instance, kUnits, ipv6, n.unitsCause, n.answered).enumerated;
    return n;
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
    // Tested before the table, which has no entry for it; otherwise the fallback would return
    // "units 95".
    if (units == kNoUnits) return "";
    for (const auto& s : kSymbols) {
        if (s.first == units) return s.second;
    }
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
