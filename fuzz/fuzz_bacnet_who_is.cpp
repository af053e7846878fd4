// Fuzz target: Who-Is and I-Am, the unconfirmed requests the simulator and discover take from any
// sender on the LAN, as bare APDUs.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Services.h"

using namespace bacnet;

namespace {

// The limits are optionals: two absent ones are equal, but an absent limit differs from a present
// 0.
bool Same(const WhoIs& a, const WhoIs& b) { return a.low == b.low && a.high == b.high; }

bool Same(const IAm& a, const IAm& b) {
    return a.instance == b.instance && a.maxApdu == b.maxApdu && a.segmentation == b.segmentation &&
           a.vendorId == b.vendorId;
}

void CheckWhoIs(const WhoIs& whoIs, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(size >= 2 && data[0] == (pdu::kUnconfirmedRequest << 4) && data[1] == unconfirmed::kWhoIs);
    // The limits come as a pair or not at all; the branch below tests only low and then
    // dereferences both.
    FUZZ_CHECK(whoIs.low.has_value() == whoIs.high.has_value());
    if (whoIs.low) {
        FUZZ_CHECK(*whoIs.low <= kMaxInstance && *whoIs.high <= kMaxInstance);
        // A reversed range is accepted but does not cover its own low limit. With low 5 and high
        // 10, 5 is covered; with low 10 and high 5, 10 is not.
        FUZZ_CHECK(WhoIsCovers(whoIs, *whoIs.low) == (*whoIs.low <= *whoIs.high));
    } else {
        // Without limits the APDU is its two header octets and nothing else, and the request
        // covers both ends of the instance range.
        FUZZ_CHECK(size == 2);
        FUZZ_CHECK(WhoIsCovers(whoIs, 0) && WhoIsCovers(whoIs, kMaxInstance));
    }

    const fuzz::Bytes again = EncodeWhoIs(whoIs);
    FUZZ_CHECK(!again.empty());
    const auto redecoded = DecodeWhoIs(fuzz::Span(again));
    FUZZ_CHECK(redecoded && Same(*redecoded, whoIs));

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeWhoIs(s); }, [&](const WhoIs& w) { return Same(w, whoIs); });
}

void CheckIAm(const IAm& iAm, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(size >= 2 && data[0] == (pdu::kUnconfirmedRequest << 4) && data[1] == unconfirmed::kIAm);
    FUZZ_CHECK(iAm.instance <= kMaxInstance);

    // Only the instance has a range check above; maximum APDU, segmentation and vendor id are held
    // to surviving this round trip unchanged.
    const fuzz::Bytes again = EncodeIAm(iAm);
    FUZZ_CHECK(!again.empty());
    const auto redecoded = DecodeIAm(fuzz::Span(again));
    FUZZ_CHECK(redecoded && Same(*redecoded, iAm));

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeIAm(s); }, [&](const IAm& a) { return Same(a, iAm); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteSpan apdu{data, size};
    std::optional<WhoIs> whoIs;
    std::optional<IAm> iAm;
    {
        fuzz::AllocationScope scope;
        whoIs = DecodeWhoIs(apdu);
        iAm = DecodeIAm(apdu);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    // The second octet names one service, so the same bytes can never be both.
    FUZZ_CHECK(!(whoIs && iAm));
    if (whoIs) CheckWhoIs(*whoIs, data, size);
    if (iAm) CheckIAm(*iAm, data, size);
    return 0;
}
