// RSA helpers against the openssl command-line program on one 2048-bit key:
// raw and padded public and private operations, RSAPublicKey DER and the
// expanded private key blob.
#include "OsslHelpers.h"

#include "OpensslTool.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

using test::ByteString;

namespace {

constexpr unsigned int kDecrypt = 0x80000000u;

ByteString Bytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, name, &bn)) << name;
    ByteString bytes(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_clear_free(bn);
    return bytes;
}

class OsslRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        ASSERT_TRUE(test::RunOpenssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Key()));
        ASSERT_TRUE(test::RunOpenssl("rsa -in " + Key() + " -traditional -outform DER -out " + s_dir->File("key.der")));
        ASSERT_TRUE(test::RunOpenssl("rsa -in " + Key() + " -RSAPublicKey_out -outform DER -out " +
                                     s_dir->File("pub.der")));
        const ByteString der = test::ReadBytes(s_dir->File("key.der"));
        const unsigned char* p = der.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
        ASSERT_NE(nullptr, key);
        const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        s_numbers = new std::vector<ByteString>;
        for (const char* name : names)
            s_numbers->push_back(Bytes(key, name));
        EVP_PKEY_free(key);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        delete s_numbers;
    }

    static std::string Key() { return s_dir->File("key.pem"); }
    static const ByteString& N() { return (*s_numbers)[0]; }
    static const ByteString& E() { return (*s_numbers)[1]; }
    static const ByteString& D() { return (*s_numbers)[2]; }

    // openssl pkeyutl with the given operation and padding over the input.
    ByteString Pkeyutl(const std::string& operation, const std::string& padding, const ByteString& in)
    {
        test::WriteBytes(m_dir.File("in"), in);
        const std::string arguments = "pkeyutl " + operation + " -inkey " + Key() +
                                      " -pkeyopt rsa_padding_mode:" + padding + " -in " + m_dir.File("in") +
                                      " -out " + m_dir.File("out");
        EXPECT_TRUE(test::RunOpenssl(arguments)) << arguments;
        return test::ReadBytes(m_dir.File("out"));
    }

    static int Public(const ByteString& in, ByteString& out, unsigned int mode)
    {
        out.assign(256, 0);
        const int n = Ossl_RsaPublic_crypt(N().data(), unsigned(N().size()), E().data(), unsigned(E().size()),
                                           in.data(), unsigned(in.size()), out.data(), mode);
        out.resize(n < 0 ? 0 : size_t(n));
        return n;
    }
    static int Private(const ByteString& in, ByteString& out, unsigned int mode)
    {
        out.assign(256, 0);
        const int n = Ossl_RsaPrivate_crypt(N().data(), unsigned(N().size()), D().data(), unsigned(D().size()),
                                            in.data(), unsigned(in.size()), out.data(), mode);
        out.resize(n < 0 ? 0 : size_t(n));
        return n;
    }

    static test::TempDir* s_dir;
    static std::vector<ByteString>* s_numbers;
    test::TempDir m_dir;
};

test::TempDir* OsslRsa::s_dir = nullptr;
std::vector<ByteString>* OsslRsa::s_numbers = nullptr;

} // namespace

TEST_F(OsslRsa, PrivateEncryptIsPkcs1SigningAndPublicDecryptRecovers)
{
    const ByteString digestInfo = test::HexBytes("3031300d060960864801650304020105000420");
    ByteString input = digestInfo;
    const ByteString digest = test::Counting(32, 0x55);
    input.insert(input.end(), digest.begin(), digest.end());

    ByteString signature;
    ASSERT_EQ(256, Private(input, signature, 1));
    EXPECT_EQ(Pkeyutl("-sign", "pkcs1", input), signature);

    ByteString recovered;
    ASSERT_EQ(int(input.size()), Public(signature, recovered, kDecrypt | 1));
    EXPECT_EQ(input, recovered);

    // Mode 0 is the bare exponentiation: the padded block comes back whole.
    ByteString block;
    ASSERT_EQ(256, Public(signature, block, 0));
    ByteString expected = {0x00, 0x01};
    expected.resize(256 - input.size() - 1, 0xFF);
    expected.push_back(0x00);
    expected.insert(expected.end(), input.begin(), input.end());
    EXPECT_EQ(expected, block);

    // A signature of other data does not unpad as type 1.
    ByteString tampered = signature;
    tampered[100] ^= 1;
    EXPECT_EQ(-1, Public(tampered, recovered, kDecrypt | 1));
}

