// The Device object's identifier at a link's address.
#include "host/link/DeviceIdentity.h"

#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "framework/standin/LinkSettings.h"

namespace host {

namespace {

// Asks whatever device sits at a link's address for its own Device object identifier, and words
// the mismatch when that is not the device the settings expect.
constexpr uint32_t kObjectIdentifier = 75;

}  // namespace

DeviceIdentity ReadDeviceIdentity(bacnet::ReadPropertyClient& client) {
    DeviceIdentity id;
    float unused = 0.0f;
    // The wildcard instance lets a device answer without its number being known. The result is
    // ignored because an identifier is no float; LastValue holds what was decoded.
    client.Send(bacnet::kObjectDevice, bacnet::kMaxInstance, kObjectIdentifier, bacnet::kArrayAll) &&
        client.Receive(unused);
    // Set before the value is judged, so a reply without a usable identifier still counts as
    // answered.
    id.answered = !client.Last().reply.empty();
    const std::optional<bacnet::ApplicationValue>& v = client.LastValue();
    if (v && v->tag == bacnet::tag::kObjectIdentifier && v->objectType == bacnet::kObjectDevice) {
        id.instance = v->instance;
        return id;
    }
    if (v) {
        id.cause = bacnet::PropertyValueProblem(*v, bacnet::tag::kObjectIdentifier, "object-identifier");
        // An empty problem here means the tag was right but the object type was not Device.
        if (id.cause.empty()) id.cause = "object-identifier names no Device object";
        return id;
    }
    id.cause = client.Last().cause;
    return id;
}

std::string LinkPlace(const bacnet::ClientConfig& link) {
    // Only IPv6 has colons; brackets keep its last group apart from the port.
    const bool v6 = link.address.find(':') != std::string::npos;
    std::string place = (v6 ? "[" + link.address + "]" : link.address) + ":" + std::to_string(link.port);
    if (link.network) place += " network " + std::to_string(*link.network) + " MAC " + MacText(link.mac);
    return place;
}

std::string IdentityProblem(uint32_t expected, uint32_t answered, const bacnet::ClientConfig& link,
                            const std::string& setting) {
    if (expected == answered) return "";
    return "the device at " + LinkPlace(link) + " is device " + std::to_string(answered) + ", not device " +
           std::to_string(expected) + " (" + setting + ")";
}

}  // namespace host
