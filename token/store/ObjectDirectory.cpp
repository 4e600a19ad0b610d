/*
 * Keeps the object directory as a 228-byte image and reads and writes its fields at fixed offsets,
 * 16-bit values little-endian. The layout byte drives everything about blocks: its low two bits
 * pick the block size (1 gives 256, anything else 128) and its upper six bits the split, which
 * gives the public range that many bitmap bytes and the private range the rest of the 32. Adopt is
 * meant to follow a read of the bytes, and LayOut builds a new directory. Each entry takes 4
 * bytes: type, first block and a 16-bit length.
 */
#include "ObjectDirectory.h"

#include "ByteOrder.h"
#include "KavixErrors.h"

#include <cstring>

namespace Kavix {

namespace LE = ZEL::Helper::LittleEndian;

namespace {
// Token information fields of the configuration record (little-endian).
constexpr uint32_t kTotalPublicMemory = 292;
constexpr uint32_t kTotalPrivateMemory = 300;

// Byte by byte, so the stored order stays little-endian whatever the host order.
uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
void Put16(unsigned char* p, uint16_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}
} // namespace

// Example: P 16384, Q 8192 gives 28672, not over 32768, so mode 0 (128-byte blocks) and split
// (17920 >> 10) = 17; the byte is (17 << 2) | 0 = 0x44, leaving 136 public and 120 private blocks.
uint8_t StandardLayoutByte(uint32_t publicMemory, uint32_t privateMemory)
{
    const uint64_t p = publicMemory;
    const uint64_t q = privateMemory;
    uint8_t mode;
    uint64_t split;
    if (p + q + 4096 > 32768) {
        mode = 1;
        split = ((p + 3072) >> 11) % 64;
    } else {
        mode = 0;
        split = ((p + 1536) >> 10) % 64;
    }
    if (split < 1)
        split = 1;
    if (split > 31)
        split = 31;
    return uint8_t((split << 2) | mode);
}

CObjectDirectory::CObjectDirectory() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

uint16_t CObjectDirectory::Magic() const { return Get16(m_bytes); }

bool CObjectDirectory::HasValidMagic() const
{
    return Magic() == ObjDir::kMagicStandard || Magic() == ObjDir::kMagicFixed;
}

void CObjectDirectory::SetMagic(uint16_t magic) { Put16(m_bytes, magic); }

void CObjectDirectory::Adopt(const _S_DEV_CONFIG* record)
{
    // Without a record, a directory with a wrong magic keeps the bytes as read; only IsFresh tells
    // the caller.
    m_fresh = !HasValidMagic();
    if (m_fresh && record != nullptr)
        LayOut(record);
    // A fixed-layout directory gets this layout byte whatever the token stored there.
    if (Magic() == ObjDir::kMagicFixed)
        m_bytes[ObjDir::kLayoutOffset] = ObjDir::kFixedLayoutByte;
}

void CObjectDirectory::LayOut(const _S_DEV_CONFIG* record)
{
    std::memset(m_bytes, 0, sizeof(m_bytes));
    auto* bytes = reinterpret_cast<const unsigned char*>(record);
    if (std::memcmp(bytes + DevConfig::kInfoBlock + 4, "193V", 4) == 0) {
        SetMagic(ObjDir::kMagicFixed);
        m_bytes[ObjDir::kLayoutOffset] = ObjDir::kFixedLayoutByte;
        return;
    }
    SetMagic(ObjDir::kMagicStandard);
    const uint32_t publicMemory = LE::UInt32FromBytes(bytes + kTotalPublicMemory);
    const uint32_t privateMemory = LE::UInt32FromBytes(bytes + kTotalPrivateMemory);
    m_bytes[ObjDir::kLayoutOffset] = StandardLayoutByte(publicMemory, privateMemory);
}

uint32_t CObjectDirectory::BlockCount(bool privateRange) const
{
    if (!HasUsableLayout())
        return 0;
    // Split 17 gives 17 bytes (136 blocks) to public objects and 15 bytes (120 blocks) to private
    // ones; the cap keeps every block number within one byte, as chain links are single bytes.
    const uint32_t bytes = privateRange ? ObjDir::kBitmapSize - Split() : Split();
    const uint32_t count = bytes * 8;
    return count < ObjDir::kMaxBlockNumber ? count : ObjDir::kMaxBlockNumber;
}

bool CObjectDirectory::IsValidBlock(bool privateRange, uint32_t block) const
{
    return block >= 1 && block <= BlockCount(privateRange);
}

bool CObjectDirectory::Locate(bool privateRange, uint32_t block, uint32_t* byte, uint8_t* bit) const
{
    if (!IsValidBlock(privateRange, block))
        return false;
    // Block 1 is bit 0 of the range's first byte; private block 10 with split 17 lies at byte 8 +
    // 17 + 1 = 26, bit 0x02.
    const uint32_t index = block - 1;
    const uint32_t first = privateRange ? Split() : 0;
    *byte = ObjDir::kBitmapOffset + first + index / 8;
    *bit = uint8_t(1u << (index % 8));
    return true;
}

bool CObjectDirectory::IsBlockUsed(bool privateRange, uint32_t block) const
{
    uint32_t byte = 0;
    uint8_t bit = 0;
    return Locate(privateRange, block, &byte, &bit) && (m_bytes[byte] & bit) != 0;
}

void CObjectDirectory::SetBlockUsed(bool privateRange, uint32_t block, bool used)
{
    uint32_t byte = 0;
    uint8_t bit = 0;
    if (!Locate(privateRange, block, &byte, &bit))
        return;
    if (used)
        m_bytes[byte] |= bit;
    else
        m_bytes[byte] &= uint8_t(~bit);
}

uint32_t CObjectDirectory::BlocksFor(uint32_t length) const
{
    const uint32_t data = DataPerBlock();
    // Rounds up in 64 bits so a length near the top cannot overflow; 300 bytes with 127 data bytes
    // per block need 3 blocks.
    return uint32_t((uint64_t(length) + data - 1) / data);
}

int64_t CObjectDirectory::FindFreeBlocks(bool privateRange, uint32_t count, std::vector<uint8_t>* blocks) const
{
    blocks->clear();
    if (!HasUsableLayout())
        return KAVIX_ERR_INVAILDDATA;
    const uint32_t total = BlockCount(privateRange);
    if (count == 0 || count > total)
        return KAVIX_ERR_OUTMEMORY;
    // Takes the lowest free numbers first and stops as soon as count are found.
    for (uint32_t block = 1; block <= total && blocks->size() < count; ++block) {
        if (!IsBlockUsed(privateRange, block))
            blocks->push_back(uint8_t(block));
    }
    if (blocks->size() < count) {
        blocks->clear();
        return KAVIX_ERR_OUTMEMORY;
    }
    return 0;
}

ObjectEntry CObjectDirectory::Entry(uint32_t number) const
{
    ObjectEntry entry;
    // A number outside 1 to 46 yields a free entry; SetEntry likewise ignores it.
    if (number < 1 || number > ObjDir::kEntryCount)
        return entry;
    const unsigned char* p = m_bytes + ObjDir::kEntriesOffset + ObjDir::kEntrySize * (number - 1);
    entry.type = p[0];
    entry.firstBlock = p[1];
    entry.length = Get16(p + 2);
    return entry;
}

void CObjectDirectory::SetEntry(uint32_t number, const ObjectEntry& entry)
{
    if (number < 1 || number > ObjDir::kEntryCount)
        return;
    unsigned char* p = m_bytes + ObjDir::kEntriesOffset + ObjDir::kEntrySize * (number - 1);
    p[0] = entry.type;
    p[1] = entry.firstBlock;
    Put16(p + 2, entry.length);
}

uint32_t CObjectDirectory::FindFreeEntry() const
{
    uint32_t hint = SearchHint();
    // A stored hint outside the entries starts the search at 1, so the second loop then does
    // nothing.
    if (hint < 1 || hint > ObjDir::kEntryCount)
        hint = 1;
    for (uint32_t n = hint; n <= ObjDir::kEntryCount; ++n)
        if (Entry(n).IsFree())
            return n;
    for (uint32_t n = 1; n < hint; ++n)
        if (Entry(n).IsFree())
            return n;
    return 0;
}

uint16_t CObjectDirectory::SearchHint() const { return Get16(m_bytes + ObjDir::kHintOffset); }
void CObjectDirectory::SetSearchHint(uint16_t number) { Put16(m_bytes + ObjDir::kHintOffset, number); }
uint16_t CObjectDirectory::KeyPairMask() const { return Get16(m_bytes + ObjDir::kKeyMaskOffset); }
void CObjectDirectory::SetKeyPairMask(uint16_t mask) { Put16(m_bytes + ObjDir::kKeyMaskOffset, mask); }

} // namespace Kavix
