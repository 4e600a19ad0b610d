// The default attribute templates of the five object classes. Every value
// points at a shared constant; an empty value is a null pointer with length 0.
#include "P11ObjectTemplates.h"

namespace Kavix {

namespace {

// These constants must outlive every table entry that points at them. Several tables share one
// constant, such as kTrue. Being const, they must never be written through the pointers that
// const_cast exposes.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const CK_OBJECT_CLASS kClassData = CKO_DATA;
const CK_OBJECT_CLASS kClassCert = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kClassPublicKey = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kClassPrivateKey = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kClassSecretKey = CKO_SECRET_KEY;
const CK_CERTIFICATE_TYPE kCertX509 = CKC_X_509;
const CK_KEY_TYPE kKeyRsa = CKK_RSA;
const CK_KEY_TYPE kKeyDes = CKK_DES;

// CK_ATTRIBUTE holds a non-const pointer; the constants are read-only and
// the tables are constant-initialised, so they can be used at any time,
// also from other libraries' static initialisers.
constexpr CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value)
{
    // CK_OBJECT_CLASS, CK_CERTIFICATE_TYPE and CK_KEY_TYPE are all CK_ULONG in PKCS#11, so the
    // class and type constants bind here directly, and the length is a whole CK_ULONG (8 bytes on
    // an LP64 build).
    return {type, const_cast<CK_ULONG*>(&value), sizeof(CK_ULONG)};
}
// CK_BBOOL is one byte, so each boolean entry has length 1 and is compared byte for byte against a
// node's value.
constexpr CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value)
{
    return {type, const_cast<CK_BBOOL*>(&value), sizeof(CK_BBOOL)};
}
// RepeatsDefault counts an attribute of length 0 as equal to an Empty entry without reading either
// pointer, so an empty label or value is left out of the stored form.
constexpr CK_ATTRIBUTE Empty(CK_ATTRIBUTE_TYPE type) { return {type, nullptr, 0}; }

} // namespace

// The size in this declarator must equal the count GetP11DefaultTemplate returns for the class,
// here 8; resizing a table means changing the header, this line and the switch together.
const CK_ATTRIBUTE g_P11DataTemplate[8] = {
    Value(CKA_CLASS, kClassData), Bool(CKA_TOKEN, kFalse), Bool(CKA_PRIVATE, kFalse), Empty(CKA_LABEL),
    Bool(CKA_MODIFIABLE, kTrue),  Empty(CKA_APPLICATION),  Empty(CKA_VALUE),          Empty(CKA_OBJECT_ID),
};

const CK_ATTRIBUTE g_P11CertTemplate[12] = {
    Value(CKA_CLASS, kClassCert), Bool(CKA_TOKEN, kFalse),
    Bool(CKA_PRIVATE, kFalse),    Bool(CKA_MODIFIABLE, kTrue),
    Empty(CKA_LABEL),             Value(CKA_CERTIFICATE_TYPE, kCertX509),
    Empty(CKA_SUBJECT),           Empty(CKA_ID),
    Empty(CKA_ISSUER),            Empty(CKA_SERIAL_NUMBER),
    Empty(CKA_VALUE),             Bool(CKA_TRUSTED, kTrue),
};

const CK_ATTRIBUTE g_P11PublicKeyTemplate[16] = {
    Value(CKA_CLASS, kClassPublicKey),
    Bool(CKA_TOKEN, kFalse),
    Bool(CKA_PRIVATE, kFalse),
    Value(CKA_KEY_TYPE, kKeyRsa),
    Bool(CKA_MODIFIABLE, kTrue),
    Empty(CKA_LABEL),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, kFalse),
    Bool(CKA_LOCAL, kFalse),
    Empty(CKA_SUBJECT),
    Bool(CKA_ENCRYPT, kTrue),
    Bool(CKA_VERIFY, kTrue),
    Bool(CKA_VERIFY_RECOVER, kTrue),
    Bool(CKA_WRAP, kTrue),
};

const CK_ATTRIBUTE g_P11PrivateKeyTemplate[20] = {
    Value(CKA_CLASS, kClassPrivateKey),
    Bool(CKA_TOKEN, kFalse),
    Bool(CKA_PRIVATE, kFalse),
    Value(CKA_KEY_TYPE, kKeyRsa),
    Bool(CKA_MODIFIABLE, kTrue),
    Empty(CKA_LABEL),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, kFalse),
    Bool(CKA_LOCAL, kFalse),
    Empty(CKA_SUBJECT),
    Bool(CKA_SENSITIVE, kTrue),
    Bool(CKA_DECRYPT, kTrue),
    Bool(CKA_SIGN, kTrue),
    Bool(CKA_SIGN_RECOVER, kTrue),
    Bool(CKA_UNWRAP, kTrue),
    Bool(CKA_EXTRACTABLE, kFalse),
    Bool(CKA_ALWAYS_SENSITIVE, kTrue),
    Bool(CKA_NEVER_EXTRACTABLE, kTrue),
};

// Unlike the key-pair templates, this one defaults to a DES key that may derive, is extractable
// and not sensitive, with every other usage false.
const CK_ATTRIBUTE g_P11SecretKeyTemplate[23] = {
    Value(CKA_CLASS, kClassSecretKey),
    Bool(CKA_TOKEN, kFalse),
    Bool(CKA_PRIVATE, kFalse),
    Bool(CKA_MODIFIABLE, kTrue),
    Empty(CKA_LABEL),
    Value(CKA_KEY_TYPE, kKeyDes),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, kTrue),
    Bool(CKA_LOCAL, kFalse),
    Bool(CKA_SENSITIVE, kFalse),
    Bool(CKA_ENCRYPT, kFalse),
    Bool(CKA_DECRYPT, kFalse),
    Bool(CKA_SIGN, kFalse),
    Bool(CKA_VERIFY, kFalse),
    Bool(CKA_WRAP, kFalse),
    Bool(CKA_UNWRAP, kFalse),
    Bool(CKA_EXTRACTABLE, kTrue),
    Bool(CKA_ALWAYS_SENSITIVE, kFalse),
    Bool(CKA_NEVER_EXTRACTABLE, kFalse),
    Empty(CKA_VALUE),
    Empty(CKA_VALUE_LEN),
};

P11ObjectTemplate GetP11DefaultTemplate(CK_ULONG objectClass)
{
    // The counts are repeated by hand rather than taken from the arrays, so they must track the
    // table sizes above.
    switch (objectClass) {
    case CKO_DATA: return {g_P11DataTemplate, 8};
    case CKO_CERTIFICATE: return {g_P11CertTemplate, 12};
    case CKO_PUBLIC_KEY: return {g_P11PublicKeyTemplate, 16};
    case CKO_PRIVATE_KEY: return {g_P11PrivateKeyTemplate, 20};
    case CKO_SECRET_KEY: return {g_P11SecretKeyTemplate, 23};
    // An unknown class gets no defaults, so RepeatsDefault never matches and every attribute of
    // such a node is written to the stored form.
    default: return {nullptr, 0};
    }
}

} // namespace Kavix
