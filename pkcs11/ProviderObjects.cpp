// Objects: creation with the linking of keys and certificates to their key
// pair on the token, attribute reads and writes, destruction and searches
// with a cursor per session.
#include "ObjectSearch.h"
#include "Provider.h"
#include "SessionList.h"

#include "OsslHelpers.h"

#include <cstdio>
#include <cstring>

using namespace p11;

namespace {

// Implements the PKCS#11 object calls on top of the service's object cache. C_CreateObject creates
// the object in the cache first, then works by class: it imports an SM2 private key into the
// token's key store, and links public keys and certificates to a key number found through
// container name and key usage. It then writes token objects to the token and discards the cached
// object if any step fails. C_GetAttributeValue filters answers: it withholds key material, strips
// the key-number suffix from CKA_ID and widens 4-byte integers. C_FindObjectsInit gathers a search
// result into the session, C_FindObjects hands it out from a cursor, and C_FindObjectsFinal ends
// it.
constexpr size_t kContainerNameRoom = 256;
// Total size of the plain key blob given to the import. Every offset written in ImportPrivateKey
// lies inside it.
constexpr CK_ULONG kPlainBlobLength = 2304;
// An SM2 public point as X || Y, 32 bytes each, without the 0x04 prefix.
constexpr CK_ULONG kSm2PointLength = 64;
constexpr CK_ULONG kSm2PrivateLength = 32;
// Upper bound on a certificate's size when its public key is extracted to find a container name.
constexpr CK_ULONG kMaxCertificate = 4096;

// Token objects have the top bit of the handle clear and session objects have it set. For example,
// 0x00000012 is a token handle and 0x80000012 a session handle.
bool IsTokenHandle(CK_OBJECT_HANDLE handle) { return (handle & 0x80000000UL) == 0; }

// The SM2 point as X || Y from the forms clients give: X || Y, 04 || X || Y,
// or that wrapped in a DER OCTET STRING.
bool PlainPoint(const CK_ATTRIBUTE* a, Bytes* point)
{
    if (a == nullptr || a->pValue == nullptr)
        return false;
    const auto* p = static_cast<const unsigned char*>(a->pValue);
    CK_ULONG n = a->ulValueLen;
    // The DER OCTET STRING form is tag 0x04, length 65, then 04 || X || Y. Skipping the two header
    // bytes leaves the 65-byte form, which the next step handles.
    if (n == 67 && p[0] == 0x04 && p[1] == 65) {
        p += 2;
        n -= 2;
    }
    // Drops the uncompressed-point prefix. A 64-byte value is taken as X || Y even if its first
    // byte happens to be 0x04.
    if (n == 65 && p[0] == 0x04) {
        ++p;
        --n;
    }
    // Any other length is refused, including a 33-byte compressed point or a 67-byte value whose
    // inner bytes lack the prefix.
    if (n != kSm2PointLength)
        return false;
    point->assign(p, p + n);
    return true;
}

// Removes a half-made object from the cache.
void Discard(CK_OBJECT_HANDLE* handle)
{
    // Handle 0 means nothing was created. The deletion's result is ignored, and the handle is
    // reset either way.
    if (*handle != 0)
        P11_TOKEN_DeleteObject(*handle);
    *handle = 0;
}

CK_RV SetBytes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // const_cast is needed only because CK_ATTRIBUTE's pValue is not const.
    CK_ATTRIBUTE a{type, const_cast<void*>(value), length};
    return ErrToP11ErrConvert(P11_TOKEN_SetAttribute(handle, &a, 1));
}

CK_RV WriteToToken(CK_SLOT_ID slot, CK_OBJECT_HANDLE* handle)
{
    // The handle is taken by address, and callers keep using that same variable afterwards.
    // Whatever handle the service leaves in it is what the client finally receives.
    return ErrToP11ErrConvert(P11_TOKEN_WriteTokenObjectAndSetIndex(slot, handle));
}

