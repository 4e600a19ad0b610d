// Searches of the object cache and the loading behind them: which of the
// token's stores a search needs, reading them, rebuilding the slot's token
// objects from the object-list buffer, and the copied search template.
#include "P11ObjectList.h"

#include "ObjectCacheSeen.h"

#include "KavixErrors.h"
#include "KavixToken.h"
#include "P11ObjectAttribute.h"
#include "TlvFinder.h"
#include "TokenTrace.h"
#include "VYRException.h"

#include <cstring>
#include <new>

namespace Kavix {

namespace {

// KavixT_ManTokenParam code: the store types the token lets this process load.
constexpr uint32_t kParamLoadType = 100001;
// An object store larger than this is not believed.
constexpr uint32_t kMaxObjectListLength = 16u << 20;

// A deep copy of a search template: the array and every value from new[].
void FreeTemplate(CK_ATTRIBUTE* copy, CK_ULONG count) noexcept
{
    if (copy == nullptr)
        return;
    for (CK_ULONG i = 0; i < count; ++i)
        delete[] static_cast<unsigned char*>(copy[i].pValue);
    delete[] copy;
}

CK_ATTRIBUTE* CopyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (count == 0)
        return nullptr;
    if (pTemplate == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    for (CK_ULONG i = 0; i < count; ++i) {
        // No attribute holds a longer value, so such an entry is a caller's
        // mistake (often CK_UNAVAILABLE_INFORMATION passed back in).
        if (pTemplate[i].ulValueLen > CP11ObjectAttribute::kMaxValueLen ||
            (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0))
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    }
    auto* copy = new (std::nothrow) CK_ATTRIBUTE[count]();
    if (copy == nullptr)
        KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ULONG length = pTemplate[i].ulValueLen;
        // Every entry gets its own allocation, also an empty one, so that a
        // matching pass never sees a null value.
        auto* value = new (std::nothrow) unsigned char[length == 0 ? 1 : length];
        if (value == nullptr) {
            FreeTemplate(copy, i);
            KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
        }
        if (length != 0)
            std::memcpy(value, pTemplate[i].pValue, length);
        copy[i].type = pTemplate[i].type;
        copy[i].pValue = value;
        copy[i].ulValueLen = length;
    }
    return copy;
}

} // namespace

void CP11ObjectList::ReleaseFindTemplate() noexcept
{
    FreeTemplate(m_pFindTemplate, m_ulFindCount);
    m_pFindTemplate = nullptr;
    m_ulFindCount = 0;
    m_ulFindSlot = 0;
    m_bFindActive = false;
}

void CP11ObjectList::FindObjectsInit(CK_ULONG slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    // The template is checked and copied first: a refused search reads nothing.
    CK_ATTRIBUTE* copy = CopyTemplate(pTemplate, count);
    try {
        uint32_t offered = 0;
        // Only the answer matters: it stays 0 (load nothing) when the call fails.
        (void)KavixT_ManTokenParam(uint32_t(slot), kParamLoadType, &offered);
        offered &= kPrivateStore | kPublicStore;
        // What another process did since the objects were read shows first.
        RefreshIfTokenChanged(slot);
        const uint32_t loaded = GetLoadedTypes(slot);
        const uint32_t need = offered & ~loaded;
        ZEL_TRACE(TokenTrace(), ZEL::TRACE_LEVEL_INFO, "P11 Load: Ready Loaded Type 0x%08X Need to Load 0x%08X\n",
                  loaded, need);
        if (need != 0) {
            // Asked before the read: a change made meanwhile is read next time.
            const SlotState state = ObjectCacheSeen::Current(uint32_t(slot));
            if (FindPrepare(slot, need) && loaded == 0)
                ObjectCacheSeen::Record(uint32_t(slot), state);
        }
    } catch (...) {
        FreeTemplate(copy, count);
        throw;
    }
    ReleaseFindTemplate();
    m_pFindTemplate = copy;
    m_ulFindCount = count;
    m_ulFindSlot = slot;
    m_bFindActive = true;
}

