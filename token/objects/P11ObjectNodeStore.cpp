// CP11ObjectNode and the token's object store: the stored form of a node (the
// store filter) and writing it to, or deleting it from, the token.
#include "P11ObjectNode.h"

#include "KavixErrors.h"
#include "KavixToken.h"
#include "KeySlots.h"
#include "OsslCertificate.h"
#include "P11ObjectAttribute.h"
#include "P11ObjectTemplates.h"
#include "P11VendorDefs.h"
#include "VYRException.h"

#include <climits>
#include <cstring>

// Failures of the object model carry the source name "P11Object".
#define P11_OBJECT_THROW(code) throw Kavix::CVYRException((code), #code, "P11Object", __func__, __LINE__)

namespace Kavix {

namespace {

// Whether the class template holds type with the same value.
bool RepeatsDefault(const P11ObjectTemplate& defaults, const CK_ATTRIBUTE& attribute)
{
    for (CK_ULONG i = 0; i < defaults.ulCount; ++i) {
        const CK_ATTRIBUTE& entry = defaults.pAttributes[i];
        if (entry.type != attribute.type)
            continue;
        if (entry.ulValueLen != attribute.ulValueLen)
            return false;
        return entry.ulValueLen == 0 || std::memcmp(entry.pValue, attribute.pValue, entry.ulValueLen) == 0;
    }
    return false;
}

bool IsCertificateField(CK_ULONG type)
{
    return type == CKA_ISSUER || type == CKA_SERIAL_NUMBER || type == CKA_SUBJECT;
}

int CertificateField(CK_ULONG type)
{
    switch (type) {
    case CKA_SERIAL_NUMBER: return CAlgCert::FIELD_SERIAL;
    case CKA_ISSUER: return CAlgCert::FIELD_ISSUER;
    default: return CAlgCert::FIELD_SUBJECT;
    }
}

uint32_t SlotNumber(CK_ULONG slotID)
{
    if (slotID > UINT32_MAX)
        P11_OBJECT_THROW(KAVIX_ERR_INVAILDPARAM);
    return uint32_t(slotID);
}

} // namespace

ZEL::CBufferT<unsigned char> CP11ObjectNode::GetBytesFilter() const
{
    const CK_ULONG objectClass = GetClass();
    const CK_BYTE keyNumber = GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
    const P11ObjectTemplate defaults = GetP11DefaultTemplate(objectClass);

    // A certificate's issuer, serial number and subject are taken again from
    // CKA_VALUE when it is loaded; those that cannot be (no certificate, or
    // a field it lacks) are stored like any other attribute, so nothing the
    // creator gave is lost.
    bool derived[3] = {false, false, false}; // serial, issuer, subject
    if (objectClass == CKO_CERTIFICATE) {
        CK_ATTRIBUTE value;
        if (LookupAttribute(CKA_VALUE, value) && value.ulValueLen != 0) {
            const CAlgCert certificate(static_cast<const unsigned char*>(value.pValue), int(value.ulValueLen));
            for (int field = CAlgCert::FIELD_SERIAL; field <= CAlgCert::FIELD_SUBJECT; ++field) {
                ZEL::CBufferT<unsigned char> der;
                derived[field - 1] = certificate.GetField(field, der) == 1;
            }
        }
    }

    ZEL::CBufferT<unsigned char> stored;
    for (ZEL::POSITION position = m_attributes.GetStartPosition(); position != nullptr;) {
        CK_ULONG type = 0;
        CK_ATTRIBUTE attribute;
        m_attributes.GetNextAssoc(position, type, attribute);
        bool write;
        if (type == CKA_CLASS)
            write = true;
        else if (objectClass == CKO_CERTIFICATE && IsCertificateField(type))
            write = !derived[CertificateField(type) - 1] && !RepeatsDefault(defaults, attribute);
        else if (IsCertificateField(type))
            write = true;
        else if (type == CKA_MODULUS)
            write = keyNumber == 0; // a key pair's modulus is read back from the token
        else
            write = !RepeatsDefault(defaults, attribute);
        if (!write)
            continue;

        CK_ULONG size = 0;
        if (!CP11ObjectAttribute::GetBytes(&attribute, nullptr, &size))
            P11_OBJECT_THROW(KAVIX_ERR_P11_DEVICE_MEMORY);
        const int used = stored.GetLength();
        if (int64_t(used) + int64_t(size) > int64_t(INT32_MAX) - 16)
            P11_OBJECT_THROW(KAVIX_ERR_OUTMEMORY);
        unsigned char* data = stored.GetBuffer(used + int(size));
        if (!CP11ObjectAttribute::GetBytes(&attribute, data + used, &size))
            P11_OBJECT_THROW(KAVIX_ERR_P11_DEVICE_MEMORY);
        stored.SetLength(used + int(size));
    }
    return stored;
}

void CP11ObjectNode::WriteToToken()
{
    if (m_ulIndex != 0)
        P11_OBJECT_THROW(KAVIX_ERR_P11_HANDLE_INVALID);
    const uint32_t slot = SlotNumber(m_ulSlotID);
    const ZEL::CBufferT<unsigned char> stored = GetBytesFilter();
    uint32_t index = 0;
    const int64_t result = KavixT_CreateObject(slot, GetStoreType(), &index, stored.GetData(),
                                               uint32_t(stored.GetLength()), GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0));
    if (result != 0)
        throw CVYRException(result, "KavixT_CreateObject", "P11Object", __func__, __LINE__);
    m_ulIndex = index;
}

int64_t CP11ObjectNode::DeleteFromToken()
{
    // A node that is not on the token has nothing to delete; above all, the
    // key pair its key number names must not be released for it.
    if (m_ulIndex == 0 || m_ulIndex > UINT32_MAX)
        return KAVIX_ERR_P11_HANDLE_INVALID;
    const uint32_t slot = SlotNumber(m_ulSlotID);
    unsigned char keyNumber = GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
    if (GetClass() == CKO_PRIVATE_KEY && keyNumber != 0) {
        // When the user cancels, the confirmation fails or the token is gone,
        // the object stays: it still names a key pair that exists. A key pair
        // that is already gone does not keep its object.
        const int64_t result = KavixT_ManTokenParam(slot, 20, &keyNumber);
        if (StopsKeyDeletion(result))
            return result;
    }
    return KavixT_DeleteObject(slot, GetStoreType(), uint32_t(m_ulIndex), 0);
}

} // namespace Kavix
