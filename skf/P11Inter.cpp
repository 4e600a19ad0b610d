// The run-time PKCS#11 wrapper: loading libQ7P11_MPHVX, the container
// operations over one session, and the per-operation guards.
#include "P11Inter.h"

#include "KavixToken.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Templates keep its address rather than a copy, so it has static storage.
const CK_BBOOL kTrue = CK_TRUE;
// Labels are passed with sizeof, so the stored label keeps its terminating zero: "pubkey" is 7
// bytes.
const char kPubLabel[] = "pubkey";
const char kPriLabel[] = "prikey";
const char kCertLabel[] = "cert";
// Flags given to every C_OpenSession this wrapper makes.
constexpr CK_ULONG kSessionFlags = 0x80010006UL;

// The attribute holds the caller's pointer, not a copy, so the value must outlive any call that
// takes the template.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

// Uses the name's bytes and length as they are; no terminating zero is added.
CK_ATTRIBUTE NameAttr(CK_ATTRIBUTE_TYPE type, const tag_H_DATA& name)
{
    return Attr(type, name.data, name.length);
}

} // namespace

// One loader per process, shared by every CP11Inter.
CInsideP11Load& CInsideP11Load::Instance()
{
    static CInsideP11Load loader;
    return loader;
}

CK_FUNCTION_LIST_PTR CInsideP11Load::Init(const char* path)
{
    // Once a list is held it is returned whatever path is passed, so C_Initialize runs only on the
    // first successful load.
    if (m_list != nullptr)
        return m_list;
    if (path == nullptr)
        return nullptr;
    if (m_library == nullptr)
        m_library = dlopen(path, RTLD_LAZY);
    if (m_library == nullptr)
        return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library, "C_GetFunctionList"));
    // A library without a usable C_GetFunctionList is unloaded again, leaving the loader as if it
    // had never been called.
    if (get == nullptr || get(&m_list) != CKR_OK || m_list == nullptr) {
        m_list = nullptr;
        dlclose(m_library);
        m_library = nullptr;
        return nullptr;
    }
    m_list->C_Initialize(nullptr);
    return m_list;
}

// A nonzero keepInitialised skips C_Finalize but still unloads the library; either way the list
// pointer is dropped.
void CInsideP11Load::Free(int keepInitialised)
{
    if (m_list != nullptr && keepInitialised == 0)
        m_list->C_Finalize(nullptr);
    m_list = nullptr;
    if (m_library != nullptr) {
        dlclose(m_library);
        m_library = nullptr;
    }
}

CP11Inter::CP11Inter(CK_SLOT_ID slot)
{
    // Slot 0 builds an unconnected wrapper. Any other slot takes the loader's current list, and
    // OpenSession then returns CKR_GENERAL_ERROR if nothing is loaded.
    if (slot != 0) {
        m_list = CInsideP11Load::Instance().GetFuncList();
        OpenSession(slot);
    }
}

CK_RV CP11Inter::Init(const char* path)
{
    m_list = CInsideP11Load::Instance().Init(path);
    return m_list != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}

void CP11Inter::Free()
{
    // Unloads the library that every CP11Inter shares, calling C_Finalize.
    CInsideP11Load::Instance().Free(0);
    m_list = nullptr;
    m_session = 0;
}

CK_RV CP11Inter::OpenSession(CK_SLOT_ID slot)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    // Reset first so that a failed open leaves handle 0 rather than a previous session's.
    m_session = 0;
    return m_list->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &m_session);
}

CK_RV CP11Inter::CloseSession()
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    CK_RV rv = m_list->C_CloseSession(m_session);
    m_session = 0;
    return rv;
}

CK_RV CP11Inter::LoginSession(const std::string& pin)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    CK_RV rv = m_list->C_Login(m_session, CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    // An existing user login counts as success, so logging in twice on a slot does not fail.
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV CP11Inter::Find(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG maximum,
                      CK_ULONG* number)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    *number = 0;
    // One-shot search: a single C_FindObjects call returns at most maximum handles, and any
    // further matches are not seen.
    CK_RV rv = m_list->C_FindObjectsInit(m_session, attributes, count);
    if (rv != CKR_OK)
        return rv;
    rv = m_list->C_FindObjects(m_session, found, maximum, number);
    if (rv != CKR_OK) {
        // The search is finalised on every path after a successful init. A search left open would
        // make the next C_FindObjectsInit on this session fail with CKR_OPERATION_ACTIVE.
        m_list->C_FindObjectsFinal(m_session);
        *number = 0;
        return rv;
    }
    // Clamps the count to the caller's array size.
    if (*number > maximum)
        *number = maximum;
    m_list->C_FindObjectsFinal(m_session);
    return CKR_OK;
}

