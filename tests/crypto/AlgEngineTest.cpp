// ALG_Encrypt and ALG_Decrypt, and the AES stream functions beneath them,
// against the openssl command-line program.
#include "AesStream.h"
#include "OsslHelpers.h"

#include "OpensslTool.h"

#include <gtest/gtest.h>

#include <string>

using test::ByteString;
using namespace Kavix::Ossl;

namespace {

constexpr unsigned int kFailed = 0xFFFFFFFFu;
constexpr unsigned int kNoPad = 0x80000000u;

class AlgEngine : public ::testing::Test {
protected:
    // openssl enc with an all-zero IV (none for ECB).
    ByteString Reference(const std::string& cipher, const ByteString& key, const ByteString& in, bool pad,
                         size_t ivLength)
    {
        test::WriteBytes(m_dir.File("in"), in);
        const std::string arguments = "enc -e -" + cipher + " -provider legacy -provider default -K " +
                                      test::PlainHex(key) +
                                      (ivLength ? " -iv " + test::PlainHex(ByteString(ivLength, 0)) : "") +
                                      (pad ? "" : " -nopad") + " -in " + m_dir.File("in") + " -out " + m_dir.File("out");
        EXPECT_TRUE(test::RunOpenssl(arguments)) << arguments;
        return test::ReadBytes(m_dir.File("out"));
    }

    // ALG_Encrypt in a buffer with a block of room, then ALG_Decrypt back.
    void CheckRoundTrip(unsigned int mode, const ByteString& key, const ByteString& plain, const ByteString& expected)
    {
        ByteString data = plain;
        data.resize(plain.size() + 16, 0xCC);
        const unsigned int length = ALG_Encrypt(data.data(), unsigned(plain.size()), key.data(), mode);
        ASSERT_EQ(expected.size(), length) << std::hex << mode << " length " << plain.size();
        EXPECT_EQ(expected, ByteString(data.begin(), data.begin() + length)) << std::hex << mode;
        EXPECT_EQ(plain.size(), ALG_Decrypt(data.data(), length, key.data(), mode)) << std::hex << mode;
        EXPECT_EQ(plain, ByteString(data.begin(), data.begin() + long(plain.size()))) << std::hex << mode;
    }

    test::TempDir m_dir;
};

} // namespace

TEST_F(AlgEngine, ModesUsedByTheTokenCoreMatchOpenssl)
{
    const ByteString key16 = test::Counting(16, 0x40);
    for (size_t length : {size_t(0), size_t(8), size_t(13), size_t(32)}) {
        const ByteString plain = test::Counting(length, 5);
        CheckRoundTrip(5, key16, plain, Reference("des-ede-cbc", key16, plain, true, 8));
        if (length % 8 == 0) {
            CheckRoundTrip(kNoPad | 5, key16, plain, Reference("des-ede-cbc", key16, plain, false, 8));
            CheckRoundTrip(kNoPad | 6, key16, plain, Reference("des-ede", key16, plain, false, 0));
            CheckRoundTrip(kNoPad | 2, key16, plain, Reference("des-ecb", ByteString(key16.begin(), key16.begin() + 8),
                                                               plain, false, 0));
        }
    }
}

TEST_F(AlgEngine, PaddingAddsAWholeBlockToAFullInput)
{
    const ByteString key = test::Counting(16, 1);
    ByteString data(48, 0x77);
    EXPECT_EQ(32u, ALG_Encrypt(data.data(), 32, key.data(), kNoPad | 5));
    data.assign(48, 0x77);
    EXPECT_EQ(40u, ALG_Encrypt(data.data(), 32, key.data(), 5));
}

TEST_F(AlgEngine, FailuresReturnAllOnesAndLeaveTheInput)
{
    const ByteString key = test::Counting(16, 1);
    ByteString data = test::Counting(28);
    EXPECT_EQ(kFailed, ALG_Encrypt(data.data(), 12, key.data(), kNoPad | 6)) << "not whole blocks";
    EXPECT_EQ(test::Counting(28), data);

    // A cipher text whose last block decrypts to no valid padding.
    ByteString bad = test::Counting(16, 0x99);
    bad.resize(24);
    const ByteString before = bad;
    EXPECT_EQ(kFailed, ALG_Decrypt(bad.data(), 16, key.data(), 5));
    EXPECT_EQ(before, bad);

    EXPECT_EQ(kFailed, ALG_Encrypt(data.data(), 8, key.data(), 0)) << "no cipher for code 0";
    EXPECT_EQ(kFailed, ALG_Encrypt(data.data(), 8, key.data(), 20));
    EXPECT_EQ(kFailed, ALG_Encrypt(nullptr, 8, key.data(), 5));
    EXPECT_EQ(kFailed, ALG_Decrypt(data.data(), 8, nullptr, 5));
}

TEST_F(AlgEngine, AesCodesAreAes128WithTheirOwnPadding)
{
    const ByteString key = test::Counting(16, 0x60);
    for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(48), size_t(100)}) {
        const ByteString plain = test::Counting(length, 3);
        CheckRoundTrip(25, key, plain, Reference("aes-128-ecb", key, plain, true, 0));
        CheckRoundTrip(26, key, plain, Reference("aes-128-cbc", key, plain, true, 16));
        if (length % 16 == 0) {
            CheckRoundTrip(kNoPad | 25, key, plain, Reference("aes-128-ecb", key, plain, false, 0));
            CheckRoundTrip(kNoPad | 26, key, plain, Reference("aes-128-cbc", key, plain, false, 16));
        } else {
            ByteString data = plain;
            data.resize(length + 16);
            EXPECT_EQ(kFailed, ALG_Encrypt(data.data(), unsigned(length), key.data(), kNoPad | 26));
        }
    }
}

