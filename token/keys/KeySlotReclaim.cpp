// Finding the key slots stored objects refer to.
#include "KeySlotReclaim.h"

#include "ByteOrder.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KeySlots.h"
#include "ObjectBlocks.h"
#include "ObjectDirectory.h"
#include "Api.h"

#include <vector>

namespace Kavix {

namespace {
constexpr uint32_t kKeyNumberType = 0x80000002; // the key number attribute of stored key objects
constexpr uint32_t kRecordHead = 8;
} // namespace

uint32_t KeyNumberOfRecords(const unsigned char* data, uint32_t length)
{
    namespace LE = ZEL::Helper::LittleEndian;
    uint32_t at = 0;
    // The loop needs a full 8-byte head (type word, size word) before reading it; because a record
    // is only stepped over when its size fits in what is left, `at` never passes `length` and
    // `length - at` cannot wrap.
    while (data != nullptr && length - at >= kRecordHead) {
        const uint32_t type = LE::UInt32FromBytes(data + at);
        const uint32_t size = LE::UInt32FromBytes(data + at + 4);
        at += kRecordHead;
        // A record whose size runs past the end stops the scan, so the function returns 0 rather
        // than reading beyond the buffer.
        if (size > length - at)
            break;
        // The first key number record wins, and only the first byte of its value counts. Example:
        // type 0x80000002, size 1, value 03 gives slot 3.
        if (type == kKeyNumberType && size >= 1)
            return data[at];
        at += size;
    }
    return 0;
}

int64_t ReferencedKeySlots(CKavixSocketIns& channel, uint32_t count, uint16_t* referenced)
{
    *referenced = 0;
    CObjectDirectory directory;
    int64_t result = ReadObjectDirectory(channel, ObjDir::kEntryCount, nullptr, &directory);
    if (result != 0)
        return result;
    // A fresh directory means nothing has been stored, so the mask stays 0.
    if (directory.IsFresh())
        return 0; // no directory: no objects
    std::vector<unsigned char> data;
    for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n) {
        const ObjectEntry entry = directory.Entry(n);
        if (entry.IsFree())
            continue;
        data.assign(entry.length, 0);
        // A failed read returns at once; `*referenced` keeps only the bits gathered before it.
        if ((result = ReadObjectData(channel, directory, entry, data.data())) != 0)
            return result;
        const uint32_t key = KeyNumberOfRecords(data.data(), uint32_t(data.size()));
        ZEL::API::memzero(data.data(), data.size()); // private objects may hold secret values
        // Key number 0 means no key; numbers above count or 16 are dropped, so only slots that
        // have a bit in the 16-bit mask are set.
        if (key >= 1 && key <= count && key <= KeySlot::kMaxSlots)
            *referenced = uint16_t(*referenced | KeySlotBit(key));
    }
    return 0;
}

} // namespace Kavix