CK_RV CP11Inter::FindKeyed(CK_OBJECT_CLASS objectClass, const tag_H_DATA& name, uint8_t keyUsage,
                           CK_OBJECT_HANDLE* found, CK_ULONG maximum, CK_ULONG* number)
{
    // Matches the class, the one-byte key usage and the container name.
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &objectClass, sizeof(objectClass)), Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                        NameAttr(CKA_VENDOR_CONTAINER_NAME, name)};
    CK_RV rv = Find(t, 3, found, maximum, number);
    // The retry happens only when nothing matched and a non-empty name does not already end in
    // zero. Example: name "ab" of length 2 finds nothing, so "ab" plus a zero byte, length 3, is
    // tried.
    if (rv != CKR_OK || *number != 0 || name.length == 0 || name.data[name.length - 1] == 0)
        return rv;
    // The provider names the container of a certificate (or of a key made
    // without a name) after its key, with the name's terminating zero.
    std::vector<unsigned char> withZero(name.data, name.data + name.length);
    withZero.push_back(0);
    t[2] = Attr(CKA_VENDOR_CONTAINER_NAME, withZero.data(), CK_ULONG(withZero.size()));
    return Find(t, 3, found, maximum, number);
}

CK_RV CP11Inter::Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length)
{
    // *length is the buffer size on entry and the length the library reports on return, even when
    // the call fails.
    CK_ATTRIBUTE a{type, buffer, *length};
    CK_RV rv = m_list->C_GetAttributeValue(m_session, object, &a, 1);
    *length = a.ulValueLen;
    return rv;
}

CK_RV CP11Inter::EnumNames(unsigned char* out, uint32_t* length)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Name objects are data objects whose CKA_VALUE equals Kavix::kContainerNamesValue.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &dataClass, sizeof(dataClass)),
                        Attr(CKA_VALUE, Kavix::kContainerNamesValue, sizeof(Kavix::kContainerNamesValue))};
    // At most 100 handles in total: certificates are appended only while room remains.
    CK_OBJECT_HANDLE found[100];
    CK_ULONG count = 0;
    CK_RV rv = Find(t, 2, found, 100, &count);
    if (rv != CKR_OK)
        return rv;
    // A certificate written through PKCS#11 without a key of its own carries
    // its container's name, but the cache makes name objects for the names
    // of keys only: the certificates' names are listed as well.
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certs[] = {Attr(CKA_CLASS, &certClass, sizeof(certClass))};
    CK_OBJECT_HANDLE certFound[100];
    CK_ULONG certCount = 0;
    if (Find(certs, 1, certFound, 100, &certCount) == CKR_OK)
        for (CK_ULONG i = 0; i < certCount && count < 100; ++i)
            found[count++] = certFound[i];
    std::vector<std::string> names;
    for (CK_ULONG i = 0; i < count; ++i) {
        char name[128];
        CK_ULONG n = sizeof(name);
        // Names that cannot be read or do not fit in 128 bytes are skipped.
        if (Read(found[i], CKA_VENDOR_CONTAINER_NAME, name, &n) != CKR_OK || n > sizeof(name))
            continue;
        // The same name with or without its terminating zero is one container.
        std::string v(name, strnlen(name, n));
        if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end())
            names.push_back(std::move(v));
    }
    // Each name takes a 2-byte big-endian length followed by its bytes, with no terminator.
    // Example: names "ab" and "c" give 2+2 + 2+1 = 7 bytes: 00 02 'a' 'b' 00 01 'c'.
    uint32_t total = 0;
    for (const auto& n : names)
        total += 2 + uint32_t(n.size());
    // A null out only reports the size needed. A buffer that is too small gets the needed size and
    // CKR_BUFFER_TOO_SMALL, with nothing written.
    if (out != nullptr) {
        if (*length < total) {
            *length = total;
            return CKR_BUFFER_TOO_SMALL;
        }
        unsigned char* p = out;
        for (const auto& n : names) {
            *p++ = uint8_t(n.size() >> 8);
            *p++ = uint8_t(n.size());
            std::memcpy(p, n.data(), n.size());
            p += n.size();
        }
    }
    *length = total;
    return CKR_OK;
}

