// Public keys of certificates and the certificate holder, on certificates
// made by openssl req -x509: RSA 2048 and 4096 bits and SM2.
#include "OsslCertificate.h"
#include "OsslHelpers.h"

#include "OpensslTool.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <map>
#include <string>

using test::ByteString;

namespace {

struct Certificate {
    ByteString der;
    ByteString keyBits; // contents of the subjectPublicKey BIT STRING
    ByteString modulus; // RSA only
};

class OsslCertificate : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        s_certs = new std::map<std::string, Certificate>;
        for (const std::string bits : {"2048", "4096"}) {
            const std::string name = "rsa" + bits;
            ASSERT_TRUE(test::RunOpenssl("req -x509 -newkey rsa:" + bits + " -nodes -keyout " + File(name + ".key") +
                                         " -subj /O=Bank/CN=Token\\ Test -set_serial 0x1234ABCD -days 1 -outform DER"
                                         " -out " + File(name + ".der")));
            ASSERT_TRUE(test::RunOpenssl("rsa -in " + File(name + ".key") + " -RSAPublicKey_out -outform DER -out " +
                                         File(name + ".pub")));
            Certificate& cert = (*s_certs)[name];
            cert.der = test::ReadBytes(File(name + ".der"));
            cert.keyBits = test::ReadBytes(File(name + ".pub"));
            std::string modulus = test::OpensslOutput("x509 -inform DER -in " + File(name + ".der") + " -noout -modulus");
            ASSERT_EQ(0u, modulus.rfind("Modulus=", 0));
            modulus = modulus.substr(8);
            while (!modulus.empty() && modulus.back() == '\n')
                modulus.pop_back();
            cert.modulus = test::HexBytes(modulus);
        }
        ASSERT_TRUE(test::RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + File("sm2.key")));
        ASSERT_TRUE(test::RunOpenssl("req -x509 -new -key " + File("sm2.key") +
                                     " -sm3 -subj /CN=sm2 -days 1 -outform DER -out " + File("sm2.der")));
        ASSERT_TRUE(test::RunOpenssl("pkey -in " + File("sm2.key") + " -pubout -outform DER -out " + File("sm2.spki")));
        Certificate& sm2 = (*s_certs)["sm2"];
        sm2.der = test::ReadBytes(File("sm2.der"));
        const ByteString spki = test::ReadBytes(File("sm2.spki"));
        ASSERT_GE(spki.size(), 65u);
        sm2.keyBits.assign(spki.end() - 65, spki.end()); // the point ends the SubjectPublicKeyInfo
    }
    static void TearDownTestSuite()
    {
        delete s_certs;
        delete s_dir;
    }
    static std::string File(const std::string& name) { return s_dir->File(name); }
    static const Certificate& Cert(const std::string& name) { return s_certs->at(name); }

    static test::TempDir* s_dir;
    static std::map<std::string, Certificate>* s_certs;
};

test::TempDir* OsslCertificate::s_dir = nullptr;
std::map<std::string, Certificate>* OsslCertificate::s_certs = nullptr;

using KeyFunction = int (*)(const unsigned char*, unsigned int, unsigned char*, unsigned int*);

} // namespace

