// bacnet-sim's objects without sockets: what each property reads as, the standard errors for the
// rest, the arrays by index, ReadPropertyMultiple's groups, the writes taken, the objects file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "SimDevice.h"

using namespace bacnet;
using bacnet_sim::Device;

namespace {

// Exercises Device through direct calls, with no network between. Make builds the same small
// device for each test that needs one, and One turns an encoded result back into a value that can
// be compared. Reads go through both forms of Read, single and multiple. The write test depends on
// its order, because each write changes what the next one meets. The last test covers
// ParseObjectsFile by itself and needs no device.
constexpr uint32_t kDev = 77;

// The inputs are 1 and 5, so numbers such as 2 and 9 are free for the unknown-object cases. The
// live value is the instance plus 0.5, so input 1 reads 1.5 and input 5 reads 5.5. Floats hold
// both exactly, which lets the tests compare with EXPECT_EQ.
Device Make() {
    bacnet_sim::DeviceSettings s;
    s.instance = kDev;
    s.name = "Desk";
    s.inputs[1] = {"Supply air", 62, "in the duct"};
    s.inputs[5] = {"Humidity", 98, ""};
    return Device(s, [](uint32_t instance) { return static_cast<float>(instance) + 0.5f; });
}

// For results that hold exactly one value. A failed check is recorded and a default value
// returned, so the caller's own comparison still runs instead of dereferencing an empty optional.
ApplicationValue One(const PropertyResult& r) {
    EXPECT_FALSE(r.error) << r.property << " error code " << r.errorCode;
    const auto v = DecodeSingleValue(ByteSpan{r.value.data(), r.value.size()});
    EXPECT_TRUE(v.has_value()) << r.property;
    return v.value_or(ApplicationValue{});
}

}  // namespace

TEST(SimDevice, PropertiesReadAsTheirTypesAndTheRestGetStandardErrors) {
    const Device d = Make();
    // The device instance and the property number of object-name are both 77. The tests write kDev
    // for the first and the bare number for the second.
    EXPECT_EQ(One(d.Read(kObjectDevice, kDev, 77, kArrayAll)).text, "Desk");
    EXPECT_EQ(One(d.Read(kObjectDevice, kMaxInstance, 75, kArrayAll)).instance, kDev) << "the wildcard instance";
    EXPECT_EQ(One(d.Read(kObjectDevice, kDev, 107, kArrayAll)).unsignedValue, kSegmentationNone);
    EXPECT_EQ(One(d.Read(kObjectDevice, kDev, 62, kArrayAll)).unsignedValue, 1476u);
    // The value is checked directly because One expects a value to decode, and an empty list has
    // no bytes.
    EXPECT_TRUE(d.Read(kObjectDevice, kDev, 30, kArrayAll).value.empty()) << "device-address-binding: empty list";
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 1, 77, kArrayAll)).text, "Supply air");
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 1, 117, kArrayAll)).unsignedValue, 62u);
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 1, 28, kArrayAll)).text, "in the duct");
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 5, 85, kArrayAll)).real, 5.5f);
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 5, 111, kArrayAll)).bits, std::vector<bool>(4, false));
    EXPECT_FALSE(One(d.Read(kObjectAnalogInput, 5, 81, kArrayAll)).boolean);

    // The rows follow the order of the checks in Read: object, then property, then index. Property
    // 76 exists on the device but not on an analog input, so there it is unknown. Index 0 means a
    // count only for arrays, so on object-name it is refused like any other index. Index 4 is one
    // past the three objects.
    const struct {
        uint32_t type, instance, property, index, errorClass, errorCode;
    } errors[] = {
        {kObjectAnalogInput, 2, 85, kArrayAll, errors::kClassObject, errors::kCodeUnknownObject},
        {kObjectDevice, kDev + 1, 75, kArrayAll, errors::kClassObject, errors::kCodeUnknownObject},
        {3, 1, 85, kArrayAll, errors::kClassObject, errors::kCodeUnknownObject},
        {kObjectAnalogInput, 1, 4000, kArrayAll, errors::kClassProperty, errors::kCodeUnknownProperty},
        {kObjectAnalogInput, 1, 76, kArrayAll, errors::kClassProperty, errors::kCodeUnknownProperty},
        {kObjectAnalogInput, 1, 85, 1, errors::kClassProperty, errors::kCodePropertyIsNotAnArray},
        {kObjectDevice, kDev, 77, 0, errors::kClassProperty, errors::kCodePropertyIsNotAnArray},
        {kObjectDevice, kDev, 76, 4, errors::kClassProperty, 42},  // invalid-array-index
    };
    for (const auto& c : errors) {
        const PropertyResult r = d.Read(c.type, c.instance, c.property, c.index);
        EXPECT_TRUE(r.error) << c.type << ":" << c.instance << " " << c.property;
        EXPECT_EQ(r.errorClass, c.errorClass) << c.property;
        EXPECT_EQ(r.errorCode, c.errorCode) << c.property;
    }
}

TEST(SimDevice, ObjectListByCountEachElementAndWhole) {
    const Device d = Make();
    // Three is the device itself plus the two inputs.
    EXPECT_EQ(One(d.Read(kObjectDevice, kDev, 76, 0)).unsignedValue, 3u);
    const ApplicationValue first = One(d.Read(kObjectDevice, kDev, 76, 1));
    EXPECT_EQ(first.objectType, kObjectDevice);
    EXPECT_EQ(first.instance, kDev);
    // The device comes first and the inputs follow by instance, so element 3 is input 5.
    EXPECT_EQ(One(d.Read(kObjectDevice, kDev, 76, 3)).instance, 5u);
    const PropertyResult whole = d.Read(kObjectDevice, kDev, 76, kArrayAll);
    std::vector<uint8_t> expected;
    AppendObjectIdentifier(expected, kObjectDevice, kDev);
    AppendObjectIdentifier(expected, kObjectAnalogInput, 1);
    AppendObjectIdentifier(expected, kObjectAnalogInput, 5);
    // The whole array is its elements back to back, with no count in front, so the raw bytes are
    // compared.
    EXPECT_EQ(whole.value, expected);
}

