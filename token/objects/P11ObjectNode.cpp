// CP11ObjectNode: one object's attributes in memory, the class defaults, and
// the value buffer that holds every attribute value of the object.
#include "P11ObjectNode.h"

#include "KavixErrors.h"
#include "OsslCertificate.h"
#include "P11ObjectAttribute.h"
#include "P11ObjectTemplates.h"
#include "VYRException.h"

#include <climits>
#include <cstring>

// Failures of the object model carry the source name "P11Object".
#define P11_OBJECT_THROW(code) throw Kavix::CVYRException((code), #code, "P11Object", __func__, __LINE__)

namespace Kavix {

namespace {

// Room kept free after a compaction, so that a few more values fit without
// another one.
constexpr int64_t kCompactSlack = 1024;
// The buffer's length is an int; the object must stay well below that.
constexpr int64_t kMaxValueBytes = int64_t(INT32_MAX) - 2 * kCompactSlack;

bool SameValue(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.ulValueLen != b.ulValueLen)
        return false;
    if (a.ulValueLen == 0)
        return true;
    if (a.pValue == nullptr || b.pValue == nullptr)
        return false;
    return std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

bool IsPrivateRsaComponent(CK_ULONG type)
{
    switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: return true;
    default: return false;
    }
}

} // namespace

CP11ObjectNode::CP11ObjectNode()
    : m_attributes(17, 0.75f, 0.25f, 2.25f, 10)
{
}

CP11ObjectNode::~CP11ObjectNode() = default;

void CP11ObjectNode::CreateFromTLV(CK_ULONG slotID, CK_ULONG index, const unsigned char* data, CK_ULONG length)
{
    if (data == nullptr && length != 0)
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
    if (int64_t(length) < 0 || int64_t(length) > kMaxValueBytes)
        P11_OBJECT_THROW(KAVIX_ERR_P11_DEVICE_MEMORY);
    m_ulSlotID = slotID;
    m_ulIndex = index;
    m_values.Preallocate(int(length + 64));
    // Create only reads through the cursor.
    unsigned char* cursor = const_cast<unsigned char*>(data);
    CK_ULONG remaining = length;
    while (remaining != 0) {
        CP11ObjectAttribute record;
        if (!record.Create(&cursor, &remaining))
            P11_OBJECT_THROW(KAVIX_ERR_P11_DEVICE_MEMORY);
        SetAttribute(record.GetAttribute(), 1, true);
    }
    SetDefalutAttribute();
}

void CP11ObjectNode::CreateFromAttr(CK_ULONG slotID, CK_ULONG session, const CK_ATTRIBUTE* pTemplate,
                                    CK_ULONG count)
{
    m_ulSlotID = slotID;
    m_ulSession = session;
    SetAttribute(pTemplate, count, true);
    SetDefalutAttribute();
}

bool CP11ObjectNode::LookupAttribute(CK_ULONG type, CK_ATTRIBUTE& attribute) const
{
    return m_attributes.Lookup(type, attribute);
}

void CP11ObjectNode::CheckAttribute(const CK_ATTRIBUTE& attribute)
{
    // The stored record keeps 32 bits of the type; a value must fit the
    // record's limits; an integer-valued type is read as one CK_ULONG.
    if (attribute.type > 0xFFFFFFFFUL || attribute.ulValueLen > CP11ObjectAttribute::kMaxValueLen ||
        (attribute.pValue == nullptr && attribute.ulValueLen != 0) ||
        (CP11ObjectAttribute::IsULongValue(attribute.type) && attribute.ulValueLen != sizeof(CK_ULONG)))
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
}

CK_ULONG CP11ObjectNode::SetAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool overwrite)
{
    if (pTemplate == nullptr && count != 0)
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
    // All or nothing for what the caller can get wrong.
    for (CK_ULONG i = 0; i < count; ++i)
        CheckAttribute(pTemplate[i]);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE existing;
        const bool present = LookupAttribute(pTemplate[i].type, existing);
        if (present && !overwrite)
            continue;
        SetSingleAttribute(present ? &existing : nullptr, &pTemplate[i]);
    }
    return count;
}

void CP11ObjectNode::RemoveAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (pTemplate == nullptr && count != 0)
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
    for (CK_ULONG i = 0; i < count; ++i)
        m_attributes.RemoveKey(pTemplate[i].type);
}

