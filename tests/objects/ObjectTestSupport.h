// Helpers of the object model tests: attribute templates that own their
// values, nodes created the way the cache creates them, stored records
// written as hex, and a certificate made with OpenSSL.
#pragma once

#include "AttributeTemplate.h"
#include "HexBytes.h"
#include "P11ObjectNode.h"
#include "VYRException.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace objtest {

using Bytes = std::vector<unsigned char>;

using Template = test::AttributeTemplate;

using NodePtr = ZEL::CSmartPtr<Kavix::CP11ObjectNode>;

inline NodePtr NewNode()
{
    NodePtr node;
    if (ZEL::CSmartObject<Kavix::CP11ObjectNode>::CreateInstance(&node) != 0)
        throw std::bad_alloc();
    return node;
}

inline NodePtr FromAttr(Template& t, CK_ULONG slot = 1, CK_ULONG session = 0)
{
    NodePtr node = NewNode();
    node->CreateFromAttr(slot, session, t.Data(), t.Count());
    return node;
}

inline NodePtr FromStored(const Bytes& stored, CK_ULONG slot = 1, CK_ULONG index = 7)
{
    NodePtr node = NewNode();
    node->CreateFromTLV(slot, index, stored.data(), CK_ULONG(stored.size()));
    return node;
}

inline Bytes ToBytes(const ZEL::CBufferT<unsigned char>& buffer)
{
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The code a call raises, 0 when it raises nothing.
template <typename F> int64_t CodeOf(F&& call)
{
    try {
        call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

// One record: type and length (little-endian), then the value.
inline Bytes Record(uint32_t type, const Bytes& value)
{
    Bytes out;
    for (uint32_t word : {type, uint32_t(value.size())})
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(uint8_t(word >> shift));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The types of a stored form, in order; empty when it does not parse.
inline std::vector<uint32_t> RecordTypes(const Bytes& stored)
{
    std::vector<uint32_t> types;
    size_t at = 0;
    while (at + 8 <= stored.size()) {
        uint32_t type = 0, length = 0;
        for (int i = 3; i >= 0; --i) {
            type = type << 8 | stored[at + i];
            length = length << 8 | stored[at + 4 + i];
        }
        at += 8 + length;
        types.push_back(type);
    }
    return at == stored.size() ? types : std::vector<uint32_t>{};
}

// The records of a stored form, sorted: the order of records is the
// writer's choice.
inline std::vector<Bytes> SortedRecords(const Bytes& stored)
{
    std::vector<Bytes> records;
    size_t at = 0;
    while (at + 8 <= stored.size()) {
        const size_t length = stored[at + 4] | stored[at + 5] << 8 | stored[at + 6] << 16 | size_t(stored[at + 7]) << 24;
        const size_t end = std::min(stored.size(), at + 8 + length);
        records.emplace_back(stored.begin() + long(at), stored.begin() + long(end));
        at = end;
    }
    std::sort(records.begin(), records.end());
    return records;
}

// A DER certificate with distinct serial number, issuer and subject, and
// those three fields in DER.
struct TestCertificate {
    Bytes der, serial, issuer, subject;
};

// The DER of an OpenSSL object, through its i2d function.
template <typename T, typename F> Bytes DerOf(T* object, F i2d)
{
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

inline TestCertificate MakeCertificate()
{
    TestCertificate result;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234567);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Holder"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bank CA"), -1, -1, 0);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    result.der = DerOf(cert, i2d_X509);
    result.serial = DerOf(X509_get_serialNumber(cert), i2d_ASN1_INTEGER);
    result.issuer = DerOf(issuer, i2d_X509_NAME);
    result.subject = DerOf(subject, i2d_X509_NAME);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

} // namespace objtest
