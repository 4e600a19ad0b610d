// Cipher handles against the openssl command-line program: every key-type
// code, padding on and off, the final-step rules, RC2 key set-up and key
// derivation.
#include "OsslHelpers.h"

#include "OpensslTool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

using test::ByteString;
using test::HexBytes;

namespace {

struct CipherCase {
    int type;
    const char* name; // openssl enc name
    size_t keyLength;
    size_t ivLength;
};

const CipherCase kCiphers[] = {
    {1, "des-cbc", 8, 8},       {2, "des-ecb", 8, 0},       {3, "des-ofb", 8, 8},      {4, "des-cfb", 8, 8},
    {5, "des-ede-cbc", 16, 8},  {6, "des-ede", 16, 0},      {7, "des-ede-ofb", 16, 8}, {8, "des-ede-cfb", 16, 8},
    {9, "des-ede3-cbc", 24, 8}, {10, "des-ede3", 24, 0},    {11, "des-ede3-ofb", 24, 8}, {12, "des-ede3-cfb", 24, 8},
    {13, "rc2-cbc", 16, 8},     {14, "rc2-ecb", 16, 0},     {15, "rc2-ofb", 16, 8},    {16, "rc2-cfb", 16, 8},
    {17, "rc4", 16, 0},         {23, "sm4-cbc", 16, 16},    {24, "sm4-ecb", 16, 0},
};

// Encrypts or decrypts in one update and one final step through the handle.
bool OneShot(bool encrypt, int type, const ByteString& key, const ByteString& iv, int padding, const ByteString& in,
         ByteString& out)
{
    void* handle = nullptr;
    const int opened = encrypt ? Ossl_EncryptInitEx(&handle, type, key.data(), iv.empty() ? nullptr : iv.data(), padding)
                               : Ossl_DecryptInitEx(&handle, type, key.data(), iv.empty() ? nullptr : iv.data(), padding);
    if (opened != 1)
        return false;
    out.assign(in.size() + 32, 0);
    int updated = 0;
    const int update = encrypt ? Ossl_EncryptUpdate(handle, out.data(), &updated, in.data(), int(in.size()))
                               : Ossl_DecryptUpdate(handle, out.data(), &updated, in.data(), int(in.size()));
    int finished = 32;
    const int final = encrypt ? Ossl_EncryptFinal(handle, out.data() + updated, &finished)
                              : Ossl_DecryptFinal(handle, out.data() + updated, &finished);
    if (update != 1 || final != 1)
        return false;
    out.resize(size_t(updated + finished));
    return true;
}

class OsslCipher : public ::testing::Test {
protected:
    // openssl enc over the given input; padding as the command does it.
    ByteString Reference(const CipherCase& c, const ByteString& key, const ByteString& iv, const ByteString& in,
                         bool pad = true)
    {
        test::WriteBytes(m_dir.File("in"), in);
        std::string arguments = "enc -e -" + std::string(c.name) + " -provider legacy -provider default -K " +
                                test::PlainHex(key) + (iv.empty() ? "" : " -iv " + test::PlainHex(iv)) +
                                (pad ? "" : " -nopad") + " -in " + m_dir.File("in") + " -out " + m_dir.File("out");
        EXPECT_TRUE(test::RunOpenssl(arguments)) << arguments;
        return test::ReadBytes(m_dir.File("out"));
    }

    test::TempDir m_dir;
};

} // namespace

TEST_F(OsslCipher, EveryKeyTypeMatchesOpensslAndRoundTrips)
{
    const ByteString plain = test::Counting(45, 7);
    for (const CipherCase& c : kCiphers) {
        const ByteString key = test::Counting(c.keyLength, 0x31);
        const ByteString iv = test::Counting(c.ivLength, 0x90);
        ByteString cipherText;
        ASSERT_TRUE(OneShot(true, c.type, key, iv, 1, plain, cipherText)) << c.name;
        EXPECT_EQ(Reference(c, key, iv, plain), cipherText) << c.name;
        ByteString back;
        ASSERT_TRUE(OneShot(false, c.type, key, iv, 1, cipherText, back)) << c.name;
        EXPECT_EQ(plain, back) << c.name;
    }
}