void CP11ObjectNode::SetSingleAttribute(const CK_ATTRIBUTE* /*existing*/, const CK_ATTRIBUTE* attribute)
{
    if (attribute == nullptr)
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
    CheckAttribute(*attribute);
    const CK_ULONG type = attribute->type;
    const CK_ULONG length = attribute->ulValueLen;

    // The node's own entry is used rather than the caller's copy, so that
    // only bytes of this node's buffer are ever written.
    CK_ATTRIBUTE current;
    const bool present = LookupAttribute(type, current);
    if (length == 0) {
        m_attributes.SetAt(type, CK_ATTRIBUTE{type, nullptr, 0});
        return;
    }
    if (present && current.ulValueLen >= length) {
        // Over the old bytes; the tail of the old value stays as dead bytes.
        std::memmove(current.pValue, attribute->pValue, length);
        current.ulValueLen = length;
        m_attributes.SetAt(type, current);
        return;
    }
    const int used = m_values.GetLength();
    if (int64_t(m_values.GetAllocLength()) - used < int64_t(length)) {
        Compact(type, attribute->pValue, length);
        return;
    }
    // There is room: the buffer does not move, so the other entries stay valid.
    unsigned char* data = m_values.GetBuffer(used + int(length));
    std::memmove(data + used, attribute->pValue, length);
    m_values.SetLength(used + int(length));
    m_attributes.SetAt(type, CK_ATTRIBUTE{type, data + used, length});
}

void CP11ObjectNode::Compact(CK_ULONG type, const void* value, CK_ULONG length)
{
    // Live bytes: every value except the one being replaced.
    int64_t live = 0;
    for (ZEL::POSITION position = m_attributes.GetStartPosition(); position != nullptr;) {
        CK_ULONG key = 0;
        CK_ATTRIBUTE entry;
        m_attributes.GetNextAssoc(position, key, entry);
        if (key != type)
            live += int64_t(entry.ulValueLen);
    }
    const int64_t size = live + int64_t(length) + kCompactSlack;
    if (size > kMaxValueBytes)
        P11_OBJECT_THROW(KAVIX_ERR_OUTMEMORY);

    // Nothing below throws once the fresh buffer exists, so the map never
    // points into a buffer that is gone. The new value may itself lie in the
    // old buffer, which lives until the end.
    ZEL::CBufferT<unsigned char> fresh(m_values.GetManager());
    unsigned char* data = fresh.GetBuffer(int(size));
    int64_t offset = 0;
    for (ZEL::POSITION position = m_attributes.GetStartPosition(); position != nullptr;) {
        ZEL::POSITION here = position;
        CK_ULONG key = 0;
        CK_ATTRIBUTE entry;
        m_attributes.GetNextAssoc(position, key, entry);
        if (key == type) {
            entry = CK_ATTRIBUTE{type, nullptr, 0}; // replaced just below
        } else if (entry.ulValueLen != 0) {
            std::memcpy(data + offset, entry.pValue, entry.ulValueLen);
            entry.pValue = data + offset;
            offset += int64_t(entry.ulValueLen);
        }
        m_attributes.SetValueAt(here, entry);
    }
    std::memcpy(data + offset, value, length);
    const CK_ATTRIBUTE added{type, data + offset, length};
    fresh.SetLength(int(offset + int64_t(length)));
    m_values = fresh;
    m_attributes.SetAt(type, added);
}

bool CP11ObjectNode::Find(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const
{
    if (pTemplate == nullptr && count != 0)
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE entry;
        if (!LookupAttribute(pTemplate[i].type, entry) || !SameValue(entry, pTemplate[i]))
            return false;
    }
    return true;
}

CK_ULONG CP11ObjectNode::GetSize() const
{
    CK_ULONG size = 0;
    for (ZEL::POSITION position = m_attributes.GetStartPosition(); position != nullptr;) {
        CK_ULONG key = 0;
        CK_ATTRIBUTE entry;
        m_attributes.GetNextAssoc(position, key, entry);
        size += entry.ulValueLen + 16;
    }
    return size;
}

bool CP11ObjectNode::IsSensitiveType(CK_ULONG type) const
{
    const CK_ULONG objectClass = GetClass();
    if (type == CKA_VALUE)
        return objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
    if (IsPrivateRsaComponent(type))
        return GetValue_Byte(CKA_SENSITIVE, CK_FALSE) != CK_FALSE || GetValue_Byte(CKA_EXTRACTABLE, CK_FALSE) == CK_FALSE;
    return false;
}

