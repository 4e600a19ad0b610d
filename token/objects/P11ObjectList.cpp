// The object cache itself: the process's instance, handles, adding, getting
// and dropping nodes, object creation and deletion, attribute access and the
// per-slot loaded-type mask carried by the nodes.
#include "P11ObjectList.h"

#include "Immortal.h"
#include "KavixErrors.h"
#include "KavixToken.h"
#include "P11VendorDefs.h"
#include "VYRException.h"

#include <new>

namespace Kavix {

namespace {

// Drops the nodes when the token library is unloaded or the process ends.
// The cache object itself stays usable (empty) for anything that still
// reaches it later in the exit sequence.
struct CObjectListReleaser {
    // FindObjectsFinal runs first so the copied search template is freed along with the nodes.
    ~CObjectListReleaser()
    {
        try {
            GetP11ObjectList().FindObjectsFinal();
            GetP11ObjectList().RemoveAllObject();
        } catch (...) {
            // Nothing may leave a static destructor.
        }
    }
};
// Its destructor runs during static destruction of this unit, while the cache object itself
// remains.
CObjectListReleaser g_objectListReleaser;

// Flags of KavixT_DeleteObject.
constexpr uint32_t kDeletePrivateKeyPair = 0x10000;
// These bits go together with the store-type bit (1 or 2) in the flags passed to the token.
constexpr uint32_t kDeletePublicKey = 0x20000;

uint32_t StoreTypeOf(const CP11ObjectNode& node)
{
    // A private node maps to kPrivateStore (1), and any other node to kPublicStore (2).
    return node.IsPrivate() ? CP11ObjectList::kPrivateStore : CP11ObjectList::kPublicStore;
}

} // namespace

CP11ObjectList& GetP11ObjectList() { return ZEL::Immortal<CP11ObjectList>(); }

// This reference is bound during this unit's static initialisation by calling the accessor. Code
// running earlier must call GetP11ObjectList itself.
CP11ObjectList& g_p11ObjectList = GetP11ObjectList();

CP11ObjectList::CP11ObjectList() = default;

CP11ObjectList::~CP11ObjectList()
{
    // The template is released before the nodes are dropped.
    ReleaseFindTemplate();
    m_objects.RemoveAll();
}

CK_OBJECT_HANDLE CP11ObjectList::GenerateObjectHanlde(CK_ULONG slot, CK_ULONG index)
{
    if (index != 0) {
        if (index > 0xFFFF || slot > kMaxTokenHandleSlot)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        // For example, slot 3 with index 5 gives 0x30005. The slot limit 0x7FFF yields at most
        // 0x7FFF0000, so bit 31 stays clear.
        return index | (slot << 16);
    }
    // Session handles run from 0x80000001 and are not reused while an object
    // holds them, also when the counter wraps. The cache holds far fewer
    // objects than there are handles, so a free one is found quickly.
    NodePtr existing;
    // Count + 1 attempts suffice: at most count handles are taken, and the counter yields count +
    // 1 distinct values before repeating.
    for (size_t tries = 0; tries <= m_objects.GetCount(); ++tries) {
        // The counter cycles through 1 to 0x7FFFFFFF; for example, 0x7FFFFFFF becomes 1. It is
        // never 0, so a session handle is never the bare 0x80000000.
        m_ulSessionCounter = m_ulSessionCounter % 0x7FFFFFFFUL + 1;
        const CK_OBJECT_HANDLE handle = m_ulSessionCounter | kSessionHandleBit;
        if (!m_objects.Lookup(handle, existing))
            return handle;
    }
    // This is reached only when every candidate tried was already in use.
    KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
}

CK_OBJECT_HANDLE CP11ObjectList::Add(CP11ObjectNode* node)
{
    if (node == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    // A token node whose slot and index match an existing node gets the same handle, and SetAt
    // then replaces the old node.
    const CK_OBJECT_HANDLE handle = GenerateObjectHanlde(node->GetSlotID(), node->GetIndex());
    // The mask is read before SetAt, so it comes from the slot's other nodes; the first node of a
    // slot gets 0.
    node->SetLoadedTypes(GetLoadedTypes(node->GetSlotID()));
    m_objects.SetAt(handle, NodePtr(node));
    return handle;
}

ZEL::CSmartPtr<CP11ObjectNode> CP11ObjectList::GetObject(CK_OBJECT_HANDLE handle) const
{
    NodePtr node;
    if (!m_objects.Lookup(handle, node) || node == nullptr)
        KAVIX_THROW(KAVIX_ERR_P11_HANDLE_INVALID, "KAVIX_ERR_P11_HANDLE_INVALID");
    return node;
}

void CP11ObjectList::GetObject(CK_OBJECT_HANDLE handle, ZEL::CSmartPtr<CP11ObjectNode>& node) const
{
    node = GetObject(handle);
}

void CP11ObjectList::Remove(CK_OBJECT_HANDLE handle) { m_objects.RemoveKey(handle); }

template <typename Predicate> void CP11ObjectList::RemoveIf(Predicate drop)
{
    // Handles are collected first and removed afterwards, so the map is not changed while it is
    // being walked.
    std::vector<CK_OBJECT_HANDLE> doomed;
    CK_OBJECT_HANDLE handle = 0;
    NodePtr node;
    for (ZEL::POSITION at = m_objects.GetStartPosition(); at != nullptr;) {
        m_objects.GetNextAssoc(at, handle, node);
        if (drop(*node))
            doomed.push_back(handle);
    }
    for (CK_OBJECT_HANDLE gone : doomed)
        m_objects.RemoveKey(gone);
}

void CP11ObjectList::Remove(CK_ULONG slot, CK_ULONG session, CK_ULONG flags)
{
    const uint32_t storeTypes = uint32_t(flags & (kPrivateStore | kPublicStore));
    // Session objects are those with index 0. The session flag takes precedence over
    // kRemoveTokenObjects when both are set.
    if (flags & kRemoveSessionObjects) {
        RemoveIf([&](const CP11ObjectNode& node) {
            return node.GetSlotID() == slot && node.GetIndex() == 0 &&
                   (session == 0 || node.GetSession() == session);
        });
    } else if (flags & kRemoveTokenObjects) {
        RemoveIf([&](const CP11ObjectNode& node) {
            return node.GetSlotID() == slot && node.GetIndex() != 0 && (StoreTypeOf(node) & storeTypes) != 0;
        });
    } else {
        RemoveIf([&](const CP11ObjectNode& node) {
            return node.GetSlotID() == slot && (StoreTypeOf(node) & storeTypes) != 0;
        });
    }
}

void CP11ObjectList::RemoveAllObject() { m_objects.RemoveAll(); }

void CP11ObjectList::CleanCache(CK_ULONG slot, CK_ULONG bits)
{
    // A slot of 0 matches every node. Every matched node is dropped, so the cleared mask is
    // visible only to code still holding that node.
    RemoveIf([&](CP11ObjectNode& node) {
        if (slot != 0 && node.GetSlotID() != slot)
            return false;
        node.SetLoadedTypes(node.GetLoadedTypes() & ~uint32_t(bits));
        return true;
    });
}

void CP11ObjectList::CreateObject(CK_ULONG slot, CK_ULONG session, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                  CK_OBJECT_HANDLE* phObject)
{
    if (phObject == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    NodePtr node;
    if (ZEL::CSmartObject<CP11ObjectNode>::CreateInstance(&node) != 0)
        KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
    // If building from the template throws, nothing has been added to the cache.
    node->CreateFromAttr(slot, session, pTemplate, count);
    // Certificates and keys are completed (key number, container name, key
    // material) by their creator, which then writes them itself.
    const CK_ULONG objectClass = node->GetClass();
    // Only data objects and secret keys are written here; other classes are written by their
    // creators.
    if ((objectClass == CKO_DATA || objectClass == CKO_SECRET_KEY) && node->IsToken())
        node->WriteToToken();
    *phObject = Add(node);
}

void CP11ObjectList::DeleteObject(CK_OBJECT_HANDLE handle)
{
    // An unknown handle throws before the token is touched.
    NodePtr node = GetObject(handle);
    if (node->IsToken()) {
        // A node without a key number reads 0 and sends no key mask. For example, key number 3
        // gives mask 0x4.
        const CK_BYTE keyNumber = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
        // Key numbers are 1 to 16 on the token; a wider one names no key pair.
        const uint32_t keyMask = keyNumber != 0 && keyNumber <= 32 ? 1u << (keyNumber - 1) : 0;
        // Public and private keys add their delete flag to the store type; any other class sends
        // only the store type.
        uint32_t flags = StoreTypeOf(*node);
        if (node->GetClass() == CKO_PUBLIC_KEY)
            flags |= kDeletePublicKey;
        else if (node->GetClass() == CKO_PRIVATE_KEY)
            flags |= kDeletePrivateKeyPair;
        const int64_t result =
            KavixT_DeleteObject(uint32_t(node->GetSlotID()), flags, uint32_t(node->GetIndex()), keyMask);
        // The object is still on the token: it stays listed.
        if (result != 0)
            KAVIX_THROW(result, "KavixT_DeleteObject");
    }
    // The cache entry is dropped only after the token delete succeeded, or directly for a session
    // object.
    Remove(handle);
}

void CP11ObjectList::GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size) const
{
    if (size == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    *size = GetObject(handle)->GetSize();
}

CK_ULONG CP11ObjectList::GetSlotID(CK_OBJECT_HANDLE handle) const { return GetObject(handle)->GetSlotID(); }

CK_RV CP11ObjectList::GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                   bool strict) const
{
    // An unknown handle throws here whether or not strict is set; strict only remaps a non-OK
    // result from the node.
    const CK_RV rv = GetObject(handle)->GetAttribute(pTemplate, count);
    if (rv != CKR_OK && strict)
        return CK_RV(KAVIX_ERR_P11_HANDLE_INVALID);
    return rv;
}

void CP11ObjectList::SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    GetObject(handle)->SetAttribute(pTemplate, count, true);
}

void CP11ObjectList::RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    GetObject(handle)->RemoveAttribute(pTemplate, count);
}

