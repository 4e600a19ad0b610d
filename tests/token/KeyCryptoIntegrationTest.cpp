// On-token cryptography against the real device service: signatures that
// the openssl tool and OpenSSL verify, encryption and decryption in both
// directions (SM2 cipher texts made by OpenSSL included), signing a message
// with the token's button, verification that restores the signed block, and
// the symmetric engine against OpenSSL's SM4.
#include "DeviceServiceProcess.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeyCryptoCommands.h"
#include "OsslSm2.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kUserPin = "60913520"; // the virtual token's factory PIN
constexpr uint32_t kRsaKey = 1;
constexpr uint32_t kSm2Key = 2;

Bytes Message(size_t length)
{
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = uint8_t('a' + i % 26);
    return data;
}

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Runs a raw token command on the slot and returns its reply (status 9000 expected).
Bytes Raw(uint32_t slot, const Bytes& command)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    EXPECT_EQ(channel.Run(command.data(), uint32_t(command.size())), 0);
    return Bytes(channel.GetData(), channel.GetData() + channel.GetLength());
}

struct KeyCrypto : ::testing::Test {
    DeviceServiceProcess service;
    test::TempDir dir;
    uint32_t slot = 0;
    Bytes modulus, exponent, point;

    void SetUpToken(const std::vector<std::string>& settings = {})
    {
        slot = service.Provision(settings);
        ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()), 8), 0);
        Raw(slot, {0xE0, 0x46, 0x03, kRsaKey, 0x02, 0x01, 0x20});
        Raw(slot, {0xE0, 0x46, 0x01, kSm2Key, 0x02, 0x01, 0x84});
        modulus = Raw(slot, {0xE0, 0xB4, 0x01, kRsaKey, 0x02, 0x20, 0x00});
        exponent = Raw(slot, {0xE0, 0xB4, 0x02, kRsaKey, 0x02, 0x20, 0x00});
        point = Raw(slot, {0xE0, 0xB4, 0x01, kSm2Key, 0x02, 0x20, 0x00});
        ASSERT_EQ(modulus.size(), 256u);
        ASSERT_EQ(point.size(), 65u);
    }

    EVP_PKEY* RsaPublicKey() const
    {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
        BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        BN_free(n);
        BN_free(e);
        OSSL_PARAM_BLD_free(build);
        return key;
    }

    // The RSA public key as a PEM file for the openssl tool.
    std::string RsaPublicPem() const
    {
        const std::string path = dir.File("rsa.pem");
        EVP_PKEY* key = RsaPublicKey();
        FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_EQ(PEM_write_PUBKEY(file, key), 1);
        std::fclose(file);
        EVP_PKEY_free(key);
        return path;
    }

    // openssl dgst -verify over the message file with the signature.
    bool OpensslVerifies(const std::string& digestName, const Bytes& message, const Bytes& signature) const
    {
        const std::string pem = RsaPublicPem();
        WriteFile(dir.File("msg"), message);
        WriteFile(dir.File("sig"), signature);
        const std::string command = "openssl dgst -" + digestName + " -verify " + pem + " -signature " +
                                    dir.File("sig") + " " + dir.File("msg") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // SM2 verification of r || s over the message with the default user ID.
    bool Sm2Verifies(const Bytes& message, const Bytes& rs) const
    {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        if (key == nullptr || rs.size() != 64)
            return false;

        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        const int derLength = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);

        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
        static const char kId[] = "1234567812345678";
        EVP_PKEY_CTX_set1_id(pctx, kId, 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, size_t(derLength), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        OPENSSL_free(der);
        EVP_PKEY_free(key);
        return ok;
    }
};