CK_RV CP11ObjectNode::GetAttribute(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const
{
    if (pTemplate == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    // An absent type is reported over everything; a sensitive value over a
    // buffer that is too small.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& wanted = pTemplate[i];
        CK_ATTRIBUTE entry;
        if (!LookupAttribute(wanted.type, entry)) {
            wanted.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (IsSensitiveType(wanted.type)) {
            wanted.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result != CKR_ATTRIBUTE_TYPE_INVALID)
                result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        if (wanted.pValue != nullptr) {
            if (wanted.ulValueLen >= entry.ulValueLen) {
                if (entry.ulValueLen != 0)
                    std::memcpy(wanted.pValue, entry.pValue, entry.ulValueLen);
            } else if (result == CKR_OK) {
                result = CKR_BUFFER_TOO_SMALL;
            }
        }
        wanted.ulValueLen = entry.ulValueLen;
    }
    return result;
}

CK_ULONG CP11ObjectNode::GetClass() const
{
    return GetValue_ULong(CKA_CLASS, kNoClass);
}

CK_BYTE CP11ObjectNode::IsToken() const
{
    return GetValue_Byte(CKA_TOKEN, 0);
}

CK_BYTE CP11ObjectNode::IsPrivate() const
{
    return GetValue_Byte(CKA_PRIVATE, 0);
}

CK_BYTE CP11ObjectNode::GetValue_Byte(CK_ULONG type, CK_BYTE defaultValue) const
{
    CK_ATTRIBUTE entry;
    if (!LookupAttribute(type, entry) || entry.ulValueLen == 0)
        return defaultValue;
    return *static_cast<const CK_BYTE*>(entry.pValue);
}

CK_ULONG CP11ObjectNode::GetValue_ULong(CK_ULONG type, CK_ULONG defaultValue) const
{
    CK_ATTRIBUTE entry;
    if (!LookupAttribute(type, entry) || entry.ulValueLen != sizeof(CK_ULONG))
        return defaultValue;
    CK_ULONG value = 0;
    std::memcpy(&value, entry.pValue, sizeof(value));
    return value;
}

bool CP11ObjectNode::GetValue(CK_ULONG type, ZEL::CBufferT<unsigned char>& value) const
{
    CK_ATTRIBUTE entry;
    if (!LookupAttribute(type, entry)) {
        value.Empty();
        return false;
    }
    value.SetCBuffer(static_cast<const unsigned char*>(entry.pValue), int(entry.ulValueLen));
    return true;
}

CK_ULONG CP11ObjectNode::GetValue(CK_ULONG type, unsigned char* buffer, CK_ULONG capacity, bool raise) const
{
    CK_ATTRIBUTE entry;
    if (!LookupAttribute(type, entry)) {
        if (raise)
            P11_OBJECT_THROW(KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
        return CK_UNAVAILABLE_INFORMATION;
    }
    if (buffer != nullptr) {
        if (capacity < entry.ulValueLen)
            P11_OBJECT_THROW(KAVIX_ERR_P11_BUFFER_TOO_SMALL);
        if (entry.ulValueLen != 0)
            std::memcpy(buffer, entry.pValue, entry.ulValueLen);
    }
    return entry.ulValueLen;
}

ZEL::CBufferT<unsigned char> CP11ObjectNode::GetValue(CK_ULONG type, bool raise) const
{
    ZEL::CBufferT<unsigned char> value;
    if (!GetValue(type, value) && raise)
        P11_OBJECT_THROW(KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
    return value;
}

void CP11ObjectNode::SetValue(CK_ULONG type, const void* value, CK_ULONG length, bool overwrite)
{
    // SetAttribute only reads through the pointer.
    const CK_ATTRIBUTE attribute{type, const_cast<void*>(value), length};
    SetAttribute(&attribute, 1, overwrite);
}

void CP11ObjectNode::SetValue(CK_ULONG type, const ZEL::CBufferT<unsigned char>& value, bool overwrite)
{
    SetValue(type, value.GetData(), CK_ULONG(value.GetLength()), overwrite);
}

void CP11ObjectNode::SetDefalutAttribute()
{
    const CK_ULONG objectClass = GetClass();
    const P11ObjectTemplate defaults = GetP11DefaultTemplate(objectClass);
    if (defaults.pAttributes == nullptr)
        P11_OBJECT_THROW(KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID);
    SetAttribute(defaults.pAttributes, defaults.ulCount, false);
    if (objectClass == CKO_CERTIFICATE)
        SetDefalutCertAttribute();
}

void CP11ObjectNode::SetDefalutCertAttribute()
{
    CK_ATTRIBUTE value;
    if (!LookupAttribute(CKA_VALUE, value) || value.ulValueLen == 0)
        return;
    // The certificate is parsed into its own structure: replacing the fields
    // below may move the value buffer without harm.
    const CAlgCert certificate(static_cast<const unsigned char*>(value.pValue), int(value.ulValueLen));
    if (certificate.IsEmpty())
        return;
    static const struct {
        CK_ULONG type;
        int field;
    } kFields[] = {{CKA_SERIAL_NUMBER, CAlgCert::FIELD_SERIAL},
                   {CKA_ISSUER, CAlgCert::FIELD_ISSUER},
                   {CKA_SUBJECT, CAlgCert::FIELD_SUBJECT}};
    for (const auto& field : kFields) {
        ZEL::CBufferT<unsigned char> der;
        if (certificate.GetField(field.field, der) == 1)
            SetValue(field.type, der, true);
    }
}

uint32_t CP11ObjectNode::GetStoreType() const
{
    return IsPrivate() != CK_FALSE ? 1 : 2;
}

} // namespace Kavix
