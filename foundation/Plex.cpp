#include "Plex.h"

#include "Api.h"
#include "MemoryManager.h"
#include "ZelException.h"

#include <cstdint>

namespace ZEL {

CZelPlex* CZelPlex::Create(CZelPlex*& head, size_t count, size_t nodeSize)
{
    if (count == 0 || nodeSize == 0)
        ZelThrow(ZEL_E_INVALIDARG);
    if (count > (SIZE_MAX - sizeof(CZelPlex)) / nodeSize) // header + count * nodeSize must fit
        ZelThrow(ZEL_E_OUTOFMEMORY);
    size_t bytes = sizeof(CZelPlex) + count * nodeSize;
    auto* block = static_cast<CZelPlex*>(GetDefaultMemMgr()->Allocate(bytes));
    if (block == nullptr)
        ZelThrow(ZEL_E_OUTOFMEMORY);
    block->pNext = head;
    head = block;
    return block;
}

void CZelPlex::FreeDataChain() noexcept
{
    IZelMemMgr* manager = GetDefaultMemMgr();
    CZelPlex* block = this;
    while (block != nullptr) {
        CZelPlex* next = block->pNext;
        // The manager reports at least the size asked for, all of it ours.
        API::memzero(block, manager->GetSize(block));
        manager->Free(block);
        block = next;
    }
}

size_t CZelPlex::CountBlocks(const CZelPlex* head) noexcept
{
    size_t blocks = 0;
    for (; head != nullptr; head = head->pNext)
        ++blocks;
    return blocks;
}

} // namespace ZEL
