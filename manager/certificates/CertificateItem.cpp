// Decoding of one DER certificate with OpenSSL's X.509 reader.
#include "CertificateItem.h"

#include "Asn1Time.h"
#include "OidNames.h"

#include <QDateTime>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// The first entry of a name with this NID, at most 512 bytes of UTF-8.
QString NameEntry(const X509_NAME* name, int nid)
{
    // A null name yields an empty text, which is how a missing subject or issuer shows.
    if (!name)
        return {};
    // A start position of -1 searches from the first entry, so only the first entry with this NID
    // is used; a negative index means there is none.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates a UTF-8 copy of the entry whatever its ASN.1 string type, and
    // returns its byte length or a negative value on failure.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    // The bytes are copied, capped at 512, before the OpenSSL buffer is released on the next line.
    QByteArray bytes(reinterpret_cast<const char*>(utf8), length > 512 ? 512 : length);
    OPENSSL_free(utf8);
    return QString::fromUtf8(bytes);
}

// The key type of the certificate's public key: "RSA-2048", "SM2", "ECC-256".
QString KeyTypeText(X509* x509)
{
    // The key is borrowed from the certificate and is not freed here; it is null when the key
    // cannot be decoded.
    EVP_PKEY* key = X509_get0_pubkey(x509);
    if (!key)
        return {};
    // The size is read once for both branches: a 2048-bit RSA key gives "RSA-2048" and a 256-bit
    // EC key "ECC-256".
    const int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_is_a(key, "RSA"))
        return QStringLiteral("RSA-%1").arg(bits);
    if (EVP_PKEY_is_a(key, "SM2"))
        return QStringLiteral("SM2");
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {0};
        size_t length = 0;
        // An EC key on the curve named "SM2" is shown as "SM2" too, so both ways OpenSSL can type
        // such a key give the same text.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 && QByteArray(group) == "SM2")
            return QStringLiteral("SM2");
        return QStringLiteral("ECC-%1").arg(bits);
    }
    // Any other key type falls back to OpenSSL's short name for its base type.
    return QString::fromLatin1(OBJ_nid2sn(EVP_PKEY_get_base_id(key)));
}

QString TimeText(const ASN1_TIME* time)
{
    int error = 0;
    const int64_t seconds = OpensslTool::ASN1_TIME_get(time, &error);
    // A time that cannot be converted shows as an empty text rather than a wrong date.
    return error == OpensslTool::TIME_OK ? LocalTimeText(seconds) : QString();
}

} // namespace

QString SerialNumberText(const unsigned char* bytes, int length)
{
    QString text;
    if (!bytes || length <= 0)
        return text;
    // A set top bit would read as a negative DER integer, so "00" is put first: bytes 8a 01 give
    // "008a01", while 12 gives "12".
    if (bytes[0] & 0x80)
        text += QStringLiteral("00");
    for (int i = 0; i < length; ++i)
        text += QString::asprintf("%02x", bytes[i]);
    return text;
}

QString LocalTimeText(int64_t seconds)
{
    // The text uses the host's local time zone, so the same certificate can show different times
    // on differently configured hosts.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// This overload is chosen only for an unsigned type argument; the int overload below reads the
// same numbers differently, so callers must pass the type that matches the meaning.
CertificateItem::CertificateItem(const QString& containerName, uint32_t type, const unsigned char* cert,
                                 uint32_t certLength, uint32_t keyId, bool exists)
    : m_containerName(containerName), m_keyId(keyId), m_type(static_cast<int>(type)), m_exists(exists)
{
    initOIDMap(m_oidNames);
    parseUsage(type);
    // Without certificate bytes the item keeps only the container, key number and usage, and its
    // texts stay empty.
    if (cert && certLength > 0)
        parseCertificateProperty(cert, certLength);
}

CertificateItem::CertificateItem(const QString& containerName, int type, const unsigned char* cert, uint32_t certLength,
                                 uint32_t keyId, bool exists)
    : m_containerName(containerName), m_keyId(keyId), m_type(type), m_exists(exists)
{
    initOIDMap(m_oidNames);
    parseUsage_by_KeyPairType(type);
    if (cert && certLength > 0)
        parseCertificateProperty(cert, certLength);
}

CertificateItem::CertificateItem(const QString& label, const unsigned char* cert, uint32_t certLength)
    : m_containerName(label), m_exists(cert && certLength > 0), m_standalone(true)
{
    initOIDMap(m_oidNames);
    if (cert && certLength > 0) {
        parseCertificateProperty(cert, certLength);
        // The usage needs the decoded extension, so the DER is decoded a second time here.
        parseUsage_by_Extension(cert, certLength);
    }
}

void CertificateItem::parseUsage_by_Extension(const unsigned char* cert, uint32_t length)
{
    const unsigned char* cursor = cert;
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &cursor, static_cast<long>(length)), &X509_free);
    // A certificate without a key-usage extension leaves the usage empty.
    if (!x509 || !(X509_get_extension_flags(x509.get()) & EXFLAG_KUSAGE))
        return;
    const uint32_t usage = X509_get_key_usage(x509.get());
    // Digital signature alone gives the signing text, key encipherment alone the encryption text,
    // both give the combined text; only key-certificate signing gives no usage.
    const bool signs = usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
    const bool encrypts = usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT);
    if (signs && !encrypts)
        m_usage = QString::fromUtf8("签名证书");
    else if (encrypts && !signs)
        m_usage = QString::fromUtf8("加密证书");
    else if (signs && encrypts)
        m_usage = QString::fromUtf8("签名/加密证书");
}