// This returns the mask of the last matching node in map order. Add and SetLoadedTypes give all of
// a slot's nodes the same copy, so any one of them serves.
uint32_t CP11ObjectList::GetLoadedTypes(CK_ULONG slot) const
{
    uint32_t types = 0;
    CK_OBJECT_HANDLE handle = 0;
    NodePtr node;
    for (ZEL::POSITION at = m_objects.GetStartPosition(); at != nullptr;) {
        m_objects.GetNextAssoc(at, handle, node);
        if (node->GetSlotID() == slot)
            types = node->GetLoadedTypes();
    }
    return types;
}

// For a slot with no cached nodes, nothing is stored, and GetLoadedTypes will still give 0.
void CP11ObjectList::SetLoadedTypes(CK_ULONG slot, uint32_t types)
{
    CK_OBJECT_HANDLE handle = 0;
    NodePtr node;
    for (ZEL::POSITION at = m_objects.GetStartPosition(); at != nullptr;) {
        m_objects.GetNextAssoc(at, handle, node);
        if (node->GetSlotID() == slot)
            node->SetLoadedTypes(types);
    }
}

// Handles come in map order, not in creation order.
std::vector<CK_OBJECT_HANDLE> CP11ObjectList::HandlesOfClass(CK_ULONG slot, CK_OBJECT_CLASS objectClass) const
{
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_OBJECT_HANDLE handle = 0;
    NodePtr node;
    for (ZEL::POSITION at = m_objects.GetStartPosition(); at != nullptr;) {
        m_objects.GetNextAssoc(at, handle, node);
        if (node->GetSlotID() == slot && node->GetClass() == objectClass)
            handles.push_back(handle);
    }
    return handles;
}

} // namespace Kavix
