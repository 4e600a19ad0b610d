// P11_TOKEN_ objects: attributes, creation, the token's raw object store,
// writing a cached object to the token, deletion, size and searches.
#include "P11TokenApi.h"

#include "KavixToken.h"
#include "P11ObjectList.h"
#include "P11TokenGuard.h"
#include "ObjectCacheSeen.h"

#include <optional>

using namespace Kavix;

namespace {

// Store types of the object store; a certificate is marked in the type.
constexpr uint32_t kPrivateStore = 1;
constexpr uint32_t kPublicStore = 2;
// Added to the private or public type, so a public certificate is stored as type 0x82.
constexpr uint32_t kCertificateMark = 0x80;

// A null template is accepted only with a count of zero; otherwise this throws, and the guard
// returns KAVIX_ERR_INVAILDPARAM.
void RequireTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (attributes == nullptr && count != 0)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
}

} // namespace

namespace {

// Token objects' handles are index | (slot << 16), without the session bit.
bool IsTokenHandle(CK_OBJECT_HANDLE handle) { return (handle & CP11ObjectList::kSessionHandleBit) == 0; }
// Used below only after IsTokenHandle has confirmed a token handle.
uint32_t SlotOfTokenHandle(CK_OBJECT_HANDLE handle) { return uint32_t((handle >> 16) & CP11ObjectList::kMaxTokenHandleSlot); }

} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    // The result is 0 unless something throws.
    P11_TOKEN_GUARD("P11_TOKEN_GetAttribute", {
        RequireTemplate(attributes, count);
        // Absent attributes and short buffers show in the template's
        // lengths only; an unknown handle raises.
        g_p11ObjectList.RefreshForHandle(handle, true);
        g_p11ObjectList.GetAttribute(handle, attributes, count, false);
        return 0;
    });
}

// Only a token handle opens a COwnChange, keyed by the slot taken from the handle; a session
// object is changed without one.
ZEL_EXPORT CK_RV P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    P11_TOKEN_GUARD("P11_TOKEN_SetAttribute", {
        RequireTemplate(attributes, count);
        g_p11ObjectList.RefreshForHandle(handle, true);
        std::optional<ObjectCacheSeen::COwnChange> change;
        if (IsTokenHandle(handle))
            change.emplace(SlotOfTokenHandle(handle));
        g_p11ObjectList.SetAttribute(handle, attributes, count);
        return 0;
    });
}

// Unlike GetAttribute and SetAttribute, no refresh and no COwnChange precede the removal.
ZEL_EXPORT CK_RV P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    P11_TOKEN_GUARD("P11_TOKEN_RemoveAttribute", {
        RequireTemplate(attributes, count);
        g_p11ObjectList.RemoveAttribute(handle, attributes, count);
        return 0;
    });
}

// COwnChange narrows the slot, so a slot id above 32 bits throws before CreateObject runs;
// CreateObject itself receives the slot unnarrowed.
ZEL_EXPORT CK_RV P11_TOKEN_CreateObjcet(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes,
                                        CK_ULONG count, CK_OBJECT_HANDLE_PTR handle)
{
    P11_TOKEN_GUARD("P11_TOKEN_CreateObjcet", {
        P11_REQUIRE(handle);
        RequireTemplate(attributes, count);
        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
        g_p11ObjectList.CreateObject(slot, session, attributes, count, handle);
        return 0;
    });
}