void CertificateItem::parseUsage(uint32_t type)
{
    // Any type other than 1 or 2 leaves the usage empty.
    if (type == 1)
        m_usage = QString::fromUtf8("加密证书");
    else if (type == 2)
        m_usage = QString::fromUtf8("签名证书");
}

void CertificateItem::parseUsage_by_KeyPairType(int type)
{
    // Type 0 and values above 4 leave the usage empty.
    if (type == 4)
        m_usage = QString::fromUtf8("加密证书");
    else if (type >= 1 && type <= 3)
        m_usage = QString::fromUtf8("签名证书");
}

void CertificateItem::parseCertificateProperty(const unsigned char* cert, uint32_t length)
{
    const unsigned char* cursor = cert;
    // The DER is decoded into a temporary object freed on return; d2i_X509 moves only the local
    // cursor.
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &cursor, static_cast<long>(length)), &X509_free);
    if (!x509)
        return;
    // The raw bytes are kept only when they decode, so an unreadable certificate has an empty DER
    // and never matches another's.
    m_der = QByteArray(reinterpret_cast<const char*>(cert), static_cast<int>(length));
    m_keyType = KeyTypeText(x509.get());
    m_subject = NameEntry(X509_get_subject_name(x509.get()), NID_commonName);
    m_issuer = NameEntry(X509_get_issuer_name(x509.get()), NID_commonName);
    // An issuer without a common name falls back to its organization.
    if (m_issuer.isEmpty())
        m_issuer = NameEntry(X509_get_issuer_name(x509.get()), NID_organizationName);
    m_startTime = TimeText(X509_get0_notBefore(x509.get()));
    m_endTime = TimeText(X509_get0_notAfter(x509.get()));

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509.get());
    if (serial)
        m_serial = SerialNumberText(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));

    const X509_ALGOR* algorithm = nullptr;
    // The algorithm is the one of the outer signature; the signature bits themselves are not
    // needed.
    X509_get0_signature(nullptr, &algorithm, x509.get());
    if (algorithm) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        char dotted[128] = {0};
        // Flag 1 forces dotted numeric text, matching the table keys: "1.2.156.10197.1.501" shows
        // "SM2 Signing with SM3", and an OID missing from the table gives an empty text.
        if (object && OBJ_obj2txt(dotted, sizeof dotted, object, 1) > 0)
            m_signatureAlgorithm = m_oidNames.value(QString::fromLatin1(dotted));
    }
}

QString CertificateItem::getText(CertColumnRole role) const
{
    // Serial number and signature algorithm have no role here and are read only through their
    // getters.
    switch (role) {
    case CERT_ROLE_USAGE:
    case CERT_ROLE_USAGE_COLUMN:
        return m_usage;
    case CERT_ROLE_KEY_TYPE:
        return m_keyType;
    case CERT_ROLE_SUBJECT:
        return m_subject;
    case CERT_ROLE_ISSUER:
        return m_issuer;
    case CERT_ROLE_START_TIME:
        return m_startTime;
    case CERT_ROLE_END_TIME:
        return m_endTime;
    }
    // Reached only by a value outside the enumeration cast to CertColumnRole.
    return {};
}