CK_RV CP11Inter::DeleteObject(const tag_H_DATA& name, uint8_t keyUsage, bool wholeContainer)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE byName[] = {NameAttr(CKA_VENDOR_CONTAINER_NAME, name)};
    CK_ATTRIBUTE byUsage[] = {Attr(CKA_CLASS, &dataClass, sizeof(dataClass)), Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                             NameAttr(CKA_VENDOR_CONTAINER_NAME, name)};
    CK_OBJECT_HANDLE found[10];
    CK_ULONG count = 0;
    // The whole container means every object of any class with that name; otherwise only data
    // objects with that key usage and name are matched. At most 10 are handled.
    CK_RV rv = wholeContainer ? Find(byName, 1, found, 10, &count) : Find(byUsage, 3, found, 10, &count);
    if (rv != CKR_OK)
        return rv;
    // Nothing to delete is reported as CKR_DATA_INVALID.
    if (count == 0)
        return CKR_DATA_INVALID;
    std::vector<bool> gone(count, false);
    // Private keys go first, and a failure here returns at once, before any other object is
    // touched.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_OBJECT_CLASS c = 0;
        CK_ULONG n = sizeof(c);
        if (Read(found[i], CKA_CLASS, &c, &n) == CKR_OK && c == CKO_PRIVATE_KEY) {
            rv = m_list->C_DestroyObject(m_session, found[i]);
            if (rv != CKR_OK)
                return rv;
            gone[i] = true;
        }
    }
    CK_RV first = CKR_OK;
    // Every remaining object is tried even after a failure, and the first error code is returned.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (gone[i])
            continue;
        rv = m_list->C_DestroyObject(m_session, found[i]);
        if (rv != CKR_OK && first == CKR_OK)
            first = rv;
    }
    return first;
}

CK_RV CP11Inter::DestroyKeyed(CK_OBJECT_CLASS objectClass, const tag_H_DATA& name, uint8_t keyUsage)
{
    CK_OBJECT_HANDLE found[10];
    CK_ULONG count = 0;
    // Destroys up to 10 matches, stopping at the first failure; no match gives CKR_OK.
    CK_RV rv = FindKeyed(objectClass, name, keyUsage, found, 10, &count);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
        rv = m_list->C_DestroyObject(m_session, found[i]);
    return rv;
}

CK_RV CP11Inter::DeleteKeyPair(const tag_H_DATA& name, uint8_t keyUsage, bool withPrivate)
{
    // The public key goes first. The private key follows only when asked for and only if the
    // public deletion succeeded.
    CK_RV rv = DestroyKeyed(CKO_PUBLIC_KEY, name, keyUsage);
    if (rv == CKR_OK && withPrivate)
        rv = DestroyKeyed(CKO_PRIVATE_KEY, name, keyUsage);
    return rv;
}

CK_RV CP11Inter::DeleteCert(const tag_H_DATA& name, uint8_t keyUsage)
{
    return DestroyKeyed(CKO_CERTIFICATE, name, keyUsage);
}

