// Sessions, login and logout, PIN initialisation and change.
#include "Provider.h"
#include "ProviderProcess.h"
#include "SessionList.h"
#include "SoPinKeeper.h"

#include "Api.h"

#include <cstring>

using namespace p11;

namespace {

constexpr CK_ULONG kMinPin = 6;
constexpr CK_ULONG kMaxPin = 20;
constexpr CK_USER_TYPE kTokenSo = 1;
constexpr CK_USER_TYPE kTokenUser = 2;

// A token-core login result as C_Login reports it. Codes the translation
// table does not list (CKR_DATA_INVALID there, which C_Login cannot mean)
// are failures of the login itself, such as a button confirmation that no
// dialog could show: CKR_FUNCTION_FAILED.
CK_RV LoginResult(CK_RV code)
{
    const CK_RV rv = ErrToP11ErrConvert(code);
    return rv == CKR_DATA_INVALID ? CK_RV(CKR_FUNCTION_FAILED) : rv;
}

} // namespace

namespace p11 {

void CloseSessionsOfAbsentTokens(const ZEL::CTrace& trace)
{
    const std::vector<CK_SLOT_ID> withSessions = Sessions().Slots();
    if (withSessions.empty())
        return;
    CK_SLOT_ID present[128];
    CK_ULONG count = 128;
    if (P11_TOKEN_GetSlotList(CK_TRUE, present, &count) != 0)
        return; // the service did not answer: nothing is known about the tokens
    for (CK_SLOT_ID slot : withSessions) {
        bool listed = false;
        for (CK_ULONG i = 0; i < count && i < 128; ++i)
            listed = listed || present[i] == slot;
        if (!listed)
            trace("token of slot %lx gone: %lu sessions closed\n", slot, CK_ULONG(Sessions().CloseAll(slot)));
    }
}

} // namespace p11

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    (void)Notify; // accepted, never called
    return RunEntry(__FILE__, __LINE__, "C_OpenSession", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(phSession != nullptr);
        trace("SlotID=%lx, Flags=%08lX\n", slotID, flags);
        if ((flags & CKF_SERIAL_SESSION) == 0)
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        const CK_RV slotRv = RequireToken(slotID);
        if (slotRv != CKR_OK)
            return slotRv;
        return Sessions().Open(slotID, flags, pApplication, phSession);
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return RunEntry(__FILE__, __LINE__, "C_CloseSession", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        return Sessions().Close(hSession);
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return RunEntry(__FILE__, __LINE__, "C_CloseAllSessions", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        trace("C_CloseAllSessions SlotID=%lx\n", slotID);
        // A slot whose token was pulled still closes its sessions.
        const bool hadSessions = Sessions().CloseAll(slotID) != 0;
        if (!hadSessions && StatusOfSlot(slotID) == SlotStatus::Unknown)
            return CKR_SLOT_ID_INVALID;
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return RunEntry(__FILE__, __LINE__, "C_GetSessionInfo", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pInfo != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        pInfo->slotID = s->slot;
        pInfo->state = s->state;
        pInfo->flags = s->flags;
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_GetOperationState", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return RunEntry(__FILE__, __LINE__, "C_SetOperationState", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Login", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pPin != nullptr || ulPinLen == 0);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        // Only the PIN's length is ever traced.
        trace("Session=%08lX, Type=%08lX, PIN length=%lu\n", hSession, userType, ulPinLen);
        if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
            return CKR_USER_TYPE_INVALID;
        if (ulPinLen < kMinPin || ulPinLen > kMaxPin)
            return CKR_PIN_INCORRECT;
        if (userType == CKU_CONTEXT_SPECIFIC) {
            // Re-authentication before a signature: the token checks the PIN,
            // the login state and a running operation stay as they are, and
            // a refusal holds back the signatures of the slot until a login
            // succeeds.
            if (!s->UserLoggedIn())
                return CKR_USER_NOT_LOGGED_IN;
            // It belongs to the operation that follows: none, no VERIFY spent.
            if ((s->op.active & OP_SIGN) == 0 && !s->op.decryptActive)
                return CKR_OPERATION_NOT_INITIALIZED;
            const CK_RV rv = LoginResult(P11_TOKEN_Login(s->slot, kTokenUser, pPin, ulPinLen));
            Sessions().SetReauthenticationFailed(s->slot, rv != CKR_OK);
            return rv;
        }
        // The session state is checked before a try is spent on the token.
        if (s->UserLoggedIn())
            return userType == CKU_USER ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (s->SoLoggedIn())
            return userType == CKU_SO ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (userType == CKU_SO && Sessions().AnyReadOnly(s->slot))
            return CKR_SESSION_READ_ONLY_EXISTS;
        const CK_RV rv =
            LoginResult(P11_TOKEN_Login(s->slot, userType == CKU_SO ? kTokenSo : kTokenUser, pPin, ulPinLen));
        if (rv != CKR_OK)
            return rv;
        // The SO PIN is needed again by C_InitPIN; kept until the SO logs out.
        if (userType == CKU_SO && !SoPins().Keep(s->slot, pPin, ulPinLen)) {
            P11_TOKEN_LogOut(s->slot);
            return CKR_HOST_MEMORY;
        }
        Sessions().SetSlotState(s->slot, userType == CKU_USER, userType == CKU_SO);
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return RunEntry(__FILE__, __LINE__, "C_Logout", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->UserLoggedIn() && !s->SoLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        trace("P11_TOKEN_LogOut rv=%08lx\n", ErrToP11ErrConvert(P11_TOKEN_LogOut(s->slot)));
        SoPins().Forget(s->slot);
        Sessions().SetSlotState(s->slot, false, false);
        return CKR_OK;
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return RunEntry(__FILE__, __LINE__, "C_InitPIN", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pPin != nullptr || ulPinLen == 0);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->SoLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        if (ulPinLen < kMinPin || ulPinLen > kMaxPin)
            return CKR_PIN_LEN_RANGE;
        // The token checks the SO PIN of the login again within the reload.
        struct Wiped {
            CK_UTF8CHAR pin[SoPinKeeper::kMaxPin];
            CK_ULONG length = 0;
            ~Wiped() { ZEL::API::memzero(pin, sizeof(pin)); }
        } so;
        if (!SoPins().Get(s->slot, so.pin, &so.length))
            return CKR_USER_NOT_LOGGED_IN;
        const CK_RV rv = ErrToP11ErrConvert(P11_TOKEN_InitPIN(s->slot, so.pin, so.length, pPin, ulPinLen));
        return rv == CKR_DATA_INVALID ? CK_RV(CKR_FUNCTION_FAILED) : rv;
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    return RunEntry(__FILE__, __LINE__, "C_SetPIN", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG((pOldPin != nullptr || ulOldLen == 0) && (pNewPin != nullptr || ulNewLen == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->ReadWrite())
            return CKR_SESSION_READ_ONLY;
        if (ulNewLen < kMinPin || ulNewLen > kMaxPin)
            return CKR_PIN_LEN_RANGE;
        if (ulOldLen == ulNewLen && std::memcmp(pOldPin, pNewPin, ulNewLen) == 0)
            return CKR_PIN_INVALID;
        // As C_Login: a change the token could not confirm (no confirmation
        // dialog could be shown) is CKR_FUNCTION_FAILED.
        return LoginResult(
            P11_TOKEN_SetPIN(s->slot, s->SoLoggedIn() ? kTokenSo : kTokenUser, pOldPin, ulOldLen, pNewPin, ulNewLen));
    });
}

} // extern "C"
