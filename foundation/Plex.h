// CZelPlex: the node storage of the foundation's containers.
//
// A plex block is a link to the next block followed by room for a fixed
// number of nodes. A container keeps a chain of blocks, hands their nodes out
// through its own free list, and frees the blocks only all together, when it
// holds no node any more. Blocks come from the process's default memory
// manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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

// The node storage of one container: raw slots for nodes of type Node, taken
// from plex blocks of blockSize nodes through a free list. A free slot holds
// only the link to the next free slot. The blocks are wiped and freed together
// when the container gives back its last node.
template <typename Node> class CZelNodePool {
    static_assert(alignof(Node) <= alignof(CZelPlex), "plex blocks place nodes right behind a pointer");
    static_assert(sizeof(Node) >= sizeof(Node*), "a free slot holds a link");

public:
    explicit CZelNodePool(uint32_t blockSize) : m_blockSize(blockSize) {}
    ~CZelNodePool() { ReleaseAll(); }
    CZelNodePool(const CZelNodePool&) = delete;
    CZelNodePool& operator=(const CZelNodePool&) = delete;

    // Raw storage for one node. Throws 0x8007000E when no block can be had.
    void* Take()
    {
        if (m_free == nullptr) {
            CZelPlex* block = CZelPlex::Create(m_blocks, m_blockSize, sizeof(Node));
            auto* slots = static_cast<Node*>(block->data());
            // Pushed backwards, so that the block is used front to back.
            for (uint32_t i = m_blockSize; i > 0; --i)
                Give(slots + (i - 1));
        }
        Node* slot = m_free;
        m_free = *std::launder(reinterpret_cast<Node**>(static_cast<void*>(slot)));
        return slot;
    }
    // Returns the storage of a destroyed node.
    void Give(void* slot) noexcept
    {
        ::new (slot) Node*(m_free);
        m_free = static_cast<Node*>(slot);
    }
    // Wipes and frees all blocks; every node must have been given back.
    void ReleaseAll() noexcept
    {
        if (m_blocks != nullptr)
            m_blocks->FreeDataChain();
        m_blocks = nullptr;
        m_free = nullptr;
    }
    size_t BlockCount() const { return CZelPlex::CountBlocks(m_blocks); }

private:
    CZelPlex* m_blocks = nullptr;
    Node* m_free = nullptr;
    uint32_t m_blockSize;
};

} // namespace ZEL
