// Our SM3 (the class and the SM3 digest handle) against the published
// examples and OpenSSL's SM3, and the chaining state Ossl_DigestUpdateEx
// exports for it.
#include "OsslHelpers.h"
#include "Sm3.h"

#include "HexBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using Kavix::Ossl::Sm3;
using test::ByteString;
using test::HexBytes;
using test::HexText;

namespace {

const char kAbcDigest[] = "66C7F0F4 62EEEDD9 D1F2D46B DC10E4E2 4167C487 5CF2F7A2 297DA02B 8F4BA8E0";
const char kAbcd16Digest[] = "DEBE9FF9 2275B8A1 38604889 C18E5A4D 6FDB70E5 387E5765 293DCBA3 9C0C5732";
const char kAbcd16[] = "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd";
const char kIv[] = "7380166F 4914B2B9 172442D7 DA8A0600 A96F30BC 163138AA E38DEE4D B0FB0E4E";

ByteString Text(const std::string& s) { return ByteString(s.begin(), s.end()); }

// Bytes without a short period, so that a block mixed up with another shows.
ByteString Data(size_t length)
{
    ByteString data(length);
    uint32_t x = 0x12345678;
    for (unsigned char& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 23);
    }
    return data;
}

// The message with SM3 padding: 0x80, zeros to 56 bytes into the last block,
// the bit length as 64 bits big-endian.
ByteString Padded(const ByteString& message)
{
    ByteString m = message;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    const uint64_t bits = uint64_t(message.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        m.push_back(static_cast<unsigned char>(bits >> shift));
    return m;
}

ByteString OpenSslSm3(const ByteString& data)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EXPECT_NE(md, nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &length, md, nullptr));
    EVP_MD_free(md);
    return ByteString(out, out + length);
}

ByteString ClassSm3(const ByteString& data)
{
    Sm3 sm3;
    sm3.Init();
    sm3.Update(data.data(), data.size());
    ByteString out(Sm3::kDigestBytes);
    sm3.Final(out.data());
    return out;
}

ByteString Words(const uint32_t words[8])
{
    ByteString out;
    for (int i = 0; i < 8; ++i)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(words[i] >> shift));
    return out;
}

// Piece sizes that straddle block boundaries in every way, used in turn.
const size_t kPieces[] = {1, 3, 7, 13, 31, 63, 64, 65, 127, 5};

// The data through an SM3 handle in odd pieces, Ossl_DigestUpdate and
// Ossl_DigestUpdateEx taking turns; the state exported last goes to *state.
ByteString HandleSm3(const ByteString& data, ByteString* state = nullptr)
{
    void* handle = nullptr;
    EXPECT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    unsigned char exported[64];
    unsigned int exportedLength = 0;
    EXPECT_EQ(1, Ossl_DigestUpdateEx(handle, nullptr, 0, exported, &exportedLength));
    size_t done = 0;
    for (size_t turn = 0; done < data.size(); ++turn) {
        const size_t n = std::min(kPieces[turn % (sizeof(kPieces) / sizeof(kPieces[0]))], data.size() - done);
        if (turn % 2 == 0)
            EXPECT_EQ(1, Ossl_DigestUpdate(handle, data.data() + done, unsigned(n)));
        else
            EXPECT_EQ(1, Ossl_DigestUpdateEx(handle, data.data() + done, unsigned(n), exported, &exportedLength));
        done += n;
    }
    EXPECT_EQ(1, Ossl_DigestUpdateEx(handle, nullptr, 0, exported, &exportedLength));
    EXPECT_EQ(32u, exportedLength);
    if (state != nullptr)
        *state = ByteString(exported, exported + exportedLength);
    unsigned char out[64];
    unsigned int length = 0;
    EXPECT_EQ(1, Ossl_DigestFinal(handle, out, &length));
    return ByteString(out, out + length);
}

} // namespace

TEST(Sm3, PublishedExamples)
{
    const std::pair<std::string, const char*> cases[] = {
        {"abc", kAbcDigest},
        {kAbcd16, kAbcd16Digest},
    };
    for (const auto& c : cases) {
        const ByteString expected = HexBytes(c.second);
        EXPECT_EQ(expected, ClassSm3(Text(c.first))) << c.first;
        EXPECT_EQ(expected, HandleSm3(Text(c.first))) << c.first;
    }
}

TEST(Sm3, MatchesOpenSslAroundThePaddingBoundaries)
{
    // 55 still takes padding and length in one block, 56 needs a second one.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
        const ByteString data = Data(length);
        const ByteString expected = OpenSslSm3(data);
        EXPECT_EQ(expected, ClassSm3(data)) << length;
        EXPECT_EQ(expected, HandleSm3(data)) << length;
    }
}

