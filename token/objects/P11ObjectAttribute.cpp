// Parsing and encoding of the attribute records objects are stored in on the
// token. The record is a persistent format: tags and lengths are written
// byte by byte in little-endian order, whatever the host.
#include "P11ObjectAttribute.h"

#include <cstdint>
#include <cstring>

namespace Kavix {

namespace {

// The value is assembled from single bytes, lowest first, so the result does not depend on host
// byte order. p must have 4 readable bytes.
uint32_t ReadLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLe32(unsigned char* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

} // namespace

// The zero value pointer means a default attribute refers to nothing.
CP11ObjectAttribute::CP11ObjectAttribute() : m_attribute{0, nullptr, 0}, m_ulValue(0) {}

CP11ObjectAttribute::CP11ObjectAttribute(const CP11ObjectAttribute& other)
    : m_attribute(other.m_attribute), m_ulValue(other.m_ulValue)
{
    // Copying only the pointer would leave it aimed at other's inline value, which dangles once
    // other is gone. The copy rebinds it to its own. A pointer into a parsed buffer stays shared.
    if (other.m_attribute.pValue == &other.m_ulValue)
        m_attribute.pValue = &m_ulValue;
}

CP11ObjectAttribute& CP11ObjectAttribute::operator=(const CP11ObjectAttribute& other)
{
    m_attribute = other.m_attribute;
    m_ulValue = other.m_ulValue;
    // The same rebinding applies here, and it also holds for self-assignment.
    if (other.m_attribute.pValue == &other.m_ulValue)
        m_attribute.pValue = &m_ulValue;
    return *this;
}

bool CP11ObjectAttribute::IsULongValue(CK_ULONG type)
{
    return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE || type == CKA_MODULUS_BITS;
}

bool CP11ObjectAttribute::Create(unsigned char** cursor, CK_ULONG* remaining)
{
    // With no remaining count there is nothing to report through, so the call fails without
    // writing anything.
    if (remaining == nullptr)
        return false;
    // Nothing is read until the header and the whole value are known to be
    // there.
    if (cursor == nullptr || *cursor == nullptr || *remaining < kRecordHeaderLen) {
        *remaining = ~CK_ULONG(0);
        return false;
    }
    const unsigned char* record = *cursor;
    const uint32_t type = ReadLe32(record);
    const uint32_t length = ReadLe32(record + 4);
    // The header is subtracted before the comparison; the check above guarantees at least 8 bytes,
    // so this cannot wrap. For example, with 20 bytes left, L = 12 passes and leaves 0, while L =
    // 13 fails.
    if (length > kMaxValueLen || *remaining - kRecordHeaderLen < length) {
        *remaining = ~CK_ULONG(0);
        return false;
    }
    m_attribute.type = type;
    m_ulValue = 0;
    // An integer type keeps only its first 4 value bytes. The cursor still skips the full L, so
    // longer stored values are tolerated.
    if (IsULongValue(type)) {
        // A value shorter than 4 bytes reads as 0; only the low 32 bits are
        // ever stored.
        if (length >= 4)
            m_ulValue = ReadLe32(record + kRecordHeaderLen);
        m_attribute.pValue = &m_ulValue;
        m_attribute.ulValueLen = sizeof(CK_ULONG);
    } else {
        // A zero-length value gets a null pointer and length 0.
        m_attribute.pValue = length != 0 ? *cursor + kRecordHeaderLen : nullptr;
        m_attribute.ulValueLen = length;
    }
    *cursor += kRecordHeaderLen + length;
    *remaining -= kRecordHeaderLen + length;
    return true;
}

bool CP11ObjectAttribute::GetBytes(const CK_ATTRIBUTE* attribute, unsigned char* output, CK_ULONG* length)
{
    if (attribute == nullptr || length == nullptr)
        return false;
    if (IsULongValue(attribute->type)) {
        if (attribute->pValue == nullptr || attribute->ulValueLen != sizeof(CK_ULONG))
            return false;
        // An integer record is always 12 bytes: type, length 4, and the low 32 bits of the value.
        constexpr CK_ULONG kSize = kRecordHeaderLen + 4;
        // A null output turns the call into a size query.
        if (output != nullptr) {
            if (*length < kSize)
                return false;
            CK_ULONG value = 0;
            // Copying through memcpy reads the value without relying on pValue's alignment.
            std::memcpy(&value, attribute->pValue, sizeof(value));
            WriteLe32(output, uint32_t(attribute->type));
            WriteLe32(output + 4, 4);
            WriteLe32(output + kRecordHeaderLen, uint32_t(value));
        }
        *length = kSize;
        return true;
    }
    const CK_ULONG valueLen = attribute->ulValueLen;
    if (valueLen > kMaxValueLen || (attribute->pValue == nullptr && valueLen != 0))
        return false;
    // For example, a 20-byte value gives a 28-byte record.
    const CK_ULONG size = kRecordHeaderLen + valueLen;
    if (output != nullptr) {
        if (*length < size)
            return false;
        WriteLe32(output, uint32_t(attribute->type));
        WriteLe32(output + 4, uint32_t(valueLen));
        if (valueLen != 0)
            std::memcpy(output + kRecordHeaderLen, attribute->pValue, valueLen);
    }
    *length = size;
    return true;
}

} // namespace Kavix