TEST_F(KeyCrypto, RsaSignaturesOfEveryHashVerifyWithOpenssl)
{
    SetUpToken();
    struct Case {
        uint32_t flag;
        const char* name;
        const EVP_MD* md;
    };
    const Case cases[] = {
        {HASH_SHA1, "sha1", EVP_sha1()},
        {HASH_SHA256, "sha256", EVP_sha256()},
        {HASH_SHA384, "sha384", EVP_sha384()},
        {HASH_SHA512, "sha512", EVP_sha512()},
    };
    const Bytes message = Message(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes digest = Digest(c.md, message);
        Bytes signature(256);
        uint32_t length = 256;
        ASSERT_EQ(KavixT_RsaSign(slot, kRsaKey, c.flag, digest.data(), uint32_t(digest.size()), signature.data(),
                                 &length),
                  0);
        ASSERT_EQ(length, 256u);
        EXPECT_TRUE(OpensslVerifies(c.name, message, signature));
        EXPECT_FALSE(OpensslVerifies(c.name, Message(999), signature));

        // The token verifies it too, and restores the signed DigestInfo.
        uint32_t hashLength = uint32_t(digest.size());
        Bytes hash = digest;
        EXPECT_EQ(KavixT_RsaVerify(slot, kRsaKey, 0, signature.data(), 256, hash.data(), &hashLength), 0);
        Bytes restored(256);
        uint32_t restoredLength = 256;
        ASSERT_EQ(KavixT_RsaVerify(slot, kRsaKey, c.flag, signature.data(), 256, restored.data(), &restoredLength),
                  0);
        restored.resize(restoredLength);
        ASSERT_GT(restored.size(), digest.size());
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), restored.end() - long(digest.size())));
    }

    // A signature of another hash is refused by the token.
    Bytes digest = Digest(EVP_sha256(), message);
    Bytes signature(256);
    uint32_t length = 256;
    ASSERT_EQ(KavixT_RsaSign(slot, kRsaKey, HASH_SHA256, digest.data(), 32, signature.data(), &length), 0);
    digest[0] ^= 1;
    uint32_t hashLength = 32;
    EXPECT_EQ(KavixT_RsaVerify(slot, kRsaKey, 0, signature.data(), 256, digest.data(), &hashLength),
              int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
    // Too little room for the signature: nothing written, the needed length.
    length = 100;
    EXPECT_EQ(KavixT_RsaSign(slot, kRsaKey, HASH_SHA256, digest.data(), 32, signature.data(), &length),
              int64_t(KAVIX_ERR_OUTMEMORY));
    EXPECT_EQ(length, 256u);
}

TEST_F(KeyCrypto, Sm2SignatureOfTheDigestWithZVerifiesWithOpenssl)
{
    SetUpToken();
    const Bytes message = Message(77);
    unsigned char z[32];
    unsigned int zLength = 0;
    ASSERT_EQ(Ossl_Z_SM3(point.data() + 1, 64, reinterpret_cast<const unsigned char*>("1234567812345678"), 16, z,
                         &zLength),
              1);
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), message.begin(), message.end());
    const Bytes e = Digest(EVP_sm3(), zm);

    Bytes signature(64);
    uint32_t length = 64;
    ASSERT_EQ(KavixT_EccSign(slot, kSm2Key, HASH_SM3, e.data(), 32, signature.data(), &length), 0);
    ASSERT_EQ(length, 64u);
    EXPECT_TRUE(Sm2Verifies(message, signature));
    EXPECT_FALSE(Sm2Verifies(Message(78), signature));

    Bytes hash = e;
    uint32_t hashLength = 32;
    EXPECT_EQ(KavixT_EccVerify(slot, kSm2Key, 0, signature.data(), 64, hash.data(), &hashLength), 0);
    hash[5] ^= 1;
    EXPECT_EQ(KavixT_EccVerify(slot, kSm2Key, 0, signature.data(), 64, hash.data(), &hashLength),
              int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
}