// A null data pointer zeroes the room, making the call a length query. The length the token core
// reports is written back, on failure too.
ZEL_EXPORT CK_RV P11_TOKEN_ReadObjcet(CK_SLOT_ID slot, CK_ULONG storeType, CK_ULONG index, CK_BYTE_PTR data,
                                      CK_ULONG_PTR length)
{
    P11_TOKEN_GUARD("P11_TOKEN_ReadObjcet", {
        P11_REQUIRE(length);
        uint32_t room = *length > UINT32_MAX ? UINT32_MAX : uint32_t(*length);
        if (data == nullptr)
            room = 0;
        const int64_t result = KavixT_ReadObject(P11Narrow(slot), P11Narrow(storeType), P11Narrow(index), data, &room);
        *length = room;
        return result;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_CreateTokenObjcet(CK_SLOT_ID slot, CK_ULONG storeType, CK_ULONG_PTR index,
                                             CK_BYTE_PTR data, CK_ULONG length, CK_ULONG keyNumber)
{
    // Error= lines use CreateObjcet's name. index is in-out: narrowed on the way in, and
    // overwritten with the token core's number even on failure.
    return P11Guard("P11_TOKEN_CreateObjcet", "P11_TOKEN_CreateTokenObjcet", P11_GUARD_QUIET, __LINE__,
                    [&]() -> int64_t {
                        P11_REQUIRE(index);
                        if (data == nullptr && length != 0)
                            return KAVIX_ERR_INVAILDPARAM;
                        uint32_t number = P11Narrow(*index);
                        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
                        const int64_t result = KavixT_CreateObject(P11Narrow(slot), P11Narrow(storeType), &number,
                                                                   data, P11Narrow(length), P11Narrow(keyNumber));
                        *index = number;
                        return result;
                    });
}

// Writes a cached object to the token. The object must not yet have a store index and must belong
// to slot; on success *handle is replaced by a new handle.
ZEL_EXPORT CK_RV P11_TOKEN_WriteTokenObjectAndSetIndex(CK_SLOT_ID slot, CK_OBJECT_HANDLE_PTR handle)
{
    return P11Guard("P11_TOKEN_CreateObjcet", "P11_TOKEN_WriteTokenObjectAndSetIndex", P11_GUARD_QUIET, __LINE__,
                    [&]() -> int64_t {
                        P11_REQUIRE(handle);
                        ZEL::CSmartPtr<CP11ObjectNode> node = g_p11ObjectList.GetObject(*handle);
                        // Written once, to the token the object belongs to.
                        if (node->GetIndex() != 0)
                            return KAVIX_ERR_P11_HANDLE_INVALID;
                        if (node->GetSlotID() != slot)
                            return KAVIX_ERR_INVAILDPARAM;

                        // The stored bytes come from GetBytesFilter, and the store type follows
                        // the object: a private non-certificate goes to type 1, a public
                        // certificate to 0x82.
                        const ZEL::CBufferT<unsigned char> stored = node->GetBytesFilter();
                        uint32_t storeType = node->IsPrivate() ? kPrivateStore : kPublicStore;
                        if (node->GetClass() == CKO_CERTIFICATE)
                            storeType += kCertificateMark;
                        // Index 0 goes in so the token core picks one. A result of 0 with the
                        // index still 0 is treated as failure, because index 0 is what marks an
                        // unwritten object above.
                        uint32_t index = 0;
                        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
                        const int64_t result =
                            KavixT_CreateObject(P11Narrow(slot), storeType, &index, stored.GetData(),
                                                P11Narrow(CK_ULONG(stored.GetLength())), 0);
                        // A refused write leaves the object cached as it was.
                        if (result != 0 || index == 0)
                            return result != 0 ? result : int64_t(KAVIX_ERR_FAILED);

                        // The index is set before Remove and Add, so the node re-enters the list
                        // already carrying its token index.
                        node->SetIndex(index);
                        g_p11ObjectList.Remove(*handle);
                        *handle = g_p11ObjectList.Add(node);
                        return 0;
                    });
}

ZEL_EXPORT CK_RV P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE handle)
{
    // RefreshForHandle gets false here, where the attribute and size functions pass true.
    P11_TOKEN_GUARD("P11_TOKEN_DeleteObject", {
        g_p11ObjectList.RefreshForHandle(handle, false);
        std::optional<ObjectCacheSeen::COwnChange> change;
        if (IsTokenHandle(handle))
            change.emplace(SlotOfTokenHandle(handle));
        g_p11ObjectList.DeleteObject(handle);
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG_PTR size)
{
    // *size is filled by GetObjectSize; the result is 0 unless it throws.
    P11_TOKEN_GUARD("P11_TOKEN_GetObjectSize", {
        P11_REQUIRE(size);
        g_p11ObjectList.RefreshForHandle(handle, true);
        g_p11ObjectList.GetObjectSize(handle, size);
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_FindObjectsInit(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    // Starts a search on the shared global list; FindObjects reads from it and FindObjectsFinal
    // ends it.
    P11_TOKEN_GUARD("P11_TOKEN_FindObjectsInit", {
        RequireTemplate(attributes, count);
        g_p11ObjectList.FindObjectsInit(slot, attributes, count);
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count)
{
    // handles may be null only when maximum is 0; *count is passed for FindObejcts to fill.
    P11_TOKEN_GUARD("P11_TOKEN_FindObjects", {
        P11_REQUIRE(count);
        if (handles == nullptr && maximum != 0)
            return KAVIX_ERR_INVAILDPARAM;
        g_p11ObjectList.FindObejcts(handles, maximum, count);
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_FindObjectsFinal(void)
{
    // Ends the search begun by FindObjectsInit on the same global list.
    P11_TOKEN_GUARD("P11_TOKEN_FindObjectsFinal", {
        g_p11ObjectList.FindObjectsFinal();
        return 0;
    });
}

} // extern "C"