CK_RV CP11Inter::GenerateKeyPair(const tag_H_DATA& name, uint32_t bits, uint8_t keyUsage, uint8_t kind,
                                 tag_H_DATA* value, tag_H_DATA* exponent, uint32_t* keyNumber)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    // 1024 and 2048 bits mean RSA and 256 means EC; any other size returns CKR_OK with nothing
    // done.
    const bool rsa = bits == 1024 || bits == 2048;
    if (!rsa && bits != 256)
        return CKR_OK;
    // The container's old key pair and certificate with this usage are removed first, so the new
    // pair does not sit beside them.
    CK_RV rv = DeleteKeyPair(name, keyUsage, true);
    if (rv == CKR_OK)
        rv = DeleteCert(name, keyUsage);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = rsa ? CKK_RSA : CKK_EC;
    CK_ULONG modulusBits = bits;
    // Public exponent 65537 as big-endian bytes.
    const unsigned char e[] = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_CLASS, &pubClass, sizeof(pubClass)), Attr(CKA_TOKEN, &kTrue, 1),
                                     Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType))};
    if (rsa) {
        pub.push_back(Attr(CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)));
        pub.push_back(Attr(CKA_PUBLIC_EXPONENT, e, sizeof(e)));
    }
    // Both templates carry the same label kind, usage, container name, CKA_ID taken from the name,
    // and key kind.
    for (auto a : {Attr(CKA_LABEL, kPubLabel, sizeof(kPubLabel)), Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                   NameAttr(CKA_VENDOR_CONTAINER_NAME, name), NameAttr(CKA_ID, name),
                   Attr(CKA_VENDOR_KEY_KIND, &kind, 1)})
        pub.push_back(a);
    CK_ATTRIBUTE pri[] = {Attr(CKA_CLASS, &priClass, sizeof(priClass)),   Attr(CKA_TOKEN, &kTrue, 1),
                          Attr(CKA_PRIVATE, &kTrue, 1),                    Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType)),
                          Attr(CKA_LABEL, kPriLabel, sizeof(kPriLabel)),   Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                          NameAttr(CKA_VENDOR_CONTAINER_NAME, name),       NameAttr(CKA_ID, name),
                          Attr(CKA_VENDOR_KEY_KIND, &kind, 1)};
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    // 9 is the number of entries in pri.
    rv = m_list->C_GenerateKeyPair(m_session, &mechanism, pub.data(), CK_ULONG(pub.size()), pri, 9, &hPub, &hPri);
    if (rv != CKR_OK)
        return rv;
    // With no output asked for, the new key is not looked up again. Otherwise its details are read
    // back from the token through FindPublicKey.
    if (value == nullptr && exponent == nullptr && keyNumber == nullptr)
        return CKR_OK;
    return GetPubKeyInfo(name, keyUsage, value, exponent, keyNumber);
}

CK_RV CP11Inter::ImportPriKey(const tag_H_DATA& name, uint8_t keyUsage, CK_KEY_TYPE keyType, const tag_H_DATA& blob,
                              uint32_t* keyNumber)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    // The blob holds 9 slots of equal size. Bytes 4 to 35 hold eight 4-byte lengths in host byte
    // order, one for each of parts 1 to 8, and part i begins at slotSize*i. Example: 2304 bytes
    // give slots of 256, so part 1 begins at byte 256.
    if (blob.data == nullptr || blob.length < 9 * 4 || blob.length % 9 != 0)
        return CKR_ARGUMENTS_BAD;
    const uint32_t slotSize = blob.length / 9;
    uint32_t lengths[9] = {};
    for (int i = 1; i <= 8; ++i) {
        std::memcpy(&lengths[i], blob.data + 4 * i, 4);
        // Each length is bounded by the slot size so that no part reads past its slot.
        if (lengths[i] > slotSize)
            return CKR_ARGUMENTS_BAD;
    }
    auto part = [&](int i) { return blob.data + slotSize * i; };
    CK_RV rv = DeleteKeyPair(name, keyUsage, true);
    if (rv == CKR_OK)
        rv = DeleteCert(name, keyUsage);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> pri = {Attr(CKA_CLASS, &priClass, sizeof(priClass)), Attr(CKA_TOKEN, &kTrue, 1),
                                     Attr(CKA_PRIVATE, &kTrue, 1), Attr(CKA_LABEL, kPriLabel, sizeof(kPriLabel)),
                                     Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType))};
    std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_CLASS, &pubClass, sizeof(pubClass)), Attr(CKA_TOKEN, &kTrue, 1),
                                     Attr(CKA_LABEL, kPubLabel, sizeof(kPubLabel)),
                                     Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType))};
    // RSA parts 1 to 8 are, in order, the modulus, public exponent, private exponent, the two
    // primes, the two exponents and the coefficient; the public key takes parts 1 and 2.
    if (keyType == CKK_RSA) {
        const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                           CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
        for (int i = 1; i <= 8; ++i)
            pri.push_back(Attr(types[i - 1], part(i), lengths[i]));
        pub.push_back(Attr(CKA_MODULUS, part(1), lengths[1]));
        pub.push_back(Attr(CKA_PUBLIC_EXPONENT, part(2), lengths[2]));
    } else {
        // An EC key uses part 1 as its point and part 4 as its private value, stored as
        // CKA_PRIVATE_EXPONENT.
        pri.push_back(Attr(CKA_EC_POINT, part(1), lengths[1]));
        pri.push_back(Attr(CKA_PRIVATE_EXPONENT, part(4), lengths[4]));
        pub.push_back(Attr(CKA_EC_POINT, part(1), lengths[1]));
    }
    // The same usage, container name and CKA_ID go onto both templates.
    for (auto* t : {&pri, &pub}) {
        t->push_back(Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1));
        t->push_back(NameAttr(CKA_VENDOR_CONTAINER_NAME, name));
        t->push_back(NameAttr(CKA_ID, name));
    }
    CK_OBJECT_HANDLE hPri = 0, hPub = 0;
    rv = m_list->C_CreateObject(m_session, pri.data(), CK_ULONG(pri.size()), &hPri);
    if (rv == CKR_OK)
        rv = m_list->C_CreateObject(m_session, pub.data(), CK_ULONG(pub.size()), &hPub);
    // The key number is read only for non-RSA keys, from the public object. If it cannot be read,
    // *keyNumber stays as it was and CKR_OK is still returned.
    if (rv != CKR_OK || keyType == CKK_RSA || keyNumber == nullptr)
        return rv;
    CK_ULONG number = 0, n = sizeof(number);
    if (Read(hPub, CKA_VENDOR_KEY_NUMBER, &number, &n) == CKR_OK)
        *keyNumber = uint32_t(number);
    return CKR_OK;
}

