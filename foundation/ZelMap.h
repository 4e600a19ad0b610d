// CZelMap: the foundation's hash map, and the element traits the containers
// use.
//
// Pairs live in nodes taken from plex blocks; a pair sits at the head of bin
// (hash % bin count). The bin count follows the number of pairs: above the
// high threshold the map grows, below the low threshold it shrinks, both
// times to the first size of the prime table that keeps the load at or below
// the optimal load. Not thread safe.
#pragma once

#include "Api.h"
#include "MemoryManager.h"
#include "Plex.h"
#include "TraceFileAndLineInfo.h"
#include "ZelException.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace ZEL {

namespace Detail {
template <typename T> struct DependentFalse : std::false_type {};
} // namespace Detail

// How the containers pass, hash and compare elements. The default hash serves
// integers, enumerations and pointers: the value itself, low 32 bits. Other
// key types need their own traits with a Hash.
template <typename T> struct CElementTraits {
    using INARGTYPE = const T&;
    using OUTARGTYPE = T&;

    static uint32_t Hash(const T& element)
    {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
            return static_cast<uint32_t>(element);
        else if constexpr (std::is_pointer_v<T>)
            return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(element));
        else
            static_assert(Detail::DependentFalse<T>::value, "this key type needs element traits with a Hash");
    }

    static bool CompareElements(const T& a, const T& b) { return a == b; }
};

namespace Detail {
// Bin counts the map picks from; each is a prime.
inline constexpr uint32_t kMapPrimes[] = {
    17,      23,      29,      37,      41,      53,      67,      83,      103,     131,     163,      211,
    257,     331,     409,     521,     647,     821,     1031,    1291,    1627,    2053,    2591,     3251,
    4099,    5167,    6521,    8209,    10331,   13007,   16411,   20663,   26017,   32771,   41299,    52021,
    65537,   82571,   104033,  131101,  165161,  208067,  262147,  330287,  416147,  524309,  660563,   832291,
    1048583, 1321139, 1664543, 2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089,
};
} // namespace Detail

template <typename K, typename V, typename KTraits = CElementTraits<K>, typename VTraits = CElementTraits<V>>
class CZelMap {
public:
    using KINARGTYPE = typename KTraits::INARGTYPE;
    using KOUTARGTYPE = typename KTraits::OUTARGTYPE;
    using VINARGTYPE = typename VTraits::INARGTYPE;
    using VOUTARGTYPE = typename VTraits::OUTARGTYPE;

    // The loads and sizes every map of the system uses.
    static constexpr uint32_t kDefaultBins = 17;
    static constexpr float kDefaultOptimalLoad = 0.75f;
    static constexpr float kDefaultLowLoad = 0.25f;
    static constexpr float kDefaultHighLoad = 2.25f;
    static constexpr uint32_t kDefaultBlockSize = 10;

    // Throws 0x80070057 for 0 bins, a block size of 0, or loads that are not
    // 0 <= low <= optimal <= high with optimal > 0.
    explicit CZelMap(uint32_t bins = kDefaultBins, float optimalLoad = kDefaultOptimalLoad,
                     float lowLoad = kDefaultLowLoad, float highLoad = kDefaultHighLoad,
                     uint32_t blockSize = kDefaultBlockSize)
        : m_nBins(bins), m_fOptimalLoad(optimalLoad), m_fLoThreshold(lowLoad), m_fHiThreshold(highLoad),
          m_nodes(blockSize)
    {
        if (bins == 0 || blockSize == 0)
            ZelThrow(ZEL_E_INVALIDARG);
        CheckLoads(optimalLoad, lowLoad, highLoad);
        UpdateRehashThresholds();
    }
    ~CZelMap() { FreeEverything(); }

    CZelMap(const CZelMap&) = delete;
    CZelMap& operator=(const CZelMap&) = delete;

    size_t GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    uint32_t GetBinCount() const { return m_nBins; }
    // Plex blocks the map holds now (0 once it is empty).
    size_t GetBlockCount() const { return m_nodes.BlockCount(); }

    bool Lookup(KINARGTYPE key, VOUTARGTYPE value) const
    {
        uint32_t bin = 0;
        uint32_t hash = 0;
        CNode* previous = nullptr;
        CNode* node = GetNode(key, bin, hash, previous);
        if (node == nullptr)
            return false;
        value = node->m_value;
        return true;
    }

    // Inserts the pair or replaces the value of the key. Returns its position.
    POSITION SetAt(KINARGTYPE key, VINARGTYPE value)
    {
        uint32_t bin = 0;
        uint32_t hash = 0;
        CNode* previous = nullptr;
        CNode* node = GetNode(key, bin, hash, previous);
        if (node != nullptr) {
            node->m_value = value;
            return node;
        }
        return NewNode(key, value, bin, hash);
    }

