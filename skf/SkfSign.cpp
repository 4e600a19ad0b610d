// SKF signatures: RSA and SM2 signing on the token with the container's
// cached key numbers, and verification on the host.
#include "SkfCommon.h"
#include "SkfContainerCheck.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "OsslSm2.h"

#include <cstring>

using namespace skf;

namespace {

// kSm3WithSm2 is the algorithm flag passed to both SM2 signing calls. kMaxEccData is the inclusive
// upper bound on ulDataLen in EccSign.
constexpr uint32_t kSm3WithSm2 = 0x800000;
constexpr size_t kMaxEccData = 8192;

// One DigestInfo form: total is its whole length, prefix holds its first prefixLength bytes, and
// flag is the value passed to the token's RSA signing. The bare digest length is total -
// prefixLength, for example 35 - 15 = 20.
struct DigestInfoPrefix {
    uint32_t total;
    unsigned char prefix[19];
    uint32_t prefixLength;
    uint32_t flag;
};

// The totals (34, 35, 51, 67, 83) and the digest lengths (16, 20, 32, 48, 64) are each distinct,
// so both lookups below find at most one entry.
const DigestInfoPrefix kPrefixes[] = {
    {34, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     18, 0x10000},
    {35, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}, 15, 0x20000},
    {51, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20},
     19, 0x40000},
    {67, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30},
     19, 0x80000},
    {83, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40},
     19, 0x100000},
};

// Looks an entry up by the whole DigestInfo length and gives nullptr when none matches. For
// example, 51 finds the entry with a 19-byte prefix.
const DigestInfoPrefix* PrefixOfLength(uint32_t total)
{
    for (const auto& p : kPrefixes)
        if (p.total == total)
            return &p;
    return nullptr;
}

// Looks a flag up by bare digest length and gives 0 when none matches. For example, 32 gives
// 0x40000 because 51 - 19 = 32, while 33 gives 0.
uint32_t FlagOfDigestLength(uint32_t length)
{
    for (const auto& p : kPrefixes)
        if (p.total - p.prefixLength == length)
            return p.flag;
    return 0;
}

// kNotLoggedIn is produced only by SignLoggedIn. kTokenNotLoggedIn is compared with the full
// 64-bit core result, so its upper bits must match too.
constexpr int64_t kNotLoggedIn = -1;
constexpr int64_t kTokenNotLoggedIn = 0xE0E06982; // the token answered 6982

// The token core logs in with the PIN the device service keeps before a
// private-key operation; only when the token still answers that the user is
// not logged in (6982) is the login checked (and the PIN pad asked), then the
// signature tried once more. Any other failure is the answer: a data error
// must not raise the PIN pad nor sign twice.
template <typename F> int64_t SignLoggedIn(uint32_t slot, F&& sign)
{
    int64_t core = sign();
    if (core != kTokenNotLoggedIn)
        return core;
    // sign runs at most twice: once at the start, and once more only after the login check
    // succeeds.
    if (X_CheckLoginStatus(slot) != 0)
        return kNotLoggedIn;
    return sign();
}

// A container whose key is of the other algorithm is refused before the
// token is asked; one without a key of that algorithm has none to use.
ULONG KeyFor(const ContainerRecord& c, bool rsa)
{
    // A container with neither public key has nothing to sign with, whatever its algorithm.
    if (c.signPublicKey.empty() && c.exchangePublicKey.empty())
        return SAR_KEYNOTFOUNTERR;
    // The algorithm check comes before the key-size check, so an SM2 container used for RSA
    // reports the type error rather than key-not-found.
    if (c.rsa != rsa)
        return SAR_KEYINFOTYPEERR;
    if (!rsa && c.signPublicKey.empty())
        return SAR_KEYNOTFOUNTERR; // an SM2 container with its exchange key alone
    // A key size of 0 counts as no key. The RSA callers divide keyBits by 8 to size the signature.
    return c.keyBits == 0 ? ULONG(SAR_KEYNOTFOUNTERR) : ULONG(SAR_OK);
}

