// Keeping the object cache in step with what other processes do to the
// token: the token's arrival and status times tell whether anything changed
// since the slot's token objects were read.
#include "P11ObjectList.h"

#include "ConfigCache.h"
#include "ObjectCacheSeen.h"
#include "TokenTrace.h"

namespace Kavix {

void CP11ObjectList::RefreshIfTokenChanged(CK_ULONG slot)
{
    const uint32_t loaded = GetLoadedTypes(slot) & (kPrivateStore | kPublicStore);
    if (loaded == 0)
        return; // nothing read yet: the next search reads what it needs
    const SlotState now = ObjectCacheSeen::Current(uint32_t(slot));
    if (!now.known || ObjectCacheSeen::Matches(uint32_t(slot), now))
        return;
    ZEL_TRACE(TokenTrace(), ZEL::TRACE_LEVEL_INFO,
              "P11 Load: the token changed since its objects were read: reading types 0x%08X again\n", loaded);
    if (FindPrepare(slot, loaded))
        ObjectCacheSeen::Record(uint32_t(slot), now);
}

void CP11ObjectList::RefreshForHandle(CK_OBJECT_HANDLE handle, bool recentIsEnough)
{
    if (handle & kSessionHandleBit)
        return;
    NodePtr node;
    if (!m_objects.Lookup(handle, node))
        return; // an unknown handle: the caller's lookup answers it
    const uint32_t slot = uint32_t(node->GetSlotID());
    // A client reads a found object's attributes in a burst of calls: one
    // question to the service serves the calls of the next few milliseconds.
    if (recentIsEnough && ObjectCacheSeen::AskedRecently(slot))
        return;
    RefreshIfTokenChanged(slot);
}

} // namespace Kavix
