#include "ObjectBulkRead.h"

#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "ObjectBlocks.h"
#include "TokenTrace.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Kavix {

namespace {

constexpr uint32_t kRecordHeaderSize = 8;

// The blocks of one block file as far as they were read: block k at
// (k - 1) * block size, loaded[k] once its bytes are here.
class BlockImage {
public:
    BlockImage(const CObjectDirectory& directory, bool privateRange)
        : m_directory(directory), m_private(privateRange), m_file(BlockFileOf(privateRange)),
          m_size(directory.BlockSize()),
          m_count(directory.BlockCount(privateRange)), m_bytes(size_t(m_count) * m_size),
          m_loaded(size_t(m_count) + 1, false)
    {
    }

    // Reads the blocks the bitmap marks used, each run of consecutive ones
    // in as few READ BINARY commands as the reply buffer allows.
    int64_t LoadUsed(CKavixSocketIns& channel)
    {
        const uint32_t perRead = CKavixSocketIns::kMaxReadChunk / m_size;
        uint32_t block = 1;
        while (block <= m_count) {
            if (!m_directory.IsBlockUsed(m_private, block)) {
                ++block;
                continue;
            }
            uint32_t end = block;
            while (end + 1 <= m_count && end + 1 - block < perRead && m_directory.IsBlockUsed(m_private, end + 1))
                ++end;
            int64_t result = Read(channel, block, end - block + 1);
            if (result != 0)
                return result;
            block = end + 1;
        }
        return 0;
    }

    // The bytes of a block, read on its own when the bitmap did not mark it.
    const unsigned char* Block(CKavixSocketIns& channel, uint32_t block, int64_t* result)
    {
        *result = 0;
        if (!m_loaded[block] && (*result = Read(channel, block, 1)) != 0)
            return nullptr;
        return m_bytes.data() + size_t(block - 1) * m_size;
    }

private:
    int64_t Read(CKavixSocketIns& channel, uint32_t first, uint32_t count)
    {
        // The block file is selected only when it is not the current one.
        int64_t result = channel.Kavix_ReadBin(m_file, (first - 1) * m_size, count * m_size,
                                               m_bytes.data() + size_t(first - 1) * m_size);
        if (result != 0)
            return result;
        for (uint32_t k = first; k < first + count; ++k)
            m_loaded[k] = true;
        return 0;
    }

    const CObjectDirectory& m_directory;
    const bool m_private;
    const uint16_t m_file;
    const uint32_t m_size;
    const uint32_t m_count;
    std::vector<unsigned char> m_bytes;
    std::vector<bool> m_loaded;
};

// Copies the object of the entry out of the image, with the checks of
// reading it block by block.
int64_t CopyObject(CKavixSocketIns& channel, const CObjectDirectory& directory, BlockImage& image,
                   const ObjectEntry& entry, unsigned char* out)
{
    if (!directory.HasUsableLayout())
        return KAVIX_ERR_INVAILDDATA;
    const uint32_t count = directory.BlocksFor(entry.length);
    if (entry.firstBlock == 0)
        return count == 0 ? int64_t(0) : int64_t(KAVIX_ERR_INVAILDDATA);
    const bool privateObject = entry.IsPrivate();
    if (count == 0 || !directory.IsValidBlock(privateObject, entry.firstBlock) ||
        count > directory.BlockCount(privateObject))
        return KAVIX_ERR_INVAILDDATA;
    const uint32_t data = directory.DataPerBlock();
    std::vector<uint8_t> visited;
    uint8_t current = entry.firstBlock;
    uint32_t done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        visited.push_back(current);
        int64_t result = 0;
        const unsigned char* block = image.Block(channel, current, &result);
        if (block == nullptr)
            return result;
        const uint8_t next = block[0];
        if (i + 1 == count) {
            // A link behind the last block means the chain holds more than the length.
            if (next != 0)
                return KAVIX_ERR_INVAILDDATA;
            std::memcpy(out + done, block + 1, entry.length - done);
            return 0;
        }
        if (!directory.IsValidBlock(privateObject, next) ||
            std::find(visited.begin(), visited.end(), next) != visited.end())
            return KAVIX_ERR_INVAILDDATA;
        std::memcpy(out + done, block + 1, data);
        done += data;
        current = next;
    }
    return 0;
}

} // namespace

int64_t ReadObjectRecords(CKavixSocketIns& channel, const CObjectDirectory& directory, uint32_t filter,
                          unsigned char* out, uint32_t* written)
{
    *written = 0;
    BlockImage images[2] = {BlockImage(directory, false), BlockImage(directory, true)};
    bool wanted[2] = {false, false};
    for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n) {
        const ObjectEntry entry = directory.Entry(n);
        if ((entry.type & filter) != 0 && entry.firstBlock != 0)
            wanted[entry.IsPrivate() ? 1 : 0] = true;
    }
    // Public objects first, then private ones: one SELECT per block file.
    if (directory.HasUsableLayout()) {
        for (int range : {0, 1}) {
            if (!wanted[range])
                continue;
            const int64_t result = images[range].LoadUsed(channel);
            if (result != 0)
                return result;
        }
    }
    unsigned char* at = out;
    for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n) {
        const ObjectEntry entry = directory.Entry(n);
        if ((entry.type & filter) == 0)
            continue;
        const uint16_t number16 = uint16_t(n);
        const uint16_t type16 = entry.type;
        const uint32_t length32 = entry.length;
        std::memcpy(at, &number16, 2);
        std::memcpy(at + 2, &type16, 2);
        std::memcpy(at + 4, &length32, 4);
        const int64_t result =
            CopyObject(channel, directory, images[entry.IsPrivate() ? 1 : 0], entry, at + kRecordHeaderSize);
        if (result == KAVIX_ERR_INVAILDDATA) {
            // A damaged object does not hide the others; its record is left
            // out (KavixT_ReadObject reports it, KavixT_DeleteObject removes it).
            ZEL_TRACE(TokenTrace(), 3, "KavixT_ReadObjectEx: object %u has a damaged chain, left out\n", unsigned(n));
            continue;
        }
        if (result != 0)
            return result;
        at += kRecordHeaderSize + entry.length;
    }
    *written = uint32_t(at - out);
    return 0;
}

} // namespace Kavix
