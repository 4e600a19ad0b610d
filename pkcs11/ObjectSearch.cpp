// Snapshot searches of the object cache and container-name objects.
#include "ObjectSearch.h"

#include "OsslHelpers.h"

#include <cstdio>
#include <cstring>

namespace p11 {

// Example: wanted "AB", stored "AB#01#02". The prefix matches, then each pass needs a '#' and at
// least two digits, ending at 8, the stored size, so the result is true. "AB#1#02" fails on the
// single digit, and "AB#01#02x" fails on the extra byte.
bool IdentifierMatches(const Bytes& stored, const unsigned char* wanted, CK_ULONG wantedLength)
{
    if (stored.size() < wantedLength || (wantedLength != 0 && std::memcmp(stored.data(), wanted, wantedLength) != 0))
        return false;
    if (stored.size() == wantedLength)
        return true;
    // The suffix: '#', two or more digits, '#', two or more digits.
    size_t at = wantedLength;
    for (int part = 0; part < 2; ++part) {
        if (at >= stored.size() || stored[at] != '#')
            return false;
        const size_t start = ++at;
        while (at < stored.size() && stored[at] >= '0' && stored[at] <= '9')
            ++at;
        if (at - start < 2)
            return false;
    }
    return at == stored.size();
}

CK_RV SearchObjects(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                    std::vector<CK_OBJECT_HANDLE>* handles)
{
    // The first CKA_ID is kept back because the cache would compare it exactly and miss
    // identifiers with its suffix; any later CKA_ID goes to the cache with the rest.
    handles->clear();
    // The identifier is compared here, not in the cache.
    std::vector<CK_ATTRIBUTE> search;
    const CK_ATTRIBUTE* id = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_ID && id == nullptr)
            id = &attributes[i];
        else
            search.push_back(attributes[i]);
    }
    CK_RV code = P11_TOKEN_FindObjectsInit(slot, search.empty() ? nullptr : search.data(), CK_ULONG(search.size()));
    if (code != 0)
        return ErrToP11ErrConvert(code);
    // Starts with room for 64 handles and grows fourfold while the core answers 0xE0110004; the
    // last growth happens at 1048576, giving 4194304 entries.
    std::vector<CK_OBJECT_HANDLE> all(64);
    CK_ULONG found = 0;
    for (;;) {
        code = P11_TOKEN_FindObjects(all.data(), CK_ULONG(all.size()), &found);
        if (code != 0xE0110004 || all.size() > (1u << 20))
            break;
        all.resize(all.size() * 4);
    }
    // The cache search is closed on success and failure alike.
    P11_TOKEN_FindObjectsFinal();
    if (code != 0)
        return ErrToP11ErrConvert(code);
    // Clamping found keeps a count larger than the buffer from reading past it.
    all.resize(std::min<size_t>(found, all.size()));
    for (CK_OBJECT_HANDLE h : all) {
        if (id != nullptr) {
            Bytes stored;
            // When an identifier is wanted, an object whose CKA_ID cannot be read is left out.
            if (!ReadAttribute(h, CKA_ID, &stored) ||
                !IdentifierMatches(stored, static_cast<const unsigned char*>(id->pValue), id->ulValueLen))
                continue;
        }
        handles->push_back(h);
    }
    return CKR_OK;
}

CK_RV EnsureContainerObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const Bytes& name)
{
    if (name.empty())
        return CKR_OK;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    static const char kValue[] = "kavix-names";
    // One template serves as the search and, when nothing matches, as the new object, so an
    // existing container object is not created twice.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &dataClass, sizeof(dataClass)},
        {CKA_VALUE, const_cast<char*>(kValue), sizeof(kValue)},
        {CKA_VENDOR_CONTAINER_NAME, const_cast<unsigned char*>(name.data()), CK_ULONG(name.size())},
    };
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = SearchObjects(slot, t, 3, &found);
    if (rv != CKR_OK || !found.empty())
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    return ErrToP11ErrConvert(P11_TOKEN_CreateObjcet(slot, session, t, 3, &handle));
}

bool ContainerNameOfPublicValue(const unsigned char* value, size_t length, Bytes* name)
{
    Bytes digest;
    if (!HostDigest(OSSL_HASH_MD5, value, length, &digest) || digest.size() != 16)
        return false;
    // Each snprintf writes two hex digits and a zero into three bytes, and the next call
    // overwrites that zero. The last zero stays at index 32; for example, byte 0x0A gives "0A".
    char text[33];
    for (size_t i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    name->assign(text, text + 33); // with the zero byte
    return true;
}

} // namespace p11
