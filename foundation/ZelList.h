// CZelList: the foundation's doubly linked list.
//
// Nodes come from plex blocks of a fixed number of nodes. A removed node is
// wiped before it returns to the free list (lists carry PIN bytes), and when
// the last node goes, all blocks are freed. Not thread safe.
#pragma once

#include "Api.h"
#include "Plex.h"
#include "ZelException.h"
#include "ZelMap.h" // CElementTraits

#include <cstddef>
#include <cstdint>
#include <new>

namespace ZEL {

template <typename E, typename ETraits = CElementTraits<E>> class CZelList {
public:
    using INARGTYPE = typename ETraits::INARGTYPE;

    static constexpr uint32_t kDefaultBlockSize = 10;

    // Throws 0x80070057 for a block size of 0.
    explicit CZelList(uint32_t blockSize = kDefaultBlockSize) : m_nodes(blockSize)
    {
        if (blockSize == 0)
            ZelThrow(ZEL_E_INVALIDARG);
    }
    ~CZelList() { RemoveAll(); }

    CZelList(const CZelList&) = delete;
    CZelList& operator=(const CZelList&) = delete;

    size_t GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    // Plex blocks the list holds now (0 once it is empty).
    size_t GetBlockCount() const { return m_nodes.BlockCount(); }

    // Appends a copy of element. Throws 0x8007000E when no node can be
    // allocated; the list is unchanged when that or the copy fails.
    POSITION AddTail(INARGTYPE element)
    {
        CNode* node = NewNode(element);
        node->m_pPrev = m_pTail;
        if (m_pTail != nullptr)
            m_pTail->m_pNext = node;
        else
            m_pHead = node;
        m_pTail = node;
        return node;
    }

    POSITION GetHeadPosition() const { return m_pHead; }

    // Returns the element at position and moves position to the next one
    // (null after the tail).
    E& GetNext(POSITION& position)
    {
        CNode* node = ToNode(position);
        position = node->m_pNext;
        return node->m_element;
    }
    const E& GetNext(POSITION& position) const
    {
        CNode* node = ToNode(position);
        position = node->m_pNext;
        return node->m_element;
    }

    E& GetAt(POSITION position) { return ToNode(position)->m_element; }
    const E& GetAt(POSITION position) const { return ToNode(position)->m_element; }

    // Removes the element at position; other positions stay valid.
    void RemoveAt(POSITION position)
    {
        CNode* node = ToNode(position);
        if (node->m_pPrev != nullptr)
            node->m_pPrev->m_pNext = node->m_pNext;
        else
            m_pHead = node->m_pNext;
        if (node->m_pNext != nullptr)
            node->m_pNext->m_pPrev = node->m_pPrev;
        else
            m_pTail = node->m_pPrev;
        FreeNode(node);
    }

    // Destroys every element and frees all blocks.
    void RemoveAll() noexcept
    {
        for (CNode* node = m_pHead; node != nullptr;) {
            CNode* next = node->m_pNext;
            node->~CNode();
            node = next;
        }
        m_pHead = nullptr;
        m_pTail = nullptr;
        m_nCount = 0;
        m_nodes.ReleaseAll();
    }

private:
    struct CNode : public __POSITION {
        explicit CNode(INARGTYPE element) : m_element(element) {}

        CNode* m_pNext = nullptr;
        CNode* m_pPrev = nullptr;
        E m_element;
    };

    static CNode* ToNode(POSITION position)
    {
        if (position == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        return static_cast<CNode*>(position);
    }

    CNode* NewNode(INARGTYPE element)
    {
        void* slot = m_nodes.Take();
        CNode* node = nullptr;
        try {
            node = ::new (slot) CNode(element);
        } catch (...) {
            m_nodes.Give(slot);
            if (m_nCount == 0)
                m_nodes.ReleaseAll(); // do not keep a block for nothing
            throw;
        }
        ++m_nCount;
        return node;
    }

    void FreeNode(CNode* node)
    {
        node->~CNode();
        API::memzero(static_cast<void*>(node), sizeof(CNode));
        m_nodes.Give(node);
        if (--m_nCount == 0)
            m_nodes.ReleaseAll();
    }

    CNode* m_pHead = nullptr;
    CNode* m_pTail = nullptr;
    size_t m_nCount = 0;
    CZelNodePool<CNode> m_nodes;
};

} // namespace ZEL
