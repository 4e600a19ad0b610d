// CTLVFinderT: splits a buffer of tag-length-value records.
//
// A record is a 4-byte tag and a 4-byte length, both little-endian, followed
// by length bytes of value. The finder parses the whole buffer at
// construction; its items point into that buffer, which must outlive the
// finder and stay unchanged.
#pragma once

#include "Buffer.h"
#include "ByteOrder.h"
#include "ZelException.h"

#include <cstddef>
#include <cstdint>

namespace ZEL {

struct TLVITEM {
    uint32_t tag;
    uint32_t length;
    const unsigned char* value; // inside the parsed buffer
};

// ITEM is built as ITEM{tag, length, value}.
template <typename ITEM> class CTLVFinderT {
public:
    // Throws 0x8007000D when the buffer is empty or not a sequence of whole
    // records.
    explicit CTLVFinderT(const CBufferT<unsigned char>& buffer)
        : CTLVFinderT(buffer.GetData(), static_cast<size_t>(buffer.GetLength()))
    {
    }
    // As above; a null data with a size other than 0 throws 0x80070057.
    CTLVFinderT(const unsigned char* data, size_t size)
    {
        if (data == nullptr && size != 0)
            ZelThrow(ZEL_E_INVALIDARG);
        if (!TryParse(data, size))
            ZelThrow(ZEL_E_INVALIDDATA);
    }

    const CBufferT<ITEM>& GetItems() const { return m_items; }
    int GetCount() const { return m_items.GetLength(); }
    const ITEM& operator[](int index) const
    {
        if (index < 0 || index >= GetCount())
            ZelThrow(ZEL_E_INVALIDARG);
        return m_items.GetData()[index];
    }
    // The first item with this tag, or null.
    const ITEM* Find(uint32_t tag) const
    {
        const ITEM* items = m_items.GetData();
        for (int i = 0; i < GetCount(); ++i) {
            if (items[i].tag == tag)
                return &items[i];
        }
        return nullptr;
    }

private:
    static constexpr size_t kHeaderSize = 8;

    // Records every item of data; true when the whole of it, at least one
    // byte, is whole records. On failure no item is kept.
    bool TryParse(const unsigned char* data, size_t size)
    {
        m_items.Empty();
        size_t offset = 0;
        while (offset < size) {
            size_t left = size - offset;
            if (left < kHeaderSize)
                return Fail();
            uint32_t tag = Helper::LittleEndian::UInt32FromBytes(data + offset);
            uint32_t length = Helper::LittleEndian::UInt32FromBytes(data + offset + 4);
            offset += kHeaderSize;
            left -= kHeaderSize;
            if (length > left)
                return Fail();
            ITEM item{tag, length, data + offset};
            m_items.Append(&item, 1);
            offset += length;
        }
        return size != 0;
    }
    bool Fail()
    {
        m_items.Empty();
        return false;
    }

    CBufferT<ITEM> m_items;
};

using CTLVFinder = CTLVFinderT<TLVITEM>;

} // namespace ZEL
