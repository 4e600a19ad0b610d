// The object directory (file A312): the header with its block bitmap and
// layout byte, the 46 object entries, the layout of a new directory and the
// allocation of blocks. Pure memory work; the token I/O is in ObjectBlocks.
#pragma once

#include "DeviceConfig.h"

#include <cstdint>
#include <vector>

namespace Kavix {

namespace ObjDir {
enum : uint32_t {
    kSize = 228,
    kHeaderSize = 44,
    kEntryCount = 46,
    kEntrySize = 4,
    kKeyMaskOffset = 2,
    kKeySlotOffset = 4,
    kHintOffset = 6,
    kBitmapOffset = 8,
    kBitmapSize = 32,
    kLayoutOffset = 40,
    kEntriesOffset = 44,
    kMaxBlockNumber = 255,
    kMaxObjectLength = 0xFFFF,
    kRawDirectoryNumber = 187245, // asks KavixT_ReadObject for the raw directory
};
enum : uint16_t {
    kMagicStandard = 0x4D5D,
    kMagicFixed = 0x4C5D,
};
constexpr uint8_t kFixedLayoutByte = 0x60; // 128-byte blocks, split 24
constexpr uint8_t kTypePrivate = 0x01;
constexpr uint8_t kDefaultType = 0x02;

// Bytes transferred when the directory is read or written up to entry n.
constexpr uint32_t SizeUpTo(uint32_t n) { return (n + 11) * 4; }
} // namespace ObjDir

struct ObjectEntry {
    uint8_t type = 0; // 0: free; bit 0: private
    uint8_t firstBlock = 0;
    uint16_t length = 0;
    bool IsFree() const { return type == 0; }
    bool IsPrivate() const { return (type & ObjDir::kTypePrivate) != 0; }
};

// The layout byte of a new standard directory for P public and Q private
// bytes. The split is kept within 1 to 31 so that both block ranges exist
// and no block number can lie outside the bitmap.
uint8_t StandardLayoutByte(uint32_t publicMemory, uint32_t privateMemory);

class CObjectDirectory {
public:
    CObjectDirectory();

    unsigned char* Bytes() { return m_bytes; }
    const unsigned char* Bytes() const { return m_bytes; }

    uint16_t Magic() const;
    bool HasValidMagic() const;
    // True when the magic read from the token was wrong.
    bool IsFresh() const { return m_fresh; }

    // Called after the bytes were read: marks a directory with a wrong magic
    // as fresh (and, with a configuration record, lays it out anew); gives a
    // fixed-layout directory its layout byte.
    void Adopt(const _S_DEV_CONFIG* record);
    // Clears the directory and lays it out for the token of the record.
    void LayOut(const _S_DEV_CONFIG* record);

    uint8_t LayoutByte() const { return m_bytes[ObjDir::kLayoutOffset]; }
    uint32_t BlockSize() const { return (LayoutByte() & 0x03) == 1 ? 256 : 128; }
    uint32_t DataPerBlock() const { return BlockSize() - 1; }
    uint32_t Split() const { return LayoutByte() >> 2; }
    // Whether the split lets both block ranges lie within the bitmap.
    bool HasUsableLayout() const { return Split() >= 1 && Split() <= 31; }

    // How many blocks the range of private or public objects addresses
    // (0 for an unusable layout).
    uint32_t BlockCount(bool privateRange) const;
    bool IsValidBlock(bool privateRange, uint32_t block) const;
    bool IsBlockUsed(bool privateRange, uint32_t block) const;
    void SetBlockUsed(bool privateRange, uint32_t block, bool used);

    // Blocks needed for length bytes (0 for length 0).
    uint32_t BlocksFor(uint32_t length) const;
    // Collects count free blocks of the range in bitmap order. Returns 0, or
    // KAVIX_ERR_OUTMEMORY when there are too few (also for count 0) and
    // KAVIX_ERR_INVAILDDATA for an unusable layout. Marks nothing.
    int64_t FindFreeBlocks(bool privateRange, uint32_t count, std::vector<uint8_t>* blocks) const;

    // Entries are numbered 1 to 46.
    ObjectEntry Entry(uint32_t number) const;
    void SetEntry(uint32_t number, const ObjectEntry& entry);
    // A free entry from the search hint up to 46, then from 1; 0 when none.
    uint32_t FindFreeEntry() const;

    uint16_t SearchHint() const;
    void SetSearchHint(uint16_t number);
    uint16_t KeyPairMask() const;
    void SetKeyPairMask(uint16_t mask);

private:
    void SetMagic(uint16_t magic);
    // The bitmap byte and bit of a block; false outside the range.
    bool Locate(bool privateRange, uint32_t block, uint32_t* byte, uint8_t* bit) const;

    unsigned char m_bytes[ObjDir::kSize];
    bool m_fresh = false;
};

} // namespace Kavix
