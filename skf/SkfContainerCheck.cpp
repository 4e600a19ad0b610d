// The container handle's checks: the token's serial and device name, then
// every key the record caches compared with what the token holds under the
// container's name (same key number, same public key). The keys are looked
// up in this process's object cache of the token core, which is brought up
// to date first when another process has changed the token; no PKCS#11
// provider is loaded for it, so a signature stays cheap.
#include "SkfContainerCheck.h"

#include "KavixErrors.h"
#include "P11Inter.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"

#include <cstring>

namespace skf {

namespace {

constexpr CK_RV kMoreThanAsked = Kavix::KAVIX_ERR_OUTMEMORY; // more matches than the room given

// The one public key of the container for the usage. A certificate's or a
// nameless key's container carries the name with its terminating zero; that
// form is tried when the plain one finds nothing.
bool FindPublicKey(uint32_t slot, const std::string& name, uint8_t keyUsage, CK_OBJECT_HANDLE* key, CK_RV* rv)
{
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    for (size_t extra : {size_t(0), size_t(1)}) {
        Bytes stored(name.begin(), name.end());
        stored.resize(name.size() + extra, 0);
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                                 {CKA_VENDOR_KEY_USAGE, &keyUsage, 1},
                                 {CKA_VENDOR_CONTAINER_NAME, stored.data(), CK_ULONG(stored.size())}};
        *rv = P11_TOKEN_FindObjectsInit(slot, search, 3);
        if (*rv != 0)
            return false;
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        *rv = P11_TOKEN_FindObjects(found, 2, &count);
        P11_TOKEN_FindObjectsFinal();
        if (*rv == kMoreThanAsked || (*rv == 0 && count > 1)) {
            *rv = 0; // two keys of one usage: not the container the handle knew
            return false;
        }
        if (*rv != 0)
            return false;
        if (count == 1) {
            *key = found[0];
            return true;
        }
    }
    return false;
}

bool ReadAttribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type, Bytes* value)
{
    value->assign(512, 0);
    CK_ATTRIBUTE a{type, value->data(), CK_ULONG(value->size())};
    if (P11_TOKEN_GetAttribute(key, &a, 1) != 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen > value->size())
        return false;
    value->resize(a.ulValueLen);
    return true;
}

// A number kept in as many bytes as it needs (the key number in one), in
// the host's byte order as the cache writes it.
bool Number(const Bytes& value, CK_ULONG* number)
{
    if (value.empty() || value.size() > sizeof(*number))
        return false;
    *number = 0;
    std::memcpy(number, value.data(), value.size());
    return true;
}

// An EC point as the records keep it: X || Y, without the uncompressed-point
// byte and without a DER OCTET STRING around it.
Bytes PlainPoint(Bytes point)
{
    if (point.size() == 67 && point[0] == 0x04 && point[1] == 0x41)
        point.erase(point.begin(), point.begin() + 2);
    return NormalisedPoint(point);
}

// The token still holds this key under the container's name and usage.
ULONG SameKey(const ContainerRecord& c, uint8_t keyUsage, const Bytes& cached, uint32_t number)
{
    const uint32_t slot = c.Device()->slot;
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = 0;
    if (!FindPublicKey(slot, c.name, keyUsage, &key, &rv))
        return rv == Kavix::KAVIX_ERR_TOKEN_ABSENT ? ULONG(SAR_DEVICE_REMOVED) : ULONG(SAR_INVALIDHANDLEERR);
    Bytes type, held, value;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG heldNumber = 0;
    if (!ReadAttribute(key, CKA_KEY_TYPE, &type) || !Number(type, &keyType) ||
        !ReadAttribute(key, CKA_VENDOR_KEY_NUMBER, &held) || !Number(held, &heldNumber))
        return SAR_INVALIDHANDLEERR;
    const bool sm2 = keyType == CKK_EC;
    if (sm2 == c.rsa || heldNumber != number || !ReadAttribute(key, sm2 ? CKA_EC_POINT : CKA_MODULUS, &value))
        return SAR_INVALIDHANDLEERR;
    return (sm2 ? PlainPoint(value) : value) == cached ? ULONG(SAR_OK) : ULONG(SAR_INVALIDHANDLEERR);
}

} // namespace

Bytes NormalisedPoint(Bytes key)
{
    if (key.size() == 65 && key[0] == 0x04)
        key.erase(key.begin());
    return key;
}

ULONG CheckedContainer(HCONTAINER h, ContainerRecord** out)
{
    *out = FindAs<ContainerRecord>(h, Kind::Container);
    if (*out == nullptr || (*out)->application == nullptr || (*out)->Device() == nullptr)
        return SAR_INVALIDHANDLEERR;
    const ContainerRecord& c = **out;
    if (!DeviceChecks(*c.Device()))
        return SAR_DEVICE_REMOVED;
    if (c.signPublicKey.empty() && c.exchangePublicKey.empty())
        return SAR_OK; // made here and given no key yet: nothing on the token to compare
    try {
        CleanObjectCacheHelper cache(c.Device()->slot);
        if (!c.signPublicKey.empty()) {
            const ULONG rv = SameKey(c, kUsageSign, c.signPublicKey, c.signKeyNumber);
            if (rv != SAR_OK)
                return rv;
        }
        if (!c.exchangePublicKey.empty())
            return SameKey(c, kUsageExchange, c.exchangePublicKey, c.exchangeKeyNumber);
        return SAR_OK;
    } catch (...) {
        return SAR_INVALIDHANDLEERR; // the token core could not tell: nothing is signed
    }
}

} // namespace skf
