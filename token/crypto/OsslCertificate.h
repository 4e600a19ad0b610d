// Holder of one parsed X.509 certificate, used by the object layer to fill a
// certificate object's serial number, issuer and subject.
#pragma once

#include "Buffer.h"

#include <openssl/x509.h>

namespace Kavix {

class CAlgCert {
public:
    enum FieldType { FIELD_SERIAL = 1, FIELD_ISSUER = 2, FIELD_SUBJECT = 3 };

    // Parses a DER certificate; a parse failure leaves the holder empty.
    CAlgCert(const unsigned char* data, int length);
    ~CAlgCert();
    CAlgCert(const CAlgCert&) = delete;
    CAlgCert& operator=(const CAlgCert&) = delete;

    bool IsEmpty() const { return m_cert == nullptr; }
    // DER of the field (INTEGER for the serial number, Name for issuer and
    // subject), sized exactly. 1 on success; 0 when the holder is empty or
    // the type is unknown (out is left as it was).
    int GetField(int type, ZEL::CBufferT<unsigned char>& out) const;

private:
    X509* m_cert = nullptr;
};

} // namespace Kavix
