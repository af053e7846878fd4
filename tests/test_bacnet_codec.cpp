// The BACnet/IP envelope and ReadProperty codecs, without sockets: captured byte vectors,
// round trips, every truncation of a valid frame, malformed tags, and random corruption.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "EncoderBounds.h"
#include "HexBytes.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"

using namespace bacnet;
using Bytes = std::vector<uint8_t>;

namespace {

using testbytes::Hex;
using testbytes::Span;

// Returns the finished datagram at its exact length. The buffer is sized for header plus APDU,
// then cut to the length the encoder returns. A refused encode returns 0, so the caller gets an
// empty vector and its comparison with a captured frame fails.
Bytes Frame(const Bytes& apdu, bool expectingReply = false) {
    Bytes out(kUnicastHeaderSize + apdu.size());
    out.resize(EncodeUnicastFrame(out.data(), out.size(), expectingReply, Span(apdu)));
    return out;
}

// Wraps an APDU in a BVLC and an NPDU with the given control octet and address fields.
Bytes Routed(uint8_t control, const Bytes& addressFields, const Bytes& apdu) {
    // Octets 2 and 3 are a placeholder for the BVLC length, which is known only once the address
    // fields and APDU are in. With the four octets of SNET 5, SLEN 1, SADR 07 and the 17-octet ACK
    // the total is 6 + 4 + 17 = 27, stored high octet first as 00 1b. Nothing here checks that the
    // control octet and the address fields agree, so a test can build contradictory headers.
    Bytes out = {0x81, 0x0A, 0, 0, 0x01, control};
    out.insert(out.end(), addressFields.begin(), addressFields.end());
    out.insert(out.end(), apdu.begin(), apdu.end());
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size() & 0xFF);
    return out;
}

// Copies the APDU out of the frame, so the result stays valid when the frame was a temporary. A
// frame that does not decode gives an empty vector, which the reply decoder then reports as
// Malformed, so a broken envelope still fails the calling test.
Bytes ApduOf(const Bytes& frame) {
    auto env = DecodeEnvelope(Span(frame));
    return env ? Bytes(env->apdu.data, env->apdu.data + env->apdu.size) : Bytes{};
}

// The default invoke id of 0 is the one in the captured vectors and in what AckWithValue builds. A
// reply built with another id must have that id passed in, or it comes back as Unrelated.
ReadPropertyReply Reply(const Bytes& apdu, uint8_t invokeId = 0) {
    return DecodeReadPropertyReply(Span(apdu), invokeId);
}

// The arguments are stored unchecked, so that tests can pass an object type or instance one above
// its maximum and see the encoder refuse it. Leaving out the index gives kArrayAll, which means
// that no [2] parameter is encoded.
ReadPropertyRequest Rp(uint8_t invoke, uint32_t type, uint32_t instance, uint32_t property,
                       uint32_t index = kArrayAll) {
    ReadPropertyRequest r;
    r.invokeId = invoke;
    r.objectType = type;
    r.instance = instance;
    r.property = property;
    r.arrayIndex = index;
    return r;
}

// 64 octets is ample: the widest request takes 4 for the header and 5 each for object, property
// and index, 19 in all. If the encoder refuses the request the result is empty.
Bytes RequestApdu(const ReadPropertyRequest& r) {
    Bytes b(64);
    b.resize(EncodeReadPropertyRequest(b.data(), b.size(), r));
    return b;
}

// The object, property and index of the request are echoed in the ACK, so passing a different
// request than the one sent is how the tests build an ACK for something else.
Bytes AckReal(const ReadPropertyRequest& r, float v) {
    Bytes b(64);
    b.resize(EncodeReadPropertyAckReal(b.data(), b.size(), r, v));
    return b;
}

// A Complex-ACK ReadProperty for analog-input 22220 present-value around hand-written value bytes.
Bytes AckWithValue(const std::string& valueHex) { return Hex("30 00 0c 0c 00 00 56 cc 19 55 3e " + valueHex + " 3f"); }

// BVLC type 81, function 0a, length 0x11 = 17; NPDU version 1 with control 04, expecting a reply;
// then the APDU from octet 6. Its invoke id is 0 and its service 0c. Tag 0c is context tag 0 with
// 4 octets, and 00 00 56 cc packs the type in the upper 10 bits and the instance in the lower 22:
// type 0, instance 0x56cc = 22220. Tag 19 is context tag 1 with one octet, property 0x55 = 85.
const Bytes kRequestVector = Hex("81 0a 00 11 01 04 00 05 00 0c 0c 00 00 56 cc 19 55");
// The value sits between the opening tag 3e and the closing tag 3f. Tag 44 is application tag 4
// (REAL) with 4 octets, and 41 a4 00 00 is 20.5 in IEEE 754, high octet first. The length is 0x17
// = 23: 6 of header and 17 of APDU.
const Bytes kAckVector = Hex("81 0a 00 17 01 00 30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f");
// Both error fields are application-tagged Enumerated values of one octet (91): class 1, then code
// 0x1f = 31.
const Bytes kErrorVector = Hex("81 0a 00 0d 01 00 50 00 0c 91 01 91 1f");

}  // namespace

TEST(BacnetVectors, RequestIsByteForByteTheCapturedOne) {
    // The same frame is built in two ways, first by wrapping a separately encoded APDU and then by
    // the encoder that writes the whole frame in one call. Comparing both with the same vector
    // keeps the two paths from drifting apart.
    EXPECT_EQ(Frame(RequestApdu(Rp(0, 0, 22220, 85)), true), kRequestVector);
    Bytes frame(kMaxRequestFrame);
    frame.resize(EncodeReadPropertyRequestFrame(frame.data(), frame.size(), Rp(0, 0, 22220, 85)));
    EXPECT_EQ(frame, kRequestVector);
    // The widest request there is still fits the room the header promises.
    Bytes widest(kMaxRequestFrame);
    // Each field has its widest encoding here, so the frame takes 6 + 4 + 5 + 5 + 5 = 25 octets,
    // one less than the constant. The index is 0xFFFFFFFE because 0xFFFFFFFF is not accepted as an
    // explicit index, as the reject-reason test below shows.
    EXPECT_EQ(EncodeReadPropertyRequestFrame(widest.data(), widest.size(),
                                             Rp(255, kMaxObjectType, kMaxInstance, 0xFFFFFFFF, 0xFFFFFFFE)),
              kMaxRequestFrame - 1);

    auto env = DecodeEnvelope(Span(kRequestVector));
    ASSERT_TRUE(env);
    // This flag comes from bit 2 of the NPDU control octet, the 04 in the vector.
    EXPECT_TRUE(env->expectingReply);
    auto rp = DecodeReadPropertyRequest(env->apdu);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->invokeId, 0);
    EXPECT_EQ(rp->objectType, 0u);
    EXPECT_EQ(rp->instance, 22220u);
    EXPECT_EQ(rp->property, 85u);
    // With no [2] in the request the decoder must report kArrayAll and not 0, because 0 is an
    // index a client can ask for.
    EXPECT_EQ(rp->arrayIndex, kArrayAll);
}

TEST(BacnetVectors, RequestFromAClientThatAcceptsSegmentsIsServed) {
    // This differs from the captured request in its first two APDU octets. Bit 1 of 02 says that
    // the client accepts a segmented response. In 75 the bits 4 to 6 hold max-segments (7) and the
    // low four bits the max-APDU code (5). The server must read these octets and still serve the
    // request.
    const Bytes apdu = ApduOf(Hex("81 0a 00 11 01 04 02 75 00 0c 0c 00 00 56 cc 19 55"));
    auto h = DecodeConfirmedRequestHeader(Span(apdu));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->segmentedResponseAccepted);
    EXPECT_EQ(h->maxSegments, 7);
    EXPECT_EQ(h->maxApduCode, 5);
    auto rp = DecodeReadPropertyRequest(Span(apdu));
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->instance, 22220u);
}

TEST(BacnetVectors, ComplexAckRealBothWays) {
    const ReadPropertyReply r = Reply(ApduOf(kAckVector), 0);
    ASSERT_EQ(r.kind, ReplyKind::Ack);
    EXPECT_EQ(r.objectType, 0u);
    EXPECT_EQ(r.instance, 22220u);
    EXPECT_EQ(r.property, 85u);
    EXPECT_EQ(r.arrayIndex, kArrayAll);
    EXPECT_TRUE(r.value.isReal);
    EXPECT_EQ(r.value.firstTag, tag::kReal);
    // Exact comparison is right here, since 20.5 has an exact binary form and the decoder only has
    // to move its four octets.
    EXPECT_EQ(r.value.real, 20.5f);

    EXPECT_EQ(Frame(AckReal(Rp(0, 0, 22220, 85), 20.5f)), kAckVector);
}

