#include "Plex.h"
#include "ZelException.h"
#include "ZelMap.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using ZEL::CZelMap;
using ZEL::POSITION;

namespace {

using IntMap = CZelMap<uint32_t, uint32_t>;

template <typename F> int64_t CodeOf(F&& action)
{
    try {
        action();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

std::vector<std::pair<uint32_t, uint32_t>> InIterationOrder(const IntMap& map)
{
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    POSITION position = map.GetStartPosition();
    while (position != nullptr) {
        uint32_t key = 0;
        uint32_t value = 0;
        map.GetNextAssoc(position, key, value);
        pairs.emplace_back(key, value);
    }
    return pairs;
}

std::map<uint32_t, uint32_t> Contents(const IntMap& map)
{
    auto pairs = InIterationOrder(map);
    std::map<uint32_t, uint32_t> sorted(pairs.begin(), pairs.end());
    EXPECT_EQ(sorted.size(), pairs.size()) << "a key was visited twice";
    return sorted;
}

// (count after the change, new bin count) for every change of the bin count.
using Transitions = std::vector<std::pair<size_t, uint32_t>>;

} // namespace

TEST(PlexTest, BlocksChainInFrontAndOversizedRequestsThrowBeforeAllocating)
{
    ZEL::CZelPlex* head = nullptr;
    ZEL::CZelPlex* first = ZEL::CZelPlex::Create(head, 4, 24);
    ZEL::CZelPlex* second = ZEL::CZelPlex::Create(head, 4, 24);
    EXPECT_EQ(head, second);
    EXPECT_EQ(second->pNext, first);
    EXPECT_EQ(first->pNext, nullptr);
    EXPECT_EQ(ZEL::CZelPlex::CountBlocks(head), 2u);

    // The link plus count * size would wrap around: refused before any
    // allocation, chain untouched.
    const size_t wrapping = (SIZE_MAX - sizeof(ZEL::CZelPlex)) / 8 + 1; // the total is exactly 2^64
    for (size_t count : {wrapping, SIZE_MAX / 8 + 1, SIZE_MAX})
        EXPECT_EQ(CodeOf([&] { ZEL::CZelPlex::Create(head, count, 8); }), ZEL::ZEL_E_OUTOFMEMORY) << count;
    EXPECT_EQ(head, second);

    head->FreeDataChain();
}

TEST(MapTest, SetAtLookupAndRemoveKey)
{
    IntMap map;
    EXPECT_TRUE(map.IsEmpty());
    uint32_t value = 99;
    EXPECT_FALSE(map.Lookup(1, value));
    EXPECT_EQ(value, 99u) << "a failed lookup must leave the output alone";
    EXPECT_FALSE(map.RemoveKey(1));

    map.SetAt(1, 10);
    map.SetAt(2, 20);
    map.SetAt(1, 11); // replaces
    EXPECT_EQ(map.GetCount(), 2u);
    ASSERT_TRUE(map.Lookup(1, value));
    EXPECT_EQ(value, 11u);

    EXPECT_TRUE(map.RemoveKey(1));
    EXPECT_FALSE(map.RemoveKey(1));
    EXPECT_FALSE(map.Lookup(1, value));
    EXPECT_EQ(map.GetCount(), 1u);
    EXPECT_EQ(Contents(map), (std::map<uint32_t, uint32_t>{{2, 20}}));
}

// Keys 1, 18, 35, 52 all land in bin 1 of 17: unlinking the head, a middle
// or the last node of a chain must keep the rest reachable.
TEST(MapTest, RemovingAnyNodeOfABinKeepsTheOthers)
{
    const std::vector<uint32_t> keys = {1, 18, 35, 52};
    for (uint32_t removed : keys) {
        SCOPED_TRACE(removed);
        IntMap map;
        for (uint32_t key : keys)
            map.SetAt(key, key * 2);
        ASSERT_EQ(map.GetBinCount(), 17u);

        EXPECT_TRUE(map.RemoveKey(removed));
        std::map<uint32_t, uint32_t> expected;
        for (uint32_t key : keys) {
            if (key != removed)
                expected[key] = key * 2;
        }
        EXPECT_EQ(Contents(map), expected);
        for (uint32_t key : keys) {
            uint32_t value = 0;
            EXPECT_EQ(map.Lookup(key, value), key != removed) << key;
        }
    }
}

TEST(MapTest, WideKeysHashOnTheirLow32BitsButCompareWhole)
{
    CZelMap<uint64_t, int> map;
    const uint64_t low = 5;
    const uint64_t high = (uint64_t(1) << 32) | 5; // same hash
    map.SetAt(low, 1);
    map.SetAt(high, 2);
    EXPECT_EQ(map.GetCount(), 2u);
    int value = 0;
    ASSERT_TRUE(map.Lookup(high, value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(map.RemoveKey(low));
    EXPECT_FALSE(map.Lookup(low, value));
    ASSERT_TRUE(map.Lookup(high, value));
    EXPECT_EQ(value, 2);
}

namespace {
// Keys compared without regard to case; the map must use the traits for both
// hashing and comparing.
struct CaseBlindTraits : ZEL::CElementTraits<std::string> {
    static std::string Lower(const std::string& text)
    {
        std::string lower(text);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    static uint32_t Hash(const std::string& key)
    {
        uint32_t hash = 2166136261u;
        for (char c : Lower(key))
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        return hash;
    }
    static bool CompareElements(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }
};
} // namespace

TEST(MapTest, KeyTraitsDecideHashAndEquality)
{
    CZelMap<std::string, int, CaseBlindTraits> map;
    map.SetAt("UserPin", 1);
    map.SetAt("USERPIN", 2); // same key
    EXPECT_EQ(map.GetCount(), 1u);
    int value = 0;
    ASSERT_TRUE(map.Lookup("userpin", value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(map.RemoveKey("UsErPiN"));
    EXPECT_TRUE(map.IsEmpty());
}

TEST(MapTest, IterationRunsBinByBinFromTheHeadOfEachBin)
{
    IntMap map;
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    // Bin 2 gets 2, 19, 36 (each at the head); bin 5 gets 5.
    map.SetAt(2, 0);
    map.SetAt(5, 0);
    map.SetAt(19, 0);
    map.SetAt(36, 0);
    std::vector<uint32_t> order;
    for (const auto& pair : InIterationOrder(map))
        order.push_back(pair.first);
    EXPECT_EQ(order, (std::vector<uint32_t>{36, 19, 2, 5}));
}

TEST(MapTest, RemoveAtPosAndSetValueAtDuringIteration)
{
    IntMap map;
    for (uint32_t key = 0; key < 300; ++key)
        map.SetAt(key, key);
    map.DisableAutoRehash(); // removals must not move the pairs under the iteration
    POSITION position = map.GetStartPosition();
    while (position != nullptr) {
        POSITION current = position;
        uint32_t key = 0;
        uint32_t value = 0;
        map.GetNextAssoc(position, key, value);
        if (key % 2 != 0)
            map.RemoveAtPos(current);
        else
            map.SetValueAt(current, key * 10);
    }
    map.EnableAutoRehash();

    std::map<uint32_t, uint32_t> expected;
    for (uint32_t key = 0; key < 300; key += 2)
        expected[key] = key * 10;
    EXPECT_EQ(Contents(map), expected);

    EXPECT_EQ(CodeOf([&] { map.RemoveAtPos(nullptr); }), ZEL::ZEL_E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { map.SetValueAt(nullptr, 1); }), ZEL::ZEL_E_INVALIDARG);
}

TEST(MapTest, GrowsToThePrimeForTheOptimalLoadWhenPassingTheHighThreshold)
{
    IntMap map;
    Transitions seen;
    for (uint32_t key = 0; key < 1200; ++key) {
        uint32_t before = map.GetBinCount();
        map.SetAt(key * 7919, key);
        if (map.GetBinCount() != before)
            seen.emplace_back(map.GetCount(), map.GetBinCount());
    }
    // 17 bins hold up to 38 (17 x 2.25); the 39th pair asks for 39 / 0.75 = 52
    // bins, so 53. Then 53 x 2.25 = 119, 163 x 2.25 = 366, 521 x 2.25 = 1172.
    EXPECT_EQ(seen, (Transitions{{39, 53}, {120, 163}, {367, 521}, {1173, 1627}}));
    for (uint32_t key = 0; key < 1200; ++key) {
        uint32_t value = 0;
        ASSERT_TRUE(map.Lookup(key * 7919, value)) << key;
        ASSERT_EQ(value, key);
    }
}

TEST(MapTest, ShrinksOnlyBelowALowThresholdAbove16)
{
    struct Case {
        uint32_t bins;
        uint32_t pairs;
        Transitions expected;
    };
    const Case cases[] = {
        {17, 38, {}},   // 17 x 0.25 = 4: never shrinks
        {53, 119, {}},  // 53 x 0.25 = 13: never shrinks
        {67, 150, {}},  // 67 x 0.25 = 16: still counts as 0
        {83, 150, {{19, 29}}},
        // 257 x 0.25 = 64: below it the map asks for 63 / 0.75 = 84 bins (103);
        // 103 x 0.25 = 25: below it 24 / 0.75 = 32 bins (37), which stay.
        {257, 400, {{63, 103}, {24, 37}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bins);
        IntMap map(c.bins);
        for (uint32_t key = 0; key < c.pairs; ++key)
            map.SetAt(key, key);
        ASSERT_EQ(map.GetBinCount(), c.bins);
        Transitions seen;
        for (uint32_t key = 0; key < c.pairs; ++key) {
            uint32_t before = map.GetBinCount();
            ASSERT_TRUE(map.RemoveKey(key));
            if (map.GetBinCount() != before)
                seen.emplace_back(map.GetCount(), map.GetBinCount());
            if (key == c.pairs / 2) {
                auto contents = Contents(map);
                ASSERT_EQ(contents.size(), c.pairs - key - 1);
                EXPECT_EQ(contents.begin()->first, key + 1);
            }
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(MapTest, DisabledRehashingHoldsTheBinCountUntilEveryDisableIsUndone)
{
    IntMap map;
    map.DisableAutoRehash();
    map.DisableAutoRehash();
    for (uint32_t key = 0; key < 100; ++key)
        map.SetAt(key, key);
    EXPECT_EQ(map.GetBinCount(), 17u);
    map.EnableAutoRehash();
    map.SetAt(100, 100);
    EXPECT_EQ(map.GetBinCount(), 17u) << "still disabled once";
    map.EnableAutoRehash();
    map.SetAt(101, 101);
    EXPECT_EQ(map.GetBinCount(), 163u); // 102 / 0.75 = 136

    // Shrinking is held the same way.
    map.DisableAutoRehash();
    for (uint32_t key = 0; key < 92; ++key)
        map.RemoveKey(key);
    EXPECT_EQ(map.GetBinCount(), 163u);
    map.EnableAutoRehash();
    map.RemoveKey(92); // 9 left, below 163 x 0.25 = 40
    EXPECT_EQ(map.GetBinCount(), 17u);
    EXPECT_EQ(map.GetCount(), 9u);

    // More enables than disables do not leave rehashing off afterwards.
    IntMap other;
    other.EnableAutoRehash();
    other.DisableAutoRehash();
    other.EnableAutoRehash();
    for (uint32_t key = 0; key < 39; ++key)
        other.SetAt(key, key);
    EXPECT_EQ(other.GetBinCount(), 53u);
}

TEST(MapTest, ExplicitSizing)
{
    IntMap map;
    map.InitHashTable(101, false);
    EXPECT_EQ(map.GetBinCount(), 101u);
    for (uint32_t key = 0; key < 50; ++key)
        map.SetAt(key, key + 1);
    EXPECT_EQ(map.GetBinCount(), 101u);

    // A map holding pairs cannot be re-initialised; it keeps its pairs.
    EXPECT_EQ(CodeOf([&] { map.InitHashTable(17); }), ZEL::ZEL_E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { IntMap().InitHashTable(0); }), ZEL::ZEL_E_INVALIDARG);
    EXPECT_EQ(map.GetCount(), 50u);

    map.Rehash(211);
    EXPECT_EQ(map.GetBinCount(), 211u);
    map.Rehash(0); // 50 / 0.75 = 66
    EXPECT_EQ(map.GetBinCount(), 67u);
    std::map<uint32_t, uint32_t> expected;
    for (uint32_t key = 0; key < 50; ++key)
        expected[key] = key + 1;
    EXPECT_EQ(Contents(map), expected);

    // Beyond the table the size is the quotient itself.
    EXPECT_EQ(map.PickSize(13316089u * 3 / 4), 13316089u);
    EXPECT_EQ(map.PickSize(13316089u), 17754785u);
    EXPECT_EQ(map.PickSize(0), 17u);
    EXPECT_EQ(map.PickSize(40), 53u); // 40 / 0.75 = 53: a prime is not below itself
}

TEST(MapTest, SetOptimalLoadRehashesNowOnlyWhenAsked)
{
    for (bool now : {false, true}) {
        SCOPED_TRACE(now);
        IntMap map;
        for (uint32_t key = 0; key < 30; ++key)
            map.SetAt(key, key);
        // High threshold becomes 17 x 1.0 = 17, below the 30 pairs.
        map.SetOptimalLoad(0.5f, 0.1f, 1.0f, now);
        EXPECT_EQ(map.GetBinCount(), now ? 67u : 17u); // 30 / 0.5 = 60
        map.SetAt(30, 30);
        EXPECT_EQ(map.GetBinCount(), 67u); // 31 / 0.5 = 62
        EXPECT_EQ(map.GetCount(), 31u);
    }
}

TEST(MapTest, InvalidConstructionAndLoadsThrowInvalidArg)
{
    struct Case {
        uint32_t bins;
        float optimal, low, high;
        uint32_t block;
    };
    const Case cases[] = {
        {0, 0.75f, 0.25f, 2.25f, 10},    {17, 0.75f, 0.25f, 2.25f, 0}, {17, 0.0f, 0.0f, 2.25f, 10},
        {17, 0.75f, 0.8f, 2.25f, 10},    {17, 0.75f, 0.25f, 0.5f, 10}, {17, NAN, 0.25f, 2.25f, 10},
        {17, 0.75f, -0.25f, 2.25f, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodeOf([&] { IntMap map(c.bins, c.optimal, c.low, c.high, c.block); }), ZEL::ZEL_E_INVALIDARG)
            << c.bins << " " << c.optimal << " " << c.low << " " << c.high << " " << c.block;
    }
    IntMap map;
    map.SetAt(1, 1);
    EXPECT_EQ(CodeOf([&] { map.SetOptimalLoad(0.75f, 0.25f, 0.5f, true); }), ZEL::ZEL_E_INVALIDARG);
    map.SetAt(2, 2); // loads unchanged: no rehash
    EXPECT_EQ(map.GetBinCount(), 17u);
}

TEST(MapTest, NodeBlocksAreReusedAndAllFreedWithTheLastPair)
{
    IntMap map;
    EXPECT_EQ(map.GetBlockCount(), 0u);
    for (uint32_t key = 0; key < 10; ++key)
        map.SetAt(key, key);
    EXPECT_EQ(map.GetBlockCount(), 1u);
    map.SetAt(10, 10);
    EXPECT_EQ(map.GetBlockCount(), 2u);

    map.RemoveKey(3);
    map.SetAt(11, 11); // takes the freed node
    EXPECT_EQ(map.GetBlockCount(), 2u);

    for (uint32_t key : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10})
        map.RemoveKey(key);
    EXPECT_EQ(map.GetBlockCount(), 2u) << "one pair left";
    map.RemoveKey(11);
    EXPECT_EQ(map.GetBlockCount(), 0u);
    map.SetAt(1, 1);
    EXPECT_EQ(map.GetBlockCount(), 1u);

    IntMap small(17, 0.75f, 0.25f, 2.25f, 3);
    for (uint32_t key = 0; key < 7; ++key)
        small.SetAt(key, key);
    EXPECT_EQ(small.GetBlockCount(), 3u);
    small.RemoveAll();
    EXPECT_EQ(small.GetBlockCount(), 0u);
}

TEST(MapTest, RemoveAllEmptiesAndReturnsToTheSmallestSize)
{
    IntMap map;
    for (uint32_t key = 0; key < 500; ++key)
        map.SetAt(key, key);
    ASSERT_GT(map.GetBinCount(), 17u);
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    EXPECT_EQ(map.GetBinCount(), 17u);
    EXPECT_EQ(map.GetBlockCount(), 0u);
    uint32_t value = 0;
    EXPECT_FALSE(map.Lookup(7, value));
    map.SetAt(7, 70);
    ASSERT_TRUE(map.Lookup(7, value));
    EXPECT_EQ(value, 70u);
}

// Random inserts, replacements, removals and lookups over a small key range,
// checked against the standard map after every step, through several rounds
// of growing and shrinking.
TEST(MapTest, AgreesWithStdUnorderedMapThroughGrowthAndShrinking)
{
    IntMap map;
    std::unordered_map<uint32_t, uint32_t> reference;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<uint32_t> keys(0, 599);
    int grew = 0;
    int shrank = 0;
    for (int round = 0; round < 6; ++round) {
        // Filling rounds settle near 470 pairs (521 bins), emptying rounds
        // near 15 (29 bins).
        const bool filling = round % 2 == 0;
        const uint32_t insertPercent = filling ? 70 : 2;
        const uint32_t removePercent = filling ? 20 : 88;
        for (int step = 0; step < 4000; ++step) {
            const uint32_t key = keys(random) * 65536u + 3; // hashes spread over the high bits too
            const uint32_t action = random() % 100;
            const uint32_t bins = map.GetBinCount();
            if (action < insertPercent) {
                map.SetAt(key, uint32_t(step));
                reference[key] = uint32_t(step);
            } else if (action < insertPercent + removePercent) {
                ASSERT_EQ(map.RemoveKey(key), reference.erase(key) == 1) << key;
            } else {
                uint32_t value = 0;
                auto found = reference.find(key);
                ASSERT_EQ(map.Lookup(key, value), found != reference.end()) << key;
                if (found != reference.end()) {
                    ASSERT_EQ(value, found->second);
                }
            }
            ASSERT_EQ(map.GetCount(), reference.size());
            grew += map.GetBinCount() > bins;
            shrank += map.GetBinCount() < bins;
        }
        auto contents = Contents(map);
        const std::map<uint32_t, uint32_t> expected(reference.begin(), reference.end());
        ASSERT_EQ(contents, expected);
    }
    EXPECT_GE(grew, 6);
    EXPECT_GE(shrank, 6);
}

namespace {
// Counts live instances; a copy can be told to throw.
struct Tracked {
    static int live;
    static bool failCopies;
    int id;

    explicit Tracked(int value = 0) : id(value) { ++live; }
    Tracked(const Tracked& other) : id(other.id)
    {
        if (failCopies)
            throw std::runtime_error("copy failed");
        ++live;
    }
    Tracked& operator=(const Tracked& other) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;
bool Tracked::failCopies = false;
} // namespace

TEST(MapTest, ValuesAreConstructedAndDestroyedExactlyOnce)
{
    {
        CZelMap<int, Tracked> map;
        for (int key = 0; key < 100; ++key)
            map.SetAt(key, Tracked(key));
        EXPECT_EQ(Tracked::live, 100);
        map.SetAt(5, Tracked(500)); // replaces, no new node
        EXPECT_EQ(Tracked::live, 100);
        for (int key = 0; key < 60; ++key)
            map.RemoveKey(key);
        EXPECT_EQ(Tracked::live, 40);
        Tracked found;
        ASSERT_TRUE(map.Lookup(70, found));
        EXPECT_EQ(found.id, 70);
        EXPECT_EQ(Tracked::live, 41);
    }
    EXPECT_EQ(Tracked::live, 0) << "the destructor must destroy the remaining values";

    CZelMap<int, Tracked> map;
    for (int key = 0; key < 20; ++key)
        map.SetAt(key, Tracked(key));
    map.RemoveAll();
    EXPECT_EQ(Tracked::live, 0);
}

TEST(MapTest, AFailedValueCopyLeavesTheMapAsItWas)
{
    CZelMap<int, Tracked> map;
    Tracked value(1);
    Tracked::failCopies = true;
    EXPECT_THROW(map.SetAt(1, value), std::runtime_error);
    Tracked::failCopies = false;
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(map.GetBlockCount(), 0u);

    for (int key = 0; key < 10; ++key)
        map.SetAt(key, value); // fills the first block exactly
    Tracked::failCopies = true;
    EXPECT_THROW(map.SetAt(10, value), std::runtime_error);
    Tracked::failCopies = false;
    EXPECT_EQ(map.GetCount(), 10u);
    // The node given back is used again: ten more pairs fill the second
    // block exactly.
    for (int key = 10; key < 20; ++key)
        map.SetAt(key, value);
    EXPECT_EQ(map.GetCount(), 20u);
    EXPECT_EQ(map.GetBlockCount(), 2u);
    Tracked out;
    EXPECT_FALSE(map.Lookup(20, out));
    EXPECT_TRUE(map.Lookup(10, out));
    map.RemoveAll();
    EXPECT_EQ(Tracked::live, 2); // value and out
}
