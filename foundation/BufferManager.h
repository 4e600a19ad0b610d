// Buffer blocks and the managers that allocate them.
//
// A buffer block is a header followed by the element storage and one
// zero-filled terminator element. Empty buffers share the manager's nil
// block, which is never freed.
#pragma once

#include "MemoryManager.h"

#include <cstdint>

namespace ZEL {

class IZelBufferMgr;

struct CBufferData {
    IZelBufferMgr* pMgr;
    int32_t nDataLength;  // elements in use
    int32_t nAllocLength; // elements that fit, not counting the terminator
    int64_t nRefs;        // buffer objects sharing the block

    void* Data() { return this + 1; }
    bool IsNil() const { return nAllocLength == 0; }
    bool IsShared() const { return nRefs > 1; }
    void AddRef();
    void Release();
};
static_assert(sizeof(CBufferData) == 24, "buffer header layout");

// The nil block: a header with length 0, capacity 0 and a zero terminator
// large enough for any element type a buffer holds.
struct CNilBufferData {
    static constexpr size_t kTerminatorRoom = 64;
    CBufferData header;
    unsigned char terminator[kTerminatorRoom];
};

class IZelBufferMgr {
public:
    virtual ~IZelBufferMgr() = default;
    virtual CBufferData* Allocate(int count, int elementSize) = 0;
    virtual void Free(CBufferData* block) = 0;
    virtual CBufferData* Reallocate(CBufferData* block, int count, int elementSize) = 0;
    virtual CBufferData* GetNilBuffer() = 0;
    virtual IZelBufferMgr* Clone() = 0;
};

class CZelBufferMgr : public IZelBufferMgr {
public:
    explicit CZelBufferMgr(IZelMemMgr* memMgr);

    // count must be 0 or more; throws 0x80070057 for a negative count and
    // 0x8007000E when the rounded size does not fit. Returns null when the
    // memory manager has no memory.
    CBufferData* Allocate(int count, int elementSize) override;
    void Free(CBufferData* block) override;
    CBufferData* Reallocate(CBufferData* block, int count, int elementSize) override;
    CBufferData* GetNilBuffer() override;
    IZelBufferMgr* Clone() override { return this; }

private:
    IZelMemMgr* m_memMgr;
    CNilBufferData m_nil;
};

// count + 1 elements rounded up to a multiple of 8.
inline int64_t ZelAlignUp(int64_t count) { return (count + 1 + 7) & ~int64_t(7); }

} // namespace ZEL