TEST(BacnetVectors, ErrorUnknownObjectBothWays) {
    const ReadPropertyReply r = Reply(ApduOf(kErrorVector), 0);
    ASSERT_EQ(r.kind, ReplyKind::Error);
    EXPECT_EQ(r.errorClass, errors::kClassObject);
    EXPECT_EQ(r.errorCode, errors::kCodeUnknownObject);

    Bytes apdu(16);
    // Class 1 and code 31 are given as plain numbers, while the decoding half above uses the named
    // constants. Together they pin the constants to the values on the wire.
    apdu.resize(EncodeErrorPdu(apdu.data(), apdu.size(), 0, kServiceReadProperty, 1, 31));
    EXPECT_EQ(Frame(apdu), kErrorVector);
}

TEST(BacnetEnvelope, RoutedRepliesSkipTheirAddressFields) {
    const Bytes ack = ApduOf(kAckVector);
    // In the control octet 0x20 announces a destination and 0x08 a source. The order is DNET,
    // DLEN, DADR, then SNET, SLEN, SADR, then a hop count if there was a destination. So 00 09 02
    // aa bb 00 05 01 07 ff reads as network 9 with address aa bb, source network 5 with address
    // 07, hop count 255. DLEN 0 is legal and means a broadcast on that network, whereas SLEN 0 is
    // refused in the next test.
    struct Case {
        const char* name;
        uint8_t control;
        Bytes fields;
        bool source, destination;
        bool local;  // ForLocalNetwork: ours to take, not one for a router to pass on
    } cases[] = {
        {"SNET/SADR", 0x08, Hex("00 05 01 07"), true, false, true},
        {"SNET with a 6-octet SADR", 0x08, Hex("12 34 06 c0 a8 01 02 ba c0"), true, false, true},
        {"DNET/DADR, SNET/SADR, hop count", 0x28, Hex("00 09 02 aa bb 00 05 01 07 ff"), true, true, false},
        {"broadcast DNET, hop count", 0x20, Hex("ff ff 00 fe"), false, true, true},
        {"DNET 5, DADR, hop count", 0x20, Hex("00 05 01 07 ff"), false, true, false},
        {"broadcast on DNET 5, hop count", 0x20, Hex("00 05 00 ff"), false, true, false},
        {"DNET 0 (no such network), hop count", 0x20, Hex("00 00 00 ff"), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is kept in a named variable because a ByteSpan is just a pointer and a size
        // and owns no memory. Its bytes have to outlive the checks made through env.
        const Bytes frame = Routed(c.control, c.fields, ack);
        auto env = DecodeEnvelope(Span(frame));
        ASSERT_TRUE(env);
        EXPECT_EQ(Bytes(env->apdu.data, env->apdu.data + env->apdu.size), ack);
        EXPECT_EQ(env->sourceNetwork.has_value(), c.source);
        EXPECT_EQ(env->destinationNetwork.has_value(), c.destination);
        // Decoding and accepting are separate decisions. A datagram for network 5 decodes without
        // complaint, and the caller has to ask ForLocalNetwork before it acts on it. No
        // destination and DNET 0xFFFF count as local; 5, 9 and 0 do not.
        EXPECT_EQ(ForLocalNetwork(*env), c.local);
        const ReadPropertyReply r = DecodeReadPropertyReply(env->apdu, 0);
        ASSERT_EQ(r.kind, ReplyKind::Ack);
        EXPECT_EQ(r.value.real, 20.5f);
    }
    const Bytes routed = Routed(0x08, Hex("00 05 01 07"), ack);
    auto env = DecodeEnvelope(Span(routed));
    ASSERT_TRUE(env);
    // Source network 5 and address 07 come from 00 05 01 07, where 01 is the address length. The
    // loop above only looked at whether a source was present, not at its contents.
    EXPECT_EQ(*env->sourceNetwork, 5);
    ASSERT_EQ(env->sourceAddress.size, 1u);
    EXPECT_EQ(env->sourceAddress.data[0], 0x07);
    const Bytes plain = kAckVector;
    env = DecodeEnvelope(Span(plain));
    ASSERT_TRUE(env);
    // A frame with no address fields at all is for this network, the ordinary case between two
    // devices on one link.
    EXPECT_TRUE(ForLocalNetwork(*env));
}

TEST(BacnetEnvelope, RefusesOddDatagrams) {
    const Bytes ack = ApduOf(kAckVector);
    Bytes longer = kAckVector;
    longer.push_back(0);  // one byte more than the BVLC length says
    Bytes shorterLength = kAckVector;
    // The length drops from 23 to 22 while the datagram keeps its 23 octets. Together with the
    // lengthened copy this shows that the BVLC length must equal the datagram size, not merely fit
    // inside it.
    shorterLength[3] -= 1;
    // Where a frame has length octets and the case is not about them, they agree with its size, so
    // the refusal cannot come from the length check. The SLEN 0 and SNET 0xFFFF cases carry a
    // complete ACK for a similar reason: they cannot be refused for a missing APDU. When adding a
    // case, keep its length octets right or use Routed, which fills them in.
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"BVLC header only", Hex("81 0a 00 04")},
        {"BVLC and NPDU, no APDU", Hex("81 0a 00 06 01 00")},
        {"another BVLC type", Hex("82 0a 00 07 01 00 10")},
        {"Original-Broadcast-NPDU", Hex("81 0b 00 07 01 00 10")},
        {"Forwarded-NPDU", Hex("81 04 00 07 01 00 10")},
        {"datagram longer than its BVLC length", longer},
        {"BVLC length shorter than the datagram", shorterLength},
        {"NPDU version 2", Hex("81 0a 00 07 02 00 10")},
        {"network-layer message", Hex("81 0a 00 08 01 80 00 00")},
        {"reserved control bit 6", Hex("81 0a 00 07 01 40 10")},
        {"reserved control bit 4", Hex("81 0a 00 07 01 10 10")},
        {"DADR runs past the end", Routed(0x20, Hex("00 01 09 01 02"), {})},
        {"no hop count", Routed(0x20, Hex("00 01 00"), {})},
        {"SLEN 0", Routed(0x08, Hex("00 05 00"), ack)},
        {"SNET 0xFFFF", Routed(0x08, Hex("ff ff 01 07"), ack)},
        {"SADR runs past the end", Routed(0x08, Hex("00 05 07 01 02"), {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeEnvelope(Span(c.frame)));
    }
    // A null pointer with a size of 10 must be refused before the first octet is read.
    EXPECT_FALSE(DecodeEnvelope(ByteSpan{nullptr, 10}));
}

// ---- BACnet/IPv6 (BVLL type 0x82) ----

namespace {

// The IPv6 header is 4 octets of BVLC, then source and destination VMAC of 3 octets each, and the
// NPDU starts at octet 10. Here the source is 12 34 56, the destination 00 04 d2, and the length
// 0x17 = 4 + 6 + 2 + 11 = 23. The APDU is the same as in the IPv4 vector.
const Bytes kRequest6Vector = Hex("82 01 00 17 12 34 56 00 04 d2 01 04 00 05 00 0c 0c 00 00 56 cc 19 55");
const Bytes kAck6Vector = Hex("82 01 00 1d 00 04 d2 12 34 56 01 00 30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f");
// A resolution carries just the sender's VMAC, so it is 4 + 3 = 7 octets long. Its ACK adds the
// destination and takes 10.
const Bytes kResolution6Vector = Hex("82 06 00 07 12 34 56");
const Bytes kResolutionAck6Vector = Hex("82 07 00 0a 00 04 d2 12 34 56");
// A result carries the source VMAC and a two-octet code, here 00 60, and no destination: 4 + 3 + 2
// = 9 octets.
const Bytes kResultNak6Vector = Hex("82 00 00 09 00 04 d2 00 60");

// Source comes before destination, as on the wire. Both have the same type, so the compiler does
// not notice a swap. As with Frame, a refused encode gives an empty vector.
Bytes Frame6(Vmac source, Vmac destination, const Bytes& apdu, bool expectingReply = false) {
    Bytes out(kUnicast6HeaderSize + apdu.size());
    out.resize(EncodeUnicastFrame6(out.data(), out.size(), source, destination, expectingReply, Span(apdu)));
    return out;
}

}  // namespace

TEST(Bacnet6Vectors, EveryMessageByteForByteBothWays) {
    EXPECT_EQ(Frame6(0x123456, 0x0004D2, RequestApdu(Rp(0, 0, 22220, 85)), true), kRequest6Vector);
    // The reply swaps the two VMACs of the request, so the pair of vectors also catches an encoder
    // that mixes up source and destination.
    EXPECT_EQ(Frame6(0x0004D2, 0x123456, AckReal(Rp(0, 0, 22220, 85), 20.5f)), kAck6Vector);
    Bytes b(16);
    b.resize(EncodeVirtualAddressResolution(b.data(), b.size(), 0x123456));
    EXPECT_EQ(b, kResolution6Vector);
    // The previous encode shrank b to 7 octets, so it has to grow again before it is reused.
    // Without this the 10-octet ACK would not fit and the encoder would return 0.
    b.resize(16);
    b.resize(EncodeVirtualAddressResolutionAck(b.data(), b.size(), 0x0004D2, 0x123456));
    EXPECT_EQ(b, kResolutionAck6Vector);
    b.resize(16);
    b.resize(EncodeResult6(b.data(), b.size(), 0x0004D2, bvlc6::kVirtualAddressResolutionNak));
    EXPECT_EQ(b, kResultNak6Vector);

    auto rq = DecodeBvll6(Span(kRequest6Vector));
    ASSERT_TRUE(rq);
    EXPECT_EQ(rq->function, bvlc6::kOriginalUnicastNpdu);
    EXPECT_EQ(rq->source, 0x123456u);
    EXPECT_EQ(rq->destination, 0x0004D2u);
    // The envelope is optional because just the unicast message carries an NPDU. It has to be
    // tested before use, here and for the ACK below.
    ASSERT_TRUE(rq->envelope);
    EXPECT_TRUE(rq->envelope->expectingReply);
    auto rp = DecodeReadPropertyRequest(rq->envelope->apdu);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->instance, 22220u);

    auto ack = DecodeBvll6(Span(kAck6Vector));
    ASSERT_TRUE(ack && ack->envelope);
    EXPECT_EQ(ack->source, 0x0004D2u);
    EXPECT_EQ(ack->destination, 0x123456u);
    const ReadPropertyReply r = DecodeReadPropertyReply(ack->envelope->apdu, 0);
    ASSERT_EQ(r.kind, ReplyKind::Ack);
    EXPECT_EQ(r.value.real, 20.5f);

    auto var = DecodeBvll6(Span(kResolution6Vector));
    ASSERT_TRUE(var);
    EXPECT_EQ(var->function, bvlc6::kVirtualAddressResolution);
    EXPECT_EQ(var->source, 0x123456u);
    // The message on the wire has no destination VMAC, and the decoder must report that as absent,
    // not as VMAC 0, which is a valid address in the tests below.
    EXPECT_FALSE(var->destination);
    EXPECT_FALSE(var->envelope);

    auto varAck = DecodeBvll6(Span(kResolutionAck6Vector));
    ASSERT_TRUE(varAck);
    EXPECT_EQ(varAck->function, bvlc6::kVirtualAddressResolutionAck);
    EXPECT_EQ(varAck->source, 0x0004D2u);
    EXPECT_EQ(varAck->destination, 0x123456u);

    auto nak = DecodeBvll6(Span(kResultNak6Vector));
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->function, bvlc6::kResult);
    EXPECT_EQ(nak->source, 0x0004D2u);
    // The code is read from both octets, 00 60, high octet first.
    EXPECT_EQ(nak->resultCode, bvlc6::kVirtualAddressResolutionNak);
}

