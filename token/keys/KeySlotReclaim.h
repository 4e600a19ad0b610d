// Taking back key slots that no object of the token refers to.
//
// A key pair generation that is cut off (token pulled, service killed)
// after the token made the pair but before its objects were written leaves
// a key pair nothing can name: PKCS#11 sees no object and cannot delete it.
// Generations that write their objects right after (the object layer's)
// take such slots back when they need one.
#pragma once

#include "DeviceConfig.h"

#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

// The key slots 1 to count that some stored object refers to (its key
// number attribute), as a mask. Reads the whole directory and every object;
// private objects need the user logged in on the channel. Returns 0, or the
// error of a read that failed: an object that cannot be read might refer to
// any slot, so then nothing may be taken back.
int64_t ReferencedKeySlots(CKavixSocketIns& channel, uint32_t count, uint16_t* referenced);

// The key number an object's attribute records carry (type and length as
// 32-bit little-endian words, then the value), or 0 when they carry none.
// Records that run past the end end the scan.
uint32_t KeyNumberOfRecords(const unsigned char* data, uint32_t length);

// KavixT_GeneratePairKey for callers that write the new pair's objects
// right after: a slot the usage mask shows taken, or that the token finds
// occupied, is taken back when no object refers to it (its key deleted,
// which may wait for the token's button), and only when no free slot is left
// or the free one turns out occupied. The object-store lock is held
// throughout.
int64_t GenerateKeyPairReclaiming(uint32_t slot, uint32_t* keySlot, uint32_t bits, const unsigned char* data,
                                  uint32_t length);

} // namespace Kavix
