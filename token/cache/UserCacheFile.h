// What one process read of a token that the next process of the same user
// may use again: a file per slot in the user's own lock folder (mode 0600),
// holding public data only (the configuration record, the object directory,
// the public object blocks and the public halves of key pairs; never a PIN,
// a PIN record, private object data or a private key), valid for one arrival time and status time of the token. Any
// change to the token moves its status time (a re-plug or another token its
// arrival time), so a file of another state is never used, and the next
// store starts it afresh.
//
// The file is read only when it is a regular file of this user with one
// link and mode 0600, and replaced as a whole (a new file renamed over it);
// anything malformed reads as nothing kept.
#pragma once

#include "ConfigCache.h"

#include <cstdint>
#include <vector>

namespace Kavix::UserCacheFile {

// What is kept: a configuration record, a range of a token file, the
// token's own public key (the one PINs are sent under), or the public half
// of a key pair as its public-only export gives it.
enum class Kind : uint32_t { Config = 1, FileRange = 2, DeviceKey = 3, KeyPublic = 4 };

// The bytes kept for (kind, id, offset) under the state, of exactly length
// bytes; false when there are none.
bool Load(uint32_t slot, const SlotState& state, Kind kind, uint32_t id, uint32_t offset, uint32_t length,
          unsigned char* out);
// Keeps bytes for (kind, id, offset) under the state (nothing when the state
// is unknown or the file cannot be written).
void Store(uint32_t slot, const SlotState& state, Kind kind, uint32_t id, uint32_t offset,
           const unsigned char* bytes, uint32_t length);
// Removes the slot's file: after an error or a change the next process
// reads the token.
void Drop(uint32_t slot);

} // namespace Kavix::UserCacheFile
