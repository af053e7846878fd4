// The Device object and analog inputs of bacnet-sim.
#include "SimDevice.h"

#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace bacnet_sim {

namespace {

namespace e = bacnet::errors;

// Answers BACnet reads and writes for one Device object and its analog inputs, all from memory.
// The lists here decide which properties an object has: the single Read and Write look a property
// up in them, and the multiple Read expands its groups from them before handing each property to
// the single Read. Write changes only outOfService_ and written_, and PresentValue consults those
// two before it falls back on the callback. ParseObjectsFile is separate and turns a text into a
// map of inputs. A property added to a list also needs a case in the single Read, or it reads as
// unknown.
const std::vector<uint32_t> kDeviceProperties = {bacnet::kPropertyObjectIdentifier,
                                                 bacnet::kPropertyObjectName,
                                                 bacnet::kPropertyObjectType,
                                                 bacnet::kPropertySystemStatus,
                                                 bacnet::kPropertyVendorName,
                                                 bacnet::kPropertyVendorIdentifier,
                                                 bacnet::kPropertyModelName,
                                                 bacnet::kPropertyFirmwareRevision,
                                                 bacnet::kPropertyApplicationSoftwareVersion,
                                                 bacnet::kPropertyProtocolVersion,
                                                 bacnet::kPropertyProtocolRevision,
                                                 bacnet::kPropertyProtocolServicesSupported,
                                                 bacnet::kPropertyProtocolObjectTypesSupported,
                                                 bacnet::kPropertyObjectList,
                                                 bacnet::kPropertyMaxApduLengthAccepted,
                                                 bacnet::kPropertySegmentationSupported,
                                                 bacnet::kPropertyApduTimeout,
                                                 bacnet::kPropertyNumberOfApduRetries,
                                                 bacnet::kPropertyDeviceAddressBinding,
                                                 bacnet::kPropertyDatabaseRevision,
                                                 bacnet::kPropertyPropertyList};
// The order here is the order in which a group read returns the properties and in which
// property-list names them.
const std::vector<uint32_t> kInputProperties = {bacnet::kPropertyObjectIdentifier, bacnet::kPropertyObjectName,
                                                bacnet::kPropertyObjectType,       bacnet::kPropertyPresentValue,
                                                bacnet::kPropertyStatusFlags,      bacnet::kPropertyEventState,
                                                bacnet::kPropertyOutOfService,     bacnet::kPropertyUnits,
                                                bacnet::kPropertyDescription,      bacnet::kPropertyPropertyList};
// Required by every object, and so not in its property-list.
bool Intrinsic(uint32_t p) {
    // Leaving these four out gives a property-list of 6 elements for an input, from 10 properties,
    // and of 17 for the device, from 21.
    return p == bacnet::kPropertyObjectIdentifier || p == bacnet::kPropertyObjectName ||
           p == bacnet::kPropertyObjectType || p == bacnet::kPropertyPropertyList;
}

// The property and index asked for are copied into the error, so that in a multiple read each
// failure can be matched to its request.
bacnet::PropertyResult Failed(uint32_t property, uint32_t arrayIndex, uint32_t errorClass, uint32_t errorCode) {
    bacnet::PropertyResult r;
    r.property = property;
    r.arrayIndex = arrayIndex;
    r.error = true;
    r.errorClass = errorClass;
    r.errorCode = errorCode;
    return r;
}

// Positions count from 0 in the order the bits are sent, so Bits(4, {1}) gives 0100. Each position
// must be below count, because the indexing does not check it.
std::vector<bool> Bits(std::size_t count, std::initializer_list<std::size_t> set) {
    std::vector<bool> bits(count, false);
    for (std::size_t b : set) bits[b] = true;
    return bits;
}

}  // namespace

