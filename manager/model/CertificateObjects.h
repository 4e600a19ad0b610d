// Every certificate object a session of the PKCS#11 provider sees, whoever
// wrote it: the bank's software puts certificates in containers, other tools
// (pkcs11-tool, a browser's certificate store) write bare certificate objects.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QList>
#include <QString>

struct CertificateObject {
    QString label;    // CKA_LABEL as UTF-8; empty when the object has none
    QByteArray value; // the DER certificate
};

// At most kMaxCertificateObjects objects, each value at most
// kMaxCertificateBytes; objects that cannot be read are skipped.
constexpr int kMaxCertificateObjects = 256;
constexpr CK_ULONG kMaxCertificateBytes = 32768;
QList<CertificateObject> ReadCertificateObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session);
