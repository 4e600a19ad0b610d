// CertificateItem: validity times, serial numbers, issuer and algorithm
// names of certificates built here with OpenSSL, and the item's usage rules.
#include "CertificateItem.h"
#include "Asn1Time.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One row of the time table: the text given to the parser, whether it is read as a UTCTime
// (two-digit year) rather than a GeneralizedTime, the seconds since 1970 expected, and the error
// code expected, with 0 for success and 1 for malformed text.
struct TimeCase {
    const char* text;
    bool utc;
    // Only compared when error is 0, so the failing rows leave it at 0.
    int64_t seconds;
    int error;
};

// Two-digit years pivot between 49 and 50, so 49 reads as 2049 and 50 as 1950. An offset is
// subtracted to reach UTC, so +0800 on 2024-01-01 00:00 gives 1704067200 - 28800.
TEST(CertificateTime, TextTable)
{
    const TimeCase cases[] = {
        {"700101000000Z", true, 0, 0},
        {"491231235959Z", true, 2524607999, 0}, // 2049
        {"500101000000Z", true, -631152000, 0}, // 1950
        {"991231235959Z", true, 946684799, 0},
        {"000229120000Z", true, 951825600, 0}, // 2000 is a leap year
        {"20380119031408Z", false, 2147483648LL, 0},
        {"21000301000000Z", false, 4107542400LL, 0}, // 2100 is no leap year
        {"20240229000000Z", false, 1709164800, 0},
        {"20240101000000.123Z", false, 1704067200, 0},
        {"2401010000Z", true, 1704067200, 0}, // no seconds
        {"240101000000+0800", true, 1704067200 - 8 * 3600, 0},
        {"240101000000-0130", true, 1704067200 + 90 * 60, 0},
        {"19691231235959Z", false, -1, 0},
        {"19700101000000+0100", false, 0, 2}, // before 1970 although the year is 1970
        {"241301000000Z", true, 0, 1},        // month 13
        {"240132000000Z", true, 0, 1},        // day 32
        {"240230000000Z", true, 0, 1},        // February 30
        {"240101240000Z", true, 0, 1},        // hour 24
        {"240101006000Z", true, 0, 1},        // minute 60
        {"240101000060Z", true, 0, 1},        // second 60
        {"24010100000aZ", true, 0, 1},
        {"240101000000", true, 0, 1}, // UTCTime needs a zone
        {"240101000000Y", true, 0, 1},
        {"240101000000Z0", true, 0, 1},    // text after the zone
        {"240101000000+1300", true, 0, 1}, // offset hours above 12
        {"240101000000+08", true, 0, 1},
        {"2401", true, 0, 1},
        {"", true, 0, 1},
    };
    // error starts at -1 for each row, so a parser that never writes it fails the check even on
    // rows expecting 0.
    for (const TimeCase& c : cases) {
        int error = -1;
        const int64_t seconds = OpensslTool::TimeTextToSeconds(c.text, int(std::strlen(c.text)), c.utc, &error);
        EXPECT_EQ(error, c.error) << c.text;
        if (c.error == 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

// A GeneralizedTime with no zone letter or offset is read as local time, so the result depends on
// TZ.
TEST(CertificateTime, GeneralizedTimeWithoutZoneIsLocal)
{
    // In POSIX TZ syntax the sign is inverted: "UTC-8" is eight hours ahead, so local 08:00 on
    // 2024-01-01 is 00:00 UTC, or 1704067200.
    setenv("TZ", "UTC-8", 1); // eight hours east of UTC
    tzset();
    int error = -1;
    const char text[] = "20240101080000";
    EXPECT_EQ(OpensslTool::TimeTextToSeconds(text, int(std::strlen(text)), false, &error), 1704067200);
    EXPECT_EQ(error, 0);
    // Resetting TZ and calling tzset again keeps later tests from inheriting the shifted zone.
    unsetenv("TZ");
    tzset();
}

// ASN1_TIME_get reads an OpenSSL time object. Any of these yields error 1: a NUL byte inside its
// 13 bytes, a string whose ASN.1 type is not a time type, or a null pointer.
TEST(CertificateTime, Asn1TypesAndEmbeddedZero)
{
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_new(), &ASN1_TIME_free);
    // A 12-digit text with Z is stored as a UTCTime, so the same 2049 pivot rule applies as in the
    // text table.
    ASSERT_TRUE(ASN1_TIME_set_string(time.get(), "491231235959Z"));
    int error = -1;
    EXPECT_EQ(OpensslTool::ASN1_TIME_get(time.get(), &error), 2524607999);
    EXPECT_EQ(error, 0);

    // A zero byte inside the text.
    ASN1_STRING_set(time.get(),
                    "4912\0"
                    "31235959Z",
                    13);
    // error still holds 0 from the last call, so the expected 1 shows that this call wrote it.
    OpensslTool::ASN1_TIME_get(time.get(), &error);
    EXPECT_EQ(error, 1);

    // Same bytes as a valid UTCTime, but typed IA5String, so the rejection comes from the type
    // alone.
    std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> other(ASN1_STRING_type_new(V_ASN1_IA5STRING),
                                                                    &ASN1_STRING_free);
    ASN1_STRING_set(other.get(), "491231235959Z", 13);
    OpensslTool::ASN1_TIME_get(other.get(), &error);
    EXPECT_EQ(error, 1);
    OpensslTool::ASN1_TIME_get(nullptr, &error);
    EXPECT_EQ(error, 1);
}

// A self-made certificate with the given serial, names and digest.
std::vector<unsigned char> MakeCertificate(const std::vector<unsigned char>& serial, const char* issuerCn,
                                           const char* issuerOrg, const EVP_MD* digest = EVP_sha256(),
                                           const char* notBefore = "20240101000000Z",
                                           const char* notAfter = "20341231235959Z", const char* keyType = "EC",
                                           const char* keyUsage = nullptr)
{
    // The key type picks the generator: 1024-bit RSA, SM2, Ed25519, or P-256 EC for anything else.
    // The shown key types "RSA-1024" and "ECC-256" follow from these sizes.
    EVP_PKEY* made = std::strcmp(keyType, "RSA") == 0   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))
                     : std::strcmp(keyType, "SM2") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                     : std::strcmp(keyType, "ED25519") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field is zero-based, so 2 marks an X.509 v3 certificate, which the key-usage
    // extension needs.
    X509_set_version(cert.get(), 2);
    // The serial bytes are read as an unsigned big-endian number. Converting it to an ASN.1
    // INTEGER lets OpenSSL add the leading zero byte needed when the top bit is set.
    BIGNUM* number = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), notAfter);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("张三"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    // O is added before CN only when given. This lets a test build an issuer with no common name.
    if (issuerOrg)
        X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuerOrg), -1,
                                   -1, 0);
    if (issuerCn)
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuerCn), -1,
                                   -1, 0);
    X509_set_pubkey(cert.get(), key.get());
    if (keyUsage) {
        // keyUsage is an OpenSSL config string, such as "critical,nonRepudiation" or a comma list
        // of usages.
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    // For Ed25519 the digest must be null, which is why that case passes nullptr.
    X509_sign(cert.get(), key.get(), digest);
    // The first i2d_X509 call with a null output only measures the encoding. The second writes it
    // and advances out, so a copy of der.data() is passed.
    const int length = i2d_X509(cert.get(), nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

// Hex is written two digits per byte in lower case, so {0x01, 0x0A, 0xFF} keeps its leading zero
// as "010aff".
TEST(CertificateItemTest, SerialNumberTable)
{
    const struct {
        std::vector<unsigned char> serial;
        const char* text;
    } cases[] = {
        {{0x7F}, "7f"},
        {{0x01, 0x0A, 0xFF}, "010aff"},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         "123456789abcdef01122334455667788"},
    };
    for (const auto& c : cases) {
        const auto der = MakeCertificate(c.serial, "Issuer CA", nullptr);
        CertificateItem item(QStringLiteral("c"), 2, der.data(), uint32_t(der.size()), 1, true);
        EXPECT_EQ(item.getSerialNumber().toStdString(), c.text);
    }
    // The DER form of 0x80 0x01 carries a leading zero; the raw bytes get one added.
    const unsigned char high[] = {0x80, 0x01};
    // SerialNumberText adds a 00 byte when the top bit of the raw bytes is set. This matches the
    // DER form, so both paths print "008001".
    EXPECT_EQ(SerialNumberText(high, 2).toStdString(), "008001");
    const auto der = MakeCertificate({0x80, 0x01}, "Issuer CA", nullptr);
    CertificateItem item(QStringLiteral("c"), 2, der.data(), uint32_t(der.size()), 1, true);
    EXPECT_EQ(item.getSerialNumber().toStdString(), "008001");
}

TEST(CertificateItemTest, HolderIssuerTimesAndAlgorithm)
{
    // With TZ set to UTC, the local date text of each validity time equals the UTC text it was
    // made from.
    setenv("TZ", "UTC", 1);
    tzset();
    const auto der =
        MakeCertificate({0x01}, "Bank Root CA", "Bank Org", EVP_sha256(), "20240101000000Z", "20341231235959Z", "RSA");
    CertificateItem item(QStringLiteral("box"), 2, der.data(), uint32_t(der.size()), 5, true);
    EXPECT_EQ(item.getText(CERT_ROLE_SUBJECT), QString::fromUtf8("张三"));
    EXPECT_EQ(item.getText(CERT_ROLE_ISSUER), QStringLiteral("Bank Root CA"));
    EXPECT_EQ(item.getText(CERT_ROLE_START_TIME), QStringLiteral("2024-01-01 00:00:00"));
    EXPECT_EQ(item.getText(CERT_ROLE_END_TIME), QStringLiteral("2034-12-31 23:59:59"));
    EXPECT_EQ(item.getSignatureAlgorithm(), QStringLiteral("SHA256"));
    EXPECT_EQ(item.getKeyId(), 5u);

    // No common name in the issuer: its organisation.
    const auto orgOnly = MakeCertificate({0x02}, nullptr, "Bank Org");
    CertificateItem byOrg(QStringLiteral("box"), 2, orgOnly.data(), uint32_t(orgOnly.size()), 5, true);
    EXPECT_EQ(byOrg.getIssuer(), QStringLiteral("Bank Org"));

    // SM2 with SM3 by its GM/T name; ECDSA by its hash like RSA; Ed25519 is
    // outside the map and shows nothing. The key type comes with each.
    const auto sm2 = MakeCertificate({0x03}, "CA", nullptr, EVP_sm3(), "491231235959Z", "500101000000Z", "SM2");
    // The SM2 certificate's start is in 2049 and its end in 1950. The pair checks each two-digit
    // year on its own, with no check that start comes before end.
    CertificateItem gm(QStringLiteral("box"), 2, sm2.data(), uint32_t(sm2.size()), 5, true);
    EXPECT_EQ(gm.getSignatureAlgorithm(), QStringLiteral("SM2 Signing with SM3"));
    EXPECT_EQ(gm.getStartTime(), QStringLiteral("2049-12-31 23:59:59"));
    EXPECT_EQ(gm.getEndTime(), QStringLiteral("1950-01-01 00:00:00"));
    EXPECT_EQ(gm.getKeyType(), QStringLiteral("SM2"));
    const auto ecdsa = MakeCertificate({0x04}, "CA", nullptr);
    CertificateItem ec(QStringLiteral("box"), 2, ecdsa.data(), uint32_t(ecdsa.size()), 5, true);
    EXPECT_EQ(ec.getSignatureAlgorithm(), QStringLiteral("SHA256"));
    EXPECT_EQ(ec.getKeyType(), QStringLiteral("ECC-256"));
    // Ed25519 signs with no separate digest, so its algorithm is absent from the item's map and
    // shows empty, while the subject still parses.
    const auto edwards = MakeCertificate({0x05}, "CA", nullptr, nullptr, "20240101000000Z", "20341231235959Z", "ED25519");
    CertificateItem unknown(QStringLiteral("box"), 2, edwards.data(), uint32_t(edwards.size()), 5, true);
    EXPECT_FALSE(unknown.getSubject().isEmpty());
    EXPECT_TRUE(unknown.getSignatureAlgorithm().isEmpty());
    unsetenv("TZ");
    tzset();
}

// Empty and broken certificates must still give empty texts rather than failing.
TEST(CertificateItemTest, UsageEmptyAndBrokenCertificates)
{
    // The kind reported by the wrapper: 4 exchange, 1 to 3 signature.
    const struct {
        int kind;
        const char* usage;
    } kinds[] = {{4, "加密证书"}, {1, "签名证书"}, {2, "签名证书"}, {3, "签名证书"}, {0, ""}, {5, ""}};
    // With an int kind, 1 to 3 read as signature and 4 as exchange. Any other value, such as 0 or
    // 5, gives an empty usage.
    for (const auto& k : kinds)
        EXPECT_EQ(CertificateItem(QStringLiteral("c"), k.kind, nullptr, 0, 0, false).getUsage(),
                  QString::fromUtf8(k.usage))
            << k.kind;
    // The key usage: 1 exchange, 2 signature.
    EXPECT_EQ(CertificateItem(QStringLiteral("c"), 1u, nullptr, 0, 0, false).getUsage(), QString::fromUtf8("加密证书"));
    // The unsigned literal selects a different constructor: here 1 means exchange and 2 signature,
    // unlike the int kinds above.
    EXPECT_EQ(CertificateItem(QStringLiteral("c"), 2u, nullptr, 0, 0, false).getUsage(), QString::fromUtf8("签名证书"));
    EXPECT_TRUE(CertificateItem(QStringLiteral("c"), 3u, nullptr, 0, 0, false).getUsage().isEmpty());

    // No DER bytes and false as the last argument: the item reports no certificate, and columns 0
    // to 3 stay empty.
    CertificateItem empty(QStringLiteral("c"), 2, nullptr, 0, 0, false);
    EXPECT_FALSE(empty.getIsExist());
    for (int role = 0; role <= 3; ++role)
        EXPECT_TRUE(empty.getText(CertColumnRole(role)).isEmpty());

    // Truncated and garbage DER leave every text empty.
    auto der = MakeCertificate({0x01}, "CA", nullptr);
    // Half the DER length cuts the certificate inside its outer SEQUENCE, so parsing fails and
    // serial and subject stay empty.
    CertificateItem cut(QStringLiteral("c"), 2, der.data(), uint32_t(der.size() / 2), 0, true);
    EXPECT_TRUE(cut.getSubject().isEmpty());
    EXPECT_TRUE(cut.getSerialNumber().isEmpty());
    // 0x30 0x82 0xFF 0xFF announces a SEQUENCE of 65535 bytes, but only one byte follows.
    const unsigned char junk[] = {0x30, 0x82, 0xFF, 0xFF, 0x01};
    CertificateItem garbage(QStringLiteral("c"), 2, junk, sizeof junk, 0, true);
    EXPECT_TRUE(garbage.getIssuer().isEmpty());
}

// A certificate outside any container: its usage comes from its key-usage
// extension, its key type from its public key.
TEST(CertificateItemTest, StandaloneUsageAndKeyType)
{
    // Digital signature or non-repudiation reads as signing; key or data encipherment or key
    // agreement as exchange; both kinds as the combined text. Only keyCertSign, or no extension,
    // gives empty.
    const struct {
        const char* keyType;
        const char* keyUsage;
        const char* usage;
        const char* shownType;
    } cases[] = {
        {"RSA", "digitalSignature", "签名证书", "RSA-1024"},
        {"RSA", "critical,nonRepudiation", "签名证书", "RSA-1024"},
        {"RSA", "keyEncipherment,dataEncipherment", "加密证书", "RSA-1024"},
        {"SM2", "keyAgreement", "加密证书", "SM2"},
        {"EC", "digitalSignature,keyAgreement", "签名/加密证书", "ECC-256"},
        {"EC", "keyCertSign", "", "ECC-256"},
        {"SM2", nullptr, "", "SM2"},
    };
    for (const auto& c : cases) {
        // Only "SM2" starts with 'S' among these key types, so SM2 certificates are signed with
        // SM3 and the rest with SHA-256.
        const auto der = MakeCertificate({0x01}, "CA", nullptr, c.keyType[0] == 'S' ? EVP_sm3() : EVP_sha256(),
                                         "20240101000000Z", "20341231235959Z", c.keyType, c.keyUsage);
        // The three-argument constructor makes a standalone item whose container name is the given
        // label.
        CertificateItem item(QStringLiteral("Bank key"), der.data(), uint32_t(der.size()));
        const std::string what = std::string(c.keyType) + " " + (c.keyUsage ? c.keyUsage : "(none)");
        EXPECT_TRUE(item.isStandalone());
        EXPECT_TRUE(item.getIsExist()) << what;
        EXPECT_EQ(item.getContainerName(), QStringLiteral("Bank key"));
        EXPECT_EQ(item.getUsage(), QString::fromUtf8(c.usage)) << what;
        EXPECT_EQ(item.getText(CERT_ROLE_USAGE_COLUMN), QString::fromUtf8(c.usage)) << what;
        EXPECT_EQ(item.getText(CERT_ROLE_KEY_TYPE), QString::fromUtf8(c.shownType)) << what;
    }
    // With no bytes, the standalone item has no certificate and no key type.
    CertificateItem none(QStringLiteral("x"), nullptr, 0);
    EXPECT_FALSE(none.getIsExist());
    EXPECT_TRUE(none.getKeyType().isEmpty());
}

} // namespace