void CP11ObjectList::FindObejcts(CK_OBJECT_HANDLE* phObject, CK_ULONG maxCount, CK_ULONG* pCount) const
{
    if (pCount == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    *pCount = m_bFindActive ? Find(m_ulFindSlot, m_pFindTemplate, m_ulFindCount, phObject, maxCount) : 0;
}

void CP11ObjectList::FindObjectsFinal() { ReleaseFindTemplate(); }

CK_ULONG CP11ObjectList::Find(CK_ULONG slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                              CK_OBJECT_HANDLE* phObject, CK_ULONG maxCount) const
{
    if ((phObject == nullptr && maxCount != 0) || (pTemplate == nullptr && count != 0))
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    CK_ULONG found = 0;
    CK_OBJECT_HANDLE handle = 0;
    NodePtr node;
    for (ZEL::POSITION at = m_objects.GetStartPosition(); at != nullptr;) {
        m_objects.GetNextAssoc(at, handle, node);
        if (node->GetSlotID() != slot || node->IsKeyMissing() || !node->Find(pTemplate, count))
            continue;
        if (found >= maxCount)
            KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
        phObject[found++] = handle;
    }
    return found;
}

bool CP11ObjectList::FindPrepare(CK_ULONG slot, uint32_t types)
{
    ZEL::CBufferT<unsigned char> buffer;
    uint32_t room = kObjectListRoom;
    uint32_t length = room;
    int64_t result = KavixT_ReadObjectEx(uint32_t(slot), types, buffer.GetBuffer(int(room), ZEL::ZEL_BUFFER_ZEROFILL),
                                         &length);
    // A store beyond the usual room is read again with the room it needs.
    if (result == KAVIX_ERR_OUTMEMORY && length > room && length <= kMaxObjectListLength) {
        room = length;
        result = KavixT_ReadObjectEx(uint32_t(slot), types, buffer.GetBuffer(int(room), ZEL::ZEL_BUFFER_ZEROFILL),
                                     &length);
    }
    if (result != 0 || length == 0)
        return false;
    if (length > room)
        KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "KAVIX_ERR_INVAILDDATA");
    const uint32_t previous = GetLoadedTypes(slot);
    Rebuild(slot, buffer.GetData(), length, types);
    SetLoadedTypes(slot, types | previous);
    return true;
}

void CP11ObjectList::Rebuild(CK_ULONG slot, const unsigned char* buffer, CK_ULONG length, uint32_t types)
{
    if (slot > kMaxTokenHandleSlot)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    // Every item is parsed into a node before the cache changes: a bad
    // buffer or record leaves the slot's objects as they were.
    const ZEL::CTLVFinder items(buffer, size_t(length));
    std::vector<NodePtr> nodes;
    nodes.reserve(size_t(items.GetCount()));
    std::vector<bool> seen(0x10000, false);
    for (int i = 0; i < items.GetCount(); ++i) {
        const ZEL::TLVITEM& item = items[i];
        const CK_ULONG index = item.tag & 0xFFFF;
        // Object numbers start at 1 and name one object each.
        if (index == 0 || seen[index])
            ZEL::ZelThrow(ZEL::ZEL_E_INVALIDDATA);
        seen[index] = true;
        NodePtr node;
        if (ZEL::CSmartObject<CP11ObjectNode>::CreateInstance(&node) != 0)
            KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
        node->CreateFromTLV(slot, index, item.value, item.length);
        nodes.push_back(node);
    }

    Remove(slot, 0, types | kRemoveTokenObjects);
    std::vector<CK_OBJECT_HANDLE> fresh;
    fresh.reserve(nodes.size());
    for (const NodePtr& node : nodes)
        fresh.push_back(Add(node));

    // Key values first: a key object whose pair is gone from the token is
    // left out before container names are made for it.
    RecoverPublicKeyModulus(slot);
    RecoverPrivateKeyModulus(slot);
    RecoverContainerNameObject(slot);
    RecoverCKAIDAndCKALabelObject(slot, fresh);
}

} // namespace Kavix