TEST(Bacnet6Envelope, RoundTripsEveryVmacWidthAndRefusesOddDatagrams) {
    // The values lie at the edges of the three octets of a VMAC: 0xFF fills the lowest, 0x100
    // carries into the next, and 0xABCDEF has a different value in each, which shows a wrong octet
    // order.
    for (Vmac v : {Vmac{0}, Vmac{1}, Vmac{0xFF}, Vmac{0x100}, Vmac{0xABCDEF}, kMaxVmac}) {
        SCOPED_TRACE(v);
        // The destination counts down from the maximum while the source counts up, so the two
        // fields differ and a decoder that swaps them fails.
        const Bytes frame = Frame6(v, kMaxVmac - v, RequestApdu(Rp(7, 0, 22241, 85)), true);
        auto m = DecodeBvll6(Span(frame));
        ASSERT_TRUE(m && m->envelope);
        EXPECT_EQ(m->source, v);
        EXPECT_EQ(m->destination, kMaxVmac - v);
        EXPECT_EQ(DecodeReadPropertyRequest(m->envelope->apdu)->instance, 22241u);
        Bytes b(16);
        // The ACK is checked too because it has an encoder and a decoding path of its own, without
        // an NPDU behind the VMACs.
        b.resize(EncodeVirtualAddressResolutionAck(b.data(), b.size(), v, 0));
        EXPECT_EQ(DecodeBvll6(Span(b))->source, v);
    }
    Bytes b(64);
    const uint8_t apdu[] = {0x10, 0x08};
    // A VMAC above the maximum must give 0 and no frame. Dropping the upper bits instead would
    // send the message under another device's address. The source and destination are tested
    // separately, for the unicast frame and for the resolution ACK.
    EXPECT_EQ(EncodeUnicastFrame6(b.data(), b.size(), kMaxVmac + 1, 0, false, ByteSpan{apdu, 2}), 0u);
    EXPECT_EQ(EncodeUnicastFrame6(b.data(), b.size(), 0, kMaxVmac + 1, false, ByteSpan{apdu, 2}), 0u);
    EXPECT_EQ(EncodeVirtualAddressResolution(b.data(), b.size(), kMaxVmac + 1), 0u);
    EXPECT_EQ(EncodeVirtualAddressResolutionAck(b.data(), b.size(), 0, kMaxVmac + 1), 0u);
    EXPECT_EQ(EncodeResult6(b.data(), b.size(), kMaxVmac + 1, 0), 0u);
    // An APDU of size 0 is refused even with a valid pointer, which matches the decoders: they
    // refuse a frame whose NPDU has nothing behind it.
    EXPECT_EQ(EncodeUnicastFrame6(b.data(), b.size(), 0, 0, false, ByteSpan{apdu, 0}), 0u);

    Bytes longer = kAck6Vector;
    longer.push_back(0);
    // Apart from the lengthened ACK, the frames with type 82 have length octets that match their
    // size, so something other than the length has to refuse them. The fixed-size messages must
    // have exactly their size: one octet more or a missing field is refused. The last three are
    // functions this decoder does not take, even when the frame is complete.
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"BACnet/IP framing", kAckVector},
        {"BVLL type 0x81 with a B/IPv6 function", Hex("81 06 00 07 12 34 56")},
        {"datagram longer than its BVLC length", longer},
        {"Virtual-Address-Resolution with a byte more", Hex("82 06 00 08 12 34 56 00")},
        {"Virtual-Address-Resolution-ACK without its destination", Hex("82 07 00 07 00 04 d2")},
        {"BVLC-Result without its code", Hex("82 00 00 07 00 04 d2")},
        {"Original-Unicast-NPDU without an NPDU", Hex("82 01 00 0a 12 34 56 00 04 d2")},
        {"Original-Unicast-NPDU with a network-layer message", Hex("82 01 00 0e 12 34 56 00 04 d2 01 80 00 00")},
        {"Original-Unicast-NPDU with NPDU version 2", Hex("82 01 00 0d 12 34 56 00 04 d2 02 00 10")},
        {"Original-Broadcast-NPDU", Hex("82 02 00 0a 12 34 56 01 00 10")},
        {"Address-Resolution", Hex("82 03 00 0a 12 34 56 00 04 d2")},
        {"Forwarded-NPDU", Hex("82 08 00 1c 12 34 56 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 ba c0 01 00 10")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeBvll6(Span(c.frame)));
    }
    EXPECT_FALSE(DecodeBvll6(ByteSpan{nullptr, 10}));
    EXPECT_FALSE(DecodeEnvelope(Span(kAck6Vector)));  // and the IPv4 decoder refuses IPv6 framing
}

TEST(Bacnet6Shrinking, EveryTruncationIsRefused) {
    // One frame of each kind the decoder accepts, with three unicast ones that hold a request, an
    // ACK and an Abort, because what a cut APDU must lead to depends on its type.
    const Bytes frames[] = {kRequest6Vector,       kAck6Vector,       kResolution6Vector,
                            kResolutionAck6Vector, kResultNak6Vector, Frame6(1, 2, Hex("71 00 04"))};
    for (const Bytes& full : frames) {
        SCOPED_TRACE(::testing::PrintToString(full));
        const auto whole = DecodeBvll6(Span(full));
        ASSERT_TRUE(whole);
        // Chooses which decoder judges the cut APDUs: a request goes to the server's decoder and
        // anything else to the client's. The three messages without an envelope give false and do
        // not get that far.
        const bool request = whole->envelope && DecodeReadPropertyRequest(whole->envelope->apdu);
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(cut);
            Bytes raw(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));  // exact size for ASan
            // First the cut is tried with the old length octets, so the length check alone has to
            // refuse it. Below, the octets are corrected to make the later checks do the work.
            EXPECT_FALSE(DecodeBvll6(Span(raw)));
            // With fewer than four octets there is no length field to correct, and writing to
            // raw[2] or raw[3] would run past the vector.
            if (cut < 4) continue;
            raw[2] = static_cast<uint8_t>(cut >> 8);  // a BVLC length that agrees
            raw[3] = static_cast<uint8_t>(cut & 0xFF);
            auto m = DecodeBvll6(Span(raw));
            // Only a unicast cut inside its APDU still decodes as BVLL; the APDU then is refused.
            if (!m) continue;
            // The request frame is 23 octets with its APDU at octet 12, so cuts 13 to 22 leave
            // part of the APDU and may get here. A resolution, its ACK or a result has a fixed
            // size and must not decode at any shorter length.
            ASSERT_EQ(m->function, bvlc6::kOriginalUnicastNpdu);
            ASSERT_TRUE(m->envelope);
            // The APDU is copied into a vector of its own, so that ASan sees a read past its end,
            // just as raw does for the whole frame.
            Bytes cutApdu(m->envelope->apdu.data, m->envelope->apdu.data + m->envelope->apdu.size);
            if (request) {
                EXPECT_FALSE(DecodeReadPropertyRequest(Span(cutApdu)));
            } else {
                EXPECT_EQ(Reply(cutApdu).kind, ReplyKind::Malformed);
            }
        }
    }
}