// The SM2 public key of a key slot as the token core exports it ("ME 3",
// the point from offset 256), written as a PEM file for the openssl tool.
std::string Sm2PublicPem(uint32_t slot, uint32_t keySlot, const std::string& path)
{
    Bytes blob(768);
    uint32_t length = uint32_t(blob.size());
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x20000 | 0x80000, blob.data(), &length), 0);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, &blob[256], 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_EQ(PEM_write_PUBKEY(file, key), 1);
    std::fclose(file);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return path;
}

TEST_F(KeyCrypto, Sm2SignatureVerifiesWithTheOpensslTool)
{
    SetUpToken();
    const std::string pem = Sm2PublicPem(slot, kSm2Key, dir.File("sm2.pem"));
    const Bytes message = Message(300);
    unsigned char z[32];
    unsigned int zLength = 0;
    ASSERT_EQ(Ossl_Z_SM3(point.data(), 65, reinterpret_cast<const unsigned char*>("1234567812345678"), 16, z, &zLength),
              1);
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), message.begin(), message.end());
    const Bytes e = Digest(EVP_sm3(), zm);
    Bytes rs(64);
    uint32_t length = 64;
    ASSERT_EQ(KavixT_EccSign(slot, kSm2Key, HASH_SM3, e.data(), 32, rs.data(), &length), 0);
    Bytes der(72);
    unsigned int derLength = uint32_t(der.size());
    ASSERT_EQ(Ossl_ConvertFormat_SM2(rs.data(), 64, der.data(), &derLength), 1);
    der.resize(derLength);
    WriteFile(dir.File("msg"), message);
    WriteFile(dir.File("other"), Message(301));
    WriteFile(dir.File("sig.der"), der);

    // OpenSSL 3.0 takes the user ID both ways: pkeyutl on the raw message
    // with -pkeyopt, and dgst with -sigopt.
    const std::string forms[] = {
        "openssl pkeyutl -verify -pubin -inkey " + pem + " -rawin -digest sm3 -pkeyopt distid:%ID% -sigfile " +
            dir.File("sig.der") + " -in %MSG%",
        "openssl dgst -sm3 -verify " + pem + " -sigopt distid:%ID% -signature " + dir.File("sig.der") + " %MSG%",
    };
    auto runs = [](std::string command, const std::string& id, const std::string& file) {
        command.replace(command.find("%ID%"), 4, id);
        command.replace(command.find("%MSG%"), 5, file);
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        EXPECT_TRUE(runs(form, "1234567812345678", dir.File("msg")));
        EXPECT_FALSE(runs(form, "1234567812345678", dir.File("other")));
        EXPECT_FALSE(runs(form, "1234567812345679", dir.File("msg"))) << "Z covers the user ID";
    }
}