TEST(SimDevice, ReadPropertyMultipleExpandsTheGroups) {
    const Device d = Make();
    const auto all = d.Read({{kObjectAnalogInput, 1, {{kPropertyAll, kArrayAll}}}});
    ASSERT_EQ(all.size(), 1u);
    // Ten is the full length of the input's property list, property-list itself included.
    EXPECT_EQ(all[0].results.size(), 10u);
    for (const PropertyResult& r : all[0].results) EXPECT_FALSE(r.error) << r.property;
    const auto required = d.Read({{kObjectAnalogInput, 1, {{kPropertyRequired, kArrayAll}}}});
    for (const PropertyResult& r : required[0].results) EXPECT_NE(r.property, 28u) << "description is optional";
    const auto device = d.Read({{kObjectDevice, kMaxInstance, {{kPropertyAll, kArrayAll}}}});
    // A request for the wildcard instance is answered under the device's real number.
    EXPECT_EQ(device[0].instance, kDev);
    EXPECT_EQ(device[0].results.size(), 21u);
    // One missing object and one unknown property share the request with a good read. The group on
    // input 9 gives a single error instead of one per property, and property 4000 fails without
    // disturbing 85 beside it.
    const auto mixed = d.Read({{kObjectAnalogInput, 9, {{kPropertyAll, kArrayAll}}},
                               {kObjectAnalogInput, 5, {{85, kArrayAll}, {4000, kArrayAll}}}});
    ASSERT_EQ(mixed.size(), 2u);
    ASSERT_EQ(mixed[0].results.size(), 1u);
    EXPECT_EQ(mixed[0].results[0].errorCode, errors::kCodeUnknownObject);
    EXPECT_FALSE(mixed[1].results[0].error);
    EXPECT_EQ(mixed[1].results[1].errorCode, errors::kCodeUnknownProperty);
}

TEST(SimDevice, PresentValueIsWritableOnlyOutOfService) {
    Device d = Make();
    // arrayIndex stays at its default. Write refuses anything but kArrayAll for these properties,
    // so the successful writes below rely on that default.
    auto write = [&](uint32_t property, std::vector<uint8_t> value) {
        WritePropertyRequest rq;
        rq.objectType = kObjectAnalogInput;
        rq.instance = 1;
        rq.property = property;
        rq.value = std::move(value);
        return d.Write(rq);
    };
    std::vector<uint8_t> real, yes, no;
    AppendReal(real, -7.25f);
    AppendBoolean(yes, true);
    AppendBoolean(no, false);
    const auto denied = write(85, real);
    // An empty optional means the write was taken. Otherwise the pair is the error class, then the
    // code.
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->second, 40u) << "write-access-denied in service";
    EXPECT_FALSE(write(81, yes));
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 1, 85, kArrayAll)).real, 1.5f) << "frozen at its live value";
    EXPECT_EQ(One(d.Read(kObjectAnalogInput, 1, 111, kArrayAll)).bits, (std::vector<bool>{false, false, false, true}));
    EXPECT_FALSE(write(85, real));
    EXPECT_EQ(*d.PresentValue(1), -7.25f);
    // This has to come while the input is out of service. In service the same write would get 40,
    // because Write checks the state before the type.
    const auto wrongType = write(85, yes);
    ASSERT_TRUE(wrongType.has_value());
    EXPECT_EQ(wrongType->second, 9u) << "invalid-data-type";
    EXPECT_FALSE(write(81, no));
    // The written -7.25 no longer counts once the input is back in service.
    EXPECT_EQ(*d.PresentValue(1), 1.5f) << "live again";
    const auto name = write(77, yes);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->second, 40u);
}

TEST(SimDevice, ObjectsFileGivesNamesAndUnitsAndNamesTheBadLine) {
    // The text mixes a comment, a blank line and a CRLF ending, and the entries are not in
    // instance order.
    const auto inputs = bacnet_sim::ParseObjectsFile("# site A\n\n22220 62 Supply air temperature\r\n7 98 Humidity\n");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs.at(22220).name, "Supply air temperature");
    EXPECT_EQ(inputs.at(22220).units, 62u);
    EXPECT_EQ(inputs.at(7).units, 98u);
    // In double quotes, a name takes escapes for the bytes a line cannot hold.
    const auto quoted = bacnet_sim::ParseObjectsFile("1 62 \"a\\nb\\r\\t\\0\\\\\\\"\\x1b\\xff\"\n2 62 \"plain\"\n");
    // The length 10 is given because the text contains a NUL, where a plain literal conversion
    // would stop.
    EXPECT_EQ(quoted.at(1).name, std::string("a\nb\r\t\0\\\"\x1b\xff", 10));
    EXPECT_EQ(quoted.at(2).name, "plain");
    // In turn: no name, an instance that is no number, negative units, an instance one above the
    // maximum, units above 65535, an unknown escape, and \x with one digit.
    for (const char* bad : {"22220 62\n", "x 62 Name\n", "22220 -1 Name\n", "4194304 62 Name\n", "1 70000 N\n",
                            "1 62 \"a\\q\"\n", "1 62 \"\\x1\"\n"}) {
        try {
            bacnet_sim::ParseObjectsFile(std::string("# ok\n") + bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}