TEST(BacnetShrinking, EveryTruncationIsRefused) {
    const Bytes frames[] = {
        kAckVector,
        kErrorVector,
        Frame(AckReal(Rp(0, 0, 22244, 85, 3), 65535.5f)),
        Frame(AckWithValue("75 06 00 61 62 63 64 65")),  // a character string
        Frame(AckWithValue("0e 44 41 a4 00 00 0f")),     // a constructed value
        Frame(Hex("60 00 09")),                          // Reject
        Frame(Hex("71 00 04")),                          // Abort
        Routed(0x28, Hex("00 09 02 aa bb 00 05 01 07 ff"), ApduOf(kAckVector)),
    };
    for (const Bytes& full : frames) {
        SCOPED_TRACE(::testing::PrintToString(full));
        ASSERT_TRUE(DecodeEnvelope(Span(full)));
        // The APDU runs to the end of the frame, so its offset is the difference of the sizes: 23
        // - 17 = 6 for the plain ACK, and 6 + 10 = 16 for the routed one, whose address fields
        // take ten octets.
        const std::size_t apduAt = full.size() - DecodeEnvelope(Span(full))->apdu.size;
        // The uncut frame must be accepted first. If a vector were already malformed, the loop
        // below would pass without testing anything.
        ASSERT_NE(Reply(ApduOf(full)).kind, ReplyKind::Malformed);
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Copied, so that ASan sees any read past the cut.
            Bytes raw(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(DecodeEnvelope(Span(raw)));  // the BVLC length no longer agrees
            if (cut < 4) continue;
            raw[2] = static_cast<uint8_t>(cut >> 8);
            raw[3] = static_cast<uint8_t>(cut & 0xFF);
            auto env = DecodeEnvelope(Span(raw));
            // A cut at exactly apduAt leaves a complete header and an empty APDU, which is refused
            // like a cut inside the header. For the routed frame, cuts 6 to 15 fall within the
            // address fields.
            if (cut <= apduAt) {
                EXPECT_FALSE(env);
                continue;
            }
            ASSERT_TRUE(env);
            Bytes apdu(env->apdu.data, env->apdu.data + env->apdu.size);
            // No prefix of these APDUs is complete: an ACK lacks its closing tag 3f until the last
            // octet, an Error lacks part of its code, and Reject and Abort need exactly three
            // octets. A new frame in the list must have this property too.
            EXPECT_EQ(Reply(apdu).kind, ReplyKind::Malformed);
        }
    }

    const Bytes request = ApduOf(kRequestVector);
    for (std::size_t cut = 0; cut < request.size(); ++cut) {
        Bytes raw(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(DecodeReadPropertyRequest(Span(raw))) << cut;
    }
    // 70000 is 0x011170 and takes three octets, so [2] is four octets long with its tag: 2b 01 11
    // 70. The whole APDU is 15 octets.
    const Bytes indexed = RequestApdu(Rp(1, 0, 22220, 85, 70000));
    for (std::size_t cut = 0; cut < indexed.size(); ++cut) {
        Bytes raw(indexed.begin(), indexed.begin() + static_cast<std::ptrdiff_t>(cut));
        // Cutting the whole [2] leaves a valid request without an index; any other cut is refused.
        auto rp = DecodeReadPropertyRequest(Span(raw));
        // This is the cut at octet 11, right after the property. What is left is byte for byte a
        // request for the whole property, so nothing can tell that an index was lost.
        if (cut == indexed.size() - 4) {
            ASSERT_TRUE(rp);
            EXPECT_EQ(rp->arrayIndex, kArrayAll);
        } else {
            EXPECT_FALSE(rp) << cut;
        }
    }
}

TEST(BacnetShrinking, EncodersRefuseSmallBuffersAndWriteNothingPastThem) {
    // Index 300 needs two octets, so the request and ACK encoders have to write the optional [2]
    // as well, and there are more points at which the room can run out.
    const ReadPropertyRequest rq = Rp(9, 0, 22226, 85, 300);
    using testbytes::Encode;
    const uint8_t apdu[] = {0x30, 0x00};
    // Each entry fixes the arguments of one encoder and leaves the buffer and its room open, so
    // one helper can try them all. The lambdas hold rq and apdu by reference, so both must live
    // until the helper returns. A new encoder belongs in this list; the value 70000 is chosen to
    // need three octets.
    const std::pair<const char*, Encode> encoders[] = {
        {"request", [&](uint8_t* b, std::size_t n) { return EncodeReadPropertyRequest(b, n, rq); }},
        {"request frame", [&](uint8_t* b, std::size_t n) { return EncodeReadPropertyRequestFrame(b, n, rq); }},
        {"BVLC header", [&](uint8_t* b, std::size_t n) { return EncodeBvlcHeader(b, n, kBvlcTypeBip6, 1, 600); }},
        {"ack", [&](uint8_t* b, std::size_t n) { return EncodeReadPropertyAckReal(b, n, rq, 1.5f); }},
        {"error", [&](uint8_t* b, std::size_t n) { return EncodeErrorPdu(b, n, 9, 12, 2, 70000); }},
        {"reject", [&](uint8_t* b, std::size_t n) { return EncodeRejectPdu(b, n, 9, 4); }},
        {"abort", [&](uint8_t* b, std::size_t n) { return EncodeAbortPdu(b, n, 9, 4, true); }},
        {"real", [&](uint8_t* b, std::size_t n) { return EncodeApplicationReal(b, n, 1.5f); }},
        {"unsigned", [&](uint8_t* b, std::size_t n) { return EncodeApplicationUnsigned(b, n, 70000); }},
        {"frame",
         [&](uint8_t* b, std::size_t n) {
             return EncodeUnicastFrame(b, n, true, ByteSpan{apdu, 2});
         }},
        {"npdu",
         [&](uint8_t* b, std::size_t n) {
             return EncodeNpdu(b, n, true, ByteSpan{apdu, 2});
         }},
        {"IPv6 unicast",
         [&](uint8_t* b, std::size_t n) {
             return EncodeUnicastFrame6(b, n, 1, 2, true, ByteSpan{apdu, 2});
         }},
        {"IPv6 resolution", [&](uint8_t* b, std::size_t n) { return EncodeVirtualAddressResolution(b, n, 1); }},
        {"IPv6 resolution ack",
         [&](uint8_t* b, std::size_t n) { return EncodeVirtualAddressResolutionAck(b, n, 1, 2); }},
        {"IPv6 result", [&](uint8_t* b, std::size_t n) { return EncodeResult6(b, n, 1, 0x60); }},
    };
    testbytes::ExpectEncodersKeepToTheirRoom({std::begin(encoders), std::end(encoders)});
}

TEST(BacnetRoundTrip, RequestsEncodeWhatTheServerDecodes) {
    // Property and index lie on both sides of the points where an Unsigned needs another octet:
    // 255 and 256, 65536, 0x1000000. Index 0 is there because it must stay distinct from no index,
    // and the maximum type and instance fill the 32 bits of the object identifier.
    const ReadPropertyRequest cases[] = {
        Rp(0, 0, 22220, 85),
        Rp(255, 8, 0, 77),
        Rp(17, kMaxObjectType, kMaxInstance, 0x3FFFFF),
        Rp(1, 0, 1, 255, 0),
        Rp(2, 0, 1, 256, 255),
        Rp(3, 2, 4, 65536, 256),
        Rp(4, 2, 4, 0x1000000, 0xFFFFFFFE),
    };
    for (const ReadPropertyRequest& rq : cases) {
        SCOPED_TRACE(::testing::Message()
                     << rq.objectType << ":" << rq.instance << " p" << rq.property << " i" << rq.arrayIndex);
        const Bytes frame = Frame(RequestApdu(rq), true);
        auto env = DecodeEnvelope(Span(frame));
        ASSERT_TRUE(env);
        auto back = DecodeReadPropertyRequest(env->apdu);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->invokeId, rq.invokeId);
        EXPECT_EQ(back->objectType, rq.objectType);
        EXPECT_EQ(back->instance, rq.instance);
        EXPECT_EQ(back->property, rq.property);
        // For the first three cases both sides are kArrayAll, so this also checks that an absent
        // index is not turned into a number.
        EXPECT_EQ(back->arrayIndex, rq.arrayIndex);
    }
    // Unsigned fields take the fewest octets: [1] 0x100 needs two, 0x1000000 four.
    EXPECT_EQ(RequestApdu(Rp(0, 0, 1, 256)), Hex("00 05 00 0c 0c 00 00 00 01 1a 01 00"));
    // An index of 0 still takes one octet, 29 00. Leaving out its zero octet would give a length
    // of 0, which the decoder refuses for a property.
    EXPECT_EQ(RequestApdu(Rp(0, 0, 1, 85, 0)), Hex("00 05 00 0c 0c 00 00 00 01 19 55 29 00"));
    // 4 octets of header, 5 of object identifier, and 5 for the property: the tag 1c and four
    // octets of value.
    EXPECT_EQ(RequestApdu(Rp(0, 0, 1, 0x1000000)).size(), 14u);

    Bytes buf(64);
    // An out-of-range type or instance must be refused, not packed. The instance has the low 22
    // bits of the identifier, so one above the maximum would carry into the type and name another
    // object: type 0 with instance 0x400000 has the same bits as type 1 with instance 0.
    EXPECT_EQ(EncodeReadPropertyRequest(buf.data(), buf.size(), Rp(0, kMaxObjectType + 1, 0, 85)), 0u);
    EXPECT_EQ(EncodeReadPropertyRequest(buf.data(), buf.size(), Rp(0, 0, kMaxInstance + 1, 85)), 0u);
    EXPECT_EQ(EncodeReadPropertyAckReal(buf.data(), buf.size(), Rp(0, 0, kMaxInstance + 1, 85), 1.0f), 0u);
}

