// PKCS#7 SignedData: packing checked by the openssl program, verification of
// signed transaction-data messages (RSA and SM2 signers, both message
// forms, with and without trusted roots), certificate lookup and Base64.
#include "KeslMessage.h"
#include "OsslPkcs7.h"
#include "OsslSm2.h"
#include "Pkcs7Verify.h"
#include "Sm2Key.h"

#include "GmTestTools.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

using gmtest::Bytes;
using gmtest::Openssl;
using gmtest::ReadBytes;
using gmtest::WriteBytes;
using Kavix::Pkcs7::VerifySignedData;
using test::ByteString;

std::string TextElement(const std::string& tag, const std::string& value)
{
    char length[16];
    std::snprintf(length, sizeof(length), "%010zu", value.size());
    return tag + length + value;
}

std::string TextMessage(const std::string& v21, const std::string& v22, const std::string& v23)
{
    return TextElement("11", TextElement("21", v21) + TextElement("22", v22) + TextElement("23", v23));
}

std::string BinaryElement(unsigned char tag, const std::string& value)
{
    std::string e(1, char(tag));
    e += std::string(4, '\0');
    const uint32_t n = uint32_t(value.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        e += char((n >> shift) & 0xFF);
    return e + value;
}

std::string BinaryMessage(const std::string& v21, const std::string& v22, const std::string& v23, bool ordered = true)
{
    const std::string inner = ordered
                                  ? BinaryElement(0x21, v21) + BinaryElement(0x23, v23) + BinaryElement(0x22, v22)
                                  : BinaryElement(0x21, v21) + BinaryElement(0x22, v22) + BinaryElement(0x23, v23);
    return BinaryElement(0x11, inner);
}

ByteString Sha1(const ByteString& data)
{
    ByteString d(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

// Keys and certificates for the whole suite: an RSA root and a 1024-bit RSA
// signer it issued, an unrelated root, and a self-signed SM2 signer.
class Pkcs7 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new test::TempDir();
        const test::TempDir& d = *dir;
        ok = Openssl(d, "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Bank-Root -days 30") &&
             Openssl(d, "req -newkey rsa:1024 -nodes -keyout user.key -out user.csr -subj /CN=Bank-Signer") &&
             Openssl(d, "x509 -req -in user.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out user.pem -days 30") &&
             Openssl(d, "req -x509 -newkey rsa:1024 -nodes -keyout other.key -out other.pem -subj /CN=Other-Root -days 30") &&
             Openssl(d, "genpkey -algorithm SM2 -out sm2.key") &&
             Openssl(d, "req -new -x509 -key sm2.key -sm3 -sigopt distid:1234567812345678 -subj /CN=SM2-Signer "
                        "-days 30 -out sm2.pem");
        if (ok) {
            userCert = new ByteString(gmtest::CertificateDer(d.File("user.pem")));
            caCert = new ByteString(gmtest::CertificateDer(d.File("ca.pem")));
            sm2Cert = new ByteString(gmtest::CertificateDer(d.File("sm2.pem")));
            sm2Pair = new gmtest::Sm2Pair(gmtest::ReadSm2Pair(d.File("sm2.key")));
        }
    }
    static void TearDownTestSuite()
    {
        delete userCert;
        delete caCert;
        delete sm2Cert;
        delete sm2Pair;
        delete dir;
    }
    void SetUp() override { ASSERT_TRUE(ok) << "openssl could not make the test keys"; }

    // RSA PKCS#1 v1.5 signature over SHA-1 of the content, made by openssl.
    static ByteString RsaSha1Signature(const ByteString& content)
    {
        WriteBytes(dir->File("content"), content);
        EXPECT_TRUE(Openssl(*dir, "dgst -sha1 -sign user.key -out content.sig content"));
        return ReadBytes(dir->File("content.sig"));
    }
    // Raw RSA over 00 01 FF.. 00 || SHA-1(whole) || SHA-1(22 value).
    static ByteString TwoDigestSignature(const ByteString& whole, const ByteString& value22)
    {
        ByteString block(128 - 40, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block.back() = 0x00;
        const ByteString d1 = Sha1(whole), d2 = Sha1(value22);
        block.insert(block.end(), d1.begin(), d1.end());
        block.insert(block.end(), d2.begin(), d2.end());
        WriteBytes(dir->File("block"), block);
        EXPECT_TRUE(Openssl(*dir, "rsautl -sign -raw -inkey user.key -in block -out block.sig"));
        return ReadBytes(dir->File("block.sig"));
    }
    // DER SM2 signature over SM3(Z || content), default user ID.
    static ByteString Sm2Signature(const ByteString& content)
    {
        unsigned char e[32];
        const auto* id = reinterpret_cast<const unsigned char*>("1234567812345678");
        EXPECT_TRUE(Kavix::Gm::ComputeE(sm2Pair->point.data(), id, 16, content.data(), content.size(), e));
        unsigned char rs[64];
        unsigned int length = 0;
        EXPECT_EQ(Ossl_SM2_Sign(sm2Pair->point.data(), 65, sm2Pair->d.data(), 32, e, 32, rs, &length), 1);
        ByteString der(72);
        unsigned int derLength = 72;
        EXPECT_EQ(Ossl_ConvertFormat_SM2(rs, 64, der.data(), &derLength), 1);
        der.resize(derLength);
        return der;
    }

    enum class Signer { RsaStandard, RsaTwoDigest, Sm2 };

    // SignedData of content; signedContent is what the signature covers.
    static ByteString SignedData(Signer signer, const ByteString& content, const ByteString& signedContent,
                                 const ByteString* rsaCert = nullptr)
    {
        ByteString sig, der;
        const ByteString* cert = rsaCert != nullptr ? rsaCert : userCert;
        int digest = NID_sha1, algorithm = NID_rsaEncryption;
        switch (signer) {
        case Signer::RsaStandard:
            sig = RsaSha1Signature(signedContent);
            break;
        case Signer::RsaTwoDigest: {
            const unsigned char* whole = nullptr;
            const unsigned char* v22 = nullptr;
            size_t wholeLength = 0, length22 = 0;
            if (ParseTLV_KESL(signedContent.data(), signedContent.size(), &whole, &wholeLength, &v22, &length22) == 1)
                sig = TwoDigestSignature(ByteString(whole, whole + wholeLength), ByteString(v22, v22 + length22));
            else
                sig = TwoDigestSignature(signedContent, {});
            break;
        }
        case Signer::Sm2:
            sig = Sm2Signature(signedContent);
            cert = sm2Cert;
            digest = NID_sm3;
            algorithm = NID_sm2;
            break;
        }
        EXPECT_TRUE(Kavix::Pkcs7::BuildSignedData(cert->data(), cert->size(), sig.data(), sig.size(), content.data(),
                                                  content.size(), digest, algorithm, der));
        return der;
    }

    static std::string NoBundle() { return dir->File("no-such-bundle.pem"); }

    static bool ok;
    static test::TempDir* dir;
    static ByteString* userCert;
    static ByteString* caCert;
    static ByteString* sm2Cert;
    static gmtest::Sm2Pair* sm2Pair;
};

bool Pkcs7::ok = false;
test::TempDir* Pkcs7::dir = nullptr;
ByteString* Pkcs7::userCert = nullptr;
ByteString* Pkcs7::caCert = nullptr;
ByteString* Pkcs7::sm2Cert = nullptr;
gmtest::Sm2Pair* Pkcs7::sm2Pair = nullptr;

TEST_F(Pkcs7, PackedAttachedSignatureVerifiesWithOpenssl)
{
    const ByteString content = Bytes("order 7731: 250.00 CNY");
    const ByteString sig = RsaSha1Signature(content);
    unsigned int length = 0;
    ASSERT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), unsigned(sig.size()), nullptr,
                          &length, content.data(), unsigned(content.size())),
              1);
    ByteString der(length + 1, 0xEE);
    unsigned int capacity = length + 1;
    ASSERT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), unsigned(sig.size()), der.data(),
                          &capacity, content.data(), unsigned(content.size())),
              1);
    EXPECT_EQ(capacity, length);
    EXPECT_EQ(der.back(), 0xEE);
    der.pop_back();
    WriteBytes(dir->File("p7.der"), der);
    EXPECT_TRUE(Openssl(*dir, "smime -verify -binary -inform DER -in p7.der -CAfile ca.pem -purpose any -out p7.out"));
    EXPECT_EQ(ReadBytes(dir->File("p7.out")), content);
    EXPECT_TRUE(Openssl(*dir, "cms -verify -binary -inform DER -in p7.der -CAfile ca.pem -purpose any -out cms.out"));
    EXPECT_FALSE(Openssl(*dir, "smime -verify -binary -inform DER -in p7.der -CAfile other.pem -purpose any"));

    // the fixed structure: version 1, SHA-1 and rsaEncryption with NULL parameters
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(der.size())), PKCS7_free);
    ASSERT_TRUE(p7);
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.sign->version), 1);
    EXPECT_EQ(PKCS7_get_detached(p7.get()), 0);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha1);
    EXPECT_EQ(si->digest_alg->parameter->type, V_ASN1_NULL);
    EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
    EXPECT_EQ(si->digest_enc_alg->parameter->type, V_ASN1_NULL);
    EXPECT_EQ(si->auth_attr, nullptr);
    EXPECT_EQ(ByteString(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length), sig);
}

