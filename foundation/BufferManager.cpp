#include "BufferManager.h"

#include "Immortal.h"
#include "StrTraits.h"
#include "ZelException.h"

#include <climits>
#include <cstring>

namespace ZEL {

void CBufferData::AddRef()
{
    // The nil block is shared by every empty buffer of every thread; its
    // count is kept atomically and it is never freed.
    if (IsNil())
        __atomic_add_fetch(&nRefs, 1, __ATOMIC_RELAXED);
    else
        ++nRefs;
}

void CBufferData::Release()
{
    if (IsNil()) {
        __atomic_sub_fetch(&nRefs, 1, __ATOMIC_RELAXED);
        return;
    }
    if (--nRefs < 1)
        pMgr->Free(this);
}

namespace {
// Bytes of a block holding count elements (rounded), or 0 when it does not fit.
size_t BlockSize(int count, int elementSize, int32_t* capacity)
{
    if (count < 0 || elementSize <= 0)
        ZelThrow(ZEL_E_INVALIDARG);
    int64_t rounded = ZelAlignUp(count);
    if (rounded - 1 > INT32_MAX)
        ZelThrow(ZEL_E_OUTOFMEMORY);
    uint64_t bytes = static_cast<uint64_t>(rounded) * static_cast<uint64_t>(elementSize);
    if (bytes > SIZE_MAX - sizeof(CBufferData))
        ZelThrow(ZEL_E_OUTOFMEMORY);
    *capacity = static_cast<int32_t>(rounded - 1);
    return sizeof(CBufferData) + static_cast<size_t>(bytes);
}
} // namespace

CZelBufferMgr::CZelBufferMgr(IZelMemMgr* memMgr) : m_memMgr(memMgr)
{
    std::memset(&m_nil, 0, sizeof(m_nil));
    m_nil.header.pMgr = this;
    m_nil.header.nRefs = 2;
}

CBufferData* CZelBufferMgr::Allocate(int count, int elementSize)
{
    int32_t capacity = 0;
    size_t size = BlockSize(count, elementSize, &capacity);
    auto* block = static_cast<CBufferData*>(m_memMgr->Allocate(size));
    if (block == nullptr)
        return nullptr;
    block->pMgr = this;
    block->nDataLength = 0;
    block->nAllocLength = capacity;
    block->nRefs = 1;
    return block;
}

void CZelBufferMgr::Free(CBufferData* block)
{
    if (block != nullptr && block != &m_nil.header)
        m_memMgr->Free(block);
}

CBufferData* CZelBufferMgr::Reallocate(CBufferData* block, int count, int elementSize)
{
    int32_t capacity = 0;
    size_t size = BlockSize(count, elementSize, &capacity);
    auto* moved = static_cast<CBufferData*>(m_memMgr->Reallocate(block, size));
    if (moved == nullptr)
        return nullptr;
    moved->nAllocLength = capacity;
    return moved;
}

CBufferData* CZelBufferMgr::GetNilBuffer()
{
    m_nil.header.AddRef();
    return &m_nil.header;
}

IZelBufferMgr* StrTraitZEL<char>::GetDefaultManager()
{
    return &Immortal<CZelBufferMgr>(GetDefaultMemMgr());
}

namespace {
// Create the process defaults when the library is loaded.
[[maybe_unused]] const bool g_defaultsCreated = (StrTraitZEL<char>::GetDefaultManager(), true);
} // namespace

} // namespace ZEL
