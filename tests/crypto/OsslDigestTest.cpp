// Digest handles, chaining-state export, DigestInfo and hash-flag NIDs,
// checked against OpenSSL's EVP one-shot digests and published values.
#include "OsslHelpers.h"

#include "HexBytes.h"
#include "OpensslTool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <string>
#include <vector>

using test::ByteString;
using test::HexBytes;

namespace {

struct DigestCase {
    int type;
    const char* name;
    unsigned int size;
};

const DigestCase kDigests[] = {
    {OSSL_HASH_MD5, "MD5", 16},       {OSSL_HASH_SHA1, "SHA1", 20},     {OSSL_HASH_SHA256, "SHA256", 32},
    {OSSL_HASH_SHA384, "SHA384", 48}, {OSSL_HASH_SHA512, "SHA512", 64}, {OSSL_HASH_SM3, "SM3", 32},
};

ByteString Reference(const char* name, const ByteString& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &length, md, nullptr));
    EVP_MD_free(md);
    return ByteString(out, out + length);
}

// Runs a whole digest through the handle, fed in pieces of the given size.
ByteString Digest(int type, const ByteString& data, size_t piece)
{
    void* handle = nullptr;
    EXPECT_EQ(1, Ossl_DigestInit(&handle, type));
    for (size_t done = 0; done < data.size(); done += piece) {
        const size_t n = std::min(piece, data.size() - done);
        EXPECT_EQ(1, Ossl_DigestUpdate(handle, data.data() + done, unsigned(n)));
    }
    unsigned char out[64];
    unsigned int length = 0;
    EXPECT_EQ(1, Ossl_DigestFinal(handle, out, &length));
    return ByteString(out, out + length);
}

} // namespace

TEST(OsslDigest, EveryTypeMatchesOpenSslWhateverTheUpdateSizes)
{
    const ByteString data = test::Counting(1000);
    for (const DigestCase& c : kDigests) {
        const ByteString expected = Reference(c.name, data);
        ASSERT_EQ(c.size, expected.size());
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(127), size_t(1000)})
            EXPECT_EQ(expected, Digest(c.type, data, piece)) << c.name << " piece " << piece;
        EXPECT_EQ(Reference(c.name, {}), Digest(c.type, {}, 1)) << c.name << " empty";
    }
}

TEST(OsslDigest, Sm3IsTheStandardSm3)
{
    const ByteString abc = {'a', 'b', 'c'};
    EXPECT_EQ(HexBytes("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
              Digest(OSSL_HASH_SM3, abc, 3));
}

TEST(OsslDigest, TypesWithoutDigestGiveNoHandle)
{
    for (int type : {0, 1, 7, 9, 25, -1}) {
        void* handle = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(0, Ossl_DigestInit(&handle, type)) << type;
        EXPECT_EQ(nullptr, handle) << type;
    }
    EXPECT_EQ(0, Ossl_DigestInit(nullptr, OSSL_HASH_SHA256));
}

TEST(OsslDigest, FinalWithoutOutputAbandonsTheDigest)
{
    // Run under the sanitizer build, a handle left behind shows as a leak.
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SHA512));
    ASSERT_EQ(1, Ossl_DigestUpdate(handle, reinterpret_cast<const unsigned char*>("x"), 1));
    unsigned int length = 77;
    EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, &length));
    EXPECT_EQ(77u, length);
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, nullptr));
}

TEST(OsslDigest, NullArgumentsAreRefused)
{
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SHA1));
    EXPECT_EQ(0, Ossl_DigestUpdate(nullptr, reinterpret_cast<const unsigned char*>("x"), 1));
    EXPECT_EQ(0, Ossl_DigestUpdate(handle, nullptr, 5));
    EXPECT_EQ(1, Ossl_DigestUpdate(handle, nullptr, 0));
    EXPECT_EQ(0, Ossl_DigestFinal(nullptr, nullptr, nullptr));
    EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, nullptr));
}

