// CSimpleBufferT: a counted, copy-on-write buffer of plain elements.
//
// The object holds only a pointer to its first element; the block header
// (CBufferData) sits right in front of it. One zero-filled terminator element
// always follows the last used element.
#pragma once

#include "Api.h"
#include "BufferManager.h"
#include "StrTraits.h"
#include "ZelException.h"

#include <climits>
#include <functional>
#include <cstring>
#include <type_traits>

namespace ZEL {

// GetBuffer/ReleaseBufferSetLength flag: clear the new elements.
constexpr int ZEL_BUFFER_ZEROFILL = 0x40;

template <typename T> class CSimpleBufferT {
    static_assert(std::is_trivially_copyable<T>::value, "buffers hold plain elements");
    static_assert(sizeof(T) <= CNilBufferData::kTerminatorRoom, "terminator room");

public:
    CSimpleBufferT() : CSimpleBufferT(StrTraitZEL<char>::GetDefaultManager()) {}
    explicit CSimpleBufferT(IZelBufferMgr* manager) { Attach(manager->GetNilBuffer()); }
    CSimpleBufferT(const T* source, int count, IZelBufferMgr* manager = StrTraitZEL<char>::GetDefaultManager())
    {
        Attach(manager->GetNilBuffer());
        SetCBuffer(source, count);
    }
    CSimpleBufferT(const CSimpleBufferT& other)
    {
        CBufferData* block = other.GetData_();
        block->AddRef();
        Attach(block);
    }
    ~CSimpleBufferT() { GetData_()->Release(); }

    CSimpleBufferT& operator=(const CSimpleBufferT& other)
    {
        CBufferData* source = other.GetData_();
        CBufferData* own = GetData_();
        if (source == own)
            return *this;
        if (source->pMgr == own->pMgr) {
            source->AddRef();
            own->Release();
            Attach(source);
        } else {
            SetCBuffer(other.GetData(), other.GetLength());
        }
        return *this;
    }

    int GetLength() const { return GetData_()->nDataLength; }
    int GetAllocLength() const { return GetData_()->nAllocLength; }
    bool IsEmpty() const { return GetLength() == 0; }
    bool IsShared() const { return GetData_()->IsShared(); }
    IZelBufferMgr* GetManager() const { return GetData_()->pMgr; }

    const T* GetData() const { return m_data; }
    const T* GetCBuffer() const { return m_data; }
    operator const T*() const { return m_data; }

    T* GetBuffer()
    {
        PrepareWrite(GetLength());
        return m_data;
    }
    T* GetBuffer(int count, int flags = 0)
    {
        PrepareWrite(count);
        if (flags & ZEL_BUFFER_ZEROFILL) {
            CBufferData* block = GetData_();
            std::memset(static_cast<void*>(m_data + block->nDataLength), 0,
                        sizeof(T) * size_t(block->nAllocLength - block->nDataLength));
        }
        return m_data;
    }
    T* GetBufferSetLength(int count, int flags = 0)
    {
        T* data = GetBuffer(count, flags);
        SetLength(count);
        return data;
    }
    void ReleaseBufferSetLength(int count, int flags = 0)
    {
        int old = GetLength();
        SetLength(count);
        if ((flags & ZEL_BUFFER_ZEROFILL) && count > old)
            std::memset(static_cast<void*>(m_data + old), 0, sizeof(T) * size_t(count - old));
    }
    void SetLength(int count)
    {
        CBufferData* block = GetData_();
        if (count < 0 || count > block->nAllocLength)
            ZelThrow(ZEL_E_INVALIDARG);
        if (block->IsNil())
            return; // count is 0: the nil block already reads as empty
        if (block->IsShared()) {
            PrepareWrite(count); // never change a block another buffer sees
            block = GetData_();
        }
        block->nDataLength = count;
        std::memset(static_cast<void*>(m_data + count), 0, sizeof(T));
    }
    void Preallocate(int count) { PrepareWrite(count); }

    void SetCBuffer(const T* source, int count)
    {
        if (count < 0)
            ZelThrow(ZEL_E_INVALIDARG);
        if (count == 0) {
            Empty();
            return;
        }
        if (source == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        ptrdiff_t offset = OffsetInside(source);
        PrepareWrite(count);
        const T* from = offset >= 0 ? m_data + offset : source;
        std::memmove(static_cast<void*>(m_data), from, sizeof(T) * size_t(count));
        SetLength(count);
    }
    void Append(const T* source, int count)
    {
        if (count < 0)
            ZelThrow(ZEL_E_INVALIDARG);
        if (count == 0)
            return;
        if (source == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        int length = GetLength();
        if (int64_t(length) + count > int64_t(INT32_MAX) - 8)
            ZelThrow(ZEL_E_OUTOFMEMORY);
        ptrdiff_t offset = OffsetInside(source);
        PrepareWrite(length + count);
        const T* from = offset >= 0 ? m_data + offset : source;
        std::memmove(static_cast<void*>(m_data + length), from, sizeof(T) * size_t(count));
        SetLength(length + count);
    }
    void Empty()
    {
        CBufferData* block = GetData_();
        if (block->IsNil())
            return;
        IZelBufferMgr* manager = block->pMgr;
        block->Release();
        Attach(manager->GetNilBuffer());
    }

protected:
    CBufferData* GetData_() const { return reinterpret_cast<CBufferData*>(m_data) - 1; }
    void Attach(CBufferData* block) { m_data = static_cast<T*>(block->Data()); }

    // Makes the block private and large enough for count elements.
    void PrepareWrite(int count)
    {
        if (count < 0)
            ZelThrow(ZEL_E_INVALIDARG);
        CBufferData* block = GetData_();
        bool shared = block->IsShared() || block->IsNil();
        if (!shared && block->nAllocLength >= count)
            return;
        if (count < block->nDataLength)
            count = block->nDataLength;
        if (shared)
            Fork(block, count);
        else
            Grow(block, count);
    }

private:
    void Fork(CBufferData* block, int count)
    {
        IZelBufferMgr* manager = block->pMgr->Clone();
        CBufferData* fresh = manager->Allocate(count, sizeof(T));
        if (fresh == nullptr)
            ZelThrow(ZEL_E_OUTOFMEMORY);
        int keep = block->nDataLength < count ? block->nDataLength : count;
        std::memcpy(fresh->Data(), block->Data(), sizeof(T) * size_t(keep + 1));
        fresh->nDataLength = keep;
        block->Release();
        Attach(fresh);
    }
    void Grow(CBufferData* block, int count)
    {
        int64_t capacity = block->nAllocLength;
        int64_t wanted = capacity <= 1024 ? capacity * 2 : capacity + 1024;
        if (wanted < count)
            wanted = count;
        if (wanted > int64_t(INT32_MAX) - 8)
            wanted = count; // the doubling would not fit; the request might
        CBufferData* moved = block->pMgr->Reallocate(block, static_cast<int>(wanted), sizeof(T));
        if (moved == nullptr)
            ZelThrow(ZEL_E_OUTOFMEMORY);
        Attach(moved);
    }
    // Offset of source inside this buffer's storage, or -1.
    ptrdiff_t OffsetInside(const T* source) const
    {
        const T* begin = m_data;
        const T* end = m_data + GetData_()->nAllocLength + 1;
        if (std::less_equal<const T*>()(begin, source) && std::less<const T*>()(source, end))
            return source - begin;
        return -1;
    }

    T* m_data = nullptr;
};

} // namespace ZEL