TEST_F(OsslRsa, EncryptionInteroperatesBothWays)
{
    const ByteString message = test::Counting(40, 0x30);
    struct Case {
        unsigned int padding;
        const char* name;
    };
    for (const Case& c : {Case{1, "pkcs1"}, Case{4, "oaep"}}) {
        ByteString cipherText, plain;
        ASSERT_EQ(256, Public(message, cipherText, c.padding)) << c.name;
        EXPECT_EQ(message, Pkeyutl("-decrypt", c.name, cipherText)) << c.name;

        ASSERT_EQ(int(message.size()), Private(Pkeyutl("-encrypt", c.name, message), plain, kDecrypt | c.padding))
            << c.name;
        EXPECT_EQ(message, plain) << c.name;
    }
}

TEST_F(OsslRsa, RawPrivateAndPublicAreInverse)
{
    ByteString block = test::Counting(256, 0x11);
    block[0] = 0x00; // below n
    ByteString signed_, back;
    ASSERT_EQ(256, Private(block, signed_, 0));
    EXPECT_EQ(Pkeyutl("-decrypt", "none", block), signed_); // the same exponentiation
    ASSERT_EQ(256, Public(signed_, back, kDecrypt | 0));
    EXPECT_EQ(block, back);
    EXPECT_EQ(-1, Private(ByteString(100, 1), back, 0)) << "unpadded input must be the modulus size";
}