TEST_F(OsslCipher, CodesWithoutCipherAreRefused)
{
    const ByteString key(32, 1), iv(16, 2);
    for (int type : {0, 18, 19, 22, 25, 26, 27, -5}) {
        void* handle = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(0, Ossl_EncryptInitEx(&handle, type, key.data(), iv.data(), 1)) << type;
        EXPECT_EQ(nullptr, handle) << type;
        EXPECT_EQ(0, Ossl_DecryptInit(&handle, type, key.data(), iv.data())) << type;
    }
    EXPECT_EQ(0, Ossl_EncryptInitEx(nullptr, 5, key.data(), iv.data(), 1));
    EXPECT_EQ(0, Ossl_DecryptInitEx(nullptr, 5, key.data(), iv.data(), 1));
    void* handle = nullptr;
    EXPECT_EQ(0, Ossl_EncryptInitEx(&handle, 5, nullptr, iv.data(), 1));
    EXPECT_EQ(0, Ossl_EncryptInitEx(&handle, 5, key.data(), nullptr, 1)) << "CBC without IV";
    EXPECT_EQ(0, Ossl_EncryptInitEx2(nullptr, 5, key.data(), iv.data(), 1));
}

TEST_F(OsslCipher, InitTurnsPaddingOffAndInitExOn)
{
    const CipherCase& ede = kCiphers[4];
    const ByteString key = test::Counting(16, 3), iv(8, 0), plain = test::Counting(32);

    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_EncryptInit(&handle, ede.type, key.data(), iv.data()));
    unsigned char out[64];
    int updated = 0, finished = 0;
    ASSERT_EQ(1, Ossl_EncryptUpdate(handle, out, &updated, plain.data(), 32));
    ASSERT_EQ(1, Ossl_EncryptFinal(handle, out + updated, &finished));
    EXPECT_EQ(32, updated + finished);
    EXPECT_EQ(Reference(ede, key, iv, plain, false), ByteString(out, out + 32));

    // Without padding an incomplete block cannot be finished.
    ASSERT_EQ(1, Ossl_EncryptInit(&handle, ede.type, key.data(), iv.data()));
    ASSERT_EQ(1, Ossl_EncryptUpdate(handle, out, &updated, plain.data(), 12));
    EXPECT_EQ(0, Ossl_EncryptFinal(handle, out + updated, &finished));

    ByteString padded;
    ASSERT_TRUE(OneShot(true, ede.type, key, iv, 1, plain, padded));
    EXPECT_EQ(40u, padded.size());

    // Ossl_Cipher_SetPadding switches it back off on an open handle.
    ASSERT_EQ(1, Ossl_EncryptInitEx(&handle, ede.type, key.data(), iv.data(), 1));
    EXPECT_EQ(1, Ossl_Cipher_SetPadding(handle, 0));
    ASSERT_EQ(1, Ossl_EncryptUpdate(handle, out, &updated, plain.data(), 32));
    ASSERT_EQ(1, Ossl_EncryptFinal(handle, out + updated, &finished));
    EXPECT_EQ(32, updated + finished);
    EXPECT_EQ(0, Ossl_Cipher_SetPadding(nullptr, 0));
}

TEST_F(OsslCipher, DecryptFinalRunsOnlyWithRoomLeft)
{
    const ByteString key = test::Counting(16, 3), iv(8, 0);
    const ByteString garbage = test::Counting(16, 0x40); // does not unpad
    unsigned char out[64];
    int updated = 0;

    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_DecryptInitEx(&handle, 5, key.data(), iv.data(), 1));
    ASSERT_EQ(1, Ossl_DecryptUpdate(handle, out, &updated, garbage.data(), 16));
    int room = 16;
    EXPECT_EQ(0, Ossl_DecryptFinal(handle, out + updated, &room)) << "padding check runs";

    ASSERT_EQ(1, Ossl_DecryptInitEx(&handle, 5, key.data(), iv.data(), 1));
    ASSERT_EQ(1, Ossl_DecryptUpdate(handle, out, &updated, garbage.data(), 16));
    room = 0;
    EXPECT_EQ(1, Ossl_DecryptFinal(handle, out + updated, &room)) << "no room: final step skipped, handle freed";

    ASSERT_EQ(1, Ossl_DecryptInitEx(&handle, 5, key.data(), iv.data(), 1));
    EXPECT_EQ(1, Ossl_DecryptFinal(handle, nullptr, nullptr));
    ASSERT_EQ(1, Ossl_EncryptInitEx(&handle, 5, key.data(), iv.data(), 1));
    EXPECT_EQ(1, Ossl_EncryptFinal(handle, nullptr, nullptr));
    EXPECT_EQ(0, Ossl_EncryptFinal(nullptr, out, &room));
}

