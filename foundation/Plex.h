// CZelPlex: the node storage of the foundation's containers.
//
// A plex block is a link to the next block followed by room for a fixed
// number of nodes. A container keeps a chain of blocks, hands their nodes out
// through its own free list, and frees the blocks only all together, when it
// holds no node any more. Blocks come from the process's default memory
// manager.
#pragma once

#include <cstddef>

namespace ZEL {

// Opaque position of an element in a container: the address of its node.
struct __POSITION {};
using POSITION = __POSITION*;

struct CZelPlex {
    CZelPlex* pNext;

    // The first node of this block (right behind the link).
    void* data() { return this + 1; }

    // Allocates a block with room for count nodes of nodeSize bytes each and
    // links it in front of head. Throws 0x8007000E when the size does not fit
    // or the memory manager has no memory; head is then unchanged.
    static CZelPlex* Create(CZelPlex*& head, size_t count, size_t nodeSize);

    // Wipes and frees this block and every block after it. The blocks may
    // have held secrets (the PIN lists), so they are zeroed first.
    void FreeDataChain() noexcept;

    // Number of blocks in the chain starting at head (0 for null).
    static size_t CountBlocks(const CZelPlex* head) noexcept;
};

} // namespace ZEL
