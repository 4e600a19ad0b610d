// SM3 and SM4 through the library's objects, against the published examples,
// and the object identifiers registered at load.
#include "ObjectIds.h"

#include "HexBytes.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <string>

namespace {

using test::ByteString;
using test::HexBytes;
using namespace Kavix::Gm;

ByteString Sm3(const std::string& message)
{
    ByteString out(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, Sm3Digest(), nullptr), 1);
    EXPECT_EQ(length, 32u);
    return out;
}

TEST(Sm3, PublishedExamples)
{
    EXPECT_EQ(Sm3("abc"), HexBytes("66C7F0F4 62EEEDD9 D1F2D46B DC10E4E2 4167C487 5CF2F7A2 297DA02B 8F4BA8E0"));
    std::string abcd16;
    for (int i = 0; i < 16; ++i)
        abcd16 += "abcd";
    EXPECT_EQ(Sm3(abcd16), HexBytes("DEBE9FF9 2275B8A1 38604889 C18E5A4D 6FDB70E5 387E5765 293DCBA3 9C0C5732"));
}

TEST(Sm3, DigestObjectIsStable)
{
    const EVP_MD* first = Sm3Digest();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, Sm3Digest());
    EXPECT_EQ(EVP_MD_get_type(first), EVP_MD_get_type(Sm3Digest()));
    EXPECT_EQ(EVP_MD_get_type(first), ObjectNid(GmObject::Sm3));
    EXPECT_EQ(EVP_MD_get_size(first), 32);
    EXPECT_EQ(EVP_MD_get_block_size(first), 64);
}

// Encrypts one block with SM4-ECB, no padding.
ByteString Sm4Block(const ByteString& key, const ByteString& block, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ByteString out(block.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, Sm4EcbCipher(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, block.data(), int(block.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

TEST(Sm4, PublishedExampleAndMillionFoldEncryption)
{
    const ByteString key = HexBytes("01234567 89ABCDEF FEDCBA98 76543210");
    const ByteString once = Sm4Block(key, key, true);
    EXPECT_EQ(once, HexBytes("681EDF34 D206965E 86B3E94F 536E4246"));
    EXPECT_EQ(Sm4Block(key, once, false), key);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, Sm4EcbCipher(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char block[16];
    std::copy(key.begin(), key.end(), block);
    for (int i = 0; i < 1000000; ++i) {
        int n = 0;
        EVP_EncryptUpdate(ctx, block, &n, block, 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ByteString(block, block + 16), HexBytes("595298C7 C6FD271F 0402F804 C33D3F66"));
}

TEST(Sm4, CbcUsesTheIvAndBlockPadding)
{
    const ByteString key = HexBytes("01234567 89ABCDEF FEDCBA98 76543210");
    const ByteString iv = HexBytes("00010203 04050607 08090A0B 0C0D0E0F");
    const ByteString plain = HexBytes("01234567 89ABCDEF FEDCBA98 76543210");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ByteString out(48);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, Sm4CbcCipher(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(n + m, 32); // a whole padding block follows
    // first block: E(P xor IV)
    ByteString x(16);
    for (int i = 0; i < 16; ++i)
        x[size_t(i)] = plain[size_t(i)] ^ iv[size_t(i)];
    EXPECT_EQ(ByteString(out.begin(), out.begin() + 16), Sm4Block(key, x, true));
    EXPECT_EQ(EVP_CIPHER_get_key_length(Sm4CbcCipher()), 16);
    EXPECT_EQ(EVP_CIPHER_get_iv_length(Sm4CbcCipher()), 16);
    EXPECT_EQ(EVP_CIPHER_get_block_size(Sm4EcbCipher()), 16);
}

TEST(ObjectIds, EveryObjectIsKnownByItsNumberFromTheStart)
{
    const struct {
        GmObject object;
        const char* oid;
    } table[] = {
        {GmObject::Sm3, kOidSm3},       {GmObject::Sm2WithSm3, kOidSm2WithSm3}, {GmObject::Sm2Curve, kOidSm2Curve},
        {GmObject::Sm4Ecb, kOidSm4Ecb}, {GmObject::Sm4Cbc, kOidSm4Cbc},
    };
    for (const auto& row : table) {
        const int nid = ObjectNid(row.object);
        ASSERT_NE(nid, NID_undef) << row.oid;
        EXPECT_EQ(OBJ_txt2nid(row.oid), nid) << row.oid;
        char text[64];
        OBJ_obj2txt(text, sizeof(text), OBJ_nid2obj(nid), 1);
        EXPECT_STREQ(text, row.oid);
    }
    EXPECT_EQ(ObjectNid(GmObject::Sm3), OBJ_sn2nid("SM3"));
    EXPECT_EQ(ObjectNid(GmObject::Sm2Curve), OBJ_sn2nid("SM2"));
    EXPECT_EQ(ObjectNid(GmObject::Sm2WithSm3), OBJ_sn2nid("SM2-SM3"));
}

TEST(ObjectIds, NamesResolveToTheAlgorithms)
{
    EXPECT_EQ(OpenSSL_add_sm3_digest(), 1);
    EXPECT_EQ(OpenSSL_add_sm4_cipher(), 1);
    EXPECT_EQ(EVP_MD_get_type(EVP_get_digestbyname("SM3")), EVP_MD_get_type(Sm3Digest()));
    EXPECT_EQ(EVP_CIPHER_get_nid(EVP_get_cipherbyname("SM4-ECB")), EVP_CIPHER_get_nid(Sm4EcbCipher()));
    EXPECT_EQ(EVP_CIPHER_get_nid(EVP_get_cipherbyname("sm4-cbc")), EVP_CIPHER_get_nid(Sm4CbcCipher()));
}

} // namespace