TEST_F(OsslRsa, CryptRefusesMissingArguments)
{
    ByteString in(32, 1), out(256);
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(nullptr, 256, E().data(), 3, in.data(), 32, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(N().data(), 256, E().data(), 0, in.data(), 32, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(N().data(), 256, E().data(), 3, nullptr, 32, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(N().data(), 256, nullptr, 0, in.data(), 32, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(N().data(), 256, D().data(), 256, in.data(), 32, nullptr, 1));
}

TEST_F(OsslRsa, PublicKeyDerBothWays)
{
    const ByteString der = test::ReadBytes(s_dir->File("pub.der"));
    ByteString n(256), e(256);
    unsigned int nLength = 0, eLength = 0;
    ASSERT_EQ(1, Ossl_RsaPublic_d2i(der.data(), unsigned(der.size()), n.data(), &nLength, e.data(), &eLength));
    EXPECT_EQ(N(), ByteString(n.begin(), n.begin() + nLength));
    EXPECT_EQ(E(), ByteString(e.begin(), e.begin() + eLength));

    unsigned int length = 0;
    ASSERT_EQ(1, Ossl_RsaPublic_i2d(N().data(), unsigned(N().size()), E().data(), unsigned(E().size()), nullptr,
                                    &length));
    ASSERT_EQ(der.size(), length);
    ByteString built(length);
    ASSERT_EQ(1, Ossl_RsaPublic_i2d(N().data(), unsigned(N().size()), E().data(), unsigned(E().size()), built.data(),
                                    &length));
    EXPECT_EQ(der, built);

    const ByteString truncated(der.begin(), der.end() - 3);
    EXPECT_EQ(0, Ossl_RsaPublic_d2i(truncated.data(), unsigned(truncated.size()), n.data(), &nLength, e.data(),
                                    &eLength));
    EXPECT_EQ(0, Ossl_RsaPublic_i2d(nullptr, 0, E().data(), 3, built.data(), &length));
}

namespace {

ByteString DerLength(size_t length)
{
    if (length < 0x80)
        return {uint8_t(length)};
    if (length < 0x100)
        return {0x81, uint8_t(length)};
    return {0x82, uint8_t(length >> 8), uint8_t(length)};
}

ByteString Der(unsigned char tag, ByteString content)
{
    ByteString out = {tag};
    const ByteString length = DerLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

ByteString Integer(ByteString magnitude)
{
    if (magnitude[0] & 0x80)
        magnitude.insert(magnitude.begin(), 0x00);
    return Der(0x02, magnitude);
}

// An RSAPrivateKey with the given numbers; the values need not form a key.
ByteString PrivateKeyDer(const std::vector<ByteString>& numbers)
{
    ByteString content = Integer({0x00});
    for (const ByteString& number : numbers) {
        const ByteString integer = Integer(number);
        content.insert(content.end(), integer.begin(), integer.end());
    }
    return Der(0x30, content);
}

} // namespace

TEST_F(OsslRsa, PrivateKeyBlobLaysOutEveryNumberInItsSlot)
{
    const ByteString der = test::ReadBytes(s_dir->File("key.der"));
    unsigned int size = 0;
    ASSERT_EQ(1, Ossl_RsaPrivate_d2me(der.data(), unsigned(der.size()), nullptr, &size));
    ASSERT_EQ(9u * 256u, size);

    ByteString blob(size, 0xAA);
    unsigned int length = 0;
    ASSERT_EQ(1, Ossl_RsaPrivate_d2me(der.data(), unsigned(der.size()), blob.data(), &length));
    ASSERT_EQ(size, length);
    EXPECT_EQ(test::HexBytes("4D452039"), ByteString(blob.begin(), blob.begin() + 4));
    for (size_t i = 0; i < 8; ++i) {
        const ByteString& number = (*s_numbers)[i];
        const unsigned char* header = blob.data() + 4 + 4 * i;
        const uint32_t recorded = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
        EXPECT_EQ(number.size(), recorded) << "number " << i;
        const auto slot = blob.begin() + long(256 * (i + 1));
        EXPECT_EQ(number, ByteString(slot, slot + long(number.size()))) << "number " << i;
        EXPECT_EQ(ByteString(256 - number.size(), 0), ByteString(slot + long(number.size()), slot + 256))
            << "rest of slot " << i;
    }
    EXPECT_EQ(ByteString(256 - 36, 0), ByteString(blob.begin() + 36, blob.begin() + 256));
}

TEST_F(OsslRsa, PrivateKeyBlobRefusesMalformedKeys)
{
    const ByteString n64 = test::Counting(64, 0x81);
    std::vector<ByteString> numbers(8, ByteString{0x03});
    numbers[0] = n64;
    const ByteString fits = PrivateKeyDer(numbers);
    unsigned int length = 0;
    ByteString blob(9 * 64, 0xAA);
    ASSERT_EQ(1, Ossl_RsaPrivate_d2me(fits.data(), unsigned(fits.size()), blob.data(), &length)) << "control case";

    numbers[2] = test::Counting(65, 0x01); // d longer than the modulus
    const ByteString tooLong = PrivateKeyDer(numbers);
    blob.assign(9 * 64, 0xAA);
    EXPECT_EQ(0, Ossl_RsaPrivate_d2me(tooLong.data(), unsigned(tooLong.size()), blob.data(), &length));
    EXPECT_EQ(ByteString(9 * 64, 0x00), blob) << "nothing of the key is left behind";

    numbers[2] = {0x03};
    numbers[0] = test::Counting(32, 0x81); // a header does not fit a 32-byte slot
    const ByteString tiny = PrivateKeyDer(numbers);
    EXPECT_EQ(0, Ossl_RsaPrivate_d2me(tiny.data(), unsigned(tiny.size()), nullptr, &length));

    const ByteString garbage = test::HexBytes("30 03 02 01 00");
    EXPECT_EQ(0, Ossl_RsaPrivate_d2me(garbage.data(), unsigned(garbage.size()), nullptr, &length));
    EXPECT_EQ(0, Ossl_RsaPrivate_d2me(nullptr, 10, nullptr, &length));
}
