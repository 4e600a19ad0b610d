// One certificate of a token, decoded into the texts the manager shows:
// holder, issuer, validity, usage, key type, serial number and signature
// algorithm. Most belong to a container's key pair; a certificate written by
// other tools may stand alone.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>

enum CertColumnRole : int {
    CERT_ROLE_USAGE = -1,
    CERT_ROLE_SUBJECT = 0,
    CERT_ROLE_ISSUER = 1,
    CERT_ROLE_START_TIME = 2,
    CERT_ROLE_END_TIME = 3,
    CERT_ROLE_USAGE_COLUMN = 4, // the usage again, as the table's fifth column
    CERT_ROLE_KEY_TYPE = 5,
};

class CertificateItem {
public:
    // type: the key usage in its container (1 exchange, 2 signature).
    CertificateItem(const QString& containerName, uint32_t type, const unsigned char* cert, uint32_t certLength,
                    uint32_t keyId, bool exists);
    // type: the key kind reported by the PKCS#11 wrapper (4 exchange; 1, 2, 3 signature).
    CertificateItem(const QString& containerName, int type, const unsigned char* cert, uint32_t certLength,
                    uint32_t keyId, bool exists);

    // A certificate object outside any container (written by other tools):
    // the label names it, the usage comes from its key-usage extension.
    CertificateItem(const QString& label, const unsigned char* cert, uint32_t certLength);

    QString getText(CertColumnRole role) const;
    bool isStandalone() const { return m_standalone; }
    // "RSA-2048", "SM2", "ECC-256"; empty when the key cannot be read.
    const QString& getKeyType() const { return m_keyType; }
    const QByteArray& getDer() const { return m_der; }
    const QString& getContainerName() const { return m_containerName; }
    uint32_t getKeyId() const { return m_keyId; }
    int getCertType() const { return m_type; }
    bool getIsExist() const { return m_exists; }
    const QString& getUsage() const { return m_usage; }
    const QString& getSubject() const { return m_subject; }
    const QString& getIssuer() const { return m_issuer; }
    const QString& getStartTime() const { return m_startTime; }
    const QString& getEndTime() const { return m_endTime; }
    const QString& getSerialNumber() const { return m_serial; }
    const QString& getSignatureAlgorithm() const { return m_signatureAlgorithm; }

private:
    void parseUsage(uint32_t type);
    void parseUsage_by_KeyPairType(int type);
    void parseCertificateProperty(const unsigned char* cert, uint32_t length);
    void parseUsage_by_Extension(const unsigned char* cert, uint32_t length);

    QString m_containerName;
    uint32_t m_keyId = 0;
    int m_type = 0;
    bool m_exists = false;
    bool m_standalone = false;
    QByteArray m_der;
    QString m_usage;
    QString m_keyType;
    QString m_subject;
    QString m_issuer;
    QString m_startTime;
    QString m_endTime;
    QString m_serial;
    QString m_signatureAlgorithm;
    QMap<QString, QString> m_oidNames;
};

// Serial number bytes as lower-case hex, "00" first when the top bit is set.
QString SerialNumberText(const unsigned char* bytes, int length);
// Seconds since 1970 as local "yyyy-MM-dd hh:mm:ss".
QString LocalTimeText(int64_t seconds);