CK_RV CP11Inter::ImportPriKey_Cipher(const tag_H_DATA& name, uint8_t keyUsage, CK_MECHANISM_TYPE mechanism,
                                     CK_KEY_TYPE keyType, const tag_H_DATA& wrapped, uint32_t* keyNumber)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    CK_RV rv = DeleteKeyPair(name, keyUsage, true);
    if (rv == CKR_OK)
        rv = DeleteCert(name, keyUsage);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &priClass, sizeof(priClass)), Attr(CKA_TOKEN, &kTrue, 1),
                        Attr(CKA_PRIVATE, &kTrue, 1),                 Attr(CKA_LABEL, kPriLabel, sizeof(kPriLabel)),
                        Attr(CKA_KEY_TYPE, &keyType, sizeof(keyType)), Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                        NameAttr(CKA_VENDOR_CONTAINER_NAME, name),    NameAttr(CKA_ID, name)};
    // The mechanism has no parameter and the unwrapping key handle is 0. The result is a token
    // private key with the same naming attributes as an imported one.
    CK_MECHANISM m{mechanism, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    rv = m_list->C_UnwrapKey(m_session, &m, 0, wrapped.data, wrapped.length, t, 8, &key);
    if (rv != CKR_OK || keyNumber == nullptr)
        return rv;
    CK_ULONG number = 0, n = sizeof(number);
    // Here the key number comes from the unwrapped private key, for any key type.
    if (Read(key, CKA_VENDOR_KEY_NUMBER, &number, &n) == CKR_OK)
        *keyNumber = uint32_t(number);
    return CKR_OK;
}

CK_RV CP11Inter::ImportCert(const tag_H_DATA& name, uint8_t keyUsage, const tag_H_DATA& cert, const tag_H_DATA* subject)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    // Only the certificate is replaced; the key pair stays.
    CK_RV rv = DeleteCert(name, keyUsage);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    // Without a subject, an empty CKA_SUBJECT of length 0 is stored.
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &certClass, sizeof(certClass)),
                        Attr(CKA_TOKEN, &kTrue, 1),
                        Attr(CKA_LABEL, kCertLabel, sizeof(kCertLabel)),
                        subject != nullptr ? Attr(CKA_SUBJECT, subject->data, subject->length)
                                           : Attr(CKA_SUBJECT, "", 0),
                        Attr(CKA_VALUE, cert.data, cert.length),
                        Attr(CKA_VENDOR_KEY_USAGE, &keyUsage, 1),
                        NameAttr(CKA_VENDOR_CONTAINER_NAME, name),
                        NameAttr(CKA_ID, name)};
    CK_OBJECT_HANDLE object = 0;
    return m_list->C_CreateObject(m_session, t, 8, &object);
}