TEST(BacnetRoundTrip, RepliesDecodeToWhatWasEncoded) {
    // Besides ordinary values the list has both zeros, a subnormal (1e-40), both infinities and
    // the largest finite float, which a codec doing arithmetic on the value instead of moving its
    // bits could damage.
    const float reals[] = {20.5f, -3.25f, 21.7f, 0.0f, -0.0f, 1e-40f, INFINITY, -INFINITY, 3.4028235e38f};
    for (float v : reals) {
        SCOPED_TRACE(v);
        const ReadPropertyRequest rq = Rp(200, 0, 22241, 85, 5);
        const ReadPropertyReply r = Reply(ApduOf(Frame(AckReal(rq, v))), 200);
        ASSERT_EQ(r.kind, ReplyKind::Ack);
        EXPECT_TRUE(r.value.isReal);
        // The bits are compared because == holds 0.0 and -0.0 to be equal and would miss a lost
        // sign.
        EXPECT_EQ(std::memcmp(&r.value.real, &v, sizeof v), 0);
        EXPECT_EQ(r.instance, 22241u);
        EXPECT_EQ(r.arrayIndex, 5u);
    }
    // NaN gets its own check, since it is not equal to itself and its exact bits are not the
    // point: it must still arrive as a NaN inside a valid ACK.
    const float nan = std::nanf("");
    const ReadPropertyReply n = Reply(AckReal(Rp(1, 0, 1, 85), nan), 1);
    ASSERT_EQ(n.kind, ReplyKind::Ack);
    EXPECT_TRUE(std::isnan(n.value.real));

    Bytes apdu(16);
    // Class 65535 takes two octets and code 0x10000 three, so the Enumerated values are tested
    // beyond the single octet of the captured error.
    apdu.resize(EncodeErrorPdu(apdu.data(), apdu.size(), 3, kServiceReadProperty, 65535, 0x10000));
    const ReadPropertyReply e = Reply(apdu, 3);
    ASSERT_EQ(e.kind, ReplyKind::Error);
    EXPECT_EQ(e.errorClass, 65535u);
    EXPECT_EQ(e.errorCode, 0x10000u);

    // The flag is bit 0 of the first octet: 71 for an Abort sent by the server, 70 for one sent by
    // the client. Both must be accepted as an Abort, with the difference kept in r.server.
    for (bool server : {false, true}) {
        Bytes a(3);
        a.resize(EncodeAbortPdu(a.data(), a.size(), 4, 9, server));
        const ReadPropertyReply r = Reply(a, 4);
        ASSERT_EQ(r.kind, ReplyKind::Abort);
        EXPECT_EQ(r.reason, 9);
        EXPECT_EQ(r.server, server);
    }
    Bytes j(3);
    j.resize(EncodeRejectPdu(j.data(), j.size(), 5, 4));
    const ReadPropertyReply r = Reply(j, 5);
    ASSERT_EQ(r.kind, ReplyKind::Reject);
    EXPECT_EQ(r.reason, 4);

    Bytes u(8);
    u.resize(EncodeApplicationUnsigned(u.data(), u.size(), 70000));
    // Tag 23 is application tag 2 (Unsigned) with three octets, and 0x011170 is 70000. The leading
    // zero octet of the 32-bit value is left out.
    EXPECT_EQ(u, Hex("23 01 11 70"));
    Bytes ack(32);
    // This encoder takes a value that is already tagged and puts it between 3e and 3f, so types
    // other than REAL can be answered without an encoder for each.
    ack.resize(EncodeReadPropertyAck(ack.data(), ack.size(), Rp(6, 0, 22220, 85), Span(u)));
    const ReadPropertyReply o = Reply(ack, 6);
    ASSERT_EQ(o.kind, ReplyKind::Ack);
    // An ACK with another type is still a valid ACK. The caller must test isReal before it uses
    // value.real, and can read from firstTag what it got instead.
    EXPECT_FALSE(o.value.isReal);
    EXPECT_EQ(o.value.firstTag, tag::kUnsigned);
}

