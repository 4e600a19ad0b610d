// The transaction-data message parsers against well-formed and malformed
// messages in both forms.
#include "KeslMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using Drem::KESLTransDataParse;

std::string TextElement(const std::string& tag, const std::string& value)
{
    char length[16];
    std::snprintf(length, sizeof(length), "%010zu", value.size());
    return tag + length + value;
}

std::string TextMessage(const std::string& v21, const std::string& v22, const std::string& v23)
{
    const std::string inner = TextElement("21", v21) + TextElement("22", v22) + TextElement("23", v23);
    return TextElement("11", inner);
}

std::string BinaryElement(unsigned char tag, const std::string& value, uint32_t length)
{
    std::string e(1, char(tag));
    e += std::string(4, '\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        e += char((length >> shift) & 0xFF);
    return e + value;
}

std::string BinaryElement(unsigned char tag, const std::string& value)
{
    return BinaryElement(tag, value, uint32_t(value.size()));
}

std::string BinaryMessage(const std::string& v21, const std::string& v22, const std::string& v23)
{
    const std::string inner = BinaryElement(0x21, v21) + BinaryElement(0x23, v23) + BinaryElement(0x22, v22);
    return BinaryElement(0x11, inner);
}

struct Parsed {
    int result = -1;
    int kind = -1;
    std::string value21;
    std::string element22;
    size_t offset = 99;
};

Parsed Parse(int form, const std::string& message)
{
    Parsed p;
    unsigned char* v21 = nullptr;
    unsigned char* e22 = nullptr;
    size_t l21 = 99, s22 = 99;
    p.result = KESLTransDataParse(form, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  &p.kind, &v21, &l21, &e22, &s22, &p.offset);
    std::unique_ptr<unsigned char[]> own21(v21), own22(e22);
    if (p.result == 1) {
        p.value21.assign(reinterpret_cast<char*>(v21), l21);
        EXPECT_EQ(v21[l21], 0) << "value 21 is followed by zero bytes";
        EXPECT_EQ(v21[l21 + 1], 0);
        p.element22.assign(reinterpret_cast<char*>(e22), s22);
    } else {
        EXPECT_EQ(v21, nullptr);
        EXPECT_EQ(e22, nullptr);
        EXPECT_EQ(l21, 0u);
        EXPECT_EQ(s22, 0u);
        EXPECT_EQ(p.kind, 0);
    }
    return p;
}

TEST(KeslTextMessage, SmallestExampleParses)
{
    const std::string m = "11" "0000000039" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C";
    ASSERT_EQ(m.size(), 51u);
    const Parsed p = Parse(0, m);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.kind, Drem::kKeslText);
    EXPECT_EQ(p.value21, "A");
    EXPECT_EQ(p.element22, "22" "0000000001" "B");
    EXPECT_EQ(p.offset, 0u);
}

TEST(KeslTextMessage, LengthFieldsAreExactlyTenCharacters)
{
    // a value starting with digits must not run into the length field
    const std::string m = TextMessage("12345", "0000000099", "");
    const Parsed p = Parse(7, m); // any form but 1 reads text
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.value21, "12345");
    EXPECT_EQ(p.element22, "22" "0000000010" "0000000099");
}

TEST(KeslTextMessage, EmptyValuesAreWellFormed)
{
    const Parsed p = Parse(0, TextMessage("", "", ""));
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.value21, "");
    EXPECT_EQ(p.element22, "22" "0000000000");
}

