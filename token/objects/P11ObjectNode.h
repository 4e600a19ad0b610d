// One PKCS#11 object of the token object model: its slot, its index in the
// token's object store, the session that created it and its attributes.
//
// Every attribute value is copied into the node's own value buffer; the
// attribute map's entries point into it. Nodes are created only through
// ZEL::CSmartObject<CP11ObjectNode>::CreateInstance and held by
// ZEL::CSmartPtr<CP11ObjectNode>. A node has no lock: the object cache that
// holds it serialises access.
#pragma once

#include "Buffer.h"
#include "SmartObject.h"
#include "ZelMap.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace Kavix {

class CP11ObjectNode : public ZEL::ISmartObject {
public:
    // The class reported when CKA_CLASS is absent.
    static constexpr CK_ULONG kNoClass = 255;

    ~CP11ObjectNode() override;

    CP11ObjectNode(const CP11ObjectNode&) = delete;
    CP11ObjectNode& operator=(const CP11ObjectNode&) = delete;

    // Loads the node from its stored form (attribute records back to back)
    // and applies the class defaults. Raises KAVIX_ERR_P11_DEVICE_MEMORY for
    // a record that cannot be parsed (including 1 to 7 trailing bytes) and
    // KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID for a class outside 0-4.
    void CreateFromTLV(CK_ULONG slotID, CK_ULONG index, const unsigned char* data, CK_ULONG length);
    // Builds the node from a caller's template (its values win over the
    // defaults) and applies the class defaults. Raises
    // KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID for a class outside 0-4 or
    // absent, KAVIX_ERR_INVAILDPARAM for an unacceptable attribute.
    void CreateFromAttr(CK_ULONG slotID, CK_ULONG session, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

    // The stored form to write to the token: every attribute except those
    // that repeat the class default, a certificate's issuer, serial number
    // and subject when they can be derived again from CKA_VALUE on loading,
    // and the modulus of a key that has a key number (read back from the key
    // pair). CKA_CLASS is always written.
    ZEL::CBufferT<unsigned char> GetBytesFilter() const;

    // Fills the template: CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID (an absent
    // type, reported over everything else), CKR_ATTRIBUTE_SENSITIVE (a value
    // that must not leave the token) or CKR_BUFFER_TOO_SMALL. Absent and
    // sensitive entries get the length CK_UNAVAILABLE_INFORMATION; every
    // present one gets its value's length. Never raises.
    CK_RV GetAttribute(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
    // Adds absent types; replaces present ones only with overwrite. Returns
    // the number of entries processed. Raises KAVIX_ERR_INVAILDPARAM for a
    // null template with a non-zero count, a value longer than 65535 bytes,
    // a null value with a non-zero length, or an integer-valued attribute
    // whose length is not that of a CK_ULONG.
    CK_ULONG SetAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool overwrite);
    // Removes the template's types (values are ignored).
    void RemoveAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    // Stores one value: over the existing entry's bytes when they are long
    // enough, otherwise appended to the value buffer (compacting it first
    // when there is no room). existing names the current map entry for the
    // type, or null when there is none; the node always works on its own
    // entry for the type, so a stale or foreign existing is harmless. Raises
    // as SetAttribute.
    void SetSingleAttribute(const CK_ATTRIBUTE* existing, const CK_ATTRIBUTE* attribute);
    // True when every template type is present with the same length and the
    // same bytes; an empty template matches.
    bool Find(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
    // The sum over all attributes of (value length + 16).
    CK_ULONG GetSize() const;

    // CKA_CLASS, or kNoClass when absent.
    CK_ULONG GetClass() const;
    // The first byte of CKA_TOKEN / CKA_PRIVATE, 0 when absent.
    CK_BYTE IsToken() const;
    CK_BYTE IsPrivate() const;

    // The first value byte, or defaultValue when the type is absent or empty.
    CK_BYTE GetValue_Byte(CK_ULONG type, CK_BYTE defaultValue) const;
    // The CK_ULONG value, or defaultValue when the type is absent or does not
    // hold a CK_ULONG.
    CK_ULONG GetValue_ULong(CK_ULONG type, CK_ULONG defaultValue) const;
    // Copies the value into value; false (value emptied) when absent.
    bool GetValue(CK_ULONG type, ZEL::CBufferT<unsigned char>& value) const;
    // Copies the value into buffer (capacity bytes) and returns its length.
    // An absent type raises KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID with raise
    // set and returns all ones otherwise; a buffer smaller than the value
    // raises KAVIX_ERR_P11_BUFFER_TOO_SMALL. A null buffer only returns the
    // length.
    CK_ULONG GetValue(CK_ULONG type, unsigned char* buffer, CK_ULONG capacity, bool raise) const;
    // The value; an absent type raises KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID
    // with raise set and returns an empty buffer otherwise.
    ZEL::CBufferT<unsigned char> GetValue(CK_ULONG type, bool raise) const;

    // Sets one attribute from raw bytes or a byte buffer, as SetAttribute.
    void SetValue(CK_ULONG type, const void* value, CK_ULONG length, bool overwrite);
    void SetValue(CK_ULONG type, const ZEL::CBufferT<unsigned char>& value, bool overwrite);

    // Adds the class's default template without overwriting; a certificate
    // also gets its fields from CKA_VALUE. Raises
    // KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID for a class outside 0-4.
    void SetDefalutAttribute();
    // Sets CKA_SERIAL_NUMBER, CKA_ISSUER and CKA_SUBJECT (with overwrite)
    // from the DER certificate in CKA_VALUE, each only when it can be read.
    void SetDefalutCertAttribute();

    // Writes the node to the token's private (CKA_PRIVATE true) or public
    // store and takes the index the store gives. Raises
    // KAVIX_ERR_P11_HANDLE_INVALID when the node already has an index; the
    // store's failures pass through.
    void WriteToToken();
    // Deletes the node from the token's store and returns the store's
    // result. A private key with a key number first has its key pair
    // deleted; when the user cancels that, its confirmation fails or the
    // token is gone, that result is returned and the object stays. A node
    // without an index touches nothing and gets KAVIX_ERR_P11_HANDLE_INVALID.
    int64_t DeleteFromToken();

    CK_ULONG GetSlotID() const { return m_ulSlotID; }
    CK_ULONG GetIndex() const { return m_ulIndex; }
    void SetIndex(CK_ULONG index) { m_ulIndex = index; }
    CK_ULONG GetSession() const { return m_ulSession; }
    uint32_t GetLoadedTypes() const { return m_nLoadedTypes; }
    void SetLoadedTypes(uint32_t types) { m_nLoadedTypes = types; }
    // A key object whose key pair the token no longer holds (a deletion cut
    // off between the key and the directory): searches leave it out, but
    // its handle still reads and destroys it.
    bool IsKeyMissing() const { return m_bKeyMissing; }
    void SetKeyMissing() { m_bKeyMissing = true; }
    // Number of attributes the node holds.
    CK_ULONG GetAttributeCount() const { return static_cast<CK_ULONG>(m_attributes.GetCount()); }
    // Bytes of the value buffer in use, including the dead bytes of replaced
    // or removed values that the next compaction drops.
    CK_ULONG GetValueBufferUsed() const { return static_cast<CK_ULONG>(m_values.GetLength()); }

protected:
    // Only CSmartObject<CP11ObjectNode> creates nodes.
    CP11ObjectNode();

private:
    // The map entry for type, or false when absent.
    bool LookupAttribute(CK_ULONG type, CK_ATTRIBUTE& attribute) const;
    // Refuses an attribute the node cannot hold (KAVIX_ERR_INVAILDPARAM).
    static void CheckAttribute(const CK_ATTRIBUTE& attribute);
    // True when the value must not be returned to a caller.
    bool IsSensitiveType(CK_ULONG type) const;
    // Copies every live value into a fresh buffer, followed by the new value
    // of type (which replaces any old one), and repoints the map at the copies.
    void Compact(CK_ULONG type, const void* value, CK_ULONG length);
    // Store type 1 (private) or 2 (public).
    uint32_t GetStoreType() const;

    CK_ULONG m_ulSlotID = 0;
    CK_ULONG m_ulIndex = 0;
    CK_ULONG m_ulSession = 0;
    ZEL::CZelMap<CK_ULONG, CK_ATTRIBUTE> m_attributes;
    ZEL::CBufferT<unsigned char> m_values;
    uint32_t m_nLoadedTypes = 0;
    bool m_bKeyMissing = false;
};

} // namespace Kavix