// OpenSSL's SM2 cipher text is DER (x, y, C3, C2); the token's is C1 C2 C3.
Bytes Sm2CipherFromOpenssl(const Bytes& point, const Bytes& plain)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(enc), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(enc, nullptr, &length, plain.data(), plain.size()), 1);
    Bytes der(length);
    EXPECT_EQ(EVP_PKEY_encrypt(enc, der.data(), &length, plain.data(), plain.size()), 1);
    der.resize(length);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);

    size_t pos = 0;
    auto take = [&](unsigned char tag) {
        EXPECT_EQ(der.at(pos++), tag);
        size_t n = der.at(pos++);
        if (n & 0x80) {
            size_t count = n & 0x7F;
            n = 0;
            while (count--)
                n = n << 8 | der.at(pos++);
        }
        Bytes value(der.begin() + long(pos), der.begin() + long(pos + n));
        pos += n;
        return value;
    };
    auto fixed = [](Bytes v) {
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    take(0x30);
    pos = 2 + (der[1] & 0x80 ? der[1] & 0x7F : 0);
    const Bytes x = fixed(take(0x02));
    const Bytes y = fixed(take(0x02));
    const Bytes c3 = take(0x04);
    const Bytes c2 = take(0x04);
    Bytes out{0x04};
    for (const Bytes* part : {&x, &y, &c2, &c3})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

TEST_F(KeyCrypto, Sm2EncryptionAndDecryptionAfterALogin)
{
    SetUpToken(); // logs in: the token now holds the user PIN as verified
    const Bytes message = Message(200);
    auto decrypt = [&](const Bytes& cipher, Bytes* plain) {
        plain->assign(cipher.size(), 0);
        uint32_t length = uint32_t(plain->size());
        const int64_t result =
            KavixT_EccDecrypt(slot, kSm2Key, cipher.data(), uint32_t(cipher.size()), plain->data(), &length);
        plain->resize(result == 0 ? length : 0);
        return result;
    };

    // Encrypted on the token (reading the point first), decrypted on it.
    uint32_t length = 0;
    ASSERT_EQ(KavixT_EccEncrypt(slot, kSm2Key, message.data(), 200, nullptr, &length), 0);
    ASSERT_EQ(length, 297u);
    Bytes cipher(length);
    ASSERT_EQ(KavixT_EccEncrypt(slot, kSm2Key, message.data(), 200, cipher.data(), &length), 0);
    ASSERT_EQ(length, 297u);
    Bytes plain;
    ASSERT_EQ(decrypt(cipher, &plain), 0);
    EXPECT_EQ(plain, message);

    // Encrypted by OpenSSL under the exported point, decrypted on the token.
    const Bytes fromOpenssl = Sm2CipherFromOpenssl(point, message);
    ASSERT_EQ(fromOpenssl.size(), 297u);
    ASSERT_EQ(decrypt(fromOpenssl, &plain), 0);
    EXPECT_EQ(plain, message);

    // C3 that does not match, or the C1 C3 C2 order, is the token's refusal.
    Bytes damaged = fromOpenssl;
    damaged.back() ^= 0x01;
    EXPECT_EQ(decrypt(damaged, &plain), int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
    Bytes swapped(fromOpenssl.begin(), fromOpenssl.begin() + 65);
    swapped.insert(swapped.end(), fromOpenssl.end() - 32, fromOpenssl.end());
    swapped.insert(swapped.end(), fromOpenssl.begin() + 65, fromOpenssl.end() - 32);
    EXPECT_EQ(decrypt(swapped, &plain), int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));

    // The decryption sends no login of its own: after a wrong PIN the token
    // refuses it until the next right one.
    EXPECT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>("00000000"), 8),
              int64_t(KAVIX_ERR_PIN_INCORRECT + 5));
    EXPECT_EQ(decrypt(cipher, &plain), int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6982));
    ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()), 8), 0);
    ASSERT_EQ(decrypt(cipher, &plain), 0);
    EXPECT_EQ(plain, message);

    // A log-out leaves nothing verified on the token either.
    ASSERT_EQ(KavixT_Logout(slot, 2), 0);
    EXPECT_EQ(decrypt(cipher, &plain), int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6982));
}

TEST_F(KeyCrypto, RsaEncryptionAndDecryptionInBothDirections)
{
    SetUpToken();
    const Bytes message = Message(100);

    // Encrypted on the token, decrypted on the token.
    Bytes cipher(256);
    uint32_t length = 256;
    ASSERT_EQ(KavixT_RsaEncrypt(slot, kRsaKey, message.data(), 100, cipher.data(), &length), 0);
    ASSERT_EQ(length, 256u);
    Bytes plain(256);
    uint32_t plainLength = 256;
    ASSERT_EQ(KavixT_RsaDecrypt(slot, kRsaKey, cipher.data(), 256, plain.data(), &plainLength), 0);
    plain.resize(plainLength);
    EXPECT_EQ(plain, message);

    // Encrypted with OpenSSL under the exported key, decrypted on the token.
    EVP_PKEY* key = RsaPublicKey();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t outLength = 256;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &outLength, message.data(), 60), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    plain.assign(256, 0);
    plainLength = 256;
    ASSERT_EQ(KavixT_RsaDecrypt(slot, kRsaKey, cipher.data(), uint32_t(outLength), plain.data(), &plainLength), 0);
    plain.resize(plainLength);
    EXPECT_EQ(plain, Bytes(message.begin(), message.begin() + 60));

    // A damaged cipher text is the token's refusal; too little room the needed length.
    cipher[200] ^= 0x40;
    plainLength = 256;
    EXPECT_EQ(KavixT_RsaDecrypt(slot, kRsaKey, cipher.data(), 256, plain.data(), &plainLength),
              int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
    ASSERT_EQ(KavixT_RsaEncrypt(slot, kRsaKey, message.data(), 100, cipher.data(), &length), 0);
    plainLength = 50;
    EXPECT_EQ(KavixT_RsaDecrypt(slot, kRsaKey, cipher.data(), 256, plain.data(), &plainLength),
              int64_t(KAVIX_ERR_OUTMEMORY));
    EXPECT_EQ(plainLength, 100u);
}