// A private SM2 key's material goes into the token's key store; the object
// keeps only the key number.
CK_RV ImportPrivateKey(CK_SLOT_ID slot, const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* handle)
{
    Bytes point;
    // CKA_PRIVATE_EXPONENT is preferred; CKA_VALUE is used only when it is absent.
    const CK_ATTRIBUTE* value = FindAttribute(t, n, CKA_PRIVATE_EXPONENT);
    if (value == nullptr)
        value = FindAttribute(t, n, CKA_VALUE);
    // Both a usable point and a 32-byte scalar are required. For example, a 31-byte value, or a
    // point given in any other form, gives CKR_TEMPLATE_INCOMPLETE.
    if (!PlainPoint(FindAttribute(t, n, CKA_EC_POINT), &point) || value == nullptr ||
        value->ulValueLen != kSm2PrivateLength)
        return CKR_TEMPLATE_INCOMPLETE;
    // The token core reads the point of the blob as 04 || X || Y.
    Bytes blob(kPlainBlobLength, 0);
    // The length at offset 4 is 65 because the blob holds the prefixed point. Both lengths are
    // copied in host byte order into the zeroed blob.
    const uint32_t pointLength = kSm2PointLength + 1, privateLength = kSm2PrivateLength;
    std::memcpy(&blob[4], &pointLength, 4);
    std::memcpy(&blob[16], &privateLength, 4);
    blob[256] = 0x04;
    std::memcpy(&blob[257], point.data(), kSm2PointLength);
    std::memcpy(&blob[1024], value->pValue, kSm2PrivateLength);
    CK_ULONG keyNumber = 0;
    const CK_RV code = P11_TOKEN_ImportPlainKey(slot, &keyNumber, blob.data(), kPlainBlobLength);
    // The blob is wiped right after the import, whether or not the import succeeded.
    std::fill(blob.begin(), blob.end(), 0);
    // On failure, the cached object stays, and the caller discards it.
    if (code != 0)
        return ErrToP11ErrConvert(code);
    // The key material is removed from the cached object before it is written to the token, so the
    // token object keeps only the key number. The removal's result is not checked.
    CK_ATTRIBUTE drop[] = {{CKA_EC_POINT, nullptr, 0}, {CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    P11_TOKEN_RemoveAttribute(*handle, drop, 3);
    // The key number is stored as a single byte under CKA_VENDOR_KEY_NUMBER.
    const CK_BYTE number = CK_BYTE(keyNumber);
    CK_RV rv = SetBytes(*handle, CKA_VENDOR_KEY_NUMBER, &number, 1);
    if (rv == CKR_OK)
        rv = WriteToToken(slot, handle);
    return rv;
}

// The key number of the first object of the slot with this container name
// and key usage that has one; 0 when none.
CK_BYTE KeyNumberOfContainer(CK_SLOT_ID slot, CK_OBJECT_CLASS* wantedClass, CK_KEY_TYPE* keyType, CK_BYTE keyUsage,
                             const Bytes& name)
{
    // Criteria given as null pointers are left out. Key usage and container name always take part.
    std::vector<CK_ATTRIBUTE> t;
    if (wantedClass != nullptr)
        t.push_back({CKA_CLASS, wantedClass, sizeof(*wantedClass)});
    if (keyType != nullptr)
        t.push_back({CKA_KEY_TYPE, keyType, sizeof(*keyType)});
    t.push_back({CKA_VENDOR_KEY_USAGE, &keyUsage, 1});
    t.push_back({CKA_VENDOR_CONTAINER_NAME, const_cast<unsigned char*>(name.data()), CK_ULONG(name.size())});
    std::vector<CK_OBJECT_HANDLE> found;
    // A failed search counts the same as no match: 0.
    if (SearchObjects(slot, t.data(), CK_ULONG(t.size()), &found) != CKR_OK)
        return 0;
    // The first found object with a nonzero key number decides. Objects without one (ReadByte's
    // default 0) are skipped.
    for (CK_OBJECT_HANDLE h : found)
        if (CK_BYTE k = ReadByte(h, CKA_VENDOR_KEY_NUMBER, 0))
            return k;
    return 0;
}

// Attributes that hold key material: never handed out.
bool Sensitive(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type, CK_OBJECT_HANDLE handle)
{
    // For private keys, these attributes are withheld always, whatever the key's CKA_SENSITIVE
    // says.
    if (objectClass == CKO_PRIVATE_KEY) {
        switch (type) {
        case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
        case CKA_COEFFICIENT: case CKA_VALUE:
            return true;
        default:
            return false;
        }
    }
    // A secret key's value is withheld if the key is sensitive or not extractable. The defaults
    // mean that a key carrying neither attribute hands out its value.
    if (objectClass == CKO_SECRET_KEY && type == CKA_VALUE)
        return ReadBool(handle, CKA_SENSITIVE, false) || !ReadBool(handle, CKA_EXTRACTABLE, true);
    return false;
}

// The token's key objects carry their identifier with "#kk#ss" (key number
// and slot) appended; clients get back the identifier they gave. A key made
// without one keeps the suffix alone: it is then its only identifier.
size_t ClientIdentifierLength(const Bytes& stored, CK_BYTE keyNumber, CK_SLOT_ID slot)
{
    // Without a key number, no suffix is expected and the whole stored identifier is returned.
    if (keyNumber == 0)
        return stored.size();
    char suffix[32];
    // For example, key 3 in slot 1 gives "#03#01" (6 characters). A stored "abc#03#01" then yields
    // length 3, so the client sees "abc".
    const int n = std::snprintf(suffix, sizeof(suffix), "#%02u#%02lu", unsigned(keyNumber), (unsigned long)slot);
    // Only an exact suffix match is stripped. A stored value no longer than the suffix is returned
    // whole, which is how a suffix-only identifier survives.
    if (n <= 0 || size_t(n) >= sizeof(suffix) || stored.size() <= size_t(n) ||
        std::memcmp(stored.data() + stored.size() - size_t(n), suffix, size_t(n)) != 0)
        return stored.size();
    return stored.size() - size_t(n);
}

bool IsULongAttribute(CK_ATTRIBUTE_TYPE type)
{
    // These are the attributes that may be kept as 4 bytes. Only these are widened to CK_ULONG in
    // C_GetAttributeValue.
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE || type == CKA_MODULUS_BITS ||
           type == CKA_KEY_GEN_MECHANISM;
}

} // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    return RunEntry(__FILE__, __LINE__, "C_CreateObject", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(phObject != nullptr && TemplateWellFormed(pTemplate, ulCount));
        *phObject = 0;
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        LogTemplate(trace, "C_CreateObject", pTemplate, ulCount);
        // keyType defaults to CKK_RSA; hasKeyType records whether the template actually gave one.
        CK_ULONG objectClass = 0, keyType = CKK_RSA;
        if (!TemplateULong(pTemplate, ulCount, CKA_CLASS, &objectClass))
            return CKR_TEMPLATE_INCOMPLETE;
        const bool hasKeyType = TemplateULong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType);
        const bool token = TemplateBool(pTemplate, ulCount, CKA_TOKEN, false);
        // CKA_PRIVATE defaults to true only for private keys.
        bool isPrivate = TemplateBool(pTemplate, ulCount, CKA_PRIVATE, objectClass == CKO_PRIVATE_KEY);
        // A token secret key whose value must not leave goes to the private
        // store only: never in clear where a process without a login reads it.
        std::vector<CK_ATTRIBUTE> withPrivate;
        // yes and withPrivate live for the whole call, because pTemplate may point into
        // withPrivate and withPrivate points to yes.
        const CK_BBOOL yes = CK_TRUE;
        if (objectClass == CKO_SECRET_KEY && token && !isPrivate &&
            (TemplateBool(pTemplate, ulCount, CKA_SENSITIVE, false) ||
             !TemplateBool(pTemplate, ulCount, CKA_EXTRACTABLE, true))) {
            // For example, a token key with CKA_SENSITIVE true and CKA_PRIVATE false is rebuilt
            // without the client's CKA_PRIVATE and with CKA_PRIVATE true appended. The copied
            // entries still point to the caller's values.
            for (CK_ULONG i = 0; i < ulCount; ++i)
                if (pTemplate[i].type != CKA_PRIVATE)
                    withPrivate.push_back(pTemplate[i]);
            withPrivate.push_back({CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1});
            pTemplate = withPrivate.data();
            ulCount = CK_ULONG(withPrivate.size());
            isPrivate = true;
        }
        const CK_ATTRIBUTE* keyUsageAttr = FindAttribute(pTemplate, ulCount, CKA_VENDOR_KEY_USAGE);
        // The key usage is the attribute's first byte, or 0 when the attribute is absent or empty.
        CK_BYTE keyUsage = keyUsageAttr != nullptr && keyUsageAttr->ulValueLen > 0 ? *static_cast<CK_BYTE*>(keyUsageAttr->pValue) : 0;
        Bytes name;
        if (const CK_ATTRIBUTE* n = FindAttribute(pTemplate, ulCount, CKA_VENDOR_CONTAINER_NAME)) {
            // The container name may be at most 256 bytes. A longer one is refused before anything
            // is cached.
            if (n->ulValueLen > kContainerNameRoom)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            name.assign(static_cast<unsigned char*>(n->pValue), static_cast<unsigned char*>(n->pValue) + n->ulValueLen);
        }
        // A read-only user session may create session objects only. A read-only public session may
        // create only public session objects, so a private session object there is refused.
        if ((s->state == CKS_RO_USER_FUNCTIONS && token) || (s->state == CKS_RO_PUBLIC_SESSION && (token || isPrivate)))
            return CKR_SESSION_READ_ONLY;
        // Private objects need the user; the system's own programs, in their
        // shared session, rely on the login the token core keeps instead.
        if (isPrivate && !s->UserLoggedIn() && (s->flags & CKF_VENDOR_SHARED_SESSION) == 0)
            return CKR_USER_NOT_LOGGED_IN;
        // The token imports SM2 private keys only; an RSA private key is
        // refused before anything is cached.
        if (objectClass == CKO_PRIVATE_KEY && (!hasKeyType || keyType != CKK_EC))
            return CKR_TEMPLATE_INCONSISTENT;

        CK_OBJECT_HANDLE handle = 0;
        // From here on, the object exists in the cache. Every later failure must go through
        // Discard.
        CK_RV rv = ErrToP11ErrConvert(P11_TOKEN_CreateObjcet(s->slot, hSession, pTemplate, ulCount, &handle));
        if (rv != CKR_OK)
            return rv;
        if (objectClass == CKO_PRIVATE_KEY) {
            // The token holds every private key: a token object, whatever
            // the template asked for.
            rv = SetBytes(handle, CKA_TOKEN, &yes, 1);
            if (rv == CKR_OK)
                rv = ImportPrivateKey(s->slot, pTemplate, ulCount, &handle);
        } else if (objectClass == CKO_PUBLIC_KEY) {
            // Looks for a private key of the same type, usage and container name. Its key number
            // is copied to the public key, which is written to the token only if it is a token
            // object.
            if (!name.empty()) {
                CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
                CK_KEY_TYPE type = keyType;
                const CK_BYTE number = KeyNumberOfContainer(s->slot, &privateClass, &type, keyUsage, name);
                if (number != 0) {
                    rv = SetBytes(handle, CKA_VENDOR_KEY_NUMBER, &number, 1);
                    if (rv == CKR_OK && token)
                        rv = WriteToToken(s->slot, &handle);
                } else {
                    name.clear(); // stays a session object of the cache
                }
            }
        } else if (objectClass == CKO_CERTIFICATE) {
            // A certificate without a key usage takes its container name from its own public key
            // and gets key usage 1. If any step fails, it keeps no link and rv stays CKR_OK.
            if (keyUsageAttr == nullptr) {
                // keyLength goes in as the buffer size and must come back no larger than it.
                Bytes value, key(1024);
                unsigned keyLength = unsigned(key.size());
                if (ReadAttribute(handle, CKA_VALUE, &value) && value.size() <= kMaxCertificate &&
                    Ossl_GetCertPublicKeyN(value.data(), unsigned(value.size()), key.data(), &keyLength) == 1 &&
                    keyLength <= key.size() && ContainerNameOfPublicValue(key.data(), keyLength, &name)) {
                    keyUsage = 1;
                    rv = SetBytes(handle, CKA_VENDOR_KEY_USAGE, &keyUsage, 1);
                    if (rv == CKR_OK)
                        rv = SetBytes(handle, CKA_VENDOR_CONTAINER_NAME, name.data(), CK_ULONG(name.size()));
                }
            }
            if (rv == CKR_OK && !name.empty()) {
                // A certificate matches a key object of any class and type with the same usage and
                // name.
                const CK_BYTE number = KeyNumberOfContainer(s->slot, nullptr, nullptr, keyUsage, name);
                if (number != 0)
                    rv = SetBytes(handle, CKA_VENDOR_KEY_NUMBER, &number, 1);
            }
            // A token certificate is written to the token whether or not a key number was found.
            if (rv == CKR_OK && token)
                rv = WriteToToken(s->slot, &handle);
        }
        // This covers certificates, public keys and private keys; data objects and secret keys
        // skip it. The name may be empty here, for instance after an unmatched public key.
        if (rv == CKR_OK && objectClass >= CKO_CERTIFICATE && objectClass <= CKO_PRIVATE_KEY)
            rv = EnsureContainerObject(s->slot, hSession, name);
        if (rv != CKR_OK) {
            // Any failure after the cache creation removes the half-made object, even if it was
            // already written to the token.
            Discard(&handle);
            return rv;
        }
        *phObject = handle;
        // Only session handles are recorded in the creating session's object list.
        if (!IsTokenHandle(handle))
            s->objects.push_back(handle);
        trace("C_CreateObject handle=%08lx\n", handle);
        return CKR_OK;
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    // Refused even before the initialisation check.
    return RunEntry(__FILE__, __LINE__, "C_CopyObject", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return RunEntry(__FILE__, __LINE__, "C_DestroyObject", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("hObject=0x%08lx,Session=%08lX\n", hObject, hSession);
        // Session objects go from any session of the application.
        if (!IsTokenHandle(hObject)) {
            const CK_RV rv = ErrToP11ErrConvert(P11_TOKEN_DeleteObject(hObject));
            if (rv == CKR_OK)
                Sessions().ForgetObject(hObject);
            return rv;
        }
        // Token objects: only the system's own programs, in their shared
        // session, delete.
        if ((s->flags & CKF_VENDOR_SHARED_SESSION) == 0)
            return CKR_ACTION_PROHIBITED;
        // Token objects are deleted through the shared session only.
        return ErrToP11ErrConvert(P11_TOKEN_DeleteObject(hObject));
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return RunEntry(__FILE__, __LINE__, "C_GetObjectSize", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulSize != nullptr);
        if (Sessions().Find(hSession) == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        // The session only has to exist; the object is not checked against its slot.
        return ErrToP11ErrConvert(P11_TOKEN_GetObjectSize(hObject, pulSize));
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return RunEntry(__FILE__, __LINE__, "C_GetAttributeValue", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pTemplate != nullptr || ulCount == 0);
        Session* session = Sessions().Find(hSession);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        const CK_SLOT_ID slot = session->slot;
        trace("C_GetAttributeValue  hSession=%08lX  hObject = %08lX\n", hSession, hObject);
        CK_RV readRv = CKR_OK;
        Bytes classValue;
        // A read that fails with a code ends the call. One that fails without a code leaves the
        // class unknown, so no class-based filtering applies.
        if (!ReadAttribute(hObject, CKA_CLASS, &classValue, &readRv) && readRv != CKR_OK)
            return readRv;
        CK_ULONG objectClass = CK_UNAVAILABLE_INFORMATION;
        // A class of up to sizeof(CK_ULONG) bytes is copied into the low-address bytes of a zeroed
        // CK_ULONG. A longer value leaves the class unknown.
        if (!classValue.empty() && classValue.size() <= sizeof(CK_ULONG)) {
            objectClass = 0;
            std::memcpy(&objectClass, classValue.data(), classValue.size());
        }
        // A value that does not fit its buffer: that entry's length is
        // CK_UNAVAILABLE_INFORMATION and the call answers CKR_BUFFER_TOO_SMALL.
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_ATTRIBUTE& a = pTemplate[i];
            if (a.type == CKA_ALWAYS_AUTHENTICATE && objectClass == CKO_PRIVATE_KEY) {
                // The token asks for the PIN again before each private-key use.
                if (a.pValue != nullptr) {
                    // A buffer of 0 bytes cannot hold the CK_BBOOL.
                    if (a.ulValueLen < 1) {
                        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                        if (rv == CKR_OK)
                            rv = CKR_BUFFER_TOO_SMALL;
                        continue;
                    }
                    *static_cast<CK_BBOOL*>(a.pValue) = CK_TRUE;
                }
                // With a null pValue this is the length query, and 1 is reported.
                a.ulValueLen = 1;
                continue;
            }
            // For other classes, CKA_ALWAYS_AUTHENTICATE is an invalid type. These errors override
            // CKR_OK or CKR_BUFFER_TOO_SMALL, so sensitive or invalid wins over too-small, and
            // among themselves the first one found stays.
            if (a.type == CKA_ALWAYS_AUTHENTICATE || Sensitive(objectClass, a.type, hObject)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                    rv = a.type == CKA_ALWAYS_AUTHENTICATE ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_ATTRIBUTE_SENSITIVE;
                continue;
            }
            // If the identifier cannot be read, it falls through to the plain service read below.
            if (a.type == CKA_ID) {
                Bytes id;
                if (ReadAttribute(hObject, CKA_ID, &id)) {
                    id.resize(ClientIdentifierLength(id, ReadByte(hObject, CKA_VENDOR_KEY_NUMBER, 0), slot));
                    // The size is checked only when a buffer is given. A null pValue just learns
                    // the trimmed length.
                    if (a.pValue != nullptr && id.size() > a.ulValueLen) {
                        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                        if (rv == CKR_OK)
                            rv = CKR_BUFFER_TOO_SMALL;
                        continue;
                    }
                    if (a.pValue != nullptr && !id.empty())
                        std::memcpy(a.pValue, id.data(), id.size());
                    a.ulValueLen = id.size();
                    continue;
                }
            }
            CK_ATTRIBUTE one = a;
            // one carries the caller's buffer and length, so the service writes straight into the
            // caller's memory. Any service error aborts the whole call, and entries already
            // handled keep their results.
            const CK_RV code = P11_TOKEN_GetAttribute(hObject, &one, 1);
            if (code != 0)
                return ErrToP11ErrConvert(code);
            // The service marks an attribute the object does not have this way.
            if (one.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                    rv = CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            // For example, a 20-byte value asked into a 16-byte buffer gets
            // CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL.
            if (a.pValue != nullptr && one.ulValueLen > a.ulValueLen) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                if (rv == CKR_OK)
                    rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            // Integers kept in 4 bytes are handed out as a CK_ULONG.
            if (IsULongAttribute(a.type) && one.ulValueLen == 4) {
                // The buffer must hold a full CK_ULONG. For example, with an 8-byte CK_ULONG, a
                // 4-byte buffer passed the check above but fails here with CKR_BUFFER_TOO_SMALL.
                if (a.pValue != nullptr && a.ulValueLen < sizeof(CK_ULONG)) {
                    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    if (rv == CKR_OK)
                        rv = CKR_BUFFER_TOO_SMALL;
                    continue;
                }
                // The service wrote 4 bytes; the bytes after them are zeroed, and the length
                // reported becomes sizeof(CK_ULONG).
                if (a.pValue != nullptr)
                    std::memset(static_cast<unsigned char*>(a.pValue) + 4, 0, sizeof(CK_ULONG) - 4);
                one.ulValueLen = sizeof(CK_ULONG);
            }
            a.ulValueLen = one.ulValueLen;
        }
        // The filled template is logged only when every entry succeeded.
        if (rv == CKR_OK)
            LogTemplate(trace, "C_GetAttributeValue Success", pTemplate, ulCount);
        return rv;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return RunEntry(__FILE__, __LINE__, "C_SetAttributeValue", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(TemplateWellFormed(pTemplate, ulCount));
        if (Sessions().Find(hSession) == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("hObject=%08lX\n", hObject);
        LogTemplate(trace, "C_SetAttributeValue", pTemplate, ulCount);
        Bytes classValue;
        CK_RV readRv = CKR_OK;
        // An object whose class cannot be read with an error code is refused before any change.
        if (!ReadAttribute(hObject, CKA_CLASS, &classValue, &readRv) && readRv != CKR_OK)
            return readRv;
        // A change would stay in this process's cache and never reach the token.
        if (IsTokenHandle(hObject))
            return CKR_ATTRIBUTE_READ_ONLY;
        // The class never changes; a key once sensitive stays so, and one
        // once not extractable never becomes extractable again.
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            const CK_ATTRIBUTE& a = pTemplate[i];
            // A boolean counts as on when its first byte is nonzero. A null or empty value counts
            // as off.
            const bool on = a.pValue != nullptr && a.ulValueLen > 0 && *static_cast<const CK_BYTE*>(a.pValue) != 0;
            if (a.type == CKA_CLASS) {
                CK_ULONG wanted = 0;
                // CKA_CLASS may appear only with the object's current value, so class 3 on a
                // class-3 object passes and 2 is refused. An unreadable class falls back to the
                // wanted value and passes.
                if (!TemplateULong(&a, 1, CKA_CLASS, &wanted) || wanted != ReadULong(hObject, CKA_CLASS, wanted))
                    return CKR_ATTRIBUTE_READ_ONLY;
            }
            // Sensitive may not go from true to false, and extractable may not go from false to
            // true.
            if (a.type == CKA_SENSITIVE && !on && ReadBool(hObject, CKA_SENSITIVE, false))
                return CKR_ATTRIBUTE_READ_ONLY;
            if (a.type == CKA_EXTRACTABLE && on && !ReadBool(hObject, CKA_EXTRACTABLE, true))
                return CKR_ATTRIBUTE_READ_ONLY;
        }
        // All entries go to the cache in a single call, and only after every check above has
        // passed.
        return ErrToP11ErrConvert(P11_TOKEN_SetAttribute(hObject, pTemplate, ulCount));
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return RunEntry(__FILE__, __LINE__, "C_FindObjectsInit", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(TemplateWellFormed(pTemplate, ulCount));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        // Each session can run one search at a time, until C_FindObjectsFinal.
        if (s->op.findActive)
            return CKR_OPERATION_ACTIVE;
        trace("Session=%08lX ulCount %lx\n", hSession, ulCount);
        LogTemplate(trace, "C_FindObjectsInit", pTemplate, ulCount);
        std::vector<CK_OBJECT_HANDLE> found;
        // The whole result is collected now, so objects created later do not appear in this
        // search.
        const CK_RV rv = SearchObjects(s->slot, pTemplate, ulCount, &found);
        if (rv != CKR_OK)
            return rv;
        // The new result replaces the old one, and the cursor starts at its first handle.
        s->op.found.swap(found);
        s->op.cursor = 0;
        s->op.findActive = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    return RunEntry(__FILE__, __LINE__, "C_FindObjects", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulObjectCount != nullptr && (phObject != nullptr || ulMaxObjectCount == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->op.findActive)
            return CKR_OPERATION_NOT_INITIALIZED;
        CK_ULONG n = 0;
        // Hands out up to ulMaxObjectCount handles from the cursor. For example, with 5 found and
        // a maximum of 2, successive calls return 2, 2, 1 and then 0.
        while (n < ulMaxObjectCount && s->op.cursor < s->op.found.size()) {
            phObject[n++] = s->op.found[s->op.cursor++];
            trace("find, Object%lu=%08lX\n", n, phObject[n - 1]);
        }
        *pulObjectCount = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return RunEntry(__FILE__, __LINE__, "C_FindObjectsFinal", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->op.findActive)
            return CKR_OPERATION_NOT_INITIALIZED;
        // Ends the search and frees its result, so C_FindObjectsInit can start a new one.
        s->op.findActive = false;
        s->op.found.clear();
        s->op.cursor = 0;
        return CKR_OK;
    });
}

} // extern "C"
