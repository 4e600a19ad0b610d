// One PKCS#11 attribute and its compact record on the token.
//
// Record layout (little-endian): 4-byte attribute type, 4-byte value length L,
// L value bytes. The integer-valued types (CKA_CLASS, CKA_CERTIFICATE_TYPE,
// CKA_KEY_TYPE, CKA_MODULUS_BITS) are stored with L = 4 and the low 32 bits of
// the value; in memory they always carry an 8-byte CK_ULONG.
#pragma once

#include <p11-kit/pkcs11.h>

namespace Kavix {

class CP11ObjectAttribute {
public:
    // The longest value an attribute may have; longer ones are refused.
    static constexpr CK_ULONG kMaxValueLen = 0xFFFF;
    // Size of a record's header (type and length).
    static constexpr CK_ULONG kRecordHeaderLen = 8;

    // All fields zero.
    CP11ObjectAttribute();
    // A copy of an integer-valued attribute points at its own inline value;
    // any other copy shares the parsed record's bytes.
    CP11ObjectAttribute(const CP11ObjectAttribute& other);
    CP11ObjectAttribute& operator=(const CP11ObjectAttribute& other);

    // Parses the record at *cursor (with *remaining bytes left) into this
    // attribute. On success advances *cursor and decreases *remaining by
    // L + 8. Fails without reading past the end when fewer than 8 header
    // bytes or fewer than L value bytes remain; *remaining is then all ones.
    // A value longer than kMaxValueLen fails as well. The attribute's value
    // points into the parsed bytes (or at the inline integer), so it is valid
    // only while that buffer lives.
    bool Create(unsigned char** cursor, CK_ULONG* remaining);

    // Encodes one record. With a null output only *length is set to the
    // record's size. With an output, fails (leaving *length alone) when
    // *length is below the record's size; otherwise writes the record and
    // sets *length to its size. Fails for a null attribute or length, an
    // integer-valued attribute that does not carry an 8-byte value, a value
    // longer than kMaxValueLen, or a null value with a non-zero length.
    static bool GetBytes(const CK_ATTRIBUTE* attribute, unsigned char* output, CK_ULONG* length);

    // True for the four integer-valued attribute types.
    static bool IsULongValue(CK_ULONG type);

    CK_ULONG GetType() const { return m_attribute.type; }
    const void* GetValuePtr() const { return m_attribute.pValue; }
    CK_ULONG GetValueLen() const { return m_attribute.ulValueLen; }
    // The attribute in its CK_ATTRIBUTE form (valid as long as this object
    // and, for a non-integer type, the parsed buffer live).
    const CK_ATTRIBUTE* GetAttribute() const { return &m_attribute; }
    operator const CK_ATTRIBUTE*() const { return &m_attribute; }

private:
    CK_ATTRIBUTE m_attribute; // type, pValue, ulValueLen
    CK_ULONG m_ulValue;       // the value of an integer-valued attribute
};

} // namespace Kavix