// A message padded by hand to whole blocks: once the handle has compressed
// it, the chaining state is the digest of the unpadded message.
ByteString PaddedAbc(int type)
{
    const bool wide = type == OSSL_HASH_SHA384 || type == OSSL_HASH_SHA512;
    const size_t block = wide ? 128 : 64;
    ByteString m = {'a', 'b', 'c', 0x80};
    m.resize(block, 0);
    if (type == OSSL_HASH_MD5)
        m[block - 8] = 24; // bit length, little-endian
    else
        m[block - 1] = 24; // bit length, big-endian
    return m;
}

TEST(OsslDigest, UpdateExWritesTheChainingStateWordsBigEndian)
{
    const ByteString abc = {'a', 'b', 'c'};
    for (const DigestCase& c : kDigests) {
        ByteString expected = Reference(c.name, abc);
        if (c.type == OSSL_HASH_MD5) // MD5 outputs its words little-endian
            for (size_t i = 0; i < expected.size(); i += 4)
                std::reverse(expected.begin() + long(i), expected.begin() + long(i) + 4);
        const unsigned int stateSize = c.type == OSSL_HASH_SHA384 ? 64 : c.size;

        const ByteString padded = PaddedAbc(c.type);
        void* handle = nullptr;
        ASSERT_EQ(1, Ossl_DigestInit(&handle, c.type));
        unsigned char state[64];
        unsigned int length = 0;
        ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, padded.data(), unsigned(padded.size()), state, &length));
        EXPECT_EQ(stateSize, length) << c.name;
        EXPECT_EQ(expected, ByteString(state, state + expected.size())) << c.name;

        // Less than a block more is only buffered: the state stays.
        unsigned char later[64];
        ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, abc.data(), 3, later, &length));
        EXPECT_EQ(ByteString(state, state + stateSize), ByteString(later, later + length)) << c.name;
        EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, nullptr));
    }
}

TEST(OsslDigestInfo, EncodesThePkcs1Prefixes)
{
    struct Case {
        int type;
        const char* prefix;
    };
    const Case cases[] = {
        {OSSL_HASH_MD5, "3020300c06082a864886f70d020505000410"},
        {OSSL_HASH_SHA1, "3021300906052b0e03021a05000414"},
        {OSSL_HASH_SHA256, "3031300d060960864801650304020105000420"},
        {OSSL_HASH_SHA384, "3041300d060960864801650304020205000430"},
        {OSSL_HASH_SHA512, "3051300d060960864801650304020305000440"},
        {OSSL_HASH_SM3, "3030300c06082a811ccf5501831105000420"},
    };
    for (const Case& c : cases) {
        const ByteString prefix = HexBytes(c.prefix);
        const ByteString digest = test::Counting(prefix.back(), 0xA0);
        unsigned int needed = 0;
        ASSERT_EQ(1, Ossl_DigestEncode(c.type, nullptr, &needed, digest.data(), unsigned(digest.size())));
        ASSERT_EQ(prefix.size() + digest.size(), needed);
        ByteString out(needed + 4, 0xEE);
        unsigned int length = 0;
        ASSERT_EQ(1, Ossl_DigestEncode(c.type, out.data(), &length, digest.data(), unsigned(digest.size())));
        ASSERT_EQ(needed, length);
        ByteString expected = prefix;
        expected.insert(expected.end(), digest.begin(), digest.end());
        expected.resize(needed + 4, 0xEE);
        EXPECT_EQ(expected, out) << c.type;

        unsigned char back[64];
        unsigned int backLength = sizeof(back);
        ASSERT_EQ(1, Ossl_DigestDecode(0, back, &backLength, out.data(), length));
        EXPECT_EQ(digest, ByteString(back, back + backLength));
    }
    unsigned int length = 0;
    unsigned char out[64];
    const unsigned char digest[32] = {};
    EXPECT_EQ(0, Ossl_DigestEncode(7, out, &length, digest, 32));
    EXPECT_EQ(0, Ossl_DigestEncode(OSSL_HASH_SHA256, out, nullptr, digest, 32));
}