ULONG SignFailure(int64_t core)
{
    // Only 0x8010002E is told apart as token absent. Every other core failure collapses into
    // SAR_FAIL.
    return uint32_t(core) == 0x8010002E ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
}

uint32_t RsaKeyNumber(const ContainerRecord& c)
{
    // The signing key is preferred. The exchange key number is used only when the container has no
    // signing public key.
    return !c.signPublicKey.empty() ? c.signKeyNumber : c.exchangeKeyNumber;
}

// r || s from the token into the blob's right-aligned halves.
void PutEccSignature(const unsigned char* rs, ECCSIGNATUREBLOB* signature)
{
    // Zeroing first leaves the leading 32 bytes of each 64-byte field at zero, and the 32-byte
    // halves of r || s fill the trailing bytes.
    std::memset(signature, 0, sizeof(*signature));
    std::memcpy(signature->r + 32, rs, 32);
    std::memcpy(signature->s + 32, rs + 32, 32);
}

// The modulus of a 1024- or 2048-bit blob; false for any other BitLen.
bool BlobModulus(const RSAPUBLICKEYBLOB& blob, const unsigned char** n, uint32_t* nLength)
{
    // Only 1024- and 2048-bit keys are supported. Their modulus sits right-aligned in
    // blob.Modulus, so a 1024-bit key's 128 bytes are the last 128 of the array.
    if (blob.BitLen != 1024 && blob.BitLen != 2048)
        return false;
    *nLength = blob.BitLen / 8;
    *n = blob.Modulus + sizeof(blob.Modulus) - *nLength;
    return true;
}

// The PKCS#1 v1.5 block recovered from the signature; -1 on failure.
int Recover(const RSAPUBLICKEYBLOB& blob, const BYTE* signature, ULONG length, unsigned char out[256])
{
    const unsigned char* n = nullptr;
    uint32_t nLength = 0;
    // The signature must be exactly as long as the modulus, 128 or 256 bytes. Anything else
    // returns -1 before the public-key operation runs.
    if (!BlobModulus(blob, &n, &nLength) || length != nLength)
        return -1;
    // The return value is the recovered block's length, which the verifiers compare against 256
    // and against the DigestInfo lengths.
    return Ossl_RsaPublic_crypt(n, nLength, blob.PublicExponent, 4, signature, length, out, 0x80000001);
}

ULONG EccSign(const char* name, HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature,
              bool onToken, ULONG algorithm)
{
    return Run(name, [&](ZEL::CTrace& trace) -> ULONG {
        // The Ex path accepts SGD_SM3 alone. The plain path passes 0 and never looks at algorithm.
        if (onToken && algorithm != SGD_SM3)
            return SAR_INVALIDPARAMERR;
        // CheckedContainer below may replace c. The record found here only decides whether the
        // handle is valid.
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pSignature == nullptr || pbData == nullptr || ulDataLen == 0 || ulDataLen > kMaxEccData)
            return SAR_INVALIDPARAMERR;
        if (!onToken)
            trace.WriteHex("pbData:", pbData, int(ulDataLen));
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv == SAR_OK)
            rv = KeyFor(*c, false);
        if (rv != SAR_OK)
            return rv;
        const uint32_t slot = c->Device()->slot;
        unsigned char out[1024];
        uint32_t outLength = sizeof(out);
        const uint32_t key = c->signKeyNumber;
        int64_t core = 0;
        if (onToken) {
            // Data beginning with a DER SEQUENCE or SET tag and a one- or two-byte long-form
            // length is checked with X_CheckLoginStatus. All other data is checked with
            // X_CheckLoginStatusEx. The Ex path then signs once, with no retry.
            const bool der = ulDataLen >= 2 && (pbData[0] == 0x30 || pbData[0] == 0x31) &&
                             (pbData[1] == 0x81 || pbData[1] == 0x82);
            if ((der ? X_CheckLoginStatus(slot) : X_CheckLoginStatusEx(slot)) != 0)
                return SAR_USER_NOT_LOGGED_IN;
            core = Core([&] { return KavixT_EccSignEx(slot, key, kSm3WithSm2, pbData, ulDataLen, out, &outLength); });
        } else {
            auto sign = [&] {
                // The length is reset before each attempt, because a failed first attempt may have
                // changed it.
                outLength = sizeof(out);
                return Core([&] { return KavixT_EccSign(slot, key, kSm3WithSm2, pbData, ulDataLen, out, &outLength); });
            };
            core = SignLoggedIn(slot, sign);
            if (core == kNotLoggedIn)
                return SAR_USER_NOT_LOGGED_IN;
        }
        if (core != 0)
            return SignFailure(core);
        // Only the first 64 bytes, r then s, are kept. A shorter answer is a failure.
        if (outLength < 64 || outLength > sizeof(out))
            return SAR_FAIL;
        PutEccSignature(out, pSignature);
        return SAR_OK;
    });
}

