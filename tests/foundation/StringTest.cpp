// Strings and bounded formatting.
#include "StringT.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ZEL::ChTraitsEx;
using ZEL::CStringT;
using ZEL::CZelException;

namespace {

TEST(String, ConstructionAssignmentAndSharing)
{
    CStringT fromNull(static_cast<const char*>(nullptr));
    EXPECT_EQ(fromNull.GetLength(), 0);
    EXPECT_STREQ(fromNull, "");

    CStringT a("token");
    CStringT b(a);
    EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
    b += "-7";
    EXPECT_STREQ(a, "token");
    EXPECT_STREQ(b, "token-7");
    EXPECT_TRUE(b == "token-7");
    EXPECT_TRUE(a != "token-7");
    a = "x";
    EXPECT_EQ(a.GetLength(), 1);
}

TEST(String, FormatAnyLength)
{
    for (int length : {0, 1, 1000, 1023, 1024, 1025, 5000, 100000}) {
        CStringT s;
        s.Format("%s|%d", std::string(size_t(length), 'a').c_str(), 42);
        ASSERT_EQ(s.GetLength(), length + 3) << length;
        EXPECT_EQ(std::string(s).substr(size_t(length)), "|42") << length;
        EXPECT_EQ(s.GetData()[s.GetLength()], '\0');
    }
}

TEST(String, FormatMayUseItsOwnText)
{
    CStringT s("abc");
    s.Format("%s-%s-%s", static_cast<const char*>(s), static_cast<const char*>(s), std::string(2000, 'z').c_str());
    EXPECT_EQ(std::string(s), "abc-abc-" + std::string(2000, 'z'));
}

TEST(String, NullFormatThrows)
{
    CStringT s("old");
    const char* volatile format = nullptr;
    try {
        s.Format(format);
        FAIL() << "no exception";
    } catch (const CZelException& e) {
        EXPECT_EQ(e.GetCode(), ZEL::ZEL_E_INVALIDARG);
    }
    EXPECT_STREQ(s, "old");
}

TEST(CharTraits, FormatNNeverWritesPastItsRoom)
{
    struct Case {
        int room;
        const char* expected;
        int written;
    };
    const Case cases[] = {{0, "", 0}, {1, "", 0}, {4, "abc", 3}, {8, "abcdefg", 7}, {32, "abcdefghij", 10}};
    for (const Case& c : cases) {
        char area[40];
        std::memset(area, '#', sizeof(area));
        int written = ChTraitsEx<char>::FormatNP(area, c.room, "%s", "abcdefghij");
        EXPECT_EQ(written, c.written) << c.room;
        if (c.room > 0) {
            EXPECT_STREQ(area, c.expected) << c.room;
        }
        for (size_t i = size_t(c.room); i < sizeof(area); ++i)
            ASSERT_EQ(area[i], '#') << "room " << c.room << " written at " << i;
    }
}

TEST(CharTraits, PathFileNameAndStringCat)
{
    EXPECT_STREQ(ChTraitsEx<char>::SPathFindFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(ChTraitsEx<char>::SPathFindFileName("c.cpp"), "c.cpp");
    EXPECT_STREQ(ChTraitsEx<char>::SPathFindFileName("dir/"), "");
    char text[16] = "ab";
    ChTraitsEx<char>::StringCat(text, "cd");
    EXPECT_STREQ(text, "abcd");
}

} // namespace