TEST(OsslDigestInfo, DecodeTreatsTheLengthAsCapacity)
{
    ByteString info = HexBytes("3021300906052b0e03021a05000414");
    const ByteString digest = test::Counting(20, 1);
    info.insert(info.end(), digest.begin(), digest.end());

    unsigned int length = 0;
    EXPECT_EQ(1, Ossl_DigestDecode(0, nullptr, &length, info.data(), unsigned(info.size())));
    EXPECT_EQ(20u, length);

    ByteString small(19, 0x5A);
    length = 19;
    EXPECT_EQ(0, Ossl_DigestDecode(0, small.data(), &length, info.data(), unsigned(info.size())));
    EXPECT_EQ(20u, length);
    EXPECT_EQ(ByteString(19, 0x5A), small);

    ByteString exact(20);
    length = 20;
    EXPECT_EQ(1, Ossl_DigestDecode(0, exact.data(), &length, info.data(), unsigned(info.size())));
    EXPECT_EQ(digest, exact);
}

TEST(OsslDigestInfo, DecodeRefusesWhatIsNoDigestInfo)
{
    ByteString good = HexBytes("3021300906052b0e03021a05000414");
    const ByteString digest(20, 0x11);
    good.insert(good.end(), digest.begin(), digest.end());
    ByteString trailing = good;
    trailing.push_back(0);
    ByteString truncated(good.begin(), good.end() - 1);
    const ByteString garbage = HexBytes("0404DEADBEEF");
    for (const ByteString& der : {trailing, truncated, garbage}) {
        unsigned char out[64];
        unsigned int length = sizeof(out);
        EXPECT_EQ(0, Ossl_DigestDecode(0, out, &length, der.data(), unsigned(der.size()))) << test::HexText(der);
        EXPECT_EQ(unsigned(sizeof(out)), length);
    }
    unsigned int length = 64;
    EXPECT_EQ(0, Ossl_DigestDecode(0, nullptr, &length, nullptr, 10));
}

TEST(OsslDigest, HashFlagsGiveSignatureNids)
{
    const int sm2WithSm3 = OBJ_txt2nid("1.2.156.10197.1.501");
    ASSERT_NE(NID_undef, sm2WithSm3);
    const std::pair<unsigned int, int> cases[] = {
        {0x10000, 8},         {0x20000, 65},        {0x40000, 668}, {0x80000, 669},
        {0x100000, 670},      {0x800000, sm2WithSm3}, {0, sm2WithSm3}, {0x30000, sm2WithSm3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Ossl_GetHashNID(c.first)) << std::hex << c.first;
}

TEST(AlgDigest, SelectorPicksTheFirstBitInOrder)
{
    const ByteString data = test::Counting(300);
    const std::pair<unsigned int, const char*> cases[] = {
        {0, "MD5"},       {1, "MD5"},       {0x02, "SHA1"},   {0x3E, "SHA1"},  {0x04, "SHA256"},
        {0x24, "SHA256"}, {0x08, "SHA384"}, {0x10, "SHA512"}, {0x30, "SHA512"}, {0x20, "SM3"},
    };
    for (const auto& c : cases) {
        unsigned char out[64];
        const ByteString expected = Reference(c.second, data);
        EXPECT_EQ(expected.size(), ALG_Digest(data.data(), unsigned(data.size()), out, c.first)) << c.first;
        EXPECT_EQ(expected, ByteString(out, out + expected.size())) << c.first;
    }
    unsigned char out[64];
    EXPECT_EQ(0u, ALG_Digest(nullptr, 4, out, 0));
    EXPECT_EQ(0u, ALG_Digest(data.data(), 4, nullptr, 0));
}