namespace {

// Streams the input through the AES functions in pieces of the given size.
bool Stream(int direction, int keyType, const ByteString& key, const ByteString& iv, const ByteString& in,
            size_t piece, ByteString& out)
{
    void* context = nullptr;
    if (Ossl_CipherInit_AES(&context, keyType, key.data(), int(key.size()), iv.data(), int(iv.size()), direction) != 1)
        return false;
    out.clear();
    for (size_t done = 0; done < in.size(); done += piece) {
        const size_t n = std::min(piece, in.size() - done);
        unsigned char chunk[128 + 16];
        int produced = -1;
        if (Ossl_CipherUpdate_AES(context, chunk, &produced, in.data() + done, int(n)) != 1) {
            Ossl_CipherFinal_AES(context, nullptr, nullptr);
            return false;
        }
        out.insert(out.end(), chunk, chunk + produced);
    }
    unsigned char last[16];
    int produced = -1;
    if (Ossl_CipherFinal_AES(context, last, &produced) != 1)
        return false;
    out.insert(out.end(), last, last + produced);
    return true;
}

} // namespace

TEST_F(AlgEngine, AesStreamGivesTheSameResultWhateverThePieces)
{
    const ByteString plain = test::Counting(77, 9);
    const ByteString iv = test::Counting(16, 0xA0);
    for (size_t keyLength : {size_t(16), size_t(24), size_t(32)}) {
        const ByteString key = test::Counting(keyLength, 0x10);
        const std::string name = "aes-" + std::to_string(keyLength * 8) + "-cbc";
        test::WriteBytes(m_dir.File("in"), plain);
        ASSERT_TRUE(test::RunOpenssl("enc -e -" + name + " -K " + test::PlainHex(key) + " -iv " + test::PlainHex(iv) +
                                     " -in " + m_dir.File("in") + " -out " + m_dir.File("out")));
        const ByteString expected = test::ReadBytes(m_dir.File("out"));
        for (size_t piece : {size_t(1), size_t(7), size_t(16), size_t(17), size_t(80)}) {
            ByteString cipherText, back;
            ASSERT_TRUE(Stream(1, 26, key, iv, plain, piece, cipherText)) << keyLength << "/" << piece;
            EXPECT_EQ(expected, cipherText) << keyLength << "/" << piece;
            ASSERT_TRUE(Stream(0, 26, key, iv, cipherText, piece, back)) << keyLength << "/" << piece;
            EXPECT_EQ(plain, back) << keyLength << "/" << piece;
        }
    }
}

TEST_F(AlgEngine, AesStreamChecksThePaddingOfTheLastBlock)
{
    // ECB without padding turns a chosen plain block into the cipher block
    // whose decryption the padded stream must judge.
    const ByteString key = test::Counting(16, 0x22);
    struct Case {
        ByteString lastBlock;
        bool valid;
        size_t kept;
    };
    ByteString mixed(16, 0x04);
    mixed[13] = 0x05;
    const Case cases[] = {
        {ByteString(16, 0x10), true, 0},  {ByteString(16, 0x01), true, 15}, {ByteString(16, 0x04), true, 12},
        {ByteString(16, 0x00), false, 0}, {ByteString(16, 0x11), false, 0}, {mixed, false, 0},
    };
    for (const Case& c : cases) {
        ByteString block = c.lastBlock;
        block.resize(32);
        ASSERT_EQ(16u, ALG_Encrypt(block.data(), 16, key.data(), kNoPad | 25));
        block.resize(16);
        ByteString out;
        EXPECT_EQ(c.valid, Stream(0, 25, key, {}, block, 16, out)) << test::HexText(c.lastBlock);
        if (c.valid) {
            EXPECT_EQ(ByteString(c.lastBlock.begin(), c.lastBlock.begin() + long(c.kept)), out);
        }
    }
    ByteString out;
    EXPECT_FALSE(Stream(0, 25, key, {}, test::Counting(20), 20, out)) << "not whole blocks";
    EXPECT_FALSE(Stream(0, 25, key, {}, {}, 1, out)) << "no block at all";
}

TEST_F(AlgEngine, AesStreamRefusesBadKeysAndIvs)
{
    const ByteString key(32, 1), iv(17, 2);
    void* context = reinterpret_cast<void*>(0x1);
    for (int keyLength : {0, 8, 15, 20, 33})
        EXPECT_EQ(0, Ossl_CipherInit_AES(&context, 26, key.data(), keyLength, iv.data(), 16, 1)) << keyLength;
    EXPECT_EQ(nullptr, context);
    EXPECT_EQ(0, Ossl_CipherInit_AES(&context, 26, key.data(), 16, iv.data(), 17, 1));
    EXPECT_EQ(0, Ossl_CipherInit_AES(&context, 26, key.data(), 16, iv.data(), -1, 1));
    EXPECT_EQ(0, Ossl_CipherInit_AES(&context, 26, nullptr, 16, iv.data(), 16, 1));
    EXPECT_EQ(0, Ossl_CipherInit_AES(nullptr, 26, key.data(), 16, iv.data(), 16, 1));

    // A short IV is zero-extended.
    ByteString shortIv = {1, 2, 3}, fullIv(16, 0), out1, out2;
    std::copy(shortIv.begin(), shortIv.end(), fullIv.begin());
    ASSERT_TRUE(Stream(1, 26, ByteString(16, 7), shortIv, test::Counting(40), 40, out1));
    ASSERT_TRUE(Stream(1, 26, ByteString(16, 7), fullIv, test::Counting(40), 40, out2));
    EXPECT_EQ(out2, out1);
}
