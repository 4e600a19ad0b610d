/*
 * Reads and writes objects stored as linked chains of fixed-size blocks in a public or a private
 * block file. Byte 0 of each block holds the number of the next block, where 0 ends the chain, and
 * the remaining DataPerBlock bytes carry data. The directory entry gives the first block and the
 * object's length, and the length decides how many blocks the chain must have. The strict readers
 * reject any chain that leaves the valid range, repeats a block, or ends early or late.
 * CollectReachableBlocks instead stops quietly at the first bad link.
 */
#include "ObjectBlocks.h"

#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "VYRException.h"

#include <algorithm>
#include <cstring>

namespace Kavix {

namespace {
uint32_t BlockOffset(const CObjectDirectory& directory, uint32_t block)
{
    // Block numbers start at 1. For example, with a block size of 128, block 3 starts at offset
    // 256.
    return (block - 1) * directory.BlockSize();
}

bool Seen(const std::vector<uint8_t>& blocks, uint8_t block)
{
    return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

// Checks the entry against the layout: its length needs as many blocks as
// its range can hold at most, and a non-empty object starts in its range.
int64_t CheckEntry(const CObjectDirectory& directory, const ObjectEntry& entry, uint32_t* count)
{
    if (!directory.HasUsableLayout())
        return KAVIX_ERR_INVAILDDATA;
    *count = directory.BlocksFor(entry.length);
    // A zero first block is valid only for an entry whose length needs no blocks.
    if (entry.firstBlock == 0)
        return *count == 0 ? int64_t(0) : int64_t(KAVIX_ERR_INVAILDDATA);
    if (*count == 0 || !directory.IsValidBlock(entry.IsPrivate(), entry.firstBlock) ||
        *count > directory.BlockCount(entry.IsPrivate()))
        return KAVIX_ERR_INVAILDDATA;
    return 0;
}
} // namespace

int64_t ReadObjectDirectory(CKavixSocketIns& channel, uint32_t n, const _S_DEV_CONFIG* record,
                            CObjectDirectory* directory)
{
    // An out-of-range n falls back to reading every entry.
    if (n < 1 || n > ObjDir::kEntryCount)
        n = ObjDir::kEntryCount;
    int64_t result = channel.Kavix_ReadBin(FILE_DIRECTORY, 0, ObjDir::SizeUpTo(n), directory->Bytes());
    if (result != 0)
        return result;
    directory->Adopt(record);
    return 0;
}

void WriteObjectDirectory(CKavixSocketIns& channel, uint32_t n, const CObjectDirectory& directory)
{
    // A fresh directory is always written whole, and otherwise only up to entry n. The size is
    // capped at the full directory either way.
    uint32_t size = directory.IsFresh() ? ObjDir::kSize : ObjDir::SizeUpTo(n);
    if (size > ObjDir::kSize)
        size = ObjDir::kSize;
    channel.Kavix_UpdateBin(FILE_DIRECTORY, 0, size, directory.Bytes());
}

int64_t CollectObjectBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                            std::vector<uint8_t>* blocks)
{
    blocks->clear();
    uint32_t count = 0;
    int64_t result = CheckEntry(directory, entry, &count);
    if (result != 0 || count == 0)
        return result;
    const bool privateObject = entry.IsPrivate();
    channel.Kavix_SelectPath(BlockFileOf(privateObject));
    blocks->push_back(entry.firstBlock);
    while (blocks->size() < count) {
        unsigned char next = 0;
        // Only the 1-byte link at the start of each block is read, because the data is not needed
        // here.
        result = channel.Kavix_ReadBin(0, BlockOffset(directory, blocks->back()), 1, &next);
        if (result != 0)
            return result;
        // Remembering the blocks already visited stops a looping chain from filling the vector
        // forever.
        if (!directory.IsValidBlock(privateObject, next) || Seen(*blocks, next))
            return KAVIX_ERR_INVAILDDATA;
        blocks->push_back(next);
    }
    // The chain ends where the length says.
    unsigned char last = 0;
    // The last block's link must be 0. A non-zero link means the chain is longer than the length
    // says.
    result = channel.Kavix_ReadBin(0, BlockOffset(directory, blocks->back()), 1, &last);
    if (result != 0)
        return result;
    return last == 0 ? int64_t(0) : int64_t(KAVIX_ERR_INVAILDDATA);
}

// A best-effort walk. It collects as many blocks as the length would need, capped at the file's
// block count, and stops without an error at the first invalid or repeated link. A free entry, or
// one with a bad first block, yields an empty list and result 0.
int64_t CollectReachableBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                               std::vector<uint8_t>* blocks)
{
    blocks->clear();
    const bool privateObject = entry.IsPrivate();
    if (entry.IsFree() || !directory.IsValidBlock(privateObject, entry.firstBlock))
        return 0;
    uint32_t limit = directory.BlocksFor(entry.length);
    if (limit > directory.BlockCount(privateObject))
        limit = directory.BlockCount(privateObject);
    channel.Kavix_SelectPath(BlockFileOf(privateObject));
    blocks->push_back(entry.firstBlock);
    while (blocks->size() < limit) {
        unsigned char next = 0;
        int64_t result = channel.Kavix_ReadBin(0, BlockOffset(directory, blocks->back()), 1, &next);
        if (result != 0)
            return result;
        if (!directory.IsValidBlock(privateObject, next) || Seen(*blocks, next))
            break;
        blocks->push_back(next);
    }
    return 0;
}

