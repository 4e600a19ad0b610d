// The container handle's checks: the token's serial and device name, then
// every key the record caches compared with what the token holds under the
// container's name (same key number, same public key).
#include "SkfContainerCheck.h"

#include "P11Inter.h"

namespace skf {

namespace {

tag_H_DATA NameOf(const std::string& name)
{
    return tag_H_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), uint32_t(name.size())};
}

// The token still holds this key under the container's name and usage.
ULONG SameKey(CP11Inter* p11, const ContainerRecord& c, uint8_t keyUsage, const Bytes& cached, uint32_t number)
{
    Bytes key(512);
    tag_H_DATA k{key.data(), uint32_t(key.size())};
    uint32_t held = 0;
    const CK_RV rv = p11->GetContainerState(NameOf(c.name), keyUsage, &held, nullptr, nullptr, &k, nullptr);
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT)
        return SAR_DEVICE_REMOVED;
    if (rv != CKR_OK || k.length > key.size())
        return SAR_INVALIDHANDLEERR;
    key.resize(k.length);
    return held == number && NormalisedPoint(key) == cached ? ULONG(SAR_OK) : ULONG(SAR_INVALIDHANDLEERR);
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
    const uint32_t slot = c.Device()->slot;
    P11InterTool scope(slot, nullptr);
    CleanObjectCacheHelper cache(slot);
    CP11Inter* p11 = P11InterTool::GetSingleCP11Inter();
    if (!c.signPublicKey.empty()) {
        const ULONG rv = SameKey(p11, c, kUsageSign, c.signPublicKey, c.signKeyNumber);
        if (rv != SAR_OK)
            return rv;
    }
    if (!c.exchangePublicKey.empty())
        return SameKey(p11, c, kUsageExchange, c.exchangePublicKey, c.exchangeKeyNumber);
    return SAR_OK;
}

} // namespace skf
