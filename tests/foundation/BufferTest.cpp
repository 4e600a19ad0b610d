// Copy-on-write byte buffers: sharing, growth, terminators, overflow checks
// and the manager rules.
#include "Buffer.h"
#include "CountingHeap.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cstring>
#include <string>

using ZEL::CBufferT;
using ZEL::CZelException;
using Bytes = CBufferT<unsigned char>;

namespace {

std::string Text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength()); }

Bytes FromText(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), int(s.size())); }

template <typename F> int64_t ThrownCode(F&& f)
{
    try {
        f();
    } catch (const CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

// A buffer manager over a counting heap, and a helper to make buffers on it.
struct CountedManager : ::testing::Test {
    test::CountingHeap heap;
    ZEL::CZelBufferMgr manager{&heap};
};

TEST_F(CountedManager, EmptyBufferAllocatesNothingAndReadsAsEmptyText)
{
    {
        Bytes empty(&manager);
        EXPECT_EQ(empty.GetLength(), 0);
        EXPECT_EQ(empty.GetAllocLength(), 0);
        ASSERT_NE(empty.GetData(), nullptr);
        EXPECT_EQ(empty.GetData()[0], 0);
        Bytes copy(empty);
        copy = empty;
    }
    EXPECT_EQ(heap.allocations, 0);
    EXPECT_EQ(heap.frees, 0);
}

TEST_F(CountedManager, CopySharesUntilWrittenThenForks)
{
    Bytes first(reinterpret_cast<const unsigned char*>("hello"), 5, &manager);
    Bytes second(first);
    EXPECT_EQ(first.GetData(), second.GetData());
    EXPECT_TRUE(first.IsShared());
    EXPECT_EQ(heap.allocations, 1);

    second.GetBuffer()[0] = 'J';
    EXPECT_NE(first.GetData(), second.GetData());
    EXPECT_EQ(Text(first), "hello");
    EXPECT_EQ(Text(second), "Jello");
    EXPECT_FALSE(first.IsShared());
    EXPECT_EQ(heap.allocations, 2);

    // Every write path unshares, not only GetBuffer.
    Bytes third(first);
    third.SetLength(2);
    EXPECT_EQ(Text(first), "hello");
    EXPECT_EQ(Text(third), "he");
    Bytes fourth(first);
    fourth.Append(reinterpret_cast<const unsigned char*>("!"), 1);
    EXPECT_EQ(Text(first), "hello");
    EXPECT_EQ(Text(fourth), "hello!");
}

TEST_F(CountedManager, BlocksAreFreedWithTheirLastBuffer)
{
    {
        Bytes a(reinterpret_cast<const unsigned char*>("abc"), 3, &manager);
        Bytes b(a);
        Bytes c;
        c = b; // other manager: copied, not shared
        EXPECT_NE(c.GetData(), a.GetData());
        Bytes d(&manager);
        d = a; // same manager: shared
        EXPECT_EQ(d.GetData(), a.GetData());
        a.Empty();
        EXPECT_EQ(a.GetLength(), 0);
        EXPECT_EQ(heap.frees, 0);
    }
    EXPECT_EQ(heap.allocations, heap.frees);
}

TEST_F(CountedManager, FailedAllocationThrowsAndKeepsTheOldContents)
{
    Bytes b(reinterpret_cast<const unsigned char*>("keep"), 4, &manager);
    heap.failAbove = 256;
    EXPECT_EQ(ThrownCode([&] { b.Preallocate(1000); }), ZEL::ZEL_E_OUTOFMEMORY);
    EXPECT_EQ(Text(b), "keep");
    Bytes shared(b);
    EXPECT_EQ(ThrownCode([&] { shared.GetBuffer(1000); }), ZEL::ZEL_E_OUTOFMEMORY);
    EXPECT_EQ(Text(shared), "keep");
    EXPECT_EQ(shared.GetData(), b.GetData());
}

TEST(Buffer, SetLengthBounds)
{
    Bytes b;
    b.Preallocate(10);
    const int capacity = b.GetAllocLength();
    ASSERT_EQ(capacity, 15);
    EXPECT_EQ(ThrownCode([&] { b.SetLength(capacity + 1); }), ZEL::ZEL_E_INVALIDARG);
    EXPECT_EQ(ThrownCode([&] { b.SetLength(-1); }), ZEL::ZEL_E_INVALIDARG);
    std::memset(b.GetBuffer(), 'x', size_t(capacity) + 1); // terminator slot too
    b.SetLength(capacity);
    EXPECT_EQ(b.GetLength(), capacity);
    EXPECT_EQ(b.GetData()[capacity], 0);
    b.SetLength(3);
    EXPECT_EQ(b.GetData()[3], 0);
}

TEST(Buffer, GetBufferSetLengthZeroFills)
{
    Bytes b;
    unsigned char* data = b.GetBufferSetLength(16, ZEL::ZEL_BUFFER_ZEROFILL);
    EXPECT_EQ(b.GetLength(), 16);
    EXPECT_EQ(b.GetAllocLength(), 23);
    for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(data[i], 0) << i;

    Bytes c = FromText("ab");
    c.Preallocate(8);
    std::memset(c.GetBuffer() + 2, 'z', 6);
    c.ReleaseBufferSetLength(6, ZEL::ZEL_BUFFER_ZEROFILL);
    EXPECT_EQ(Text(c), std::string("ab\0\0\0\0", 6));
}

TEST(Buffer, GrowthRules)
{
    struct Case {
        int initial;   // capacity asked for first
        int capacity;  // capacity it got
        int request;   // later request
        int grown;     // capacity after the request
    };
    const Case cases[] = {
        {1, 7, 10, 15},       // doubles: 14, allocated as 16 less the terminator
        {1, 7, 2000, 2007},   // the request wins over doubling
        {2047, 2047, 2048, 3071}, // above 1024: plus 1024
        {1024, 1031, 1032, 2055}, // 1031 > 1024: linear
        {500, 503, 600, 1007},    // at or below 1024: doubles
    };
    for (const Case& c : cases) {
        Bytes b = FromText("x");
        b.Preallocate(c.initial);
        ASSERT_EQ(b.GetAllocLength(), c.capacity) << c.initial;
        b.Preallocate(c.request);
        EXPECT_EQ(b.GetAllocLength(), c.grown) << c.initial << " -> " << c.request;
        EXPECT_EQ(Text(b), "x");
    }
}

TEST(Buffer, AppendAndSetFromOwnStorage)
{
    Bytes b = FromText("abc");
    b.Append(b.GetData(), b.GetLength());
    EXPECT_EQ(Text(b), "abcabc");

    // Large enough that the append must move the block.
    std::string big(4000, 'q');
    big[0] = 'A';
    Bytes large = FromText(big);
    large.SetLength(large.GetLength()); // no-op, keeps capacity tight
    while (large.GetLength() < large.GetAllocLength())
        large.Append(reinterpret_cast<const unsigned char*>("q"), 1);
    std::string before = Text(large);
    large.Append(large.GetData(), large.GetLength());
    EXPECT_EQ(Text(large), before + before);

    Bytes shared = FromText("0123456789");
    Bytes other(shared);
    other.SetCBuffer(other.GetData() + 2, 5);
    EXPECT_EQ(Text(other), "23456");
    EXPECT_EQ(Text(shared), "0123456789");
    other.Append(other.GetData() + 1, 3);
    EXPECT_EQ(Text(other), "23456345");
}

TEST(Buffer, ArgumentErrors)
{
    Bytes b = FromText("data");
    const int64_t bad = ZEL::ZEL_E_INVALIDARG;
    const int64_t big = ZEL::ZEL_E_OUTOFMEMORY;
    struct Case {
        const char* what;
        std::function<void()> call;
        int64_t code;
    };
    const Case cases[] = {
        {"SetCBuffer(null, 5)", [&] { b.SetCBuffer(nullptr, 5); }, bad},
        {"SetCBuffer(p, -1)", [&] { b.SetCBuffer(b.GetData(), -1); }, bad},
        {"Append(null, 1)", [&] { b.Append(nullptr, 1); }, bad},
        {"Append(p, -1)", [&] { b.Append(b.GetData(), -1); }, bad},
        {"GetBuffer(-1)", [&] { b.GetBuffer(-1); }, bad},
        {"construct(null, 3)", [&] { Bytes x(nullptr, 3); }, bad},
        {"Append beyond 32 bits", [&] { b.Append(b.GetData(), INT_MAX); }, big},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThrownCode(c.call), c.code) << c.what;
        EXPECT_EQ(Text(b), "data") << c.what;
    }
    b.SetCBuffer(nullptr, 0);
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_EQ(b.GetAllocLength(), 0);
}

TEST(Buffer, WideElementsHaveAWideTerminator)
{
    struct Item {
        uint64_t a, b;
    };
    CBufferT<Item> items;
    EXPECT_EQ(items.GetData()[0].a | items.GetData()[0].b, 0u);
    Item one{1, 2};
    items.Append(&one, 1);
    EXPECT_EQ(items.GetData()[1].a | items.GetData()[1].b, 0u);
}

} // namespace