    void SetValueAt(POSITION position, VINARGTYPE value)
    {
        if (position == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        static_cast<CNode*>(position)->m_value = value;
    }

    bool RemoveKey(KINARGTYPE key)
    {
        uint32_t bin = 0;
        uint32_t hash = 0;
        CNode* previous = nullptr;
        CNode* node = GetNode(key, bin, hash, previous);
        if (node == nullptr)
            return false;
        Unlink(node, bin, previous);
        FreeNode(node);
        return true;
    }

    // Removes the pair at position. A removal may shrink the map and so move
    // the other pairs: disable automatic rehashing while removing during an
    // iteration.
    void RemoveAtPos(POSITION position)
    {
        if (position == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        auto* node = static_cast<CNode*>(position);
        uint32_t bin = node->m_nHash % m_nBins;
        CNode* previous = nullptr;
        for (CNode* walk = m_ppBins[bin]; walk != node; walk = walk->m_pNext)
            previous = walk;
        Unlink(node, bin, previous);
        FreeNode(node);
    }

    // Destroys every pair and frees the bins and all node blocks. Unless
    // rehashing is disabled, the bin count returns to the size for 0 pairs.
    void RemoveAll()
    {
        FreeEverything();
        if (!IsLocked()) {
            m_nBins = PickSize(0);
            UpdateRehashThresholds();
        }
    }

    // Iteration runs bin by bin and, inside a bin, from its head. The
    // position becomes null after the last pair.
    POSITION GetStartPosition() const
    {
        if (m_nCount == 0)
            return nullptr;
        return FirstNodeFrom(0);
    }

    void GetNextAssoc(POSITION& position, KOUTARGTYPE key, VOUTARGTYPE value) const
    {
        if (position == nullptr)
            ZelThrow(ZEL_E_INVALIDARG);
        auto* node = static_cast<CNode*>(position);
        key = node->m_key;
        value = node->m_value;
        position = node->m_pNext != nullptr ? node->m_pNext : FirstNodeFrom(node->m_nHash % m_nBins + 1);
    }

    // Sets the bin count of an empty map and, when allocate is set, creates
    // the bins now (otherwise on the first insertion). Throws 0x80070057 for
    // 0 bins or a map that holds pairs (use Rehash), 0x8007000E when the
    // bins cannot be allocated.
    void InitHashTable(uint32_t bins, bool allocate = true)
    {
        if (bins == 0 || m_nCount != 0)
            ZelThrow(ZEL_E_INVALIDARG);
        CNode** fresh = allocate ? AllocateBins(bins) : nullptr;
        FreeBins(m_ppBins);
        m_ppBins = fresh;
        m_nBins = bins;
        UpdateRehashThresholds();
    }

    // Stores the loads and recomputes the thresholds; with rehashNow, resizes
    // at once when the count lies outside them. Throws 0x80070057 for loads
    // that are not 0 <= low <= optimal <= high with optimal > 0.
    void SetOptimalLoad(float optimalLoad, float lowLoad, float highLoad, bool rehashNow)
    {
        CheckLoads(optimalLoad, lowLoad, highLoad);
        m_fOptimalLoad = optimalLoad;
        m_fLoThreshold = lowLoad;
        m_fHiThreshold = highLoad;
        UpdateRehashThresholds();
        if (rehashNow && (m_nCount > m_nHiRehashThreshold || m_nCount < m_nLoRehashThreshold))
            Rehash(PickSize(m_nCount));
    }

    // Moves every pair into a table of bins bins (0: the size the count
    // calls for). Throws 0x8007000E when the bins cannot be allocated; the
    // map is then unchanged.
    void Rehash(uint32_t bins = 0)
    {
        if (bins == 0)
            bins = PickSize(m_nCount);
        if (bins == m_nBins)
            return;
        ZEL_TRACE(GetGeneralTraceCategory(), 7, "CZelMap::Rehash: %u bins\n", static_cast<unsigned>(bins));
        if (m_ppBins == nullptr) {
            // Nothing inserted yet: the bins are created with the new count.
            m_nBins = bins;
            UpdateRehashThresholds();
            return;
        }
        CNode** fresh = AllocateBins(bins);
        for (uint32_t old = 0; old < m_nBins; ++old) {
            CNode* node = m_ppBins[old];
            while (node != nullptr) {
                CNode* next = node->m_pNext;
                uint32_t bin = node->m_nHash % bins;
                node->m_pNext = fresh[bin];
                fresh[bin] = node;
                node = next;
            }
        }
        FreeBins(m_ppBins);
        m_ppBins = fresh;
        m_nBins = bins;
        UpdateRehashThresholds();
    }

    // Automatic rehashing is off while more disables than enables were made.
    void DisableAutoRehash() { ++m_nLockCount; }
    void EnableAutoRehash()
    {
        if (m_nLockCount > 0)
            --m_nLockCount;
    }

    // The bin count for count pairs at the optimal load: the first size of
    // the prime table not below count / optimal load, or that quotient itself
    // beyond the table.
    uint32_t PickSize(size_t count) const
    {
        double wanted = static_cast<double>(count) / static_cast<double>(m_fOptimalLoad);
        if (wanted >= static_cast<double>(UINT32_MAX))
            return UINT32_MAX;
        auto size = static_cast<uint32_t>(wanted);
        for (uint32_t prime : Detail::kMapPrimes) {
            if (prime >= size)
                return prime;
        }
        return size;
    }

private:
    struct CNode : public __POSITION {
        CNode(KINARGTYPE key, VINARGTYPE value, uint32_t hash) : m_nHash(hash), m_key(key), m_value(value) {}

        CNode* m_pNext = nullptr;
        uint32_t m_nHash;
        K m_key;
        V m_value;
    };

    bool IsLocked() const { return m_nLockCount != 0; }

    static void CheckLoads(float optimalLoad, float lowLoad, float highLoad)
    {
        // Written so that NaN fails too.
        if (!(optimalLoad > 0.0f) || !(lowLoad >= 0.0f) || !(lowLoad <= optimalLoad) || !(optimalLoad <= highLoad))
            ZelThrow(ZEL_E_INVALIDARG);
    }

    void UpdateRehashThresholds()
    {
        m_nHiRehashThreshold = static_cast<size_t>(static_cast<double>(m_fHiThreshold) * m_nBins);
        m_nLoRehashThreshold = static_cast<size_t>(static_cast<double>(m_fLoThreshold) * m_nBins);
        // Small maps never shrink.
        if (m_nLoRehashThreshold < 17)
            m_nLoRehashThreshold = 0;
    }

    static CNode** AllocateBins(uint32_t bins)
    {
        size_t bytes = size_t(bins) * sizeof(CNode*);
        auto** table = static_cast<CNode**>(GetDefaultMemMgr()->Allocate(bytes));
        if (table == nullptr)
            ZelThrow(ZEL_E_OUTOFMEMORY);
        for (uint32_t bin = 0; bin < bins; ++bin)
            table[bin] = nullptr;
        return table;
    }

    static void FreeBins(CNode** table)
    {
        if (table != nullptr)
            GetDefaultMemMgr()->Free(table);
    }

    CNode* GetNode(KINARGTYPE key, uint32_t& bin, uint32_t& hash, CNode*& previous) const
    {
        hash = KTraits::Hash(key);
        bin = hash % m_nBins;
        previous = nullptr;
        if (m_ppBins == nullptr)
            return nullptr;
        for (CNode* node = m_ppBins[bin]; node != nullptr; node = node->m_pNext) {
            if (node->m_nHash == hash && KTraits::CompareElements(node->m_key, key))
                return node;
            previous = node;
        }
        return nullptr;
    }

    CNode* FirstNodeFrom(uint32_t bin) const
    {
        for (; bin < m_nBins; ++bin) {
            if (m_ppBins[bin] != nullptr)
                return m_ppBins[bin];
        }
        return nullptr;
    }

    CNode* NewNode(KINARGTYPE key, VINARGTYPE value, uint32_t bin, uint32_t hash)
    {
        if (m_ppBins == nullptr)
            m_ppBins = AllocateBins(m_nBins);
        void* slot = m_nodes.Take();
        CNode* node = nullptr;
        try {
            node = ::new (slot) CNode(key, value, hash);
        } catch (...) {
            m_nodes.Give(slot);
            if (m_nCount == 0)
                m_nodes.ReleaseAll(); // do not keep a block for nothing
            throw;
        }
        node->m_pNext = m_ppBins[bin];
        m_ppBins[bin] = node;
        ++m_nCount;
        if (m_nCount > m_nHiRehashThreshold && !IsLocked())
            AutoRehash();
        return node;
    }

    void Unlink(CNode* node, uint32_t bin, CNode* previous)
    {
        if (previous == nullptr)
            m_ppBins[bin] = node->m_pNext;
        else
            previous->m_pNext = node->m_pNext;
    }

    // Destroys an unlinked node and returns its storage to the free list.
    void FreeNode(CNode* node)
    {
        node->~CNode();
        API::memzero(static_cast<void*>(node), sizeof(CNode));
        m_nodes.Give(node);
        --m_nCount;
        if (m_nCount < m_nLoRehashThreshold && !IsLocked())
            AutoRehash();
        if (m_nCount == 0)
            m_nodes.ReleaseAll();
    }

    // Resizing after an insertion or removal is an optimisation: when the new
    // bins cannot be allocated the map keeps its table, stays correct, and
    // tries again on the next insertion or removal.
    void AutoRehash() noexcept
    {
        try {
            Rehash(PickSize(m_nCount));
        } catch (const CZelException&) {
        }
    }

    void FreeEverything() noexcept
    {
        if (m_ppBins != nullptr) {
            for (uint32_t bin = 0; bin < m_nBins; ++bin) {
                for (CNode* node = m_ppBins[bin]; node != nullptr;) {
                    CNode* next = node->m_pNext;
                    node->~CNode();
                    node = next;
                }
            }
            FreeBins(m_ppBins);
            m_ppBins = nullptr;
        }
        m_nCount = 0;
        m_nodes.ReleaseAll();
    }

    CNode** m_ppBins = nullptr;
    size_t m_nCount = 0;
    uint32_t m_nBins;
    float m_fOptimalLoad;
    float m_fLoThreshold;
    float m_fHiThreshold;
    size_t m_nHiRehashThreshold = 0;
    size_t m_nLoRehashThreshold = 0;
    uint32_t m_nLockCount = 0;
    CZelNodePool<CNode> m_nodes;
};

} // namespace ZEL
