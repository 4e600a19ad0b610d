// One certificate of a token's container, decoded into the texts the manager
// shows: holder, issuer, validity, serial number and signature algorithm.
#pragma once

#include <QMap>
#include <QString>

#include <cstdint>

enum CertColumnRole : int {
    CERT_ROLE_USAGE = -1,
    CERT_ROLE_SUBJECT = 0,
    CERT_ROLE_ISSUER = 1,
    CERT_ROLE_START_TIME = 2,
    CERT_ROLE_END_TIME = 3,
};

class CertificateItem {
public:
    // type: the key usage in its container (1 exchange, 2 signature).
    CertificateItem(const QString& containerName, uint32_t type, const unsigned char* cert, uint32_t certLength,
                    uint32_t keyId, bool exists);
    // type: the key kind reported by the PKCS#11 wrapper (4 exchange; 1, 2, 3 signature).
    CertificateItem(const QString& containerName, int type, const unsigned char* cert, uint32_t certLength,
                    uint32_t keyId, bool exists);

    QString getText(CertColumnRole role) const;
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

    QString m_containerName;
    uint32_t m_keyId = 0;
    int m_type = 0;
    bool m_exists = false;
    QString m_usage;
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