namespace {

// A name in double quotes, for bytes a line cannot hold as they are: \n \r \t \0 \\ \" and
// \xHH. Anything else is an error.
std::optional<std::string> Unquoted(const std::string& quoted) {
    std::string out;
    // Starts after the opening quote and stops before the closing one. The caller has made sure
    // that both are there. A bare quote in between is kept as it is.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash just before the closing quote has nothing to escape. In "a\" the size is 4
        // and the backslash is at 2, so 2 + 2 reaches the size and the name is refused.
        if (i + 2 >= quoted.size()) return std::nullopt;
        // Within this loop e is the escape letter and hides the namespace alias of the same name.
        const char e = quoted[++i];
        // The two strings run in parallel: the letter at position k in kFrom stands for the byte
        // at k in kTo. The NUL is added as a char because a string literal would end there.
        static const std::string kFrom = "nrt0\\\"", kTo = std::string("\n\r\t") + '\0' + "\\\"";
        const std::size_t k = kFrom.find(e);
        if (k != std::string::npos) {
            // Both hex digits must lie before the closing quote. For "\x1" the size is 5 and i is
            // 2 at the x, so i + 3 is not below 5 and the escape is refused. The casts matter
            // because isxdigit is undefined for a negative char.
            out += kTo[k];
        } else if (e == 'x' && i + 3 < quoted.size() && std::isxdigit(static_cast<unsigned char>(quoted[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(quoted[i + 2]))) {
            out += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
            // Steps over the two digits; the loop's own increment then moves past the last of
            // them.
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// Throws std::runtime_error at the first bad line, so the caller gets either every entry or none.
std::map<uint32_t, AnalogInput> ParseObjectsFile(const std::string& text) {
    std::map<uint32_t, AnalogInput> out;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // what an editor shows.
        ++number;
        // The \r is in the set so that a blank line in a CRLF file counts as blank. A # after
        // leading spaces still starts a comment.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        // Signed and wider than needed, so that -1 or 4194304 arrives as written and fails the
        // range check instead of wrapping. The starting -1 catches fields that were never read:
        // for "x 62 Name" the first extraction fails, units stays -1 and the line is refused.
        long long instance = -1, units = -1;
        std::string name;
        fields >> instance >> units;
        // The name is the rest of the line, inner spaces included. With nothing left after the
        // units the read fails and name stays empty.
        std::getline(fields >> std::ws, name);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
        if (!fields.eof() && fields.fail()) name.clear();
        // Comes after the trimming of the line's end, since a trailing \r would otherwise hide the
        // closing quote. Spaces inside the quotes survive.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            const std::optional<std::string> unquoted = Unquoted(name);
            if (!unquoted) throw std::runtime_error("line " + std::to_string(number) + ": a bad escape in " + name);
            name = *unquoted;
        }
        // An empty name covers both a missing one and a pair of quotes with nothing between. The
        // ranges are inclusive, so instance 4194303 and units 65535 pass. The casts below rely on
        // this check.
        if (instance < 0 || instance > static_cast<long long>(bacnet::kMaxInstance) || units < 0 || units > 65535 ||
            name.empty()) {
            throw std::runtime_error("line " + std::to_string(number) +
                                     " is not \"INSTANCE UNITS NAME\" (e.g. 22220 62 Supply air temperature): " + line);
        }
        // A repeated instance reuses its entry, so the last line wins. The description is not set
        // from the file.
        AnalogInput& ai = out[static_cast<uint32_t>(instance)];
        ai.name = name;
        ai.units = static_cast<uint32_t>(units);
    }
    return out;
}

// presentValue must hold a callable, because calling an empty std::function throws. It is called
// with an input's instance, and only after that input is known to exist.
Device::Device(DeviceSettings settings, std::function<float(uint32_t)> presentValue)
    : settings_(std::move(settings)), presentValue_(std::move(presentValue)) {}

bool Device::Exists(uint32_t objectType, uint32_t instance) const {
    // 4194303 is accepted as well as the device's own number, so callers that need the real
    // instance must translate it themselves.
    if (objectType == bacnet::kObjectDevice) return instance == settings_.instance || instance == bacnet::kMaxInstance;
    return objectType == bacnet::kObjectAnalogInput && settings_.inputs.count(instance) != 0;
}

// Returns nothing for an unknown input. The callback runs afresh on each call for an input in
// service, so two reads may differ.
std::optional<float> Device::PresentValue(uint32_t instance) const {
    if (!Exists(bacnet::kObjectAnalogInput, instance)) return std::nullopt;
    const auto oos = outOfService_.find(instance);
    const auto w = written_.find(instance);
    // Both conditions are needed: written_ keeps its old value after the input returns to service,
    // and that value must not show then.
    if (oos != outOfService_.end() && oos->second && w != written_.end()) return w->second;
    return presentValue_(instance);
}

std::vector<uint32_t> Device::Properties(uint32_t objectType) const {
    // Anything that is not the device gets the input list, so check Exists first.
    return objectType == bacnet::kObjectDevice ? kDeviceProperties : kInputProperties;
}

std::vector<uint32_t> Device::ObjectListValue() const {
    // An object identifier packs the type into the top 10 bits and the instance into the low 22.
    // Device is type 8, so instance 77 gives 8 * 4194304 + 77 = 33554509.
    std::vector<uint32_t> ids = {(bacnet::kObjectDevice << 22) | settings_.instance};
    // The map is ordered by instance, so the array indexes stay the same from read to read as long
    // as the inputs do.
    for (const auto& [instance, ai] : settings_.inputs) ids.push_back((bacnet::kObjectAnalogInput << 22) | instance);
    return ids;
}

// The checks run from object to property to index, and the first that fails decides the error. A
// request with several faults therefore reports the outermost one.
bacnet::PropertyResult Device::Read(uint32_t objectType, uint32_t instance, uint32_t property,
                                    uint32_t arrayIndex) const {
    if (!Exists(objectType, instance)) return Failed(property, arrayIndex, e::kClassObject, e::kCodeUnknownObject);
    // The wildcard instance 4194303 stands for this device.
    if (objectType == bacnet::kObjectDevice) instance = settings_.instance;
    const std::vector<uint32_t> props = Properties(objectType);
    bool known = false;
    for (uint32_t p : props) known = known || p == property;
    if (!known) return Failed(property, arrayIndex, e::kClassProperty, e::kCodeUnknownProperty);

    bacnet::PropertyResult r;
    r.property = property;
    r.arrayIndex = arrayIndex;
    // Refers into r, so whatever is appended below lands in the result that is returned.
    std::vector<uint8_t>& v = r.value;
    // The two arrays: a count at index 0, elements from 1.
    if (property == bacnet::kPropertyObjectList || property == bacnet::kPropertyPropertyList) {
        std::vector<uint32_t> elements;
        if (property == bacnet::kPropertyObjectList) {
            elements = ObjectListValue();
        } else {
            for (uint32_t p : props) {
                if (!Intrinsic(p)) elements.push_back(p);
            }
        }
        // object-list elements are packed identifiers and are split again here: the shift recovers
        // the type, the mask the low 22 bits. property-list elements go out as plain enumerated
        // numbers.
        auto put = [&](uint32_t x) {
            if (property == bacnet::kPropertyObjectList) {
                bacnet::AppendObjectIdentifier(v, x >> 22, x & bacnet::kMaxInstance);
            } else {
                bacnet::AppendEnumerated(v, x);
            }
        };
        // This must be tested as its own case, since kArrayAll is a marker for the whole array and
        // not a position in it.
        if (arrayIndex == bacnet::kArrayAll) {
            for (uint32_t x : elements) put(x);
        } else if (arrayIndex == 0) {
            bacnet::AppendUnsigned(v, static_cast<uint32_t>(elements.size()));
        } else if (arrayIndex <= elements.size()) {
            // Index 0 was handled above, so the subtraction cannot wrap.
            put(elements[arrayIndex - 1]);
        } else {
            return Failed(property, arrayIndex, e::kClassProperty, e::kCodeInvalidArrayIndex);
        }
        return r;
    }
    // The two arrays have returned by now, so any index is an error here, 0 included.
    if (arrayIndex != bacnet::kArrayAll) {
        return Failed(property, arrayIndex, e::kClassProperty, e::kCodePropertyIsNotAnArray);
    }

    const AnalogInput* ai = nullptr;
    // at() finds the input because Exists has passed. For the device ai stays null, which is how
    // object-name below chooses between the two names.
    if (objectType == bacnet::kObjectAnalogInput) ai = &settings_.inputs.at(instance);
    const auto oos = outOfService_.find(instance);
    // The map is keyed by instance alone, so a device numbered 5 would find the entry of input 5.
    // The test of ai keeps the two apart.
    const bool outOfService = ai != nullptr && oos != outOfService_.end() && oos->second;
    switch (property) {
        case bacnet::kPropertyObjectIdentifier:
            bacnet::AppendObjectIdentifier(v, objectType, instance);
            break;
        case bacnet::kPropertyObjectName:
            bacnet::AppendCharacterString(v, ai ? ai->name : settings_.name);
            break;
        case bacnet::kPropertyObjectType:
            bacnet::AppendEnumerated(v, objectType);
            break;
        case bacnet::kPropertySystemStatus:
            bacnet::AppendEnumerated(v, 0);
            break;  // operational
        case bacnet::kPropertyVendorName:
            bacnet::AppendCharacterString(v, "oskvel project");
            break;
        case bacnet::kPropertyVendorIdentifier:
            bacnet::AppendUnsigned(v, kVendorId);
            break;
        case bacnet::kPropertyModelName:
            bacnet::AppendCharacterString(v, "bacnet-sim");
            break;
        case bacnet::kPropertyFirmwareRevision:
            bacnet::AppendCharacterString(v, "1.0");
            break;
        case bacnet::kPropertyApplicationSoftwareVersion:
            bacnet::AppendCharacterString(v, "1.0");
            break;
        case bacnet::kPropertyProtocolVersion:
            bacnet::AppendUnsigned(v, 1);
            break;
        case bacnet::kPropertyProtocolRevision:
            bacnet::AppendUnsigned(v, 14);
            break;
        case bacnet::kPropertyProtocolServicesSupported:
            // readProperty, readPropertyMultiple, writeProperty, i-Am, who-Is
            bacnet::AppendBitString(v, Bits(44, {12, 14, 15, 26, 34}));
            break;
        case bacnet::kPropertyProtocolObjectTypesSupported:
            // The object type numbers serve directly as bit positions.
            bacnet::AppendBitString(v, Bits(60, {bacnet::kObjectAnalogInput, bacnet::kObjectDevice}));
            break;
        case bacnet::kPropertyMaxApduLengthAccepted:
            bacnet::AppendUnsigned(v, static_cast<uint32_t>(bacnet::kMaxApdu));
            break;
        case bacnet::kPropertySegmentationSupported:
            bacnet::AppendEnumerated(v, bacnet::kSegmentationNone);
            break;
        case bacnet::kPropertyApduTimeout:
            bacnet::AppendUnsigned(v, bacnet::kDefaultApduTimeoutMs);
            break;
        case bacnet::kPropertyNumberOfApduRetries:
            bacnet::AppendUnsigned(v, 3);
            break;
        // Leaves the value empty without setting an error, which is a successful read of a list
        // with no entries.
        case bacnet::kPropertyDeviceAddressBinding:
            break;  // an empty list
        case bacnet::kPropertyDatabaseRevision:
            bacnet::AppendUnsigned(v, 0);
            break;
        case bacnet::kPropertyPresentValue:
            // Goes through PresentValue so that a frozen or written value is honoured. The
            // dereference holds because the input exists.
            bacnet::AppendReal(v, *PresentValue(instance));
            break;
        case bacnet::kPropertyStatusFlags:  // in-alarm, fault, overridden, out-of-service
            bacnet::AppendBitString(v, {false, false, false, outOfService});
            break;
        case bacnet::kPropertyEventState:
            bacnet::AppendEnumerated(v, 0);
            break;  // normal
        case bacnet::kPropertyOutOfService:
            bacnet::AppendBoolean(v, outOfService);
            break;
        case bacnet::kPropertyUnits:
            // ai is not null here: units and description appear only in the input list, so a
            // device request for them has already failed as unknown.
            bacnet::AppendEnumerated(v, ai->units);
            break;
        case bacnet::kPropertyDescription:
            bacnet::AppendCharacterString(v, ai->description);
            break;
        default:
            return Failed(property, arrayIndex, e::kClassProperty, e::kCodeUnknownProperty);
    }
    return r;
}

// Gives one result per access, in the order asked. Failures are recorded per property, so one bad
// reference does not stop the rest.
std::vector<bacnet::ReadAccessResult> Device::Read(const std::vector<bacnet::ReadAccess>& accesses) const {
    std::vector<bacnet::ReadAccessResult> out;
    for (const bacnet::ReadAccess& s : accesses) {
        bacnet::ReadAccessResult o;
        o.objectType = s.objectType;
        // The reply carries the real device number. The inner calls can still pass s.instance,
        // because they resolve the wildcard themselves.
        o.instance = s.objectType == bacnet::kObjectDevice && s.instance == bacnet::kMaxInstance ? settings_.instance
                                                                                                 : s.instance;
        for (const bacnet::PropertyReference& p : s.properties) {
            const bool group = p.property == bacnet::kPropertyAll || p.property == bacnet::kPropertyRequired ||
                               p.property == bacnet::kPropertyOptional;
            if (!group) {
                o.results.push_back(Read(s.objectType, s.instance, p.property, p.arrayIndex));
                continue;
            }
            // Without this check a group on a missing object would repeat the same error for each
            // property in the list.
            if (!Exists(s.objectType, s.instance)) {
                o.results.push_back(Failed(p.property, p.arrayIndex, e::kClassObject, e::kCodeUnknownObject));
                continue;
            }
            // Only description is optional here, on an analog input.
            for (uint32_t q : Properties(s.objectType)) {
                const bool optional = q == bacnet::kPropertyDescription;
                // Required and optional both leave out property-list, while all keeps it. For an
                // input that makes 10 results for all, 8 for required and 1 for optional. Optional
                // on the device yields no results and no error.
                if ((p.property == bacnet::kPropertyRequired && optional) ||
                    (p.property == bacnet::kPropertyOptional && !optional) ||
                    (p.property != bacnet::kPropertyAll && q == bacnet::kPropertyPropertyList)) {
                    continue;
                }
                o.results.push_back(Read(s.objectType, s.instance, q, bacnet::kArrayAll));
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Returns nothing when the write is taken, otherwise the error class and code. A refused write
// leaves the value that is read unchanged.
std::optional<std::pair<uint32_t, uint32_t>> Device::Write(const bacnet::WritePropertyRequest& rq) {
    if (!Exists(rq.objectType, rq.instance)) return std::make_pair(e::kClassObject, e::kCodeUnknownObject);
    const std::vector<uint32_t> props = Properties(rq.objectType);
    bool known = false;
    for (uint32_t p : props) known = known || p == rq.property;
    if (!known) return std::make_pair(e::kClassProperty, e::kCodeUnknownProperty);
    const bool writable =
        rq.objectType == bacnet::kObjectAnalogInput &&
        (rq.property == bacnet::kPropertyPresentValue || rq.property == bacnet::kPropertyOutOfService);
    // Comes before the index and the value are looked at, so a write to a read-only property is
    // denied whatever it carries. Nothing on the device is writable.
    if (!writable) return std::make_pair(e::kClassProperty, e::kCodeWriteAccessDenied);
    if (rq.arrayIndex != bacnet::kArrayAll) return std::make_pair(e::kClassProperty, e::kCodePropertyIsNotAnArray);
    // Decoded here for both properties, but a value that fails to decode is reported only in the
    // branches below, as a wrong data type.
    const auto value = bacnet::DecodeSingleValue(bacnet::ByteSpan{rq.value.data(), rq.value.size()});
    if (rq.property == bacnet::kPropertyOutOfService) {
        if (!value || value->tag != bacnet::tag::kBoolean)
            return std::make_pair(e::kClassProperty, e::kCodeInvalidDataType);
        // Taking an input out of service freezes it at its live value until written.
        if (value->boolean && !outOfService_[rq.instance]) written_[rq.instance] = presentValue_(rq.instance);
        outOfService_[rq.instance] = value->boolean;
        return std::nullopt;
    }
    // The state is checked before the type, so a value of the wrong type sent to an input in
    // service gets write-access-denied.
    if (!outOfService_[rq.instance]) return std::make_pair(e::kClassProperty, e::kCodeWriteAccessDenied);
    if (!value || value->tag != bacnet::tag::kReal) return std::make_pair(e::kClassProperty, e::kCodeInvalidDataType);
    written_[rq.instance] = value->real;
    return std::nullopt;
}

}  // namespace bacnet_sim