TEST(KeslTextMessage, MalformedMessagesAreRefused)
{
    const std::string good = TextMessage("A", "B", "C");
    struct Case {
        const char* what;
        std::string message;
    };
    const Case cases[] = {
        {"outer length one too large", "11" "0000000040" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        {"outer length one too small", "11" "0000000038" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        {"47 bytes", "11" "0000000035" "21" "0000000000" "22" "0000000000" "23" "0000000000"},
        {"trailing byte", good + "X"},
        {"wrong outer tag", "12" + good.substr(2)},
        {"binary tag in text form", "\x11" + good.substr(1)},
        {"order 21 23 22", TextElement("11", TextElement("21", "A") + TextElement("23", "C") + TextElement("22", "B"))},
        {"order 22 21 23", TextElement("11", TextElement("22", "B") + TextElement("21", "A") + TextElement("23", "C"))},
        {"23 missing", TextElement("11", TextElement("21", "A") + TextElement("22", "B") + TextElement("24", "C"))},
        {"21 length past the end", "11" "0000000039" "21" "0000009999" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        {"22 length past the end", "11" "0000000039" "21" "0000000001" "A" "22" "9999999999" "B" "23" "0000000001" "C"},
        {"23 length past the end", "11" "0000000039" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000002" "C"},
        {"23 value longer than its length", "11" "0000000039" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000000" "CC"},
        {"blank in a length", "11" "0000000039" "21" " 000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        {"sign in a length", "11" "0000000039" "21" "+000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        {"letter in the outer length", "11" "00000000x9" "21" "0000000001" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
        // inner lengths that only add up modulo 2^32
        {"wrapping lengths", "11" "0000000039" "21" "4294967297" "A" "22" "0000000001" "B" "23" "0000000001" "C"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(0, c.message).result, 0) << c.what;
}

TEST(KeslTextMessage, EveryTruncationIsRefused)
{
    const std::string good = TextMessage("value 21", "value 22", "value 23");
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(Parse(0, good.substr(0, n)).result, 0) << n << " bytes";
}

TEST(KeslBinaryMessage, WellFormedMessageParses)
{
    const std::string m = BinaryMessage("21-value", "22", "twenty-three");
    const Parsed p = Parse(1, m);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.kind, Drem::kKeslBinary);
    EXPECT_EQ(p.value21, "21-value");
    EXPECT_EQ(p.element22, BinaryElement(0x22, "22"));
    EXPECT_EQ(p.offset, 8u + 12u + 27u);
    EXPECT_EQ(m.substr(p.offset, p.element22.size()), p.element22);
}

TEST(KeslBinaryMessage, MalformedMessagesAreRefused)
{
    const std::string inner = BinaryElement(0x21, "A") + BinaryElement(0x23, "C") + BinaryElement(0x22, "B");
    struct Case {
        const char* what;
        std::string message;
    };
    const Case cases[] = {
        {"order 21 22 23", BinaryElement(0x11, BinaryElement(0x21, "A") + BinaryElement(0x22, "B") +
                                                   BinaryElement(0x23, "C"))},
        {"outer length one too large", BinaryElement(0x11, inner, uint32_t(inner.size() + 1)) },
        {"outer length one too small", BinaryElement(0x11, inner, uint32_t(inner.size() - 1))},
        {"trailing byte", BinaryElement(0x11, inner) + "X"},
        {"wrong outer tag", BinaryElement(0x12, inner)},
        {"text message in binary form", TextMessage("A", "B", "C")},
        {"21 length past the end", BinaryElement(0x11, BinaryElement(0x21, "A", 0xFFFFFFFF) + BinaryElement(0x23, "C") +
                                                           BinaryElement(0x22, "B"))},
        {"23 length past the end", BinaryElement(0x11, BinaryElement(0x21, "A") + BinaryElement(0x23, "C", 0xFFFFFFF0) +
                                                           BinaryElement(0x22, "B"))},
        {"22 length past the end", BinaryElement(0x11, BinaryElement(0x21, "A") + BinaryElement(0x23, "C") +
                                                           BinaryElement(0x22, "B", 2))},
        {"only the outer head", BinaryElement(0x11, "")},
        {"empty", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(1, c.message).result, 0) << c.what;
}

TEST(KeslBinaryMessage, EveryTruncationIsRefused)
{
    const std::string good = BinaryMessage("value 21", "value 22", "value 23");
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(Parse(1, good.substr(0, n)).result, 0) << n << " bytes";
}

TEST(KeslParse, NullMessageAndOptionalOutputs)
{
    int kind = -1;
    EXPECT_EQ(KESLTransDataParse(0, nullptr, 51, &kind, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kind, 0);
    const std::string m = TextMessage("A", "B", "C");
    EXPECT_EQ(KESLTransDataParse(0, reinterpret_cast<const unsigned char*>(m.data()), m.size(), &kind, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(kind, Drem::kKeslText);
}

struct Split {
    int result;
    std::string whole;
    std::string value22;
};

Split SplitText(const std::string& message)
{
    const unsigned char* whole = nullptr;
    const unsigned char* v22 = nullptr;
    size_t wholeLength = 0, length22 = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    Split s{ParseTLV_KESL(data, message.size(), &whole, &wholeLength, &v22, &length22), {}, {}};
    if (s.result == 1) {
        EXPECT_EQ(whole, data);
        EXPECT_GE(v22, data);
        EXPECT_LE(v22 + length22, data + message.size());
        s.whole.assign(reinterpret_cast<const char*>(whole), wholeLength);
        s.value22.assign(reinterpret_cast<const char*>(v22), length22);
    }
    return s;
}

TEST(KeslSplitter, FindsWholeMessageAndValue22)
{
    const std::string m = TextMessage("0123456789", "the 22 value", "c");
    const Split s = SplitText(m);
    ASSERT_EQ(s.result, 1);
    EXPECT_EQ(s.whole, m);
    EXPECT_EQ(s.value22, "the 22 value");
}

TEST(KeslSplitter, RefusesMissingTagsAndOverlongValues)
{
    const std::string good = TextMessage("A", "B", "C");
    struct Case {
        const char* what;
        std::string message;
    };
    const Case cases[] = {
        {"21 not at offset 12", "11" "0000000039" "23" + good.substr(14)},
        {"22 does not follow 21", TextElement("11", TextElement("21", "A") + TextElement("23", "C"))},
        {"21 length past the end", "11" "0000000039" "21" "0000000100" "A"},
        {"22 length past the end", "11" "0000000039" "21" "0000000001" "A" "22" "0000000005" "B"},
        {"22 head cut", good.substr(0, 30)},
        {"letter in the 22 length", "11" "0000000039" "21" "0000000001" "A" "22" "00000000O1" "B"},
        {"empty", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitText(c.message).result, 0) << c.what;
    for (size_t n = 0; n <= 37; ++n) // up to the end of the 22 head
        EXPECT_EQ(SplitText(good.substr(0, n)).result, 0) << n << " bytes";
}

} // namespace
