// P11_TOKEN_ functions over the object cache as a whole: clearing a slot's
// cached objects, and marking which of its stores are loaded (the token
// core's own token initialisation calls both).
#include "ObjectCacheHooks.h"

#include "P11ObjectList.h"
#include "P11TokenApi.h"
#include "P11TokenGuard.h"

using namespace Kavix;

extern "C" {

// Internal to the token core: not exported.
unsigned long P11_TOKEN_SetLoadedTypes(unsigned long slot, unsigned long bits)
{
    P11_TOKEN_GUARD("P11_TOKEN_SetLoadedTypes", {
        g_p11ObjectList.SetLoadedTypes(slot, P11Narrow(bits));
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_CleanCache(CK_SLOT_ID slot, CK_ULONG bits)
{
    P11_TOKEN_GUARD("P11_TOKEN_CleanCache", {
        g_p11ObjectList.CleanCache(slot, bits);
        return 0;
    });
}

} // extern "C"