TEST_F(OsslCertificate, KeyFunctionsReturnModulusPointAndRawBits)
{
    ASSERT_EQ(256u, Cert("rsa2048").modulus.size());
    ASSERT_EQ(512u, Cert("rsa4096").modulus.size());
    ASSERT_EQ(0x04, Cert("sm2").keyBits[0]);
    struct Case {
        const char* cert;
        KeyFunction function;
        ByteString expected;
    };
    const Case cases[] = {
        {"rsa2048", Ossl_GetCertPublicKeyN, Cert("rsa2048").modulus},
        {"rsa4096", Ossl_GetCertPublicKeyN, Cert("rsa4096").modulus},
        {"sm2", Ossl_GetCertPublicKeyN, ByteString(Cert("sm2").keyBits.begin() + 1, Cert("sm2").keyBits.end())},
        {"rsa2048", Ossl_GetCertPublicKeyBer, Cert("rsa2048").keyBits},
        {"rsa4096", Ossl_GetCertPublicKeyBer, Cert("rsa4096").keyBits},
        {"sm2", Ossl_GetCertPublicKeyBer, Cert("sm2").keyBits},
    };
    for (const Case& c : cases) {
        const ByteString& der = Cert(c.cert).der;
        const size_t size = c.expected.size();
        SCOPED_TRACE(std::string(c.cert) + (c.function == Ossl_GetCertPublicKeyN ? " N" : " Ber"));

        unsigned int length = 0;
        EXPECT_EQ(1, c.function(der.data(), unsigned(der.size()), nullptr, &length)) << "size query";
        EXPECT_EQ(size, length);

        ByteString out(size + 8, 0xEE);
        length = unsigned(size - 1);
        EXPECT_EQ(0, c.function(der.data(), unsigned(der.size()), out.data(), &length)) << "one byte short";
        EXPECT_EQ(size, length);
        EXPECT_EQ(ByteString(size + 8, 0xEE), out);

        length = unsigned(size);
        ASSERT_EQ(1, c.function(der.data(), unsigned(der.size()), out.data(), &length));
        EXPECT_EQ(size, length);
        ByteString expected = c.expected;
        expected.resize(size + 8, 0xEE);
        EXPECT_EQ(expected, out);
    }
}

TEST_F(OsslCertificate, BrokenCertificatesYieldNoKey)
{
    const ByteString& der = Cert("rsa2048").der;
    const ByteString truncated(der.begin(), der.begin() + long(der.size() / 2));
    ByteString out(600);
    for (KeyFunction function : {KeyFunction(Ossl_GetCertPublicKeyN), KeyFunction(Ossl_GetCertPublicKeyBer)}) {
        unsigned int length = 600;
        EXPECT_EQ(0, function(truncated.data(), unsigned(truncated.size()), out.data(), &length));
        EXPECT_EQ(0, function(nullptr, 100, out.data(), &length));
        EXPECT_EQ(0, function(der.data(), unsigned(der.size()), out.data(), nullptr));
    }
    unsigned int a = 0, b = 0;
    EXPECT_EQ(0, Ossl_GetCert_PubKey(der.data(), unsigned(der.size()), out.data(), &a, out.data(), &b));
}

TEST_F(OsslCertificate, HolderGivesSerialIssuerAndSubjectAsDer)
{
    const ByteString& der = Cert("rsa2048").der;
    Kavix::CAlgCert cert(der.data(), int(der.size()));
    ASSERT_FALSE(cert.IsEmpty());

    ZEL::CBufferT<unsigned char> field;
    ASSERT_EQ(1, cert.GetField(Kavix::CAlgCert::FIELD_SERIAL, field));
    EXPECT_EQ(test::HexBytes("02 04 12 34 AB CD"), ByteString(field.GetData(), field.GetData() + field.GetLength()));

    for (int type : {Kavix::CAlgCert::FIELD_ISSUER, Kavix::CAlgCert::FIELD_SUBJECT}) {
        ASSERT_EQ(1, cert.GetField(type, field));
        const unsigned char* p = field.GetData();
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, field.GetLength());
        ASSERT_NE(nullptr, name);
        EXPECT_EQ(field.GetData() + field.GetLength(), p) << "sized exactly";
        char text[256];
        X509_NAME_oneline(name, text, sizeof(text));
        EXPECT_STREQ("/O=Bank/CN=Token Test", text);
        X509_NAME_free(name);
    }

    field.SetCBuffer(reinterpret_cast<const unsigned char*>("keep"), 4);
    EXPECT_EQ(0, cert.GetField(4, field));
    EXPECT_EQ(0, cert.GetField(0, field));
    EXPECT_EQ(4, field.GetLength());

    Kavix::CAlgCert empty(der.data(), 40);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(0, empty.GetField(Kavix::CAlgCert::FIELD_SERIAL, field));
    Kavix::CAlgCert none(nullptr, 0);
    EXPECT_TRUE(none.IsEmpty());
}