ULONG EccVerify(const char* name, DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                PECCSIGNATUREBLOB pSignature)
{
    return Run(name, [&](ZEL::CTrace&) -> ULONG {
        // The device handle is only checked for existence. Verification runs on the host from the
        // trailing 32 bytes of X, Y, r and s.
        if (FindAs<DeviceRecord>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr || ulDataLen == 0)
            return SAR_INVALIDPARAMERR;
        // This is the reverse of PutEccSignature: the right-aligned halves are packed back into a
        // 64-byte r || s.
        unsigned char rs[64];
        std::memcpy(rs, pSignature->r + 32, 32);
        std::memcpy(rs + 32, pSignature->s + 32, 32);
        return Ossl_SM2_Verify(pECCPubKeyBlob->XCoordinate + 32, pECCPubKeyBlob->YCoordinate + 32, pbData, ulDataLen,
                               rs, 64, nullptr, 1) == 1
                   ? ULONG(SAR_OK)
                   : ULONG(SAR_FAIL);
    });
}

} // namespace

extern "C" {

SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
{
    return Run("SKF_RSASignData", [&](ZEL::CTrace& trace) -> ULONG {
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbData == nullptr || ulDataLen == 0 || pulSignLen == nullptr)
            return SAR_INVALIDPARAMERR;
        trace.WriteHex("pbData:", pbData, int(ulDataLen));
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv == SAR_OK)
            rv = KeyFor(*c, true);
        if (rv != SAR_OK)
            return rv;
        // The signature length is the key size in bytes, for example 2048 bits gives 256.
        const ULONG needed = c->keyBits / 8;
        // A null pbSignature is a size query: the needed length is returned with SAR_OK and
        // nothing is signed.
        if (pbSignature == nullptr) {
            *pulSignLen = needed;
            return SAR_OK;
        }
        if (*pulSignLen < needed) {
            *pulSignLen = needed;
            return SAR_BUFFER_TOO_SMALL;
        }
        const uint32_t slot = c->Device()->slot;
        const unsigned char* digest = pbData;
        uint32_t digestLength = ulDataLen;
        uint32_t flag = 0;
        // There are three cases. A whole DigestInfo with a matching prefix is stripped to its
        // digest and sent with that entry's flag. A known length whose bytes differ is sent whole
        // with flag 0. An unknown length is treated as a bare digest. For example, 51 matching
        // bytes send 32 bytes from offset 19 with 0x40000, and a bare 20-byte digest gets 0x20000.
        const DigestInfoPrefix* p = PrefixOfLength(ulDataLen);
        if (p != nullptr && std::memcmp(pbData, p->prefix, p->prefixLength) == 0) {
            digest = pbData + p->prefixLength;
            digestLength = ulDataLen - p->prefixLength;
            flag = p->flag;
        } else if (p == nullptr) {
            flag = FlagOfDigestLength(ulDataLen);
        }
        const uint32_t key = RsaKeyNumber(*c);
        trace("%s key id :%u\n", !c->signPublicKey.empty() ? "sign" : "exch", key);
        unsigned char out[512];
        uint32_t outLength = sizeof(out);
        int64_t core = SignLoggedIn(slot, [&] {
            outLength = sizeof(out);
            return Core([&] { return KavixT_RsaSign(slot, key, flag, digest, digestLength, out, &outLength); });
        });
        if (core == kNotLoggedIn)
            return SAR_USER_NOT_LOGGED_IN;
        if (core != 0)
            return SignFailure(core);
        if (outLength > sizeof(out))
            return SAR_FAIL;
        // PutOut handles copying the signature out and setting *pulSignLen from outLength.
        return PutOut(out, outLength, pbSignature, pulSignLen);
    });
}

