#include "ZelException.h"
#include "ZelList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using ZEL::CZelList;
using ZEL::POSITION;

namespace {

template <typename E> std::vector<E> Walk(const CZelList<E>& list)
{
    std::vector<E> elements;
    for (POSITION position = list.GetHeadPosition(); position != nullptr;)
        elements.push_back(list.GetNext(position));
    return elements;
}

} // namespace

TEST(ListTest, AddTailKeepsOrderAndPositionsAddressTheirElements)
{
    CZelList<std::string> list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);

    std::vector<POSITION> added;
    for (const char* text : {"first", "second", "third"})
        added.push_back(list.AddTail(text));
    EXPECT_EQ(list.GetCount(), 3u);

    std::vector<POSITION> walked;
    for (POSITION position = list.GetHeadPosition(); position != nullptr;) {
        walked.push_back(position);
        list.GetNext(position);
    }
    EXPECT_EQ(walked, added);

    list.GetAt(added[1]) = "changed";
    POSITION position = added[1];
    list.GetNext(position) += "!";
    EXPECT_EQ(position, added[2]);
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"first", "changed!", "third"}));
}

TEST(ListTest, RemovingAnyNodeRelinksItsNeighbours)
{
    // Indexes into {0, 1, 2, 3, 4}, removed in this order.
    const std::vector<std::vector<int>> orders = {
        {0}, {2}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 3, 0, 4, 2}, {2, 3, 1},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        CZelList<int> list;
        std::vector<POSITION> positions;
        std::vector<int> expected;
        for (int i = 0; i < 5; ++i) {
            positions.push_back(list.AddTail(i));
            expected.push_back(i);
        }
        for (int index : order) {
            list.RemoveAt(positions[size_t(index)]);
            expected.erase(std::find(expected.begin(), expected.end(), index));
            ASSERT_EQ(Walk(list), expected);
            ASSERT_EQ(list.GetCount(), expected.size());
        }
        // Head and tail must be right for the next additions.
        list.AddTail(7);
        list.AddTail(8);
        expected.push_back(7);
        expected.push_back(8);
        EXPECT_EQ(Walk(list), expected);
    }
}

TEST(ListTest, NodeBlocksAreReusedAndAllFreedWithTheLastNode)
{
    CZelList<int> list;
    std::vector<POSITION> positions;
    for (int i = 0; i < 25; ++i)
        positions.push_back(list.AddTail(i));
    EXPECT_EQ(list.GetBlockCount(), 3u);

    list.RemoveAt(positions[0]);
    positions[0] = list.AddTail(25); // takes the freed node
    EXPECT_EQ(list.GetBlockCount(), 3u);

    for (size_t i = 0; i + 1 < positions.size(); ++i)
        list.RemoveAt(positions[i]);
    EXPECT_EQ(list.GetBlockCount(), 3u) << "one node left";
    list.RemoveAt(positions.back());
    EXPECT_EQ(list.GetBlockCount(), 0u);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);

    list.AddTail(1);
    EXPECT_EQ(list.GetBlockCount(), 1u);
    EXPECT_EQ(Walk(list), std::vector<int>{1});

    CZelList<int> small(4);
    for (int i = 0; i < 9; ++i)
        small.AddTail(i);
    EXPECT_EQ(small.GetBlockCount(), 3u);
    small.RemoveAll();
    EXPECT_EQ(small.GetBlockCount(), 0u);
    EXPECT_EQ(small.GetCount(), 0u);
    small.AddTail(5);
    EXPECT_EQ(Walk(small), std::vector<int>{5});
}

// A removed node's storage stays in its block (another node keeps the block
// alive); the PIN it held must not stay there with it.
TEST(ListTest, RemovedElementsAreWipedFromTheirNode)
{
    using Pin = std::array<unsigned char, 8>;
    CZelList<Pin> list;
    Pin pin;
    pin.fill(0x35);
    POSITION position = list.AddTail(pin);
    list.AddTail(pin);
    list.RemoveAt(position);

    // A node is next, previous, then the element.
    const auto* element = reinterpret_cast<const unsigned char*>(position) + 2 * sizeof(void*);
    for (size_t i = 0; i < sizeof(Pin); ++i)
        EXPECT_EQ(element[i], 0) << i;
}

TEST(ListTest, NullPositionAndZeroBlockSizeAreRejected)
{
    CZelList<int> list;
    list.AddTail(1);
    POSITION none = nullptr;
    EXPECT_THROW(list.GetNext(none), ZEL::CZelException);
    EXPECT_THROW(list.GetAt(nullptr), ZEL::CZelException);
    EXPECT_THROW(list.RemoveAt(nullptr), ZEL::CZelException);
    try {
        CZelList<int> invalid(0);
        ADD_FAILURE() << "block size 0 accepted";
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), ZEL::ZEL_E_INVALIDARG);
    }
    EXPECT_EQ(list.GetCount(), 1u);
}

namespace {
struct Counted {
    static int live;
    static bool failCopies;
    int id;

    explicit Counted(int value) : id(value) { ++live; }
    Counted(const Counted& other) : id(other.id)
    {
        if (failCopies)
            throw std::runtime_error("copy failed");
        ++live;
    }
    ~Counted() { --live; }
};
int Counted::live = 0;
bool Counted::failCopies = false;
} // namespace

TEST(ListTest, ElementsAreDestroyedExactlyOnceAndAFailedCopyChangesNothing)
{
    {
        CZelList<Counted> list;
        Counted element(1);
        Counted::failCopies = true;
        EXPECT_THROW(list.AddTail(element), std::runtime_error);
        Counted::failCopies = false;
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.GetHeadPosition(), nullptr);
        EXPECT_EQ(list.GetBlockCount(), 0u);

        POSITION first = list.AddTail(Counted(1));
        list.AddTail(Counted(2));
        list.AddTail(Counted(3));
        EXPECT_EQ(Counted::live, 4);
        list.RemoveAt(first);
        EXPECT_EQ(Counted::live, 3);
        list.RemoveAll();
        EXPECT_EQ(Counted::live, 1);

        for (int i = 0; i < 10; ++i) // the first block, full
            list.AddTail(element);
        Counted::failCopies = true;
        EXPECT_THROW(list.AddTail(element), std::runtime_error);
        Counted::failCopies = false;
        EXPECT_EQ(list.GetCount(), 10u);
        // The node given back is used again: ten more fill the second block.
        for (int i = 0; i < 10; ++i)
            list.AddTail(Counted(i));
        EXPECT_EQ(list.GetBlockCount(), 2u);
        EXPECT_EQ(Counted::live, 21);
        EXPECT_EQ(Walk(list).size(), 20u);
    }
    EXPECT_EQ(Counted::live, 0) << "the destructor must destroy the remaining elements";
}