TEST(Sm3, ClassStartsAgainAfterFinal)
{
    Sm3 sm3;
    sm3.Init();
    const ByteString junk = Data(100);
    sm3.Update(junk.data(), junk.size());
    unsigned char out[32];
    sm3.Final(out);
    sm3.Init();
    sm3.Update(reinterpret_cast<const unsigned char*>("ab"), 2);
    sm3.Update(nullptr, 0);
    sm3.Update(reinterpret_cast<const unsigned char*>("c"), 1);
    sm3.Final(out);
    EXPECT_EQ(HexBytes(kAbcDigest), ByteString(out, out + 32));
}

TEST(Sm3State, NothingFedExportsTheInitialValue)
{
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    unsigned char state[64];
    unsigned int length = 0;
    ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, nullptr, 0, state, &length));
    ASSERT_EQ(32u, length);
    EXPECT_EQ(HexBytes(kIv), ByteString(state, state + 32));
    EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, nullptr));

    Sm3 sm3;
    sm3.Init();
    uint32_t words[8];
    sm3.State(words);
    EXPECT_EQ(HexBytes(kIv), Words(words));
}

TEST(Sm3State, APaddedMessageLeavesItsDigestAsTheState)
{
    // "abc" padded by hand: one block, 24 bits.
    const ByteString abcBlock = HexBytes("61626380" + std::string(2 * 52, '0') + "0000000000000018");
    ASSERT_EQ(abcBlock, Padded(Text("abc")));
    ByteString state;
    HandleSm3(abcBlock, &state);
    EXPECT_EQ(HexBytes(kAbcDigest), state);

    // Once the state is read, more than a block of data must move it on,
    // less than a block must not.
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    unsigned char exported[64];
    unsigned int length = 0;
    ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, abcBlock.data(), 64, exported, &length));
    EXPECT_EQ(HexBytes(kAbcDigest), ByteString(exported, exported + length));
    ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, abcBlock.data(), 63, exported, &length));
    EXPECT_EQ(HexBytes(kAbcDigest), ByteString(exported, exported + length));
    ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, abcBlock.data() + 63, 1, exported, &length));
    EXPECT_NE(HexBytes(kAbcDigest), ByteString(exported, exported + length));
    EXPECT_EQ(1, Ossl_DigestFinal(handle, nullptr, nullptr));

    // Two blocks, and for every length the state after the padded message is
    // OpenSSL's digest of the message.
    HandleSm3(Padded(Text(kAbcd16)), &state);
    EXPECT_EQ(HexBytes(kAbcd16Digest), state);
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 1000, 100000}) {
        const ByteString message = Data(n);
        HandleSm3(Padded(message), &state);
        EXPECT_EQ(OpenSslSm3(message), state) << n;
    }
}

TEST(Sm3State, HandleExportsWhatTheClassReportsAfterEveryPiece)
{
    // Whole blocks in one piece, then pieces that leave bytes buffered.
    const ByteString data = Data(337);
    Sm3 reference;
    reference.Init();
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    size_t done = 0;
    for (size_t n : {size_t(192), size_t(1), size_t(62), size_t(1), size_t(65), size_t(16)}) {
        unsigned char state[64];
        unsigned int length = 0;
        ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, data.data() + done, unsigned(n), state, &length));
        reference.Update(data.data() + done, n);
        done += n;
        uint32_t words[8];
        reference.State(words);
        ASSERT_EQ(32u, length);
        EXPECT_EQ(HexText(Words(words)), HexText(ByteString(state, state + length))) << "after " << done;
    }
    unsigned char out[64];
    unsigned int length = 0;
    ASSERT_EQ(1, Ossl_DigestFinal(handle, out, &length));
    ASSERT_EQ(data.size(), done);
    EXPECT_EQ(OpenSslSm3(data), ByteString(out, out + length));
}

TEST(Sm3State, RefusedUpdateExFeedsNothing)
{
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&handle, OSSL_HASH_SM3));
    const unsigned char zzz[] = {'z', 'z', 'z'};
    unsigned char state[64];
    unsigned int length = 0;
    EXPECT_EQ(0, Ossl_DigestUpdateEx(handle, zzz, 3, nullptr, &length));
    EXPECT_EQ(0, Ossl_DigestUpdateEx(handle, zzz, 3, state, nullptr));
    EXPECT_EQ(0, Ossl_DigestUpdateEx(handle, nullptr, 3, state, &length));
    EXPECT_EQ(0, Ossl_DigestUpdateEx(nullptr, zzz, 3, state, &length));
    ASSERT_EQ(1, Ossl_DigestUpdateEx(handle, reinterpret_cast<const unsigned char*>("abc"), 3, state, &length));
    unsigned char out[64];
    ASSERT_EQ(1, Ossl_DigestFinal(handle, out, &length));
    EXPECT_EQ(HexBytes(kAbcDigest), ByteString(out, out + length));
}