TEST(BacnetReplies, ClassifiedAgainstTheOutstandingInvokeId) {
    std::string deep16, deep17;
    // Each round wraps the string in one more pair of opening and closing [0] tags, so deep16 has
    // 16 levels inside [3] and deep17 has 17. The two cases built from them fix the limit at 16:
    // one level more makes the ACK malformed.
    for (int i = 0; i < 16; ++i) deep16 = "0e " + deep16 + " 0f";
    for (int i = 0; i < 17; ++i) deep17 = "0e " + deep17 + " 0f";
    // Unrelated means the APDU belongs to something else: another invoke id or service, or a PDU
    // type that is no reply to us, such as a request. Malformed means it could be ours but breaks
    // the encoding. In an ACK, isReal is true for exactly one REAL, so two REALs have firstTag
    // kReal but isReal false. firstTag stays -1 when the value is empty or starts with a
    // constructed, context-tagged or extended-tag element.
    struct Case {
        const char* name;
        Bytes apdu;
        ReplyKind kind;
        bool isReal = false;
        int firstTag = -1;
    } cases[] = {
        {"the ACK", AckWithValue("44 41 a4 00 00"), ReplyKind::Ack, true, tag::kReal},
        {"ACK for another invoke id", Hex("30 01 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), ReplyKind::Unrelated},
        {"ACK for another service", Hex("30 00 0e 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), ReplyKind::Unrelated},
        {"Error for another service", Hex("50 00 0f 91 01 91 1f"), ReplyKind::Unrelated},
        {"unconfirmed I-Am", Hex("10 00 c4 02 00 00 01 22 05 c4 91 00 21 0f"), ReplyKind::Unrelated},
        {"confirmed request", Hex("00 05 00 0c 0c 00 00 56 cc 19 55"), ReplyKind::Unrelated},
        {"segment ACK", Hex("40 00 00 01"), ReplyKind::Unrelated},
        {"Simple-ACK to ReadProperty", Hex("20 00 0c"), ReplyKind::Malformed},
        {"PDU type 8", Hex("80 00 0c"), ReplyKind::Malformed},
        {"no invoke id", Hex("30"), ReplyKind::Malformed},
        {"segmented ACK", Hex("3c 00 00 01 0c 0c 00 00 56 cc 19 55 3e"), ReplyKind::SegmentedAck},
        {"MOR without SEG", Hex("34 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), ReplyKind::Malformed},
        {"reserved ACK flags", Hex("31 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), ReplyKind::Malformed},
        {"Unsigned", AckWithValue("21 2a"), ReplyKind::Ack, false, tag::kUnsigned},
        {"Boolean", AckWithValue("11"), ReplyKind::Ack, false, tag::kBoolean},
        {"Enumerated", AckWithValue("91 01"), ReplyKind::Ack, false, tag::kEnumerated},
        {"two REALs", AckWithValue("44 41 a4 00 00 44 41 a4 00 00"), ReplyKind::Ack, false, tag::kReal},
        {"empty value", AckWithValue(""), ReplyKind::Ack},
        {"constructed value", AckWithValue("0e 44 41 a4 00 00 0f"), ReplyKind::Ack},
        {"context-tagged value", AckWithValue("09 01"), ReplyKind::Ack},
        {"16 nested levels", AckWithValue(deep16), ReplyKind::Ack},
        {"17 nested levels", AckWithValue(deep17), ReplyKind::Malformed},
        {"long string, extended length", AckWithValue("75 fe 00 03 00 61 62"), ReplyKind::Ack, false, 7},
        {"extended tag number", AckWithValue("f9 20 07"), ReplyKind::Ack},
        {"REAL of 3 octets", AckWithValue("43 41 a4 00"), ReplyKind::Malformed},
        {"REAL cut by the closing tag", AckWithValue("44 41 a4 00"), ReplyKind::Malformed},
        {"Boolean with LVT 2", AckWithValue("12"), ReplyKind::Malformed},
        {"application opening tag", AckWithValue("0e 06"), ReplyKind::Malformed},
        {"closing [4] for opening [0]", AckWithValue("0e 44 41 a4 00 00 4f"), ReplyKind::Malformed},
        {"closing [2] for [3]", Hex("30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 2f"), ReplyKind::Malformed},
        {"no closing tag", Hex("30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00"), ReplyKind::Malformed},
        {"byte after the closing tag", Hex("30 00 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f 00"),
         ReplyKind::Malformed},
        {"2-octet length past the end", AckWithValue("65 fe ff ff"), ReplyKind::Malformed},
        {"4-octet length past the end", AckWithValue("65 ff ff ff ff ff"), ReplyKind::Malformed},
        {"reserved extended tag number", AckWithValue("f9 ff 07"), ReplyKind::Malformed},
        {"object id of 3 octets", Hex("30 00 0c 0b 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), ReplyKind::Malformed},
        {"property of 5 octets", Hex("30 00 0c 0c 00 00 56 cc 1d 05 00 00 00 00 55 3e 44 41 a4 00 00 3f"),
         ReplyKind::Malformed},
        {"property of 0 octets", Hex("30 00 0c 0c 00 00 56 cc 18 3e 44 41 a4 00 00 3f"), ReplyKind::Malformed},
        {"no [3]", Hex("30 00 0c 0c 00 00 56 cc 19 55 44 41 a4 00 00"), ReplyKind::Malformed},
        {"Error with Unsigned class", Hex("50 00 0c 21 01 91 1f"), ReplyKind::Malformed},
        {"Error with a byte more", Hex("50 00 0c 91 01 91 1f 00"), ReplyKind::Malformed},
        {"Error without code", Hex("50 00 0c 91 01"), ReplyKind::Malformed},
        {"Reject with a byte more", Hex("60 00 09 00"), ReplyKind::Malformed},
        {"Reject with flags", Hex("61 00 09"), ReplyKind::Malformed},
        {"Abort with reserved flags", Hex("72 00 04"), ReplyKind::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadPropertyReply r = Reply(c.apdu, 0);
        // A wrong kind ends the test here, because the value fields checked below mean nothing for
        // a different kind. The casts make a failure print numbers for the enum class.
        ASSERT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
        if (c.kind == ReplyKind::Ack) {
            EXPECT_EQ(r.value.isReal, c.isReal);
            EXPECT_EQ(r.value.firstTag, c.firstTag);
        }
    }
    // Both elements are counted, so a caller can tell a list from a single value even though
    // isReal is false for each.
    EXPECT_EQ(Reply(AckWithValue("44 41 a4 00 00 44 41 a4 00 00")).value.elements, 2u);
    EXPECT_EQ(Reply({}).kind, ReplyKind::Malformed);
    EXPECT_EQ(DecodeReadPropertyReply(ByteSpan{nullptr, 5}, 0).kind, ReplyKind::Malformed);
}

// One rule for every reader: the reply must be for the request's invoke id, and an ACK for its
// object, property and index too; a reply without an object matches by invoke id and service.
TEST(BacnetReplies, AnswersRequestIsTheOneMatchRule) {
    const ReadPropertyRequest rq = Rp(7, 0, 22220, 85);
    const struct {
        // The ACK cases change one field of the request at a time: instance, type, property,
        // index, invoke id. One that differs in any of them must not be taken as the answer.
        // Error, Reject and Abort name no object, so a matching invoke id is enough, with the
        // service as well for the Error, which carries one.
        const char* name;
        Bytes apdu;
        bool answers;
    } cases[] = {
        {"its ACK", AckReal(rq, 1.0f), true},
        {"an ACK for another instance", AckReal(Rp(7, 0, 22223, 85), 1.0f), false},
        {"an ACK for another object type", AckReal(Rp(7, 1, 22220, 85), 1.0f), false},
        {"an ACK for units (117) of the object", AckReal(Rp(7, 0, 22220, 117), 1.0f), false},
        {"an ACK with an array index", AckReal(Rp(7, 0, 22220, 85, 1), 1.0f), false},
        {"an ACK for another invoke id", AckReal(Rp(8, 0, 22220, 85), 1.0f), false},
        {"Error for ReadProperty", Hex("50 07 0c 91 01 91 1f"), true},
        {"Error for another service", Hex("50 07 0e 91 01 91 1f"), false},
        {"Reject", Hex("60 07 09"), true},
        {"Abort from the server", Hex("71 07 04"), true},
        {"a Simple-ACK", Hex("20 07 0f"), false},
        {"a confirmed request", RequestApdu(rq), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The APDU goes through the decoder with the request's invoke id first, as in a real
        // exchange, so the ACK with id 8 already arrives as Unrelated. AnswersRequest has to say
        // no to such replies too.
        EXPECT_EQ(AnswersRequest(Reply(c.apdu, 7), rq), c.answers);
    }
    // The Device object by the wildcard instance: answered with the device's own instance, as
    // bacnet-stack's bacserv does, or with the wildcard echoed.
    const ReadPropertyRequest wildcard = Rp(3, 8, kMaxInstance, 75);
    // The request asked for kMaxInstance and the reply names 1234, which is accepted because the
    // client could not know the real number in advance.
    EXPECT_TRUE(AnswersRequest(Reply(AckReal(Rp(3, 8, 1234, 75), 1.0f), 3), wildcard));
    EXPECT_TRUE(AnswersRequest(Reply(AckReal(wildcard, 1.0f), 3), wildcard));
    // The wildcard covers the instance alone: an object of type 0 is still the wrong answer to a
    // request for type 8. An ordinary request for instance 1235, in the next check, gets no such
    // leeway and must match exactly.
    EXPECT_FALSE(AnswersRequest(Reply(AckReal(Rp(3, 0, 1234, 75), 1.0f), 3), wildcard));
    EXPECT_FALSE(AnswersRequest(Reply(AckReal(Rp(3, 8, 1234, 75), 1.0f), 3), Rp(3, 8, 1235, 75)));
}

TEST(BacnetRequests, ServerRefusesWhatIsNotAPlainReadProperty) {
    // In the first octet 08 marks a segmented request, 04 says more segments follow, and bit 0 is
    // reserved; in the second octet bit 7 is reserved. The other cases have a good header and fail
    // in the service choice or the parameters. The position of the WriteProperty case matters,
    // because it is picked out by index after the loop.
    struct Case {
        const char* name;
        Bytes apdu;
    } cases[] = {
        {"segmented request", Hex("08 05 00 00 01 0c 0c 00 00 56 cc 19 55")},
        {"MOR without SEG", Hex("04 05 00 0c 0c 00 00 56 cc 19 55")},
        {"reserved bit 0", Hex("01 05 00 0c 0c 00 00 56 cc 19 55")},
        {"reserved max-segments bit", Hex("00 85 00 0c 0c 00 00 56 cc 19 55")},
        {"WriteProperty", Hex("00 05 00 0f 0c 00 00 56 cc 19 55")},
        {"an ACK", Hex("30 00 0c 0c 00 00 56 cc 19 55")},
        {"no property", Hex("00 05 00 0c 0c 00 00 56 cc")},
        {"trailing byte", Hex("00 05 00 0c 0c 00 00 56 cc 19 55 00")},
        {"[2] of 5 octets", Hex("00 05 00 0c 0c 00 00 56 cc 19 55 2d 05 00 00 00 00 01")},
        {"[3] where [2] belongs", Hex("00 05 00 0c 0c 00 00 56 cc 19 55 39 01")},
        {"application-tagged object id", Hex("00 05 00 0c c4 00 00 56 cc 19 55")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeReadPropertyRequest(Span(c.apdu)));
    }
    // The WriteProperty header is well formed and decodes with service 0x0f = 15, so what refuses
    // it above is the service check in the ReadProperty decoder. A server needs this distinction
    // to answer with a Reject. Inserting a case before this one shifts the index.
    auto h = DecodeConfirmedRequestHeader(Span(cases[4].apdu));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->service, 15);
}

// The reason a server rejects a ReadProperty it cannot take, from the decoder and in the
// Reject the answer sends.
TEST(BacnetRequests, EachRefusalNamesItsRejectReason) {
    namespace e = errors;
    // The reason depends on what stands where a parameter was expected. Nothing there, or the tag
    // of a later parameter, means that the required one is missing. A wrong class, a wrong length,
    // a value cut short or an earlier tag repeated is an invalid tag. Whatever follows the last
    // allowed parameter is one argument too many. The invoke id is 2a throughout, which the
    // expected Reject below relies on.
    struct Case {
        const char* name;
        Bytes apdu;
        uint8_t reason;
    } cases[] = {
        {"no service request", Hex("00 05 2a 0c"), e::kRejectMissingRequiredParameter},
        {"no property", Hex("00 05 2a 0c 0c 00 00 56 cc"), e::kRejectMissingRequiredParameter},
        {"[1] where [0] belongs", Hex("00 05 2a 0c 19 55"), e::kRejectMissingRequiredParameter},
        {"[2] where [1] belongs", Hex("00 05 2a 0c 0c 00 00 56 cc 29 01"), e::kRejectMissingRequiredParameter},
        {"application-tagged object id", Hex("00 05 2a 0c c4 00 00 56 cc 19 55"), e::kRejectInvalidTag},
        {"an opening tag for the object", Hex("00 05 2a 0c 0e 0f 19 55"), e::kRejectInvalidTag},
        {"object id of 3 octets", Hex("00 05 2a 0c 0b 00 56 cc 19 55"), e::kRejectInvalidTag},
        {"object id cut short", Hex("00 05 2a 0c 0c 00 00"), e::kRejectInvalidTag},
        {"property of 0 octets", Hex("00 05 2a 0c 0c 00 00 56 cc 18"), e::kRejectInvalidTag},
        {"property of 5 octets", Hex("00 05 2a 0c 0c 00 00 56 cc 1d 05 00 00 00 00 55"), e::kRejectInvalidTag},
        {"[0] twice", Hex("00 05 2a 0c 0c 00 00 56 cc 0c 00 00 56 cc 19 55"), e::kRejectInvalidTag},
        {"[2] of 5 octets", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 2d 05 00 00 00 00 01"), e::kRejectInvalidTag},
        {"[2] whose length runs past the end", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 2a 01"), e::kRejectInvalidTag},
        {"an explicit index 4294967295", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 2c ff ff ff ff"),
         e::kRejectParameterOutOfRange},
        {"trailing byte", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 00"), e::kRejectTooManyArguments},
        {"[3] where [2] belongs", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 39 01"), e::kRejectTooManyArguments},
        {"a second [2]", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 29 01 29 02"), e::kRejectTooManyArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadPropertyRequestOrReject d = DecodeReadPropertyRequestOrReject(Span(c.apdu));
        EXPECT_FALSE(d.request);
        EXPECT_EQ(d.rejectReason, c.reason);
        EXPECT_FALSE(DecodeReadPropertyRequest(Span(c.apdu)));
        uint8_t out[kMaxAnswerApdu];
        // The lookup is null because a request that does not decode must be rejected before any
        // object is looked up.
        const ReadPropertyAnswer a = AnswerReadProperty(Span(c.apdu), nullptr, out, sizeof out);
        EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(AnswerKind::Reject));
        // A Reject is three octets: PDU type 60, the invoke id copied from the request, and the
        // reason the decoder gave. Comparing the whole APDU checks that the answer passes the
        // reason on unchanged.
        EXPECT_EQ(Bytes(out, out + a.size), (Bytes{0x60, 0x2a, c.reason}));
    }
    // What is no ReadProperty request at all has no reason of its own.
    for (const Bytes& other : {Hex("00 05 2a 0f 0c 00 00 56 cc 19 55"), Hex("08 05 2a 00 01 0c 0c 00 00 56 cc 19 55"),
                               Hex("30 2a 0c"), Bytes{}}) {
        // The four inputs are a WriteProperty, a segmented request, an ACK and an empty APDU. They
        // get kRejectOther as a default, so this value alone does not tell a caller to send a
        // Reject; AnswerReadProperty answers or ignores such APDUs by their header.
        const ReadPropertyRequestOrReject d = DecodeReadPropertyRequestOrReject(Span(other));
        EXPECT_FALSE(d.request);
        EXPECT_EQ(d.rejectReason, e::kRejectOther);
    }
    const ReadPropertyRequestOrReject good = DecodeReadPropertyRequestOrReject(Span(ApduOf(kRequestVector)));
    ASSERT_TRUE(good.request);
    EXPECT_EQ(good.request->instance, 22220u);
}

TEST(BacnetEnvelope, OneBvlcHeaderForBothLinks) {
    Bytes b(4);
    // The length argument is the size of the whole datagram, these four octets included: 17
    // becomes 00 11.
    ASSERT_EQ(EncodeBvlcHeader(b.data(), b.size(), kBvlcTypeBip, kBvlcOriginalUnicastNpdu, 17), 4u);
    EXPECT_EQ(b, Hex("81 0a 00 11"));
    ASSERT_EQ(EncodeBvlcHeader(b.data(), b.size(), kBvlcTypeBip6, bvlc6::kResult, 0xFFFF), 4u);
    EXPECT_EQ(b, Hex("82 00 ff ff"));
    // 0x10000 does not fit two octets and would be written as 0, so it is refused; 0xFFFF above is
    // the largest length that works. A length of 3, in the next check, is less than the header
    // itself.
    EXPECT_EQ(EncodeBvlcHeader(b.data(), b.size(), kBvlcTypeBip, kBvlcOriginalUnicastNpdu, 0x10000), 0u);
    EXPECT_EQ(EncodeBvlcHeader(b.data(), b.size(), kBvlcTypeBip, kBvlcOriginalUnicastNpdu, 3), 0u);
    EXPECT_EQ(EncodeBvlcHeader(nullptr, 4, kBvlcTypeBip, kBvlcOriginalUnicastNpdu, 17), 0u);
}

// Random corruption of valid frames: the decoders may refuse anything but must stay inside
// the datagram (ASan) and never classify a corrupted invoke id as ours.
TEST(BacnetCorruption, RandomMutationsStayInBounds) {
    // The loop below picks a seed with round % 5, so that number has to change with the number of
    // seeds. Nested and routed frames are included so that mutations also reach the tag walker and
    // the address fields.
    const Bytes seeds[] = {kAckVector, kErrorVector, kRequestVector,
                           Frame(AckWithValue("0e 75 05 00 61 62 63 64 1e 21 01 1f 0f")),
                           Routed(0x28, Hex("00 09 02 aa bb 00 05 01 07 ff"), ApduOf(kAckVector))};
    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = seeds[round % 5];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 3) {
                case 0:
                    b[random() % b.size()] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    // The last octet is never erased, which keeps b.size() above zero for the
                    // modulo in the next edit.
                    if (b.size() > 1) b.erase(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size()));
                    break;
                default:
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size()),
                             static_cast<uint8_t>(random()));
            }
        }
        // After an insertion or deletion the BVLC length is usually wrong and the frame would be
        // refused at once. Correcting it about half of the time lets the damage reach the NPDU and
        // APDU decoders, while the other half keeps testing the length check.
        if (random() % 2 && b.size() >= 4) {
            b[2] = static_cast<uint8_t>(b.size() >> 8);
            b[3] = static_cast<uint8_t>(b.size() & 0xFF);
        }
        Bytes copy = b;  // exact size, so ASan catches reads past the end
        auto env = DecodeEnvelope(Span(copy));
        if (!env) continue;
        // A second exact-size copy, this time of the APDU alone, so ASan also catches a reply
        // decoder that reads past its own input.
        Bytes apdu(env->apdu.data, env->apdu.data + env->apdu.size);
        const ReadPropertyReply r = DecodeReadPropertyReply(Span(apdu), 0);
        // What remains is an ACK, segmented or not, an Error, a Reject or an Abort, that is, a
        // reply the client would take as its own. Such a reply must carry the invoke id asked for.
        // Unrelated and Malformed replies may hold another id.
        if (r.kind != ReplyKind::Unrelated && r.kind != ReplyKind::Malformed) {
            ++decoded;
            EXPECT_EQ(r.invokeId, 0);
        }
        (void)DecodeReadPropertyRequest(Span(apdu));
    }
    // Guards against an empty test: if no mutated frame got through as a reply, the check on the
    // invoke id would never have run.
    EXPECT_GT(decoded, 0);
}

namespace {

// A server of two analog inputs.
std::optional<float> TwoInputs(uint32_t instance) {
    // Both values are exact in binary, 41 a4 00 00 for 20.5 and c0 50 00 00 for -3.25, so the
    // expected answers can be written out byte for byte.
    if (instance == 22220) return 20.5f;
    if (instance == 22223) return -3.25f;
    // An empty optional is how a lookup says that the object does not exist, and the client then
    // gets the unknown-object Error.
    return std::nullopt;
}

// Keeps the description of the answer next to the octets written for it, so a test can check that
// the two agree.
struct Answered {
    ReadPropertyAnswer answer;
    Bytes apdu;
};

// Gives the server the largest room an answer may need, then trims the buffer to the size
// reported. When nothing is to be sent the size is 0 and apdu is empty, which is what the
// AnswerKind::None cases expect.
Answered Answer(const Bytes& request, const PresentValueLookup& lookup = TwoInputs) {
    Answered a;
    a.apdu.assign(kMaxAnswerApdu, 0);
    a.answer = AnswerReadProperty(Span(request), lookup, a.apdu.data(), a.apdu.size());
    a.apdu.resize(a.answer.size);
    return a;
}

}  // namespace

// The one answer every server here gives (bacnet-sim, the tests' and the benchmarks' responders).
TEST(BacnetAnswer, EachRequestGetsItsOneAnswer) {
    // The cases also fix the order of the checks. The service comes before segmentation: a
    // segmented WriteProperty is rejected with 09, a segmented ReadProperty aborted with 04. The
    // object comes before the property, so an unknown instance with an unknown property gives
    // class 1, code 31. For a known object, another property gives class 2, code 32, and an array
    // index class 2, code 50. An APDU without a valid confirmed-request header gets no answer at
    // all, as there is no request to refer to.
    struct Case {
        const char* name;
        Bytes request;
        AnswerKind kind;
        Bytes answer;          // the APDU sent back
        bool decodes = false;  // the request decoded as a ReadProperty
    } cases[] = {
        {"known object", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55"), AnswerKind::Ack,
         Hex("30 2a 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), true},
        {"the other known object", Hex("00 05 07 0c 0c 00 00 56 cf 19 55"), AnswerKind::Ack,
         Hex("30 07 0c 0c 00 00 56 cf 19 55 3e 44 c0 50 00 00 3f"), true},
        {"a client that accepts segments", Hex("02 75 2a 0c 0c 00 00 56 cc 19 55"), AnswerKind::Ack,
         Hex("30 2a 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), true},
        {"unknown instance", Hex("00 05 2a 0c 0c 00 00 56 cd 19 55"), AnswerKind::Error, Hex("50 2a 0c 91 01 91 1f"),
         true},
        {"analog-output of a known instance", Hex("00 05 2a 0c 0c 00 40 56 cc 19 55"), AnswerKind::Error,
         Hex("50 2a 0c 91 01 91 1f"), true},
        {"unknown property", Hex("00 05 2a 0c 0c 00 00 56 cc 19 4d"), AnswerKind::Error, Hex("50 2a 0c 91 02 91 20"),
         true},
        {"unknown object and property: the object first", Hex("00 05 2a 0c 0c 00 00 56 cd 19 4d"), AnswerKind::Error,
         Hex("50 2a 0c 91 01 91 1f"), true},
        {"an array index", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 29 01"), AnswerKind::Error,
         Hex("50 2a 0c 91 02 91 32"), true},
        {"segmented request", Hex("08 05 2a 00 01 0c 0c 00 00 56 cc 19 55"), AnswerKind::Abort, Hex("71 2a 04")},
        {"segmented WriteProperty: the service first", Hex("08 05 2a 00 01 0f 0c 00 00 56 cc 19 55"),
         AnswerKind::Reject, Hex("60 2a 09")},
        {"WriteProperty", Hex("00 05 2a 0f 0c 00 00 56 cc 19 55"), AnswerKind::Reject, Hex("60 2a 09")},
        {"no property", Hex("00 05 2a 0c 0c 00 00 56 cc"), AnswerKind::Reject, Hex("60 2a 05")},
        {"trailing byte", Hex("00 05 2a 0c 0c 00 00 56 cc 19 55 00"), AnswerKind::Reject, Hex("60 2a 07")},
        {"no service request", Hex("00 05 2a 0c"), AnswerKind::Reject, Hex("60 2a 05")},
        {"an application tag for the object", Hex("00 05 2a 0c c4 00 00 56 cc 19 55"), AnswerKind::Reject,
         Hex("60 2a 04")},
        {"an ACK", Hex("30 2a 0c 0c 00 00 56 cc 19 55 3e 44 41 a4 00 00 3f"), AnswerKind::None, {}},
        {"unconfirmed Who-Is", Hex("10 08"), AnswerKind::None, {}},
        {"header cut before the service", Hex("00 05 2a"), AnswerKind::None, {}},
        {"MOR without SEG", Hex("04 05 2a 0c 0c 00 00 56 cc 19 55"), AnswerKind::None, {}},
        {"empty", {}, AnswerKind::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answered a = Answer(c.request);
        EXPECT_EQ(static_cast<int>(a.answer.kind), static_cast<int>(c.kind));
        // Comparing with the expected octets also checks the length, and for AnswerKind::None that
        // nothing was produced.
        EXPECT_EQ(a.apdu, c.answer);
        EXPECT_EQ(a.answer.request.has_value(), c.decodes);
        if (c.kind == AnswerKind::None) continue;
        // Octet 2 of a confirmed request is its invoke id. The cases that get here have at least
        // four octets, so the index is in range.
        EXPECT_EQ(a.answer.invokeId, c.request[2]);
        // What the client makes of it: the same kind, for the invoke id of the request.
        const ReadPropertyReply r = DecodeReadPropertyReply(Span(a.apdu), a.answer.invokeId);
        // The table is indexed by the numeric value of AnswerKind, so its order has to follow that
        // enum. Malformed merely fills the place of None, which was skipped above.
        const ReplyKind expected[] = {ReplyKind::Malformed, ReplyKind::Ack, ReplyKind::Error, ReplyKind::Reject,
                                      ReplyKind::Abort};
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(expected[static_cast<int>(c.kind)]));
        // Class and code are compared for all kinds of answer, so for an ACK, Reject or Abort both
        // structures must hold the same unset values.
        EXPECT_EQ(r.errorClass, a.answer.errorClass);
        EXPECT_EQ(r.errorCode, a.answer.errorCode);
        if (c.kind == AnswerKind::Reject || c.kind == AnswerKind::Abort) {
            EXPECT_EQ(r.reason, a.answer.reason);
        }
        if (c.kind == AnswerKind::Abort) {
            // The Abort must be marked as sent by the server, since a client may receive Aborts
            // from either role.
            EXPECT_TRUE(r.server);
        }
        if (c.kind == AnswerKind::Ack) {
            EXPECT_TRUE(r.value.isReal);
            EXPECT_EQ(r.value.real, a.answer.value);
            EXPECT_EQ(r.instance, a.answer.request->instance);
        }
    }

    // The captured exchange: request in, answer out, as on the wire.
    const Answered captured = Answer(ApduOf(kRequestVector));
    EXPECT_EQ(Frame(captured.apdu), kAckVector);
    // Instance 0x56cd is 22221, which TwoInputs does not know, and with invoke id 0 the answer
    // must be the captured Error frame, octet for octet.
    EXPECT_EQ(Frame(Answer(Hex("00 05 00 0c 0c 00 00 56 cd 19 55")).apdu), kErrorVector);
    // A server without objects, and one without a lookup at all, knows none.
    EXPECT_EQ(Answer(ApduOf(kRequestVector), [](uint32_t) { return std::optional<float>(); }).apdu,
              Hex("50 00 0c 91 01 91 1f"));
    EXPECT_EQ(Answer(ApduOf(kRequestVector), nullptr).apdu, Hex("50 00 0c 91 01 91 1f"));
}

TEST(BacnetAnswer, TruncatedRequestsAreRejectedOrIgnoredAndSmallBuffersRefused) {
    const Bytes request = ApduOf(kRequestVector);
    // The request has 11 octets. Cuts 0 to 3 end before the service choice and get no answer; cuts
    // 4 to 10 are known to be a ReadProperty and get a Reject. Even the last cut, which ends with
    // the tag 19 and no value, must not count as a request.
    for (std::size_t cut = 0; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes raw(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut));
        const Answered a = Answer(raw);
        // Without its service choice the APDU is not a confirmed request; with it, a bad ReadProperty.
        EXPECT_EQ(static_cast<int>(a.answer.kind), static_cast<int>(cut < 4 ? AnswerKind::None : AnswerKind::Reject));
        EXPECT_FALSE(a.answer.request);
    }

    // One request for each kind of answer, since each is written by a different encoder. They need
    // 17 octets for the ACK, 7 for the Error and 3 each for Reject and Abort.
    const std::pair<const char*, Bytes> requests[] = {
        {"ack", request},
        {"error", Hex("00 05 00 0c 0c 00 00 56 cd 19 55")},
        {"reject", Hex("00 05 00 0f")},
        {"abort", Hex("08 05 00 00 01 0c 0c 00 00 56 cc 19 55")},
    };
    for (const auto& [name, rq] : requests) {
        SCOPED_TRACE(name);
        // The first call has full room and gives the size needed. The loop then tries each smaller
        // size, 0 included.
        const std::size_t need = Answer(rq).answer.size;
        ASSERT_GT(need, 0u);
        for (std::size_t size = 0; size < need; ++size) {
            // The buffer is really larger than the size passed to the server, and filled with
            // 0xAA. A write past the stated room lands in memory the test owns and shows up as a
            // changed octet.
            Bytes buf(need + 8, 0xAA);
            const ReadPropertyAnswer a = AnswerReadProperty(Span(rq), TwoInputs, buf.data(), size);
            EXPECT_EQ(a.size, 0u) << size;
            // The kind still names the answer that was due, though nothing could be written. A
            // caller therefore has to look at size, not at kind, to know whether there is
            // something to send.
            EXPECT_NE(static_cast<int>(a.kind), static_cast<int>(AnswerKind::None));
            // The check starts at size because the octets before it belong to the server, which
            // may have written part of an answer there before running out of room.
            for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << size << " wrote at " << i;
        }
    }
}
