// Who-Is, I-Am, ReadPropertyMultiple, WriteProperty and the application values they carry,
// without sockets: byte vectors from the protocol, round trips, and every truncation refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/Services.h"

using namespace bacnet;
using Bytes = std::vector<uint8_t>;

namespace {

using testbytes::Hex;
using testbytes::Span;

// The truncation loops call this with n below b.size(), so the complete message is never among the
// cuts and n = 0 gives the empty input. Nothing checks n: a value above b.size() would build the
// vector from beyond its end.
Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// A ReadPropertyMultiple for analog-input 16: present-value and reliability.
const char* const kRpmRequest = "00 05 01 0E 0C 00 00 00 10 1E 09 55 09 67 1F";
// Its ACK: present-value 72.3, reliability no-fault-detected.
const char* const kRpmAck = "30 01 0E 0C 00 00 00 10 1E 29 55 4E 44 42 90 99 9A 4F 29 67 4E 91 00 4F 1F";
// WriteProperty analog-value 1 present-value 180.0, without a priority.
const char* const kWriteRequest = "00 05 59 0F 0C 00 80 00 01 19 55 3E 44 43 34 00 00 3F";
// Octet by octet: 10 00 is an unconfirmed request of service 0, C4 02 00 04 D2 the object
// identifier (type 8 shifted left 22 bits, plus 1234), 22 05 C4 the unsigned 1476, 91 03 an
// enumerated 3 and 22 01 04 the unsigned 260.
const char* const kIAm1234 = "10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04";

}  // namespace

