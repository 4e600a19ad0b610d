// Reading and writing the object directory and the block chains of objects
// on the token through a channel. Every number taken from the token is
// checked before use; malformed data gives KAVIX_ERR_INVAILDDATA.
//
// Failed SELECTs and writes throw CVYRException; failed reads return the
// channel's error number.
#pragma once

#include "ObjectDirectory.h"

#include <cstdint>
#include <vector>

namespace Kavix {

class CKavixSocketIns;

// Reads the directory up to entry n (46: all of it) and adopts it (see
// CObjectDirectory::Adopt). Returns 0 or the error.
int64_t ReadObjectDirectory(CKavixSocketIns& channel, uint32_t n, const _S_DEV_CONFIG* record,
                            CObjectDirectory* directory);
// Writes the directory up to entry n, or all of it when it is fresh.
void WriteObjectDirectory(CKavixSocketIns& channel, uint32_t n, const CObjectDirectory& directory);

// The block numbers of an object's chain, following the links on the token
// (selects the object's block file). An entry without blocks gives an empty
// list. Returns 0 or an error (KAVIX_ERR_INVAILDDATA for a broken chain).
int64_t CollectObjectBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                            std::vector<uint8_t>* blocks);

// The blocks an entry's chain reaches as far as its links are sound: from
// the first block along links that stay within the range and do not repeat,
// at most as many as the length needs. For taking a damaged entry apart;
// returns 0 or the error of a failed read.
int64_t CollectReachableBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                               std::vector<uint8_t>* blocks);

// Reads the object of the entry into out (room for entry.length bytes).
int64_t ReadObjectData(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                       unsigned char* out);

// Writes length bytes into the given blocks of the entry's block file
// (selected here), chaining them in list order.
void WriteObjectBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, bool privateObject,
                       const std::vector<uint8_t>& blocks, const unsigned char* data, uint32_t length);

inline uint16_t BlockFileOf(bool privateObject)
{
    return privateObject ? FILE_PRIVATE_BLOCKS : FILE_PUBLIC_BLOCKS;
}

} // namespace Kavix
