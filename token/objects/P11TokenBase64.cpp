// P11_TOKEN_ Base64 encoding and decoding on the host.
#include "P11TokenApi.h"

#include "OsslHelpers.h"
#include "P11TokenGuard.h"

using namespace Kavix;

namespace {

// The room of a caller's buffer as the host function's 32-bit capacity.
unsigned int Room(CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    // A null buffer gives zero room, which makes the call a size query.
    if (out == nullptr)
        return 0;
    // Larger capacities are clamped rather than refused: a caller room of 5,000,000,000 bytes is
    // passed on as 4294967295.
    return *outLength > UINT32_MAX ? UINT32_MAX : unsigned(*outLength);
}

} // namespace

extern "C" {

// produced goes in as the room and comes back as the text length. More than the room with a buffer
// given returns BUFFER_TOO_SMALL along with the needed length. Zero for non-empty input returns
// DATA_LEN_RANGE.
ZEL_EXPORT CK_RV P11_TOKEN_Base64Encode(CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_Base64Encode", {
        P11_REQUIRE(outLength);
        if (in == nullptr && length != 0)
            return KAVIX_ERR_INVAILDPARAM;
        const unsigned int room = Room(out, outLength);
        unsigned int produced = room;
        Ossl_Base64Encode(in, P11Narrow(length), out, &produced);
        if (produced == 0 && length != 0)
            return KAVIX_ERR_P11_DATA_LEN_RANGE; // the text would not fit 32 bits
        *outLength = produced;
        return out != nullptr && produced > room ? int64_t(KAVIX_ERR_P11_BUFFER_TOO_SMALL) : 0;
    });
}

// A failure whose reported length fits the room is treated as bad input. A failure reporting more
// than the room returns BUFFER_TOO_SMALL with the needed length in *outLength.
ZEL_EXPORT CK_RV P11_TOKEN_Base64Decode(CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_Base64Decode", {
        P11_REQUIRE(outLength);
        if (in == nullptr && length != 0)
            return KAVIX_ERR_INVAILDPARAM;
        const unsigned int room = Room(out, outLength);
        unsigned int produced = room;
        const int ok = Ossl_Base64Decode(in, P11Narrow(length), out, &produced);
        if (ok != 1 && produced <= room)
            return KAVIX_ERR_P11_DATA_INVALID; // not Base64
        *outLength = produced;
        return ok == 1 ? 0 : int64_t(KAVIX_ERR_P11_BUFFER_TOO_SMALL);
    });
}

} // extern "C"
