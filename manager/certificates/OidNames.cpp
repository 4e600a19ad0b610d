// The OID name table of the certificate dialog.
#include "OidNames.h"

namespace {
// One row of the name table: both texts are static ASCII literals.
struct OidName {
    // The OID in dotted numeric form, compared as exact text against what OBJ_obj2txt writes with
    // numeric output forced, so no spaces, leading zeros or names may appear.
    const char* oid;
    // The display name; several OIDs share one hash name, so RSA and ECDSA signatures with the
    // same hash show the same text and the name alone does not tell the key type.
    const char* name;
};

// Names as the bank's certificate tools show them (spelling included).
const OidName kOidNames[] = {
    {"1.2", "ISO"},
    {"1.2.156", "China"},
    {"1.2.156.197", "OSCCA"},
    {"1.2.156.10197", "GM Standard Committee"},
    {"1.2.156.10197.1", "Cryptographic Algorithm"},
    {"1.2.156.10197.1.100", "Block Cipher"},
    {"1.2.156.10197.1.102", "SM1 Block Cipher"},
    {"1.2.156.10197.1.103", "SSF33 Block Cipher"},
    {"1.2.156.10197.1.104", "SM4 Block Cipher"},
    {"1.2.156.10197.1.200", "Stream Cipher"},
    {"1.2.156.10197.1.201", "ZUC Stream Cipher"},
    {"1.2.156.10197.1.300", "Public Key Cryptography"},
    {"1.2.156.10197.1.301", "SM2 Elliptic Curve Cryptography"},
    {"1.2.156.10197.1.301.1", "SM2-1 Digital Siganture Algorithm"},
    {"1.2.156.10197.1.301.2", "SM2-2 Key Exchange Protocol"},
    {"1.2.156.10197.1.301.3", "SM2-3 Public Key Encryption"},
    {"1.2.156.10197.1.302", "SM9 Identity-Based Cryptography"},
    {"1.2.156.10197.1.302.1", "SM9-1 Digital Signature Algorithm"},
    {"1.2.156.10197.1.302.2", "SM9-2 Key Exchange Protocol"},
    {"1.2.156.10197.1.302.3", "SM9-3 Public Key Encryptio"},
    {"1.2.156.10197.1.400", "Hash Algorithm"},
    {"1.2.156.10197.1.401", "SM3 Hash Algorithm"},
    {"1.2.156.10197.1.401.1", "SM3 Hash Without Key"},
    {"1.2.156.10197.1.401.2", "SM3 Hash With Key"},
    {"1.2.156.10197.1.500", "Digest Signing"},
    {"1.2.156.10197.1.501", "SM2 Signing with SM3"},
    {"1.2.156.10197.1.504", "RSA Signing with SM3"},
    {"1.2.156.10197.4.3", "Certificate Authority"},
    {"1.2.156.10197.6", "Standard Class"},
    {"1.2.156.10197.6.1", "Fundatation Class"},
    {"1.2.156.10197.6.1.1", "Algorithm Class"},
    {"1.2.156.10197.6.1.1.1", "ZUC Standard"},
    {"1.2.156.10197.6.1.1.2", "SM4 Standard"},
    {"1.2.156.10197.6.1.1.3", "SM2 Standard"},
    {"1.2.156.10197.6.1.1.4", "SM3 Standard"},
    {"1.2.156.10197.6.1.2", "ID Class"},
    {"1.2.156.10197.6.1.2.1", "Crypto ID"},
    {"1.2.156.10197.6.1.3", "Operation Modes"},
    {"1.2.156.10197.6.1.4", "Security Mechanism"},
    {"1.2.156.10197.6.1.4.1", "SM2 Specificate"},
    {"1.2.156.10197.6.1.4.2", "SM2 Cryptographic Message Syntax"},
    {"1.2.156.10197.6.2", "Device Class"},
    {"1.2.156.10197.6.3", "Service Class"},
    {"1.2.156.10197.6.4", "Infrastructure"},
    {"1.2.156.10197.6.5", "Testing Class"},
    {"1.2.156.10197.6.5.1", "Random Testing Class"},
    {"1.2.156.10197.6.6", "Management Class"},
    {"1.2.840.113549.2.5", "MD5"},
    {"1.2.840.113549.2.2", "MD2"},
    {"1.3.14.3.2.26", "SHA1"},
    {"2.16.840.1.101.3.4.2.4", "SHA224"},
    {"2.16.840.1.101.3.4.2.1", "SHA256"},
    {"2.16.840.1.101.3.4.2.2", "SHA384"},
    {"2.16.840.1.101.3.4.2.3", "SHA512"},
    {"1.3.36.3.2.2", "RIPEMD128"},
    {"1.3.36.3.2.1", "RIPEMD160"},
    {"1.3.36.3.2.3", "RIPEMD256"},
    {"1.2.840.113549.1.1.4", "MD5"},
    {"1.2.840.113549.1.1.2", "MD2"},
    {"1.2.840.113549.1.1.5", "SHA1"},
    {"1.2.840.113549.1.1.14", "SHA224"},
    {"1.2.840.113549.1.1.11", "SHA256"},
    {"1.2.840.113549.1.1.12", "SHA384"},
    {"1.2.840.113549.1.1.13", "SHA512"},
    {"1.2.840.10040.4.3", "SHA1"},
    {"2.16.840.1.101.3.4.3.1", "SHA224"},
    {"2.16.840.1.101.3.4.3.2", "SHA256"},
    {"2.16.840.1.101.3.4.3.3", "SHA384"},
    {"2.16.840.1.101.3.4.3.4", "SHA512"},
    {"1.3.36.3.3.1.3", "RIPEMD128"},
    {"1.3.36.3.3.1.2", "RIPEMD160"},
    {"1.3.36.3.3.1.4", "RIPEMD256"},
    {"1.2.643.2.2.9", "GOST3411"},
    // ECDSA, named by its hash like the RSA signatures.
    {"1.2.840.10045.4.1", "SHA1"},
    {"1.2.840.10045.4.3.1", "SHA224"},
    {"1.2.840.10045.4.3.2", "SHA256"},
    {"1.2.840.10045.4.3.3", "SHA384"},
    {"1.2.840.10045.4.3.4", "SHA512"},
};
} // namespace

// Each CertificateItem constructor fills its own map from this table, so every item holds a
// complete copy and later changes to the table reach only items built afterwards.
void initOIDMap(QMap<QString, QString>& map)
{
    // QMap::insert replaces the value for a key already present, so an OID listed twice would keep
    // the later name; the map is never cleared here, and keys it already held that are absent from
    // the table stay untouched.
    for (const OidName& entry : kOidNames)
        map.insert(QString::fromLatin1(entry.oid), QString::fromLatin1(entry.name));
}
