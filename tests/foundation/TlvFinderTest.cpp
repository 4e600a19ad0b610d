#include "TlvFinder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using ZEL::CTLVFinder;
using Bytes = std::vector<unsigned char>;

namespace {

int64_t ParseCode(const Bytes& bytes)
{
    try {
        CTLVFinder finder(bytes.data(), bytes.size());
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

struct Expected {
    uint32_t tag;
    uint32_t length;
    size_t offset; // of the value in the input
};

} // namespace

TEST(TlvFinderTest, ItemsPointIntoTheParsedBuffer)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Expected> items;
    };
    const Case cases[] = {
        {"one item", {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}, {{1, 4, 8}}},
        {"little-endian fields",
         {0x01, 0x02, 0x03, 0x84, 0x02, 0, 0, 0, 0xAA, 0xBB},
         {{0x84030201u, 2, 8}}},
        {"two items",
         {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x55, 0x20, 0, 0, 0, 0x02, 0, 0, 0, 0x66, 0x77},
         {{0x10, 1, 8}, {0x20, 2, 17}}},
        {"empty values, last and in between",
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x99, 0x03, 0, 0, 0, 0, 0, 0, 0},
         {{1, 0, 8}, {2, 1, 16}, {3, 0, 25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTLVFinder finder(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(finder.GetCount(), int(c.items.size()));
        ASSERT_EQ(finder.GetItems().GetLength(), finder.GetCount());
        for (size_t i = 0; i < c.items.size(); ++i) {
            const ZEL::TLVITEM& item = finder.GetItems().GetData()[i];
            EXPECT_EQ(item.tag, c.items[i].tag) << i;
            EXPECT_EQ(item.length, c.items[i].length) << i;
            EXPECT_EQ(item.value, c.bytes.data() + c.items[i].offset) << i;
        }
    }
}

TEST(TlvFinderTest, MalformedOrEmptyInputThrowsInvalidData)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"7 bytes", {0x01, 0, 0, 0, 0, 0, 0}},
        {"value one byte short", {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
        {"length 0xFFFFFFFF", {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
        {"length 0xFFFFFFF8 over an 8-byte tail", {0x01, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"partial header after an item", {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xAA, 0x02, 0, 0}},
        {"second item too long", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0xAA}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseCode(c.bytes), ZEL::ZEL_E_INVALIDDATA) << c.name;

    try {
        const ZEL::CByteBuffer empty;
        CTLVFinder finder(empty);
        ADD_FAILURE() << "an empty buffer was accepted";
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), ZEL::ZEL_E_INVALIDDATA);
    }
    EXPECT_EQ(ParseCode(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}), 0) << "a lone empty item is well formed";
}

TEST(TlvFinderTest, BufferFormFindAndArguments)
{
    const unsigned char bytes[] = {0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x11, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0x22};
    ZEL::CByteBuffer buffer(bytes, int(sizeof(bytes)));
    CTLVFinder finder(buffer);
    ASSERT_EQ(finder.GetCount(), 2);
    EXPECT_EQ(finder[1].value, buffer.GetData() + 17);

    const ZEL::TLVITEM* found = finder.Find(9);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value[0], 0x22);
    EXPECT_EQ(finder.Find(8), nullptr);

    EXPECT_THROW(finder[2], ZEL::CZelException);
    try {
        CTLVFinder invalid(nullptr, 8);
        ADD_FAILURE() << "null data accepted";
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), ZEL::ZEL_E_INVALIDARG);
    }
}
