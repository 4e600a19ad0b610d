// The public half of each key pair ("ME 3" blob of KeySlot::kPublicBlobSize
// bytes: modulus and exponent, or a curve point), read from the token at
// most once per token state: kept in this process per slot and key, and in
// the user's cache file for the next process, under the arrival time and
// status time of the token it was read from. Generating, importing or
// deleting a key pair moves the status time, and another token in the slot
// has another arrival time, so a blob of another state is never handed out.
// Public data only: a private or wrapped export is never kept.
#pragma once

#include "ConfigCache.h"

#include <cstdint>

namespace Kavix::KeyPublicCache {

// The blob kept for the key slot (curve: the point-only export) under the
// state, copied into blob; false when there is none.
bool Lookup(uint32_t slot, const SlotState& state, uint8_t keySlot, bool curve, unsigned char* blob);
// Keeps a blob read from the token under the state (nothing when the state
// is unknown).
void Store(uint32_t slot, const SlotState& state, uint8_t keySlot, bool curve, const unsigned char* blob);

} // namespace Kavix::KeyPublicCache
