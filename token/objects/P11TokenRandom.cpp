// P11_TOKEN_ random numbers: both entry points fill the caller's buffer from
// the token.
#include "P11TokenApi.h"

#include "KavixToken.h"
#include "P11TokenGuard.h"

using namespace Kavix;

namespace {

int64_t RandomFromToken(CK_SLOT_ID slot, CK_BYTE_PTR buffer, CK_ULONG length)
{
    if (length == 0)
        return 0; // nothing asked for, nothing sent
    P11_REQUIRE(buffer);
    return KavixT_GetRandBytes(P11Narrow(slot), buffer, P11Narrow(length));
}

} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_SeedRandom(CK_SLOT_ID slot, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR buffer, CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_SeedRandom", { return RandomFromToken(slot, buffer, length); });
}

ZEL_EXPORT CK_RV P11_TOKEN_GenerateRandom(CK_SLOT_ID slot, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR buffer,
                                          CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_GenerateRandom", { return RandomFromToken(slot, buffer, length); });
}

} // extern "C"