SKF_API SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                          ULONG* pulSignLen)
{
    return Run("SKF_RSASignDataEx", [&](ZEL::CTrace& trace) -> ULONG {
        trace("AlgID = %X\n", ulAlgID);
        // The two accepted algorithms map to 0x20000 and 0x40000, the flags that the prefix table
        // gives to 20- and 32-byte digests.
        if (ulAlgID != SGD_SHA1 && ulAlgID != SGD_SHA256)
            return SAR_INVALIDPARAMERR;
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        // pbSignature is required here, so this function offers no size query.
        if (pbData == nullptr || pbSignature == nullptr || pulSignLen == nullptr)
            return SAR_INVALIDPARAMERR;
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv == SAR_OK)
            rv = KeyFor(*c, true);
        if (rv != SAR_OK)
            return rv;
        if (*pulSignLen < c->keyBits / 8) {
            *pulSignLen = c->keyBits / 8;
            return SAR_BUFFER_TOO_SMALL;
        }
        const uint32_t slot = c->Device()->slot;
        // The login is checked once up front. The signature is not retried through SignLoggedIn.
        if (X_CheckLoginStatusEx(slot) != 0)
            return SAR_USER_NOT_LOGGED_IN;
        const uint32_t key = RsaKeyNumber(*c);
        uint32_t outLength = *pulSignLen;
        int64_t core = Core([&] {
            // The token writes straight into the caller's buffer, with the caller's capacity as
            // the limit, and receives pbData as given.
            return KavixT_RsaSign_Crucial(slot, key, ulAlgID == SGD_SHA1 ? 0x20000 : 0x40000, pbData, ulDataLen,
                                          pbSignature, &outLength);
        });
        if (core == 0)
            *pulSignLen = outLength;
        // The low 32 bits of the core result are returned as they are, not mapped through
        // SignFailure.
        return ULONG(uint32_t(core));
    });
}

SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      BYTE* pbSignature, ULONG ulSignLen)
{
    return Run("SKF_RSAVerify", [&](ZEL::CTrace&) -> ULONG {
        if (FindAs<DeviceRecord>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbData == nullptr || pbSignature == nullptr || pRSAPubKeyBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        if (pRSAPubKeyBlob->BitLen != 1024 && pRSAPubKeyBlob->BitLen != 2048)
            return SAR_INVALIDPARAMERR;
        unsigned char recovered[256];
        const int n = Recover(*pRSAPubKeyBlob, pbSignature, ulSignLen, recovered);
        if (n < 0 || n > 256)
            return SAR_FAIL;
        // A bare digest must come with its DigestInfo; a whole DigestInfo is compared as it is.
        const DigestInfoPrefix* p = nullptr;
        // A 20-byte digest expects a 35-byte block with its 15-byte prefix, and a 32-byte digest
        // expects a 51-byte block. Data of 35 or 51 bytes is taken as a whole DigestInfo. Any
        // other length is refused.
        if (ulDataLen == 20)
            p = PrefixOfLength(35);
        else if (ulDataLen == 32)
            p = PrefixOfLength(51);
        else if (ulDataLen != 35 && ulDataLen != 51)
            return SAR_INVALIDPARAMERR;
        if (p != nullptr) {
            // For example, with 32 data bytes the block must be 51 bytes long, its first 19 bytes
            // must equal the prefix, and the remaining 32 must equal pbData.
            if (uint32_t(n) != p->total || std::memcmp(recovered, p->prefix, p->prefixLength) != 0)
                return SAR_FAIL;
            return std::memcmp(recovered + p->prefixLength, pbData, ulDataLen) == 0 ? ULONG(SAR_OK)
                                                                                      : ULONG(SAR_FAIL);
        }
        // A whole DigestInfo is compared byte for byte, so its prefix is checked as part of the
        // data.
        if (uint32_t(n) != ulDataLen)
            return SAR_FAIL;
        return std::memcmp(recovered, pbData, ulDataLen) == 0 ? ULONG(SAR_OK) : ULONG(SAR_FAIL);
    });
}

SKF_API SKF_RSAVerifyEx(DEVHANDLE hDev, ULONG ulAlgID, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen)
{
    return Run("SKF_RSAVerifyEx", [&](ZEL::CTrace&) -> ULONG {
        if (FindAs<DeviceRecord>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbData == nullptr || pbSignature == nullptr || pRSAPubKeyBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        if (ulAlgID != SGD_SHA1 && ulAlgID != SGD_SHA256)
            return SAR_INVALIDPARAMERR;
        if (pRSAPubKeyBlob->BitLen != 1024 && pRSAPubKeyBlob->BitLen != 2048)
            return SAR_INVALIDPARAMERR;
        unsigned char recovered[256];
        const int n = Recover(*pRSAPubKeyBlob, pbSignature, ulSignLen, recovered);
        if (n < 0 || n > 256)
            return SAR_FAIL;
        void* digest = nullptr;
        if (Ossl_DigestInit(&digest, ulAlgID == SGD_SHA1 ? 3 : 4) != 1)
            return SAR_FAIL;
        unsigned char hash[64];
        unsigned int hashLength = sizeof(hash);
        // On an update failure, the context is still finalised with null outputs so that it is
        // released.
        if (Ossl_DigestUpdate(digest, pbData, ulDataLen) != 1) {
            Ossl_DigestFinal(digest, nullptr, nullptr);
            return SAR_FAIL;
        }
        if (Ossl_DigestFinal(digest, hash, &hashLength) != 1)
            return SAR_FAIL;
        // SHA-1 uses the 35-byte entry (15-byte prefix, 20-byte digest) and SHA-256 uses the
        // 51-byte entry (19-byte prefix, 32-byte digest). Both entries always exist, so p is never
        // null.
        const DigestInfoPrefix* p = PrefixOfLength(ulAlgID == SGD_SHA1 ? 35 : 51);
        // The recovered block must be exactly the DigestInfo length, and the hash must be exactly
        // the entry's digest length.
        if (uint32_t(n) != p->total || hashLength != p->total - p->prefixLength)
            return SAR_FAIL;
        return std::memcmp(recovered, p->prefix, p->prefixLength) == 0 &&
                       std::memcmp(recovered + p->prefixLength, hash, hashLength) == 0
                   ? ULONG(SAR_OK)
                   : ULONG(SAR_FAIL);
    });
}

// This signs with the login retry of SignLoggedIn, and traces the data.
SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return EccSign("SKF_ECCSignData", hContainer, pbData, ulDataLen, pSignature, false, 0);
}

// This requires SGD_SM3, checks the login before signing and signs once.
SKF_API SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,
                          PECCSIGNATUREBLOB pSignature)
{
    return EccSign("SKF_ECCSignDataEx", hContainer, pbData, ulDataLen, pSignature, true, ulAlgID);
}

SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature)
{
    return EccVerify("SKF_ECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// The same host-side SM2 verification as SKF_ECCVerify, differing only in its trace name.
SKF_API SKF_ECCVerifyEx(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                        PECCSIGNATUREBLOB pSignature)
{
    return EccVerify("SKF_ECCVerifyEx", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

} // extern "C"