TEST_F(Pkcs7, PackedDetachedSignatureVerifiesWithTheContentBeside)
{
    const ByteString content = Bytes("detached statement");
    const ByteString sig = RsaSha1Signature(content);
    unsigned char out[4096];
    unsigned int length = sizeof(out);
    ASSERT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), unsigned(sig.size()), out,
                          &length, nullptr, 0),
              1);
    const unsigned char* p = out;
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(length)), PKCS7_free);
    ASSERT_TRUE(p7);
    EXPECT_EQ(PKCS7_get_detached(p7.get()), 1);
    WriteBytes(dir->File("detached.der"), ByteString(out, out + length));
    EXPECT_TRUE(Openssl(*dir, "smime -verify -binary -inform DER -in detached.der -content content -noverify"));
    // a detached message is refused by our verification (no content to check)
    Kavix::Pkcs7::TransactionValues values;
    EXPECT_FALSE(VerifySignedData(out, length, NoBundle(), values));
}

TEST_F(Pkcs7, PackingChecksCapacityAndArguments)
{
    const ByteString sig(128, 0x42);
    const ByteString content = Bytes("c");
    unsigned int needed = 0;
    ASSERT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), 128, nullptr, &needed,
                          content.data(), 1),
              1);
    ByteString out(needed, 0xEE);
    unsigned int length = needed - 1;
    EXPECT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), 128, out.data(), &length,
                          content.data(), 1),
              0);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(out, ByteString(needed, 0xEE)) << "nothing written";
    ByteString notACert = *userCert;
    notACert[0] = 0x31;
    EXPECT_EQ(Ossl_PackP7(notACert.data(), unsigned(notACert.size()), sig.data(), 128, nullptr, &length, nullptr, 0), 0);
    EXPECT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), nullptr, 128, nullptr, &length, nullptr, 0), 0);
    EXPECT_EQ(Ossl_PackP7(userCert->data(), unsigned(userCert->size()), sig.data(), 128, nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(Pkcs7, TokenExportNarrowsLengthsOnlyWhenTheyFit)
{
    const ByteString sig(128, 0x42);
    const ByteString content = Bytes("content");
    unsigned long length = 0;
    EXPECT_EQ(P11_TOKEN_SignPKCS7(userCert->data(), userCert->size(), sig.data(), 128, content.data(), content.size(),
                                  nullptr, &length),
              0ul);
    const unsigned long needed = length;
    ByteString out(needed);
    length = needed;
    EXPECT_EQ(P11_TOKEN_SignPKCS7(userCert->data(), userCert->size(), sig.data(), 128, content.data(), content.size(),
                                  out.data(), &length),
              0ul);
    EXPECT_EQ(length, needed);
    length = needed - 1;
    EXPECT_EQ(P11_TOKEN_SignPKCS7(userCert->data(), userCert->size(), sig.data(), 128, content.data(), content.size(),
                                  out.data(), &length),
              0xE011FFFFul);
    EXPECT_EQ(length, needed) << "the length is stored on failure too";
    // 2^32 + 7 would become 7 when narrowed
    EXPECT_EQ(P11_TOKEN_SignPKCS7(userCert->data(), userCert->size(), sig.data(), 128, content.data(),
                                  (1ul << 32) + 7, out.data(), &length),
              0xE011FFFFul);
    EXPECT_EQ(P11_TOKEN_SignPKCS7(userCert->data(), userCert->size(), sig.data(), 128, content.data(), 7, out.data(),
                                  nullptr),
              0xE011FFFFul);
}

TEST_F(Pkcs7, VerificationOfSignedMessages)
{
    const std::string text = TextMessage("6222000011112222", "amount=100.00;payee=Acme", "extra");
    const std::string binary = BinaryMessage("6222000011112222", "amount=100.00", "extra");
    std::string tamperedText = text;
    tamperedText[tamperedText.find("100.00")] = '9'; // a byte of the 22 value
    std::string tamperedBinary = binary;
    tamperedBinary[tamperedBinary.find("100.00")] = '9';
    struct Case {
        const char* what;
        Signer signer;
        std::string content;       // carried in the message
        std::string signedContent; // what was signed
        bool valid;
    };
    const Case cases[] = {
        {"binary, RSA", Signer::RsaStandard, binary, binary, true},
        {"text, RSA two digests", Signer::RsaTwoDigest, text, text, true},
        {"text, SM2", Signer::Sm2, text, text, true},
        {"binary, SM2", Signer::Sm2, binary, binary, true},
        {"text, 22 value changed after signing", Signer::RsaTwoDigest, tamperedText, text, false},
        {"binary, 22 value changed after signing", Signer::RsaStandard, tamperedBinary, binary, false},
        {"text, SM2, changed after signing", Signer::Sm2, tamperedText, text, false},
        {"content not a message", Signer::RsaStandard, "\x12" + binary.substr(1), "\x12" + binary.substr(1), false},
        {"text, truncated", Signer::RsaTwoDigest, text.substr(0, text.size() - 1), text.substr(0, text.size() - 1),
         false},
        {"binary, wrong order", Signer::RsaStandard, BinaryMessage("a", "b", "c", false),
         BinaryMessage("a", "b", "c", false), false},
        {"text, 21 length past the end", Signer::Sm2, "11" "0000000039" "21" "0000000100" "A" "22" "0000000001" "B" "23" "0000000001" "C",
         "11" "0000000039" "21" "0000000100" "A" "22" "0000000001" "B" "23" "0000000001" "C", false},
        {"empty content", Signer::RsaStandard, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ByteString der = SignedData(c.signer, Bytes(c.content), Bytes(c.signedContent));
        Kavix::Pkcs7::TransactionValues values;
        EXPECT_EQ(VerifySignedData(der.data(), der.size(), NoBundle(), values), c.valid);
        if (c.valid) {
            EXPECT_EQ(values.value21, Bytes("6222000011112222"));
            EXPECT_EQ(values.value22, c.content == text ? Bytes("amount=100.00;payee=Acme") : Bytes("amount=100.00"));
        } else {
            EXPECT_TRUE(values.value21.empty());
        }
    }
}

TEST_F(Pkcs7, MalformedDerIsRefused)
{
    const std::string text = TextMessage("a", "b", "c");
    const ByteString der = SignedData(Signer::Sm2, Bytes(text), Bytes(text));
    Kavix::Pkcs7::TransactionValues values;
    for (size_t n : {size_t(0), size_t(1), der.size() / 2, der.size() - 1})
        EXPECT_FALSE(VerifySignedData(der.data(), n, NoBundle(), values)) << n << " bytes";
    EXPECT_FALSE(VerifySignedData(userCert->data(), userCert->size(), NoBundle(), values)) << "a certificate";
}

TEST_F(Pkcs7, TrustedRootsFromABundleAreEnforced)
{
    const std::string text = TextMessage("a", "b", "c");
    const ByteString rsa = SignedData(Signer::RsaTwoDigest, Bytes(text), Bytes(text));
    const ByteString sm2 = SignedData(Signer::Sm2, Bytes(text), Bytes(text));
    Kavix::Pkcs7::TransactionValues values;
    // without a bundle only the signatures count
    EXPECT_TRUE(VerifySignedData(rsa.data(), rsa.size(), NoBundle(), values));
    EXPECT_TRUE(VerifySignedData(sm2.data(), sm2.size(), NoBundle(), values));
    // the issuing root
    EXPECT_TRUE(VerifySignedData(rsa.data(), rsa.size(), dir->File("ca.pem"), values));
    EXPECT_FALSE(VerifySignedData(sm2.data(), sm2.size(), dir->File("ca.pem"), values));
    // an unrelated root
    EXPECT_FALSE(VerifySignedData(rsa.data(), rsa.size(), dir->File("other.pem"), values));
    // a bundle that cannot be read refuses everything
    WriteBytes(dir->File("broken.pem"), Bytes("not a certificate"));
    EXPECT_FALSE(VerifySignedData(rsa.data(), rsa.size(), dir->File("broken.pem"), values));
}

TEST_F(Pkcs7, ExportDecodesBase64AndDeliversBothValues)
{
    struct stat st;
    if (stat(Kavix::Pkcs7::CaBundlePath().c_str(), &st) == 0)
        GTEST_SKIP() << "a CA bundle is installed at " << Kavix::Pkcs7::CaBundlePath();
    const std::string text = TextMessage("21-value", "the 22 value", "c");
    const ByteString der = SignedData(Signer::RsaTwoDigest, Bytes(text), Bytes(text));
    ByteString b64(der.size() * 2 + 100);
    unsigned int b64Length = unsigned(b64.size());
    Ossl_Base64_P7_FileData(der.data(), unsigned(der.size()), b64.data(), &b64Length);
    const std::string base64(b64.begin(), b64.begin() + b64Length);

    unsigned int l21 = 0, l22 = 0;
    EXPECT_EQ(Ossl_PKCS7_Verify(base64.c_str(), nullptr, &l21, nullptr, &l22), 1) << "size query";
    EXPECT_EQ(l21, 8u);
    EXPECT_EQ(l22, 12u);

    unsigned char v21[9], v22[13];
    std::memset(v22, 0xEE, sizeof(v22));
    l21 = 9;
    l22 = 12; // one short for the zero byte
    EXPECT_EQ(Ossl_PKCS7_Verify(base64.c_str(), v21, &l21, v22, &l22), 0);
    EXPECT_EQ(l22, 12u);
    EXPECT_EQ(v22[0], 0xEE) << "nothing written";

    l21 = 9;
    l22 = 13;
    ASSERT_EQ(Ossl_PKCS7_Verify(base64.c_str(), v21, &l21, v22, &l22), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(v21), "21-value");
    EXPECT_STREQ(reinterpret_cast<char*>(v22), "the 22 value");

    std::string noBreaks;
    for (char c : base64)
        if (c != '\n')
            noBreaks += c;
    EXPECT_EQ(Ossl_PKCS7_Verify(noBreaks.c_str(), nullptr, nullptr, nullptr, nullptr), 1);

    const std::string malformed[] = {"", "====", noBreaks + "=", noBreaks.substr(1), "*" + noBreaks,
                                     noBreaks.substr(0, noBreaks.size() - 4) + "A=AA"};
    for (const std::string& m : malformed)
        EXPECT_EQ(Ossl_PKCS7_Verify(m.c_str(), nullptr, nullptr, nullptr, nullptr), 0) << m.substr(0, 20);
    EXPECT_EQ(Ossl_PKCS7_Verify(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Ossl_PKCS7_Verify(base64.c_str(), v21, nullptr, nullptr, nullptr), 0) << "buffer without length";
}

// The SignedData with more certificates (PEM files of the test directory).
ByteString WithCertificates(const ByteString& der, const test::TempDir& dir, const std::vector<std::string>& files)
{
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(der.size())), PKCS7_free);
    if (!p7)
        return {};
    for (const std::string& file : files) {
        const ByteString certDer = gmtest::CertificateDer(dir.File(file));
        const unsigned char* q = certDer.data();
        X509* cert = d2i_X509(nullptr, &q, long(certDer.size()));
        if (cert == nullptr || PKCS7_add_certificate(p7.get(), cert) != 1)
            return {};
        X509_free(cert);
    }
    const int length = i2d_PKCS7(p7.get(), nullptr);
    ByteString out(size_t(length > 0 ? length : 0));
    unsigned char* o = out.data();
    i2d_PKCS7(p7.get(), &o);
    return out;
}

TEST_F(Pkcs7, WithoutABundleChainErrorsAreToleratedUpToDepthFive)
{
    // c0 (self-signed) -> c1 -> ... -> c5 -> leaf (the RSA signer's key)
    ASSERT_TRUE(Openssl(*dir, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout c0.key "
                              "-out c0.pem -subj /CN=c0 -days 30"));
    for (int i = 1; i <= 6; ++i) {
        const std::string name = i == 6 ? "leaf" : "c" + std::to_string(i);
        const std::string issuer = "c" + std::to_string(i - 1);
        const std::string key = i == 6 ? "-key user.key" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key";
        ASSERT_TRUE(Openssl(*dir, "req -new " + key + " -out " + name + ".csr -subj /CN=" + name));
        ASSERT_TRUE(Openssl(*dir, "x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                                      ".key -CAcreateserial -out " + name + ".pem -days 30"));
    }
    const ByteString leaf = gmtest::CertificateDer(dir->File("leaf.pem"));
    const std::string text = TextMessage("a", "b", "c");
    const ByteString base = SignedData(Signer::RsaTwoDigest, Bytes(text), Bytes(text), &leaf);
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        bool valid;
    };
    const Case cases[] = {
        {"leaf alone", {}, true},
        {"issuers up to depth 5, top issuer missing", {"c1.pem", "c2.pem", "c3.pem", "c4.pem", "c5.pem"}, true},
        {"untrusted root at depth 6", {"c0.pem", "c1.pem", "c2.pem", "c3.pem", "c4.pem", "c5.pem"}, false},
    };
    for (const Case& c : cases) {
        const ByteString der = WithCertificates(base, *dir, c.extra);
        ASSERT_FALSE(der.empty()) << c.what;
        Kavix::Pkcs7::TransactionValues values;
        EXPECT_EQ(VerifySignedData(der.data(), der.size(), NoBundle(), values), c.valid) << c.what;
    }
    // with the root trusted the whole chain must be sound: the test issuers
    // carry no CA extensions, so a strict check refuses it
    WriteBytes(dir->File("c0-bundle.pem"), ReadBytes(dir->File("c0.pem")));
    const ByteString full = WithCertificates(base, *dir, {"c1.pem", "c2.pem", "c3.pem", "c4.pem", "c5.pem"});
    Kavix::Pkcs7::TransactionValues values;
    EXPECT_FALSE(VerifySignedData(full.data(), full.size(), dir->File("c0-bundle.pem"), values));
}

ByteString Modulus(const ByteString& certDer)
{
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, long(certDer.size()));
    BIGNUM* n = nullptr;
    ByteString out;
    if (cert != nullptr && EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        out.resize(size_t(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    X509_free(cert);
    return out;
}

TEST_F(Pkcs7, CertificateLookupSkipsRootsAndMatchesKeyValues)
{
    ASSERT_TRUE(Openssl(*dir, "crl2pkcs7 -nocrl -certfile ca.pem -certfile user.pem -outform DER -out bag.der"));
    const ByteString bag = ReadBytes(dir->File("bag.der"));
    const ByteString userKey = Modulus(*userCert);
    const ByteString caKey = Modulus(*caCert);
    ASSERT_EQ(userKey.size(), 128u);
    ASSERT_EQ(caKey.size(), 256u);
    const ByteString sm2Key(sm2Pair->point.begin() + 1, sm2Pair->point.end());

    struct Case {
        const char* what;
        const ByteString* data;
        ByteString key;
        const ByteString* expected; // null: not found
    };
    ByteString otherKey = userKey;
    otherKey[5] ^= 1;
    const Case cases[] = {
        {"user certificate in the bag", &bag, userKey, userCert},
        {"root in the bag is skipped", &bag, caKey, nullptr},
        {"unknown key", &bag, otherKey, nullptr},
        {"key value one byte short", &bag, ByteString(userKey.begin(), userKey.end() - 1), nullptr},
        {"single RSA certificate", userCert, userKey, userCert},
        {"single SM2 certificate, X || Y", sm2Cert, sm2Key, sm2Cert},
        {"single SM2 certificate, other key", sm2Cert, userKey, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteString out(4096);
        unsigned int length = unsigned(out.size());
        const int found = Ossl_GetCertFromP7(c.data->data(), unsigned(c.data->size()), c.key.data(),
                                             unsigned(c.key.size()), out.data(), &length);
        ASSERT_EQ(found, c.expected != nullptr ? 1 : 0);
        if (c.expected != nullptr) {
            EXPECT_EQ(ByteString(out.begin(), out.begin() + length), *c.expected);
        }
    }

    unsigned int length = 0;
    EXPECT_EQ(Ossl_GetCertFromP7(bag.data(), unsigned(bag.size()), userKey.data(), 128, nullptr, &length), 1);
    EXPECT_EQ(length, userCert->size());
    ByteString small(length - 1, 0xEE);
    length = unsigned(small.size());
    EXPECT_EQ(Ossl_GetCertFromP7(bag.data(), unsigned(bag.size()), userKey.data(), 128, small.data(), &length), 0);
    EXPECT_EQ(length, userCert->size());
    EXPECT_EQ(small, ByteString(small.size(), 0xEE));
}

TEST_F(Pkcs7, FileDataBase64MatchesOpenssl)
{
    for (size_t n : {size_t(0), size_t(1), size_t(48), size_t(49), size_t(51200), size_t(51201), size_t(150001)}) {
        SCOPED_TRACE(n);
        ByteString data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>((i * 131) >> 3);
        unsigned int length = 0;
        Ossl_Base64_P7_FileData(data.data(), unsigned(n), nullptr, &length);
        ByteString out(length + 1, 0xEE);
        unsigned int capacity = length - (length != 0 ? 1 : 0);
        if (length != 0) {
            Ossl_Base64_P7_FileData(data.data(), unsigned(n), out.data(), &capacity);
            EXPECT_EQ(capacity, length);
            EXPECT_EQ(out[0], 0xEE) << "too small: nothing written";
        }
        capacity = length;
        Ossl_Base64_P7_FileData(data.data(), unsigned(n), out.data(), &capacity);
        EXPECT_EQ(capacity, length);
        EXPECT_EQ(out.back(), 0xEE);
        out.pop_back();
        WriteBytes(dir->File("b64.in"), data);
        ASSERT_TRUE(Openssl(*dir, "base64 -e -in b64.in -out b64.out"));
        EXPECT_EQ(out, ReadBytes(dir->File("b64.out")));
    }
}

} // namespace