TEST_F(OsslCipher, Ex2InitialisesTheCallersContext)
{
    const ByteString key = test::Counting(16, 9), iv = test::Counting(16, 1), plain = test::Counting(20);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, Ossl_EncryptInitEx2(context, 23, key.data(), iv.data(), 1));
    unsigned char out[64];
    int updated = 0, finished = 0;
    ASSERT_EQ(1, Ossl_EncryptUpdate(context, out, &updated, plain.data(), int(plain.size())));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(context, out + updated, &finished));
    EVP_CIPHER_CTX_free(context); // the owner releases it
    EXPECT_EQ(Reference(kCiphers[17], key, iv, plain), ByteString(out, out + updated + finished));

    context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, Ossl_DecryptInitEx2(context, 23, key.data(), iv.data(), 1));
    unsigned char back[64];
    ASSERT_EQ(1, Ossl_DecryptUpdate(context, back, &updated, out, 32));
    ASSERT_EQ(1, EVP_DecryptFinal_ex(context, back + updated, &finished));
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(plain, ByteString(back, back + updated + finished));
}

TEST_F(OsslCipher, Rc2KeyOfFortyBitsMatchesOpenssl)
{
    const ByteString key = test::Counting(5, 0x11), iv = test::Counting(8, 0x22), plain = test::Counting(24);
    const ByteString sixteen(16, 0);
    void* handle = nullptr;
    ASSERT_EQ(1, Ossl_EncryptInitEx(&handle, 13, sixteen.data(), iv.data(), 1));
    ASSERT_EQ(1, Ossl_RC2_SetKey(handle, 5, key.data(), 40));
    unsigned char out[64];
    int updated = 0, finished = 0;
    ASSERT_EQ(1, Ossl_EncryptUpdate(handle, out, &updated, plain.data(), int(plain.size())));
    ASSERT_EQ(1, Ossl_EncryptFinal(handle, out + updated, &finished));
    const CipherCase rc2_40 = {13, "rc2-40-cbc", 5, 8};
    EXPECT_EQ(Reference(rc2_40, key, iv, plain), ByteString(out, out + updated + finished));
    EXPECT_EQ(0, Ossl_RC2_SetKey(nullptr, 5, key.data(), 40));
}

TEST_F(OsslCipher, BytesToKeyMatchesOpensslEncWithoutSalt)
{
    // openssl enc -P prints the key and IV it derives from a password.
    const std::string password = "token-pass";
    const std::string command = "openssl enc -des-ede3-cbc -md md5 -nosalt -P -pass pass:" + password + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[256];
    std::string key, iv;
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (text.rfind("key=", 0) == 0)
            key = text.substr(4);
        if (text.rfind("iv =", 0) == 0)
            iv = text.substr(4);
    }
    pclose(pipe);
    ASSERT_FALSE(key.empty());

    unsigned char derivedKey[32], derivedIv[16];
    const int length = Ossl_BytesToKey(9, reinterpret_cast<const unsigned char*>(password.data()),
                                       int(password.size()), derivedKey, derivedIv);
    ASSERT_EQ(24, length);
    EXPECT_EQ(HexBytes(key), ByteString(derivedKey, derivedKey + 24));
    EXPECT_EQ(HexBytes(iv), ByteString(derivedIv, derivedIv + 8));
    EXPECT_EQ(0, Ossl_BytesToKey(0, derivedKey, 4, derivedKey, derivedIv));
}

TEST(OsslRandom, GetBytesFillsAndAcceptsASeed)
{
    unsigned char a[32] = {}, b[32] = {};
    const unsigned char seed[16] = {1, 2, 3};
    EXPECT_EQ(1, Ossl_GetBytes(seed, sizeof(seed), nullptr, 0));
    ASSERT_EQ(1, Ossl_GetBytes(nullptr, 0, a, sizeof(a)));
    ASSERT_EQ(1, Ossl_GetBytes(seed, sizeof(seed), b, sizeof(b)));
    EXPECT_NE(ByteString(a, a + 32), ByteString(b, b + 32));
    EXPECT_EQ(0, Ossl_GetBytes(nullptr, 0, a, -1));
}