CK_RV CP11Inter::FindPublicKey(const tag_H_DATA& name, uint8_t keyUsage, CK_OBJECT_HANDLE* key)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    // Up to two are asked for so that a second match is seen: zero or two public keys give
    // CKR_DATA_INVALID.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = FindKeyed(CKO_PUBLIC_KEY, name, keyUsage, found, 2, &count);
    if (rv != CKR_OK)
        return rv;
    if (count != 1)
        return CKR_DATA_INVALID;
    *key = found[0];
    return CKR_OK;
}

CK_RV CP11Inter::GetPubKeyInfo(const tag_H_DATA& name, uint8_t keyUsage, tag_H_DATA* value, tag_H_DATA* exponent,
                               uint32_t* keyNumber)
{
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_RV rv = FindPublicKey(name, keyUsage, &key);
    if (rv != CKR_OK)
        return rv;
    // With all outputs null, this only checks that exactly one public key exists.
    if (value == nullptr && exponent == nullptr && keyNumber == nullptr)
        return CKR_OK;
    CK_KEY_TYPE type = 0;
    CK_ULONG n = sizeof(type);
    rv = Read(key, CKA_KEY_TYPE, &type, &n);
    if (rv != CKR_OK)
        return rv;
    // value and exponent lengths are buffer sizes on entry and data lengths on return. A non-RSA
    // key gives its EC point as value and an exponent of length 0.
    if (value != nullptr) {
        CK_ULONG length = value->length;
        rv = Read(key, type != CKK_RSA ? CKA_EC_POINT : CKA_MODULUS, value->data, &length);
        if (rv != CKR_OK)
            return rv;
        value->length = uint32_t(length);
    }
    if (exponent != nullptr) {
        if (type == CKK_RSA) {
            CK_ULONG length = exponent->length;
            rv = Read(key, CKA_PUBLIC_EXPONENT, exponent->data, &length);
            if (rv != CKR_OK)
                return rv;
            exponent->length = uint32_t(length);
        } else {
            exponent->length = 0;
        }
    }
    if (keyNumber != nullptr) {
        CK_ULONG number = 0;
        n = sizeof(number);
        rv = Read(key, CKA_VENDOR_KEY_NUMBER, &number, &n);
        if (rv != CKR_OK)
            return rv;
        *keyNumber = uint32_t(number);
    }
    return CKR_OK;
}

CK_RV CP11Inter::GetContainerState(const tag_H_DATA& name, uint8_t keyUsage, uint32_t* keyNumber, uint32_t* algorithm,
                                   uint32_t* kind, tag_H_DATA* value, tag_H_DATA* cert)
{
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_RV rv = FindPublicKey(name, keyUsage, &key);
    if (rv != CKR_OK)
        return rv;
    CK_KEY_TYPE type = 0;
    CK_ULONG n = sizeof(type);
    rv = Read(key, CKA_KEY_TYPE, &type, &n);
    if (rv != CKR_OK)
        return rv;
    const bool sm2 = type == CKK_EC;
    // CKK_EC reports 2 and any other type 1; a kind that cannot be read reports 3.
    if (algorithm != nullptr)
        *algorithm = sm2 ? 2 : 1;
    if (kind != nullptr) {
        CK_ULONG k = 0;
        n = sizeof(k);
        *kind = Read(key, CKA_VENDOR_KEY_KIND, &k, &n) == CKR_OK ? uint32_t(k) : 3;
    }
    if (keyNumber != nullptr) {
        CK_ULONG number = 0;
        n = sizeof(number);
        // A key number that cannot be read leaves *keyNumber unchanged without failing.
        if (Read(key, CKA_VENDOR_KEY_NUMBER, &number, &n) == CKR_OK)
            *keyNumber = uint32_t(number);
    }
    if (value != nullptr) {
        unsigned char v[512];
        n = sizeof(v);
        rv = Read(key, sm2 ? CKA_EC_POINT : CKA_MODULUS, v, &n);
        // Checked before rv because a failed read sets the length to CK_UNAVAILABLE_INFORMATION,
        // which is then reported as the attribute type being invalid.
        if (n == CK_UNAVAILABLE_INFORMATION)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (rv != CKR_OK)
            return rv;
        const unsigned char* p = v;
        // A 65-byte uncompressed EC point loses its leading 0x04, leaving the 64 bytes of the two
        // coordinates.
        if (sm2 && n == 65 && v[0] == 0x04) {
            ++p;
            --n;
        }
        // value->length is the room on entry and the copied length on return.
        if (n > value->length)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(value->data, p, n);
        value->length = uint32_t(n);
    }
    // The certificate is read last, so the key details are already filled in if it fails.
    return cert != nullptr ? GetCert(name, keyUsage, cert) : CKR_OK;
}

