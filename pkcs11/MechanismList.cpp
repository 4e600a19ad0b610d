// The provider's mechanism list.
#include "MechanismList.h"

#include "P11TokenApi.h"

namespace p11 {

namespace {

// RSA keys of the token: 1024 or 2048 bits, PKCS#1 v1.5 only. SM2 keys on
// the token's 256-bit curve. Digests on the host.
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    // Encryption on the host with the public key, decryption on the token.
    {CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_VERIFY_RECOVER},
    {CKM_MD5_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_EC_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
    // SM2 signatures: over the 32-byte e, or over the message with SM3.
    {CKM_VENDOR_SM2, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_VENDOR_SM2_SM3, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_VENDOR_SM3, 0, 0, CKF_DIGEST},
};

} // namespace

const MechanismEntry* Mechanisms(size_t* count)
{
    *count = sizeof(kMechanisms) / sizeof(kMechanisms[0]);
    return kMechanisms;
}

const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type)
{
    for (const MechanismEntry& entry : kMechanisms)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

bool MechanismAllows(CK_MECHANISM_TYPE type, CK_FLAGS flag)
{
    const MechanismEntry* entry = FindMechanism(type);
    return entry != nullptr && (entry->flags & flag) == flag;
}

} // namespace p11
