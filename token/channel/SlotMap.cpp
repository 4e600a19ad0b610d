// The registry of the library's slot maps, emptied when it is unloaded.
#include "SlotMap.h"

#include <atomic>

namespace Kavix {

namespace {

// The slot maps are few and live for the library's life (each is built once,
// on first use, and never destroyed).
constexpr int kMaxSlotMaps = 32;
CSlotMapBase* g_maps[kMaxSlotMaps];
std::atomic<int> g_count{0};

// Runs when the library is unloaded (and at exit).
__attribute__((destructor, used)) void EmptySlotMapsAtUnload()
{
    const int count = g_count.load();
    for (int i = 0; i < count && i < kMaxSlotMaps; ++i)
        g_maps[i]->RemoveAll();
}

} // namespace

CSlotMapBase::CSlotMapBase()
{
    const int index = g_count.fetch_add(1);
    if (index < kMaxSlotMaps)
        g_maps[index] = this;
}

} // namespace Kavix