// out must hold entry.length bytes. Each block is read whole, so BlockSize must fit the 256-byte
// buffer.
int64_t ReadObjectData(CKavixSocketIns& channel, const CObjectDirectory& directory, const ObjectEntry& entry,
                       unsigned char* out)
{
    uint32_t count = 0;
    int64_t result = CheckEntry(directory, entry, &count);
    if (result != 0 || count == 0)
        return result;
    const bool privateObject = entry.IsPrivate();
    const uint32_t size = directory.BlockSize();
    const uint32_t data = directory.DataPerBlock();
    channel.Kavix_SelectPath(BlockFileOf(privateObject));

    unsigned char block[256];
    std::vector<uint8_t> visited;
    uint8_t current = entry.firstBlock;
    uint32_t done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        visited.push_back(current);
        result = channel.Kavix_ReadBin(0, BlockOffset(directory, current), size, block);
        if (result != 0)
            return result;
        const uint8_t next = block[0];
        const bool last = i + 1 == count;
        if (last) {
            // A link behind the last block means the chain holds more than the length.
            if (next != 0)
                return KAVIX_ERR_INVAILDDATA;
            // The last block supplies only what remains. For example, with 100 data bytes per
            // block and a length of 250, the third block gives 50.
            std::memcpy(out + done, block + 1, entry.length - done);
            done = entry.length;
        } else {
            if (!directory.IsValidBlock(privateObject, next) || Seen(visited, next))
                return KAVIX_ERR_INVAILDDATA;
            std::memcpy(out + done, block + 1, data);
            done += data;
            current = next;
        }
    }
    return 0;
}

// Links are written from the order of blocks. For example, blocks {4,7,9} with a length of 250 and
// 100 bytes per block write links 7, 9 and 0 with parts of 100, 100 and 50. Blocks beyond the data
// still get a part of 0 and a link byte.
void WriteObjectBlocks(CKavixSocketIns& channel, const CObjectDirectory& directory, bool privateObject,
                       const std::vector<uint8_t>& blocks, const unsigned char* data, uint32_t length)
{
    const uint32_t perBlock = directory.DataPerBlock();
    // The product is widened to 64 bits so that it cannot wrap before the comparison.
    if (uint64_t(blocks.size()) * perBlock < length)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "WriteObjectBlocks");
    channel.Kavix_SelectPath(BlockFileOf(privateObject));
    unsigned char block[256];
    uint32_t done = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint32_t part = length - done < perBlock ? length - done : perBlock;
        block[0] = i + 1 < blocks.size() ? blocks[i + 1] : 0;
        std::memcpy(block + 1, data + done, part);
        channel.Kavix_UpdateBin(0, BlockOffset(directory, blocks[i]), 1 + part, block);
        done += part;
    }
}

} // namespace Kavix
