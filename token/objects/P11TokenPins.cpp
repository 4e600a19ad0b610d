// P11_TOKEN_ PINs, login and logout, and token initialisation.
#include "P11TokenApi.h"

#include "DeviceEvents.h"
#include "KavixToken.h"
#include "P11ObjectList.h"
#include "P11TokenGuard.h"

using namespace Kavix;

namespace {

// Lets a null PIN through only with length 0, so the token call decides what an empty PIN means; a
// non-null PIN is not checked further here.
void RequirePin(const CK_UTF8CHAR* pin, CK_ULONG length)
{
    if (pin == nullptr && length != 0)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
}

} // namespace

extern "C" {

// Runs the token initialisation first and touches the cache only on success. A non-zero result
// returns at once, keeps the cached objects and sends no event. On success, the result of
// appending the removal event becomes the call's result.
ZEL_EXPORT CK_RV P11_TOKEN_InitToken(CK_SLOT_ID slot, _S_DEV_INITINFO* record)
{
    P11_TOKEN_GUARD("P11_TOKEN_InitToken", {
        P11_REQUIRE(record);
        const uint32_t tokenSlot = P11Narrow(slot);
        const int64_t result = KavixT_InitToken(tokenSlot, record);
        if (result != 0)
            return result;
        // Every object of the token is gone: drop the cached ones and tell
        // the other processes.
        g_p11ObjectList.CleanCache(slot, CP11ObjectList::kPrivateStore | CP11ObjectList::kPublicStore);
        _KAVIX_EVENT_INFO event{};
        event.type = EVENT_CERTIFICATES_REMOVED;
        event.slotId = tokenSlot;
        return KavixT_AppendEventInfo(0, &event);
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_InitPIN(CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soLength, CK_UTF8CHAR_PTR pin,
                                   CK_ULONG length)
{
    // Unlike SetPIN and Login, both PINs must be non-null here even when a length is 0.
    return P11Guard("DoGlobalEvent", "P11_TOKEN_InitPIN", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(pin);
        P11_REQUIRE(soPin);
        return KavixT_ReloadPin(P11Narrow(slot), soPin, P11Narrow(soLength), pin, P11Narrow(length));
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_SetPIN(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                                  CK_UTF8CHAR_PTR newPin, CK_ULONG newLength)
{
    // Both PINs are checked before the token is asked, so a null PIN with a non-zero length fails
    // without reaching the token.
    P11_TOKEN_GUARD("P11_TOKEN_SetPIN", {
        RequirePin(oldPin, oldLength);
        RequirePin(newPin, newLength);
        return KavixT_ChangePin(P11Narrow(slot), P11Narrow(userType), oldPin, P11Narrow(oldLength), newPin,
                                P11Narrow(newLength));
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_Login(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_Login", {
        RequirePin(pin, length);
        return KavixT_Login(P11Narrow(slot), P11Narrow(userType), pin, P11Narrow(length));
    });
}

// The cache loses its private objects and its private-store loaded bit before the token is asked
// to log out, so they are gone even when KavixT_Logout fails; the cleared bit records the private
// store as not loaded.
ZEL_EXPORT CK_RV P11_TOKEN_LogOut(CK_SLOT_ID slot)
{
    P11_TOKEN_GUARD("P11_TOKEN_LogOut", {
        const uint32_t tokenSlot = P11Narrow(slot);
        // The private objects are not to be seen once logged out; the public
        // ones stay cached, so their handles stay valid.
        const uint32_t loaded = g_p11ObjectList.GetLoadedTypes(slot);
        g_p11ObjectList.Remove(slot, 0, CP11ObjectList::kPrivateStore);
        g_p11ObjectList.SetLoadedTypes(slot, loaded & ~CP11ObjectList::kPrivateStore);
        return KavixT_Logout(tokenSlot, 0);
    });
}

} // extern "C"
