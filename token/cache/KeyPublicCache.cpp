#include "KeyPublicCache.h"

#include "Immortal.h"
#include "KeySlots.h"
#include "SlotMap.h"
#include "UserCacheFile.h"

#include <cstring>

namespace Kavix::KeyPublicCache {

namespace {

struct KeptBlob {
    bool valid = false;
    uint64_t arrivalTime = 0;
    uint64_t statusTime = 0;
    unsigned char blob[KeySlot::kPublicBlobSize] = {};
};

// One entry per slot, key slot and export form: slot ids are small, so the
// three fit one 32-bit key; a slot id too large for it is kept in the file only.
constexpr uint32_t kLargestSlot = (1u << 23) - 1;
uint32_t EntryKey(uint32_t slot, uint8_t keySlot, bool curve)
{
    return (slot << 9) | (uint32_t(keySlot) << 1) | (curve ? 1u : 0u);
}

CSlotMap<KeptBlob>& Kept() { return ZEL::Immortal<CSlotMap<KeptBlob>>(); }

// The file's id of a blob: the key slot and the export flags it answers.
uint32_t FileId(uint8_t keySlot, bool curve)
{
    constexpr uint32_t kExportPublic = 0x20000;
    constexpr uint32_t kExportCurve = 0x80000;
    return uint32_t(keySlot) | kExportPublic | (curve ? kExportCurve : 0);
}

void KeepInProcess(uint32_t slot, const SlotState& state, uint8_t keySlot, bool curve, const unsigned char* blob)
{
    if (slot > kLargestSlot)
        return;
    KeptBlob kept;
    kept.valid = true;
    kept.arrivalTime = state.arrivalTime;
    kept.statusTime = state.statusTime;
    std::memcpy(kept.blob, blob, sizeof(kept.blob));
    Kept().Set(EntryKey(slot, keySlot, curve), kept);
}

} // namespace

bool Lookup(uint32_t slot, const SlotState& state, uint8_t keySlot, bool curve, unsigned char* blob)
{
    if (!state.known || blob == nullptr)
        return false;
    if (slot <= kLargestSlot) {
        const KeptBlob kept = Kept().Get(EntryKey(slot, keySlot, curve));
        if (kept.valid && kept.arrivalTime == state.arrivalTime && kept.statusTime == state.statusTime) {
            std::memcpy(blob, kept.blob, sizeof(kept.blob));
            return true;
        }
    }
    // What another process of this user read under the same times.
    unsigned char read[KeySlot::kPublicBlobSize];
    if (!UserCacheFile::Load(slot, state, UserCacheFile::Kind::KeyPublic, FileId(keySlot, curve), 0, sizeof(read),
                             read))
        return false;
    KeepInProcess(slot, state, keySlot, curve, read);
    std::memcpy(blob, read, sizeof(read));
    return true;
}

void Store(uint32_t slot, const SlotState& state, uint8_t keySlot, bool curve, const unsigned char* blob)
{
    if (!state.known || blob == nullptr)
        return;
    KeepInProcess(slot, state, keySlot, curve, blob);
    UserCacheFile::Store(slot, state, UserCacheFile::Kind::KeyPublic, FileId(keySlot, curve), 0, blob,
                         KeySlot::kPublicBlobSize);
}

} // namespace Kavix::KeyPublicCache