// Each row is checked three ways: its append call must give the listed octets, decoding those and
// encoding the decoded fields must give them again, and every shorter prefix must be refused. A
// new row needs only a name, a call and its octets, unless its type has no case in the switch
// below.
TEST(BacnetValues, EachTypeEncodesAsTheProtocolWritesIt) {
    struct Case {
        const char* what;
        // Appends to whatever the vector holds. The loop hands it an empty one, so the octets
        // compared are those of this value alone.
        std::function<void(Bytes&)> append;
        const char* hex;
    } cases[] = {
        {"boolean false", [](Bytes& b) { AppendBoolean(b, false); }, "10"},
        {"boolean true", [](Bytes& b) { AppendBoolean(b, true); }, "11"},
        {"unsigned 0", [](Bytes& b) { AppendUnsigned(b, 0); }, "21 00"},
        {"unsigned 1476", [](Bytes& b) { AppendUnsigned(b, 1476); }, "22 05 C4"},
        {"unsigned 2^32-1", [](Bytes& b) { AppendUnsigned(b, 0xFFFFFFFFu); }, "24 FF FF FF FF"},
        {"enumerated 62", [](Bytes& b) { AppendEnumerated(b, 62); }, "91 3E"},
        {"real 72.3", [](Bytes& b) { AppendReal(b, 72.3f); }, "44 42 90 99 9A"},
        {"real -0", [](Bytes& b) { AppendReal(b, -0.0f); }, "44 80 00 00 00"},
        {"string of 3", [](Bytes& b) { AppendCharacterString(b, "ABC"); }, "74 00 41 42 43"},
        {"string of 5", [](Bytes& b) { AppendCharacterString(b, "Hello"); }, "75 06 00 48 65 6C 6C 6F"},
        {"empty string", [](Bytes& b) { AppendCharacterString(b, ""); }, "71 00"},
        {"UTF-8 string",
         [](Bytes& b) {
             // The literal is split because a hex escape takes as many hex digits as follow it:
             // written in one piece, the C would be read as part of \xB0. The encoded length is 4,
             // three octets of text and one for the character set.
             AppendCharacterString(b,
                                   "\xC2\xB0"
                                   "C");
         },
         "74 00 C2 B0 43"},
        {"four status flags",
         [](Bytes& b) {
             // The first content octet of a bit string counts the unused bits at the end of the
             // last octet. Four flags leave 4 of 8 unused, hence 04, and with the count octet the
             // length is 2, hence 82.
             AppendBitString(b, {false, false, false, false});
         },
         "82 04 00"},
        {"flags in-alarm, out-of-service",
         [](Bytes& b) {
             // Flags fill the octet from its highest bit: true, false, false, true is 1001, and
             // with four unused zero bits that is 90.
             AppendBitString(b, {true, false, false, true});
         },
         "82 04 90"},
        {"nine bits", [](Bytes& b) { AppendBitString(b, std::vector<bool>(9, true)); }, "83 07 FF 80"},
        {"empty bit string", [](Bytes& b) { AppendBitString(b, {}); }, "81 00"},
        {"device 1234", [](Bytes& b) { ASSERT_TRUE(AppendObjectIdentifier(b, kObjectDevice, 1234)); },
         "C4 02 00 04 D2"},
        {"analog-input 0", [](Bytes& b) { ASSERT_TRUE(AppendObjectIdentifier(b, 0, 0)); }, "C4 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b;
        c.append(b);
        EXPECT_EQ(b, Hex(c.hex));
        const auto v = DecodeSingleValue(Span(b));
        ASSERT_TRUE(v.has_value());
        // Built from the decoded fields alone, so a field the decoder filled wrongly shows up as
        // different octets without an expected value for each field in the table.
        Bytes again;
        switch (v->tag) {
            case tag::kBoolean:
                AppendBoolean(again, v->boolean);
                break;
            case tag::kUnsigned:
                AppendUnsigned(again, v->unsignedValue);
                break;
            case tag::kEnumerated:
                AppendEnumerated(again, v->unsignedValue);
                break;
            case tag::kReal:
                AppendReal(again, v->real);
                break;
            case tag::kCharacterString:
                // The set number is passed on from the decoded value. The overload without it,
                // used in the table, writes set 0.
                AppendCharacterString(again, v->characterSet, v->text);
                break;
            case tag::kBitString:
                AppendBitString(again, v->bits);
                break;
            case tag::kObjectIdentifier:
                AppendObjectIdentifier(again, v->objectType, v->instance);
                break;
            default:
                // FAIL returns from the whole test, so rows after one with an unhandled tag are
                // not run.
                FAIL() << "tag " << int(v->tag);
        }
        EXPECT_EQ(again, b) << "decoded and encoded again";
        // Starts at 0, so empty input is covered too. A decoder that trusted the length in the tag
        // would read beyond the cut here.
        for (std::size_t n = 0; n < b.size(); ++n) {
            EXPECT_FALSE(DecodeSingleValue(Span(Prefix(b, n)))) << n << " octets";
        }
    }
    Bytes out;
    // Type and instance share 32 bits, the instance in the low 22: device 1234 is 8 * 2^22 + 1234
    // = 02 00 04 D2. A number too large for its part would spill into the other or be lost, so it
    // is refused.
    EXPECT_FALSE(AppendObjectIdentifier(out, kMaxObjectType + 1, 0));
    EXPECT_FALSE(AppendObjectIdentifier(out, 0, kMaxInstance + 1));
    // A refusal must leave the output untouched, since a caller may already have other values in
    // the same vector.
    EXPECT_TRUE(out.empty());
}

TEST(BacnetValues, LongStringsUseTheExtendedLengthAndOddOnesAreRefused) {
    // The encoded length is n + 1 because of the character set octet, and the sizes sit on both
    // sides of each change of form. 3 gives 4, the last that fits the tag octet; 252 gives 253,
    // the last in one extra octet; 253 gives 254, the first to need FE and two octets; 70000 needs
    // FF and four.
    for (std::size_t n : {3u, 4u, 252u, 253u, 254u, 300u, 70000u}) {
        Bytes b;
        const std::string text(n, 'x');
        AppendCharacterString(b, text);
        const auto v = DecodeSingleValue(Span(b));
        // The assertion stops the test here because the next line reads through the optional.
        ASSERT_TRUE(v.has_value()) << n;
        EXPECT_EQ(v->text, text);
    }
    Bytes b;
    AppendCharacterString(b, std::string(300, 'y'));
    // 300 characters and the set octet are 301, which is 01 2D. The 5 in the low bits of 75 says
    // the length follows, and FE says it takes two octets.
    EXPECT_EQ(Prefix(b, 4), Hex("75 FE 01 2D"));
    // A context tag, a bit string with 8 unused bits, trailing bytes, a string without its set.
    for (const char* hex : {"0C 00 00 00 01", "82 08 00", "21 00 00", "70"}) {
        EXPECT_FALSE(DecodeSingleValue(Span(Hex(hex)))) << hex;
    }
}

// Sets 0 and 5 read as UTF-8 (5, ISO 8859-1, maps each octet to the code point of its number);
// any other is kept by number with no text, and one decoder says so for every caller.
TEST(BacnetValues, CharacterSetsZeroAndFiveReadOthersAreNamed) {
    // In set 5 the octet FC is code point U+00FC, which UTF-8 writes as C3 BC, so the first two
    // rows end in the same text from different octets. Octets below 80, such as 7F, stay as they
    // are.
    const struct {
        const char* hex;
        uint8_t set;
        const char* text;
        const char* problem;  // PropertyValueProblem for "object-name"
    } cases[] = {
        {"75 06 00 42 C3 BC 72 6F", 0, "B\xC3\xBCro", ""},
        {"75 05 05 42 FC 72 6F", 5, "B\xC3\xBCro", ""},
        {"75 07 05 41 FF 20 B0 43 7F", 5, "A\xC3\xBF \xC2\xB0" "C\x7F", ""},
        {"71 05", 5, "", ""},
        {"75 09 04 00 42 00 FC 00 72 00 6F", 4, "",
         "object-name is a Character String in character set 4 (UCS-2), which is not read: only 0 (UTF-8) and 5 "
         "(ISO 8859-1) are"},
        {"74 01 41 42 43", 1, "",
         "object-name is a Character String in character set 1 (IBM/Microsoft DBCS), which is not read: only 0 "
         "(UTF-8) and 5 (ISO 8859-1) are"},
        {"74 C8 41 42 43", 200, "",
         "object-name is a Character String in character set 200, which is not read: only 0 (UTF-8) and 5 (ISO "
         "8859-1) are"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = Hex(c.hex);
        const auto v = DecodeSingleValue(Span(b));
        // Decoding succeeds for an unreadable set as well. Only then does the set number reach
        // PropertyValueProblem, which can name it; a refusal would look the same as a malformed
        // value.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->tag, tag::kCharacterString);
        EXPECT_EQ(v->characterSet, c.set);
        EXPECT_EQ(v->text, c.text);
        // The wanted type is right in every row, so a message here can only be about the character
        // set, and an empty one means that the text may be used.
        EXPECT_EQ(PropertyValueProblem(*v, tag::kCharacterString, "object-name"), c.problem);
        for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(DecodeSingleValue(Span(Prefix(b, n)))) << n;
    }
    Bytes latin;
    // This overload writes the octets as given after the set number and converts nothing: FC stays
    // one octet, so the length is 2.
    AppendCharacterString(latin, charset::kIso8859_1, "\xFC");
    EXPECT_EQ(latin, Hex("72 05 FC"));
}

TEST(BacnetValues, ATypeProblemNamesThePropertyAndBothTypes) {
    Bytes b;
    AppendUnsigned(b, 62);
    // The optional is dereferenced unchecked, which holds only because the buffer has exactly one
    // value that was just encoded.
    EXPECT_EQ(PropertyValueProblem(*DecodeSingleValue(Span(b)), tag::kEnumerated, "units"),
              "units is an Unsigned, not an Enumerated");
    // Without the clear the buffer would hold two values. DecodeSingleValue refuses trailing
    // octets, and the dereference below would then read an empty optional.
    b.clear();
    AppendReal(b, 1.0f);
    EXPECT_EQ(PropertyValueProblem(*DecodeSingleValue(Span(b)), tag::kCharacterString, "object-name"),
              "object-name is a Real, not a Character String");
    b.clear();
    AppendEnumerated(b, 62);
    // The empty string is the result for a value of the wanted type, so callers test for emptiness
    // rather than for a separate flag.
    EXPECT_EQ(PropertyValueProblem(*DecodeSingleValue(Span(b)), tag::kEnumerated, "units"), "");
}

TEST(BacnetWhoIs, GlobalAndRangedBothWays) {
    // With neither limit given only the PDU type and the service are written, which asks every
    // device.
    EXPECT_EQ(EncodeWhoIs({}), Hex("10 08"));
    // Each limit takes the fewest octets that hold it: 0 is 09 00 with one, and 4194303 is 1B 3F
    // FF FF with three. The context tag number in the high bits, 0 or 1, tells low from high.
    EXPECT_EQ(EncodeWhoIs({0u, kMaxInstance}), Hex("10 08 09 00 1B 3F FF FF"));
    EXPECT_EQ(EncodeWhoIs({1234u, 1234u}), Hex("10 08 0A 04 D2 1A 04 D2"));
    // A range needs both limits or neither, and none above kMaxInstance. The encoder reports
    // failure as an empty vector, so a caller must check for that before sending.
    EXPECT_TRUE(EncodeWhoIs({1u, std::nullopt}).empty());
    EXPECT_TRUE(EncodeWhoIs({0u, kMaxInstance + 1}).empty());

    const auto global = DecodeWhoIs(Span(Hex("10 08")));
    ASSERT_TRUE(global.has_value());
    // A missing low limit marks the global form, and WhoIsCovers then accepts the lowest and the
    // highest instance alike.
    EXPECT_FALSE(global->low);
    EXPECT_TRUE(WhoIsCovers(*global, 0));
    EXPECT_TRUE(WhoIsCovers(*global, kMaxInstance));

    const Bytes ranged = Hex("10 08 0A 04 D0 1A 04 D2");
    const auto w = DecodeWhoIs(Span(ranged));
    ASSERT_TRUE(w.has_value());
    // 04 D0 is 1232 and 04 D2 is 1234. Both limits belong to the range, which is why the checks
    // below test each limit and its neighbour outside.
    EXPECT_EQ(*w->low, 1232u);
    EXPECT_EQ(*w->high, 1234u);
    EXPECT_FALSE(WhoIsCovers(*w, 1231));
    EXPECT_TRUE(WhoIsCovers(*w, 1232));
    EXPECT_TRUE(WhoIsCovers(*w, 1234));
    EXPECT_FALSE(WhoIsCovers(*w, 1235));
    // Every cut of the ranged one except the bare global form.
    for (std::size_t n = 0; n < ranged.size(); ++n) {
        // The first two octets of the ranged form, 10 08, are a complete global Who-Is, so this
        // one cut decodes rightly. It is the only length where a truncated message cannot be told
        // from a whole one.
        if (n != 2) {
            EXPECT_FALSE(DecodeWhoIs(Span(Prefix(ranged, n)))) << n << " octets";
        }
    }
    // In turn: a low limit alone, the limits in the wrong order, an octet after the high limit,
    // another service, a confirmed request in place of an unconfirmed one, and limits of 40 00 00
    // 00, far above the highest instance.
    for (const char* hex : {"10 08 09 00", "10 08 1A 04 D2 0A 04 D2", "10 08 09 00 19 01 00", "10 09", "00 08",
                            "10 08 0C 40 00 00 00 1C 40 00 00 00"}) {
        EXPECT_FALSE(DecodeWhoIs(Span(Hex(hex)))) << hex;
    }
}

TEST(BacnetIAm, BothWaysAndEveryTruncationRefused) {
    // The fields are given by position, in the order they go on the wire: instance, largest APDU,
    // segmentation, vendor identifier.
    const IAm sent{1234, 1476, kSegmentationNone, 260};
    const Bytes b = EncodeIAm(sent);
    EXPECT_EQ(b, Hex(kIAm1234));
    const auto got = DecodeIAm(Span(b));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->instance, 1234u);
    EXPECT_EQ(got->maxApdu, 1476u);
    EXPECT_EQ(got->segmentation, kSegmentationNone);
    EXPECT_EQ(got->vendorId, 260u);
    for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(DecodeIAm(Span(Prefix(b, n)))) << n << " octets";
    // The decoder must use up the message exactly. One octet more is refused just as one fewer is.
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(DecodeIAm(Span(longer)));
    // Not a device's identifier.
    EXPECT_FALSE(DecodeIAm(Span(Hex("10 00 C4 00 00 04 D2 22 05 C4 91 03 22 01 04"))));
    // An instance that does not fit its 22 bits gives an empty vector, the same sign of failure as
    // from EncodeWhoIs.
    EXPECT_TRUE(EncodeIAm({kMaxInstance + 1, 1476, 3, 0}).empty());
}

TEST(BacnetReadPropertyMultiple, RequestBothWaysAndEveryTruncationRefused) {
    ReadPropertyMultipleRequest rq;
    rq.invokeId = 1;
    // kArrayAll stands for no array index and is not sent: after 09 55 the expected octets go
    // straight on to 09 67, the next property (103 is 67 in hex), with no context tag 1 between
    // them.
    rq.accesses = {{kObjectAnalogInput, 16, {{kPropertyPresentValue, kArrayAll}, {103, kArrayAll}}}};
    const Bytes b = EncodeReadPropertyMultipleRequest(rq);
    EXPECT_EQ(b, Hex(kRpmRequest));
    for (std::size_t n = 0; n < b.size(); ++n) {
        // The refusal is seen in the empty request member. The reject reason differs with the
        // place of the cut and is checked in the next test.
        EXPECT_FALSE(DecodeReadPropertyMultipleRequestOrReject(Span(Prefix(b, n))).request) << n << " octets";
    }

    rq.invokeId = 77;
    // Index 0 asks for the number of elements and 3 for the third. 0 must come back as a real
    // index, distinct from the kArrayAll of the entry before it.
    rq.accesses.push_back({kObjectDevice, 1234, {{kPropertyAll, kArrayAll}, {76, 0}, {76, 3}}});
    const auto got = DecodeReadPropertyMultipleRequestOrReject(Span(EncodeReadPropertyMultipleRequest(rq)));
    ASSERT_TRUE(got.request.has_value());
    EXPECT_EQ(got.request->invokeId, 77);
    // Asserted, not expected, because the next line indexes the second access.
    ASSERT_EQ(got.request->accesses.size(), 2u);
    const ReadAccess& d = got.request->accesses[1];
    EXPECT_EQ(d.objectType, kObjectDevice);
    EXPECT_EQ(d.instance, 1234u);
    ASSERT_EQ(d.properties.size(), 3u);
    EXPECT_EQ(d.properties[0].property, kPropertyAll);
    EXPECT_EQ(d.properties[0].arrayIndex, kArrayAll);
    EXPECT_EQ(d.properties[1].arrayIndex, 0u);
    EXPECT_EQ(d.properties[2].arrayIndex, 3u);
}

TEST(BacnetReadPropertyMultiple, RefusalsNameTheirRejectReason) {
    namespace e = errors;
    // The rows end or go wrong at successive places. An access without a property list, or with
    // the empty list 1E 1F, lacks a required parameter; a list that is not closed by 1F is an
    // invalid tag; an index of FF FF FF FF is out of range. The last two are a request of service
    // 0C and one with the segmented bit set.
    struct Case {
        const char* hex;
        std::optional<uint8_t> reason;  // nothing: not a ReadPropertyMultiple request at all
    } cases[] = {
        {"00 05 01 0E", e::kRejectMissingRequiredParameter},
        {"00 05 01 0E 0C 00 00 00 10", e::kRejectMissingRequiredParameter},
        {"00 05 01 0E 0C 00 00 00 10 1E 1F", e::kRejectMissingRequiredParameter},
        {"00 05 01 0E 09 10 1E 09 55 1F", e::kRejectInvalidTag},
        {"00 05 01 0E 0C 00 00 00 10 1E 09 55", e::kRejectInvalidTag},
        {"00 05 01 0E 0C 00 00 00 10 1E 09 55 2F", e::kRejectInvalidTag},
        {"00 05 01 0E 0C 00 00 00 10 1E 09 55 1C FF FF FF FF 1F", e::kRejectParameterOutOfRange},
        {"00 05 01 0C 0C 00 00 00 10 19 55", std::nullopt},
        {"08 05 01 00 01 0E 0C 00 00 00 10 1E 09 55 1F", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = DecodeReadPropertyMultipleRequestOrReject(Span(Hex(c.hex)));
        EXPECT_FALSE(got.request) << c.hex;
        // When the octets are not such a request at all, rejectReason holds kRejectOther, so the
        // table's empty reason is compared as that.
        EXPECT_EQ(got.rejectReason, c.reason.value_or(e::kRejectOther)) << c.hex;
    }
}

TEST(BacnetReadPropertyMultiple, AckWithValuesAndErrorsBothWays) {
    std::vector<ReadAccessResult> results(1);
    results[0] = {kObjectAnalogInput, 16, {}};
    // By position: property, array index, whether it is an error, the value, then error class and
    // code. The last two are read only when the flag is set, so value results leave them 0.
    PropertyResult pv{kPropertyPresentValue, kArrayAll, false, {}, 0, 0};
    // The value is kept as encoded octets with their application tags, which lets one property
    // carry a single value or a whole list.
    AppendReal(pv.value, 72.3f);
    PropertyResult reliability{103, kArrayAll, false, {}, 0, 0};
    AppendEnumerated(reliability.value, 0);
    results[0].results = {pv, reliability};
    const Bytes b = EncodeReadPropertyMultipleAck(1, results);
    EXPECT_EQ(b, Hex(kRpmAck));
    for (std::size_t n = 0; n < b.size(); ++n) {
        EXPECT_FALSE(DecodeReadPropertyMultipleAck(Span(Prefix(b, n)), 1)) << n << " octets";
    }
    // The same octets decoded under invoke id 1 would be accepted. An ACK for another request must
    // not pass for the answer to this one.
    EXPECT_FALSE(DecodeReadPropertyMultipleAck(Span(b), 2)) << "another invoke id";

    // A list, an error result and an array index, on two objects.
    PropertyResult list{76, kArrayAll, false, {}, 0, 0};
    AppendObjectIdentifier(list.value, kObjectDevice, 7);
    AppendObjectIdentifier(list.value, kObjectAnalogInput, 1);
    // One property that fails does not fail the reply: it takes the place of its value as class
    // and code, and the results around it stay readable.
    PropertyResult missing{9999, kArrayAll, true, {}, errors::kClassProperty, errors::kCodeUnknownProperty};
    PropertyResult count{76, 0, false, {}, 0, 0};
    AppendUnsigned(count.value, 2);
    results.push_back({kObjectDevice, 7, {list, missing, count}});
    const Bytes two = EncodeReadPropertyMultipleAck(9, results);
    // The octets searched for are opening tag 5E, class 91 02, code 91 20 (32) and closing tag 5F.
    // The string is built from iterators, so zero octets in the reply do not end it early.
    EXPECT_NE(std::string(two.begin(), two.end()).find(std::string("\x5E\x91\x02\x91\x20\x5F")), std::string::npos)
        << "error as [5] class, code";
    const auto got = DecodeReadPropertyMultipleAck(Span(two), 9);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    const ReadAccessResult& d = (*got)[1];
    EXPECT_EQ(d.objectType, kObjectDevice);
    EXPECT_EQ(d.instance, 7u);
    ASSERT_EQ(d.results.size(), 3u);
    EXPECT_EQ(d.results[0].value, list.value);
    EXPECT_FALSE(d.results[0].error);
    EXPECT_TRUE(d.results[1].error);
    // The failed result stays in its place between the two good ones, so results can be matched to
    // the requested properties by order.
    EXPECT_EQ(d.results[1].property, 9999u);
    EXPECT_EQ(d.results[1].errorClass, errors::kClassProperty);
    EXPECT_EQ(d.results[1].errorCode, errors::kCodeUnknownProperty);
    // An array index of 0 must survive the trip and not be taken for an absent one.
    EXPECT_EQ(d.results[2].arrayIndex, 0u);
    EXPECT_EQ(d.results[2].value, count.value);
    EXPECT_EQ((*got)[0].results[0].value, pv.value);
}

// What a reply is to an outstanding ReadPropertyMultiple (invoke id 1): the kinds a client tells
// apart, for this service only.
TEST(BacnetConfirmedReply, EachReplyOfTheServiceIsClassifiedAndOthersAreUnrelated) {
    struct Case {
        const char* hex;
        ReplyKind kind;
        uint32_t errorClass, errorCode;
        uint8_t reason;
        bool server;
    };
    // A segmented ACK (38) has a sequence number and a window size between the invoke id and the
    // service, so its service is the fifth octet: 38 01 00 04 ends before it and is malformed. For
    // an Abort, the lowest bit of the first octet says whether the server sent it, hence 71
    // against 70.
    const Case cases[] = {
        {kRpmAck, ReplyKind::Ack, 0, 0, 0, false},
        {"30 02 0E 0C 00 00 00 10 1E 1F", ReplyKind::Unrelated, 0, 0, 0, false},  // another invoke id
        {"30 01 0C 0C 00 00 00 10 19 55 3E 44 00 00 00 00 3F", ReplyKind::Unrelated, 0, 0, 0, false},  // ReadProperty
        {"38 01 00 04 0E 0C", ReplyKind::SegmentedAck, 0, 0, 0, false},
        {"38 01 00 04", ReplyKind::Malformed, 0, 0, 0, false},
        {"50 01 0E 91 02 91 20", ReplyKind::Error, 2, 32, 0, false},
        {"50 01 0E 91 02", ReplyKind::Malformed, 0, 0, 0, false},
        {"50 01 0C 91 02 91 20", ReplyKind::Unrelated, 0, 0, 0, false},  // an Error of ReadProperty
        {"60 01 09", ReplyKind::Reject, 0, 0, 9, false},
        {"60 01", ReplyKind::Malformed, 0, 0, 0, false},
        {"71 01 04", ReplyKind::Abort, 0, 0, 4, true},
        {"70 01 00", ReplyKind::Abort, 0, 0, 0, false},
        {"20 01 0E", ReplyKind::Ack, 0, 0, 0, false},  // a Simple-ACK of the service
        {"00 05 01 0E 0C 00 00 00 10 1E 09 55 1F", ReplyKind::Unrelated, 0, 0, 0, false},  // a request
        {"30", ReplyKind::Malformed, 0, 0, 0, false},
        {"", ReplyKind::Malformed, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = Hex(c.hex);
        const ReadPropertyReply r = ClassifyConfirmedReply(Span(b), 1, kServiceReadPropertyMultiple);
        EXPECT_EQ(r.kind, c.kind);
        // Class and code are compared for errors only, and the reason and server flag for Reject
        // and Abort only. The zeros in the other rows fill the table and check nothing.
        if (c.kind == ReplyKind::Error) {
            EXPECT_EQ(r.errorClass, c.errorClass);
            EXPECT_EQ(r.errorCode, c.errorCode);
        }
        if (c.kind == ReplyKind::Reject || c.kind == ReplyKind::Abort) {
            EXPECT_EQ(r.reason, c.reason);
            EXPECT_EQ(r.server, c.server);
        }
    }
}

TEST(BacnetWriteProperty, RequestBothWaysAndEveryTruncationRefused) {
    WritePropertyRequest rq;
    rq.invokeId = 0x59;
    // Type 2, instance 1 is 2 * 2^22 + 1 = 00 80 00 01, the four octets after 0C in the expected
    // request.
    rq.objectType = 2;
    rq.instance = 1;
    rq.property = kPropertyPresentValue;
    AppendReal(rq.value, 180.0f);
    const Bytes b = EncodeWritePropertyRequest(rq);
    EXPECT_EQ(b, Hex(kWriteRequest));
    for (std::size_t n = 0; n < b.size(); ++n) {
        EXPECT_FALSE(DecodeWritePropertyRequestOrReject(Span(Prefix(b, n))).request) << n << " octets";
    }
    const auto plain = DecodeWritePropertyRequestOrReject(Span(b)).request;
    ASSERT_TRUE(plain.has_value());
    // An absent priority stays absent after decoding and is not replaced by a number, so the
    // receiver can tell it was not given.
    EXPECT_FALSE(plain->priority);
    EXPECT_EQ(plain->arrayIndex, kArrayAll);
    // The request carries the value still encoded, tag included, so it takes a second decoding
    // step to find its type and number.
    const auto real = DecodeSingleValue(Span(plain->value));
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->tag, tag::kReal);
    EXPECT_EQ(real->real, 180.0f);

    rq.priority = 8;
    Bytes withPriority = EncodeWritePropertyRequest(rq);
    // The priority goes last, as context tag 4 with one octet, and everything before it is
    // unchanged.
    EXPECT_EQ(withPriority, Hex(std::string(kWriteRequest) + " 49 08"));
    const auto got = DecodeWritePropertyRequestOrReject(Span(withPriority)).request;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->priority, 8);
    EXPECT_EQ(got->objectType, 2u);
    EXPECT_EQ(got->instance, 1u);
    EXPECT_EQ(got->property, kPropertyPresentValue);
    EXPECT_EQ(got->value, rq.value);

    // Priorities run from 1 to 16. The encoder refuses 17 with an empty vector, and the decoder
    // refuses 17 (49 11) and 0 (49 00) in the rows below.
    rq.priority = 17;
    EXPECT_TRUE(EncodeWritePropertyRequest(rq).empty());
    namespace e = errors;
    // Besides the priorities: requests that end before the property or the value lack a required
    // parameter, an octet after the priority is one argument too many, and a value wrapped in 4E
    // and 4F in place of 3E and 3F is an invalid tag.
    const struct {
        const char* hex;
        uint8_t reason;
    } refused[] = {
        {"00 05 59 0F", e::kRejectMissingRequiredParameter},
        {"00 05 59 0F 0C 00 80 00 01", e::kRejectMissingRequiredParameter},
        {"00 05 59 0F 0C 00 80 00 01 19 55", e::kRejectMissingRequiredParameter},
        {"00 05 59 0F 0C 00 80 00 01 19 55 3E 44 43 34 00 00 3F 49 11", e::kRejectParameterOutOfRange},
        {"00 05 59 0F 0C 00 80 00 01 19 55 3E 44 43 34 00 00 3F 49 00", e::kRejectParameterOutOfRange},
        {"00 05 59 0F 0C 00 80 00 01 19 55 3E 44 43 34 00 00 3F 49 08 00", e::kRejectTooManyArguments},
        {"00 05 59 0F 0C 00 80 00 01 19 55 4E 44 43 34 00 00 4F", e::kRejectInvalidTag},
    };
    for (const auto& c : refused) {
        const auto r = DecodeWritePropertyRequestOrReject(Span(Hex(c.hex)));
        EXPECT_FALSE(r.request) << c.hex;
        EXPECT_EQ(r.rejectReason, c.reason) << c.hex;
    }
}

TEST(BacnetWriteProperty, SimpleAckBothWays) {
    // Three octets in all: PDU type 2 in the high half of the first, the invoke id, the service.
    // The checks below change one of them at a time, then drop the last.
    const Bytes ack = EncodeSimpleAck(0x59, kServiceWriteProperty);
    EXPECT_EQ(ack, Hex("20 59 0F"));
    EXPECT_TRUE(IsSimpleAck(Span(ack), 0x59, kServiceWriteProperty));
    EXPECT_FALSE(IsSimpleAck(Span(ack), 0x58, kServiceWriteProperty));
    EXPECT_FALSE(IsSimpleAck(Span(ack), 0x59, kServiceReadProperty));
    EXPECT_FALSE(IsSimpleAck(Span(Prefix(ack, 2)), 0x59, kServiceWriteProperty));
}

TEST(Bacnet6Discovery, AddressResolutionAndBroadcastBothWaysAndEveryTruncationRefused) {
    uint8_t buf[64];
    const Bytes ar = Hex("82 03 00 0a 12 34 56 0a 0b 0c");
    // Asserted so that the comparison of buf on the next line covers only octets the encoder
    // wrote. The frame is 82, the function, a two-octet length that counts the whole frame (00 0a
    // is 10), then the sender's VMAC and the one looked for.
    ASSERT_EQ(EncodeAddressResolution(buf, sizeof buf, 0x123456, 0x0a0b0c), ar.size());
    EXPECT_EQ(Bytes(buf, buf + ar.size()), ar);
    ASSERT_EQ(EncodeAddressResolutionAck(buf, sizeof buf, 0x0a0b0c, 0x123456), 10u);
    EXPECT_EQ(Bytes(buf, buf + 10), Hex("82 05 00 0a 0a 0b 0c 12 34 56"));
    // The ACK needs 10 octets. A buffer of 9 gives 0, which is also the result for a VMAC above
    // the largest one.
    EXPECT_EQ(EncodeAddressResolutionAck(buf, 9, 1, 2), 0u);
    EXPECT_EQ(EncodeAddressResolution(buf, sizeof buf, kMaxVmac + 1, 2), 0u);

    const Bytes whoIs = EncodeWhoIs({});
    // The length 0b is 11: four octets of header, three of source VMAC, two of NPDU (01 00) and
    // the two of the Who-Is. A broadcast has no destination VMAC.
    const Bytes broadcast = Hex("82 02 00 0b 12 34 56 01 00 10 08");
    ASSERT_EQ(EncodeBroadcastFrame6(buf, sizeof buf, 0x123456, Span(whoIs)), broadcast.size());
    EXPECT_EQ(Bytes(buf, buf + broadcast.size()), broadcast);
    // One octet short of the frame, the tightest buffer that must be refused.
    EXPECT_EQ(EncodeBroadcastFrame6(buf, broadcast.size() - 1, 0x123456, Span(whoIs)), 0u);

    const auto r = DecodeBvll6Discovery(Span(ar));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->function, bvlc6::kAddressResolution);
    EXPECT_EQ(r->source, 0x123456u);
    EXPECT_EQ(*r->destination, 0x0a0b0cu);
    const auto b = DecodeBvll6Discovery(Span(broadcast));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->source, 0x123456u);
    ASSERT_TRUE(b->envelope.has_value());
    EXPECT_TRUE(DecodeWhoIs(b->envelope->apdu).has_value());
    for (const Bytes* d : {&ar, &broadcast}) {
        for (std::size_t n = 0; n < d->size(); ++n) {
            Bytes cut(d->begin(), d->begin() + static_cast<long>(n));
            // With the old length every cut would be refused for the mismatch alone. Making it
            // agree lets the cut through to the later checks. The frames are at most 11 octets
            // long, so the low length octet is enough, and below 4 octets there is no whole length
            // field to change.
            if (n >= 4) cut[3] = static_cast<uint8_t>(n);  // its length field agreeing
            const auto got = DecodeBvll6Discovery(Span(cut));
            // A cut inside the APDU leaves an envelope, but not a Who-Is.
            EXPECT_FALSE(got && (!got->envelope || DecodeWhoIs(got->envelope->apdu))) << n << " octets";
        }
    }
    // Unicast and the resolution ACK are DecodeBvll6's.
    EXPECT_FALSE(DecodeBvll6Discovery(Span(Hex("82 05 00 0a 0a 0b 0c 12 34 56"))));
    EXPECT_FALSE(DecodeBvll6Discovery(Span(Hex("82 01 00 0d 12 34 56 0a 0b 0c 01 00 10 08"))));
}
