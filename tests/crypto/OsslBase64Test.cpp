// Base64 against openssl base64, the capacity rules and malformed input.
#include "OsslHelpers.h"

#include "OpensslTool.h"

#include <gtest/gtest.h>

#include <string>

using test::ByteString;

namespace {

ByteString Text(const std::string& text) { return ByteString(text.begin(), text.end()); }

ByteString Encode(const ByteString& in)
{
    unsigned int length = 0;
    Ossl_Base64Encode(in.data(), unsigned(in.size()), nullptr, &length);
    ByteString out(length);
    Ossl_Base64Encode(in.data(), unsigned(in.size()), out.data(), &length);
    out.resize(length);
    return out;
}

} // namespace

TEST(OsslBase64, EncodingEqualsOpensslBase64ByteForByte)
{
    test::TempDir dir;
    for (size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 1000}) {
        const ByteString data = test::Counting(size, unsigned(size));
        test::WriteBytes(dir.File("in"), data);
        ASSERT_TRUE(test::RunOpenssl("base64 -e -in " + dir.File("in") + " -out " + dir.File("out")));
        EXPECT_EQ(test::ReadBytes(dir.File("out")), Encode(data)) << size;
    }
    EXPECT_EQ(65u, Encode(ByteString(48, 0xFF)).size());
    EXPECT_EQ(Text("QUJD\n"), Encode(Text("ABC")));
}

TEST(OsslBase64, EncodeTreatsTheLengthAsCapacity)
{
    const ByteString data = test::Counting(49);
    unsigned int length = 12345;
    EXPECT_EQ(0, Ossl_Base64Encode(data.data(), 49, nullptr, &length)) << "the result is always 0";
    ASSERT_EQ(65u + 5u, length);

    ByteString out(80, 0xEE);
    length = 69;
    Ossl_Base64Encode(data.data(), 49, out.data(), &length);
    EXPECT_EQ(70u, length);
    EXPECT_EQ(ByteString(80, 0xEE), out) << "nothing written into a short buffer";

    length = 70;
    Ossl_Base64Encode(data.data(), 49, out.data(), &length);
    EXPECT_EQ(70u, length);
    EXPECT_EQ(0xEE, out[70]);
    EXPECT_EQ('\n', out[69]);

    length = 5;
    Ossl_Base64Encode(nullptr, 3, out.data(), &length);
    EXPECT_EQ(0u, length);
}

TEST(OsslBase64, DecodesWithOrWithoutLineBreaks)
{
    const ByteString data = test::Counting(200, 0x80);
    ByteString encoded = Encode(data);
    std::string crlf;
    for (unsigned char c : encoded)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, char(c));
    ByteString flat;
    for (unsigned char c : encoded)
        if (c != '\n')
            flat.push_back(c);
    for (const ByteString& input : {encoded, Text(crlf), flat}) {
        unsigned int length = 0;
        ASSERT_EQ(1, Ossl_Base64Decode(input.data(), unsigned(input.size()), nullptr, &length));
        ASSERT_EQ(200u, length);
        ByteString out(200);
        ASSERT_EQ(1, Ossl_Base64Decode(input.data(), unsigned(input.size()), out.data(), &length));
        EXPECT_EQ(data, out);
    }
    unsigned int length = 7;
    EXPECT_EQ(1, Ossl_Base64Decode(nullptr, 0, nullptr, &length));
    EXPECT_EQ(0u, length);
}

TEST(OsslBase64, DecodeTreatsTheLengthAsCapacity)
{
    const ByteString in = Text("QUJDRA==");
    ByteString out(8, 0xEE);
    unsigned int length = 3;
    EXPECT_EQ(0, Ossl_Base64Decode(in.data(), unsigned(in.size()), out.data(), &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(ByteString(8, 0xEE), out);
    length = 4;
    EXPECT_EQ(1, Ossl_Base64Decode(in.data(), unsigned(in.size()), out.data(), &length));
    EXPECT_EQ(Text("ABCD"), ByteString(out.begin(), out.begin() + 4));
}

TEST(OsslBase64, MalformedInputIsAFailure)
{
    for (const char* text : {"QQ", "QUJ", "Q===", "=QUJ", "QUJD@", "QU JD!", "QQ==QQ==", "QQ=A", "QUJD-", "QQ==\nQ"}) {
        const ByteString in = Text(text);
        ByteString out(16, 0xEE);
        unsigned int length = 16;
        EXPECT_EQ(0, Ossl_Base64Decode(in.data(), unsigned(in.size()), out.data(), &length)) << text;
        EXPECT_EQ(ByteString(16, 0xEE), out) << text;
    }
    unsigned int length = 16;
    EXPECT_EQ(0, Ossl_Base64Decode(nullptr, 4, nullptr, &length));
    EXPECT_EQ(0, Ossl_Base64Decode(reinterpret_cast<const unsigned char*>("QQ=="), 4, nullptr, nullptr));
}