CK_RV CP11Inter::GetCert(const tag_H_DATA& name, uint8_t keyUsage, tag_H_DATA* cert)
{
    if (m_list == nullptr)
        return CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE found[2];
    CK_ULONG certs = 0;
    CK_RV rv = FindKeyed(CKO_CERTIFICATE, name, keyUsage, found, 2, &certs);
    if (rv != CKR_OK)
        return rv;
    // A missing certificate is not an error: cert gets length 0.
    if (certs == 0) {
        cert->length = 0;
        return CKR_OK;
    }
    CK_ULONG n = cert->length;
    // Only the first match is read.
    rv = Read(found[0], CKA_VALUE, cert->data, &n);
    if (rv != CKR_OK)
        return rv;
    cert->length = uint32_t(n);
    return CKR_OK;
}

CK_RV CP11Inter::GetDeviceInfo(CK_SLOT_ID slot, _S_DEV_CONFIG* record)
{
    // A null record returns CKR_OK without asking the token. The read goes to the token API
    // directly, not through the loaded function list.
    if (record == nullptr)
        return CKR_OK;
    return P11_TOKEN_GetTokenInfo(slot, nullptr, record);
}

P11InterTool::P11InterTool(uint32_t slot, const std::string* pin)
{
    char path[128] = {};
    // snprintf truncates the path to 127 characters.
    std::snprintf(path, sizeof(path), "%s%s", ZEL::Paths::kAppDir, "libQ7P11_MPHVX.so");
    CP11Inter* inter = GetSingleCP11Inter();
    inter->Init(path);
    // If loading failed, OpenSession returns CKR_GENERAL_ERROR and no login is tried. A login
    // happens only with a non-empty PIN.
    if (inter->OpenSession(slot) == CKR_OK && pin != nullptr && !pin->empty())
        inter->LoginSession(*pin);
}

P11InterTool::~P11InterTool()
{
    CP11Inter* inter = GetSingleCP11Inter();
    // The session is closed before the library is unloaded, since C_CloseSession goes through the
    // function list.
    inter->CloseSession();
    inter->Free();
}

CP11Inter* P11InterTool::GetSingleCP11Inter()
{
    // Slot 0 means the shared wrapper opens no session when it is built; every tool uses this one
    // instance.
    static CP11Inter inter(0);
    return &inter;
}

CleanObjectCacheHelper::CleanObjectCacheHelper(uint32_t slot) : m_slot(slot)
{
    try {
        // m_changed receives the value the token reports for parameter 413. A nonzero value clears
        // the slot's object cache and arms the destructor.
        if (KavixT_ManTokenParam(slot, 413, &m_changed) == 0 && m_changed != 0)
            P11_TOKEN_CleanCache(slot, 3);
    } catch (...) {
        // After an exception, the destructor has nothing to send.
        m_changed = 0;
    }
}

CleanObjectCacheHelper::~CleanObjectCacheHelper()
{
    try {
        // Sends 414 only when the constructor saw a nonzero value. Exceptions are swallowed so
        // that none leaves the destructor.
        if (m_changed != 0)
            KavixT_ManTokenParam(m_slot, 414, nullptr);
    } catch (...) {
    }
}