TEST_F(KeyCrypto, MessageSigningWaitsForTheButton)
{
    SetUpToken({"button_on_sign_message=yes"});
    std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
    setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
    {
        std::ofstream script("/tmp/.pinpad-fixture");
        script << "poll_ms=20\n";
    }
    const Bytes message = Message(600); // three chunks of the token's 256

    service.SetButton(slot, "confirm");
    Bytes signature(256);
    uint32_t length = 256;
    ASSERT_EQ(KavixT_RsaSign_Crucial(slot, kRsaKey, HASH_SHA256, message.data(), 600, signature.data(), &length), 0);
    ASSERT_EQ(length, 256u);
    EXPECT_TRUE(OpensslVerifies("sha256", message, signature));

    service.SetButton(slot, "cancel");
    length = 256;
    EXPECT_EQ(KavixT_RsaSign_Crucial(slot, kRsaKey, HASH_SHA256, message.data(), 600, signature.data(), &length),
              int64_t(KAVIX_ERR_USER_CANCEL));

    // SM2 over Z || M with the same confirmation.
    service.SetButton(slot, "confirm");
    Bytes sm2(64);
    length = 64;
    ASSERT_EQ(KavixT_EccSignEx(slot, kSm2Key, HASH_SM3, message.data(), 600, sm2.data(), &length), 0);
    sm2.resize(length);
    EXPECT_TRUE(Sm2Verifies(message, sm2));
}

TEST_F(KeyCrypto, EngineMatchesOpensslSm4)
{
    SetUpToken();
    const Bytes key = Message(16);
    const Bytes iv(16, 0);
    ASSERT_EQ(KavixT_DevAlgCalcInit(slot, 1, 1, key.data(), iv.data(), 16), 0);
    struct Case {
        uint32_t flags;
        const EVP_CIPHER* cipher;
        uint32_t length;
    };
    const Case cases[] = {
        {2, EVP_sm4_ecb(), 16},
        {2, EVP_sm4_ecb(), 80},
        {1, EVP_sm4_cbc(), 32},
        {1, EVP_sm4_cbc(), 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.length));
        const Bytes data = Message(c.length);
        Bytes expected(c.length + 16);
        int n = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, c.cipher, nullptr, key.data(), iv.data()), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), int(data.size())), 1);
        EVP_CIPHER_CTX_free(ctx);
        expected.resize(size_t(n));

        Bytes out(c.length);
        uint32_t length = c.length;
        ASSERT_EQ(KavixT_DevAlgCalc(slot, 1, c.flags, key.data(), data.data(), c.length, out.data(), &length), 0);
        EXPECT_EQ(out, expected);
        Bytes back(c.length);
        ASSERT_EQ(KavixT_DevAlgCalc(slot, 2, c.flags, key.data(), out.data(), c.length, back.data(), &length), 0);
        EXPECT_EQ(back, data);
    }
}

} // namespace
