// SKF containers: listing, creating, opening, closing and deleting them,
// key-pair generation and the enveloped SM2 import, public-key export and
// certificates. Key pairs and certificates are objects of the PKCS#11
// provider; an open container caches its keys, key numbers and certificates.
#include "SkfCommon.h"
#include "SkfContainerCheck.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "P11Inter.h"
#include "P11TokenApi.h"

#include <cstring>

using namespace skf;

namespace {

// SKF_CreateContainer accepts at most 64 characters, while open and delete accept up to kMaxName,
// so a name the token already holds with 65 to 128 characters can still be opened or deleted here,
// though not created.
constexpr size_t kMaxNewName = 64;     // names given to SKF_CreateContainer
constexpr size_t kMaxName = 128;       // names the token's objects can carry
// Sizes the certificate buffer in SKF_OpenContainer and caps what SKF_ImportCertificate accepts,
// so any certificate imported here fits when it is read back.
constexpr size_t kMaxCert = 10240;     // what an open reads back
constexpr ULONG kSm2AlgId = SGD_SM2_1;
// Bounds the envelope's CipherLen before any cipher bytes are copied; the host decrypt buffer is
// then cipherLength + 64 bytes.
constexpr uint32_t kEnvelopeCipherMax = 1024;

tag_H_DATA NameData(const std::string& name)
{
    // Wraps the string's own bytes without a terminating zero and without copying, so the result
    // is usable only while name is alive and unchanged; the const_cast only fits the field type.
    return tag_H_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), uint32_t(name.size())};
}

// An application handle that passes the device checks.
ULONG CheckedApplication(HAPPLICATION h, ApplicationRecord** app)
{
    *app = FindAs<ApplicationRecord>(h, Kind::Application);
    // A record without a device gets the same answer as an unknown handle. The device checks then
    // re-read the slot's serial and device name, so a different token in the same slot gives
    // SAR_FAIL rather than SAR_INVALIDHANDLEERR.
    if (*app == nullptr || (*app)->device == nullptr)
        return SAR_INVALIDHANDLEERR;
    return DeviceChecks(*(*app)->device) ? ULONG(SAR_OK) : ULONG(SAR_FAIL);
}

bool LoggedIn(uint32_t slot)
{
    // X_CheckLoginStatus tries KavixT_Login with no PIN and falls back to KavixT_LoginEx; any
    // nonzero core code, token absence included, counts as not logged in.
    return X_CheckLoginStatus(slot) == 0;
}

bool NameOk(const char* name, size_t maximum)
{
    // strnlen reads at most maximum + 1 bytes, so an overlong name is rejected without scanning to
    // its end: with maximum 64, a 65-character name gives n = 65 and fails, and an empty name
    // gives 0 and fails.
    const size_t n = strnlen(name, maximum + 1);
    return n != 0 && n <= maximum;
}

// The token lists a container of this name (false also when it cannot tell).
bool ContainerListed(CP11Inter* p11, const std::string& name, bool* listed)
{
    Bytes names(5120);
    uint32_t length = uint32_t(names.size());
    *listed = false;
    // length goes in as the buffer size and comes back as the bytes written; a value larger than
    // the buffer is treated as a failed enumeration.
    if (p11->EnumNames(names.data(), &length) != CKR_OK || length > names.size())
        return false;
    for (uint32_t at = 0; at + 2 <= length;) {
        // Each entry is a two-byte big-endian length followed by that many name bytes: bytes 00 03
        // 'a' 'b' 'c' give n = 3 and the name "abc", and at moves on to 5.
        const uint32_t n = (uint32_t(names[at]) << 8) | names[at + 1];
        // An entry whose declared length runs past the data ends the walk, so a truncated tail is
        // ignored rather than read beyond length.
        if (at + 2 + n > length)
            break;
        const char* p = reinterpret_cast<const char*>(names.data() + at + 2);
        // A name with zero padding inside its entry compares by its text up to the first zero.
        if (std::string(p, strnlen(p, n)) == name)
            *listed = true;
        at += 2 + n;
    }
    // True means the list was read, whatever the match; the caller treats false as an error and
    // uses listed as the answer.
    return true;
}

// The cached key or certificate a sign flag picks.
const Bytes& PickKey(const ContainerRecord& c, BOOL sign)
{
    // An RSA container is handled through one pair, so the flag is ignored and the sign key wins
    // when both are cached; for ECC the flag picks strictly and may yield an empty vector.
    if (c.rsa)
        return !c.signPublicKey.empty() ? c.signPublicKey : c.exchangePublicKey;
    return sign ? c.signPublicKey : c.exchangePublicKey;
}

const Bytes& PickCert(const ContainerRecord& c, BOOL sign)
{
    // Same selection rule as PickKey, applied to the cached certificates.
    if (c.rsa)
        return !c.signCert.empty() ? c.signCert : c.exchangeCert;
    return sign ? c.signCert : c.exchangeCert;
}

void StoreEntry(ContainerRecord* c, uint8_t keyUsage, const Bytes& key, const Bytes& cert, uint32_t keyNumber)
{
    // rsa is recomputed from every stored key's size: 128 or 256 bytes marks RSA, anything else,
    // an empty key included, clears it, so the entry stored last decides.
    c->rsa = key.size() == 128 || key.size() == 256;
    Bytes& k = keyUsage == kUsageSign ? c->signPublicKey : c->exchangePublicKey;
    if (!key.empty()) {
        // A 65-byte key starting with 0x04 loses that prefix, so the cache holds the 64-byte X||Y
        // and keyBits becomes 512, the same value the ECC generate and import paths set.
        k = (key.size() == 65 && key[0] == 0x04) ? Bytes(key.begin() + 1, key.end()) : key;
        c->keyBits = uint32_t(k.size() * 8);
    }
    // An empty certificate leaves any cached one in place, while the key number below is written
    // whatever its value.
    if (!cert.empty())
        (keyUsage == kUsageSign ? c->signCert : c->exchangeCert) = cert;
    (keyUsage == kUsageSign ? c->signKeyNumber : c->exchangeKeyNumber) = keyNumber;
}

void WriteRsaBlob(const Bytes& modulus, const Bytes& exponent, RSAPUBLICKEYBLOB* blob)
{
    std::memset(blob, 0, sizeof(*blob));
    blob->AlgID = SGD_RSA;
    blob->BitLen = ULONG(modulus.size() * 8);
    // Each value is right-aligned in its fixed array, with leading zeros; a value longer than the
    // array keeps only its last bytes. BitLen comes from the unpadded modulus, so a 128-byte
    // modulus gives 1024.
    const size_t m = std::min<size_t>(modulus.size(), sizeof(blob->Modulus));
    std::memcpy(blob->Modulus + sizeof(blob->Modulus) - m, modulus.data() + modulus.size() - m, m);
    const size_t e = std::min<size_t>(exponent.size(), sizeof(blob->PublicExponent));
    std::memcpy(blob->PublicExponent + sizeof(blob->PublicExponent) - e, exponent.data() + exponent.size() - e, e);
}

void WriteEccBlob(const Bytes& xy, ECCPUBLICKEYBLOB* blob)
{
    std::memset(blob, 0, sizeof(*blob));
    blob->BitLen = 256;
    // Each coordinate goes into its field from offset 32, and the bytes before it stay zero; any
    // input that is not exactly 64 bytes leaves both coordinates zero, while BitLen is 256 in
    // every case.
    if (xy.size() == 64) {
        std::memcpy(blob->XCoordinate + 32, xy.data(), 32);
        std::memcpy(blob->YCoordinate + 32, xy.data() + 32, 32);
    }
}

// Every other container whose key of this usage has the same algorithm goes.
void DeleteSameTypeContainer(CP11Inter* p11, const std::string& name, uint8_t keyUsage, bool rsa)
{
    Bytes names(5120);
    uint32_t length = uint32_t(names.size());
    if (p11->EnumNames(names.data(), &length) != CKR_OK)
        return;
    for (uint32_t at = 0; at + 2 <= length;) {
        const uint32_t n = (uint32_t(names[at]) << 8) | names[at + 1];
        if (at + 2 + n > length)
            break;
        // Unlike ContainerListed, this keeps any zero padding, so the name is compared and passed
        // on with its full entry length n.
        const std::string other(reinterpret_cast<const char*>(names.data() + at + 2), n);
        at += 2 + n;
        // The container that just received a certificate is skipped; only other containers can be
        // deleted.
        if (other == name)
            continue;
        uint32_t algorithm = 0;
        // GetContainerState reports algorithm 1 or 2, matched against rsa with the same numbering
        // SKF_GetContainerType returns; a container whose state cannot be read is left alone.
        if (p11->GetContainerState(NameData(other), keyUsage, nullptr, &algorithm, nullptr, nullptr, nullptr) ==
                CKR_OK &&
            algorithm == (rsa ? 1u : 2u))
            p11->DeleteObject(NameData(other), keyUsage, true);
    }
}

} // namespace

extern "C" {

SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    return Run("SKF_EnumContainer", [&](ZEL::CTrace& trace) -> ULONG {
        ApplicationRecord* app = nullptr;
        // The handle is checked before pulSize, so an invalid handle is reported even when pulSize
        // is null.
        ULONG rv = CheckedApplication(hApplication, &app);
        if (rv != SAR_OK)
            return rv;
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        const uint32_t slot = app->device->slot;
        P11InterTool scope(slot, nullptr);
        CleanObjectCacheHelper cache(slot);
        Bytes names(5120);
        uint32_t length = uint32_t(names.size());
        // The container names come from the PKCS#11 provider's list, not from handles opened in
        // this process.
        if (P11InterTool::GetSingleCP11Inter()->EnumNames(names.data(), &length) != CKR_OK) {
            trace("%s %d\n", "SKF_EnumContainer", __LINE__);
            return SAR_FAIL;
        }
        Bytes list;
        for (uint32_t at = 0; at + 2 <= length;) {
            const uint32_t n = (uint32_t(names[at]) << 8) | names[at + 1];
            if (at + 2 + n > length)
                break;
            const std::string name(reinterpret_cast<const char*>(names.data() + at + 2), strnlen(
                reinterpret_cast<const char*>(names.data() + at + 2), n));
            at += 2 + n;
            trace("containerName = %s\n", name.c_str());
            list.insert(list.end(), name.begin(), name.end());
            list.push_back(0);
        }
        // The result is a multi-string: every name ends in a zero and one more zero ends the list.
        // With no containers the list stays empty and *pulSize becomes 0.
        if (!list.empty())
            list.push_back(0);
        // A null szContainerName makes this a size query that still returns SAR_OK.
        rv = PutOut(list.data(), list.size(), szContainerName, pulSize);
        trace("size = %u, rv = %X\n", unsigned(*pulSize), rv);
        return rv;
    });
}

SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return Run("SKF_CreateContainer", [&](ZEL::CTrace&) -> ULONG {
        // The out handle is cleared first, so every later failure leaves it null.
        if (phContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        *phContainer = nullptr;
        if (szContainerName == nullptr || !NameOk(szContainerName, kMaxNewName))
            return SAR_INVALIDPARAMERR;
        ApplicationRecord* app = nullptr;
        ULONG rv = CheckedApplication(hApplication, &app);
        if (rv != SAR_OK)
            return rv;
        const uint32_t slot = app->device->slot;
        // Only an in-memory record is made here; the token first sees the name when a key is
        // generated or imported under c->name.
        if (!LoggedIn(slot))
            return SAR_USER_NOT_LOGGED_IN;
        {
            // A name the token already holds stays with its keys and
            // certificates: a new record would let the next key generation
            // replace them.
            P11InterTool scope(slot, nullptr);
            CleanObjectCacheHelper cache(slot);
            bool listed = false;
            // A failed enumeration also gives SAR_FAIL, so a name is taken only when the token's
            // list was read and did not hold it.
            if (!ContainerListed(P11InterTool::GetSingleCP11Inter(), szContainerName, &listed) || listed)
                return SAR_FAIL;
        }
        // The new record caches no key, so rsa is false until a key is generated or imported.
        auto c = std::make_unique<ContainerRecord>();
        c->name = szContainerName;
        c->application = app;
        *phContainer = AddHandle(std::move(c), hApplication);
        return SAR_OK;
    });
}

SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return Run("SKF_OpenContainer", [&](ZEL::CTrace& trace) -> ULONG {
        if (szContainerName == nullptr || phContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        *phContainer = nullptr;
        // Opening accepts names up to kMaxName, longer than creation allows.
        if (!NameOk(szContainerName, kMaxName))
            return SAR_INVALIDPARAMERR;
        trace("containerName = %s\n", szContainerName);
        ApplicationRecord* app = nullptr;
        ULONG rv = CheckedApplication(hApplication, &app);
        if (rv != SAR_OK)
            return rv;
        auto c = std::make_unique<ContainerRecord>();
        c->name = szContainerName;
        c->application = app;
        const uint32_t slot = app->device->slot;
        P11InterTool scope(slot, nullptr);
        CleanObjectCacheHelper cache(slot);
        CP11Inter* p11 = P11InterTool::GetSingleCP11Inter();
        int found = 0;
        // Exchange is read first and sign second; StoreEntry recomputes rsa and keyBits each time,
        // so when both exist the sign entry decides them.
        for (uint8_t keyUsage : {kUsageExchange, kUsageSign}) {
            Bytes key(256), cert(kMaxCert);
            // k.length and ct.length go in as buffer sizes and come back as the lengths read,
            // which the resizes below apply.
            tag_H_DATA k{key.data(), uint32_t(key.size())}, ct{cert.data(), uint32_t(cert.size())};
            uint32_t number = 0;
            if (p11->GetContainerState(NameData(c->name), keyUsage, &number, nullptr, nullptr, &k, &ct) != CKR_OK) {
                // A certificate written through PKCS#11 joins the container by
                // its key's value, possibly under the other usage than the key.
                ct.length = uint32_t(cert.size());
                // A certificate alone counts as found, so a container holding only a certificate
                // still opens, with no key cached and rsa false.
                if (p11->GetCert(NameData(c->name), keyUsage, &ct) == CKR_OK && ct.length != 0) {
                    (keyUsage == kUsageSign ? c->signCert : c->exchangeCert).assign(cert.begin(), cert.begin() + ct.length);
                    ++found;
                }
                continue;
            }
            key.resize(k.length);
            cert.resize(ct.length);
            StoreEntry(c.get(), keyUsage, key, cert, number);
            ++found;
        }
        // found counts the usages that produced a key or a certificate.
        if (found == 0)
            return SAR_FAIL; // no key under this name: no handle to leak
        *phContainer = AddHandle(std::move(c), hApplication);
        trace("hContainer = %p\n", *phContainer);
        return SAR_OK;
    });
}

SKF_API SKF_CloseContainer(HCONTAINER hContainer)
{
    return Run("SKF_CloseContainer", [&](ZEL::CTrace&) -> ULONG {
        if (hContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        if (FindAs<ContainerRecord>(hContainer, Kind::Container) == nullptr)
            return SAR_INVALIDHANDLEERR;
        // Any handles opened under the container close with it, and its cached keys and
        // certificates go too.
        CloseHandleTree(hContainer);
        return SAR_OK;
    });
}

SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    return Run("SKF_DeleteContainer", [&](ZEL::CTrace&) -> ULONG {
        ApplicationRecord* app = nullptr;
        ULONG rv = CheckedApplication(hApplication, &app);
        if (rv != SAR_OK)
            return rv;
        // Here the handle is checked before the name, the reverse of create and open.
        if (szContainerName == nullptr || !NameOk(szContainerName, kMaxName))
            return SAR_INVALIDPARAMERR;
        const uint32_t slot = app->device->slot;
        if (!LoggedIn(slot))
            return SAR_USER_NOT_LOGGED_IN;
        P11InterTool scope(slot, nullptr);
        const std::string name(szContainerName);
        // Key usage 0 is passed as given, and the PKCS#11 result becomes the SKF result directly.
        // Handles already open on this name are not closed and keep their cached keys.
        rv = ULONG(P11InterTool::GetSingleCP11Inter()->DeleteObject(NameData(name), 0, true));
        P11_TOKEN_CleanCache(slot, 3);
        return rv;
    });
}

SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    return Run("SKF_GetContainerType", [&](ZEL::CTrace&) -> ULONG {
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulContainerType == nullptr)
            return SAR_INVALIDPARAMERR;
        // CheckedContainer looks the handle up again with its own checks and overwrites c; the
        // type is then 1 for RSA and 2 otherwise, a keyless container included.
        const ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        *pulContainerType = c->rsa ? 1 : 2;
        return SAR_OK;
    });
}

SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    return Run("SKF_GenRSAKeyPair", [&](ZEL::CTrace& trace) -> ULONG {
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        // Only 1024 or 2048 bits are accepted; the 256-byte modulus buffer fits the larger size.
        if ((ulBitsLen != 1024 && ulBitsLen != 2048) || pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        const uint32_t slot = c->Device()->slot;
        if (!LoggedIn(slot))
            return SAR_USER_NOT_LOGGED_IN;
        P11InterTool scope(slot, nullptr);
        Bytes modulus(256), exponent(8);
        tag_H_DATA m{modulus.data(), uint32_t(modulus.size())}, e{exponent.data(), uint32_t(exponent.size())};
        uint32_t number = 0;
        // The RSA pair is made under the sign usage, the one PickKey and SKF_ImportCertificate use
        // first for an RSA container.
        CK_RV p = P11InterTool::GetSingleCP11Inter()->GenerateKeyPair(NameData(c->name), ulBitsLen, kUsageSign, 2, &m,
                                                                      &e, &number);
        // CKR_DEVICE_REMOVED becomes SAR_TOKEN_ABSENT and any other failure SAR_FAIL, with the
        // cached entries unchanged.
        if (p != CKR_OK)
            return p == CKR_DEVICE_REMOVED ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
        modulus.resize(m.length);
        exponent.resize(e.length);
        // The cache changes only after success, and only on the sign side; cached exchange entries
        // stay.
        c->signKeyNumber = number;
        c->keyBits = ulBitsLen;
        c->rsa = true;
        c->signPublicKey = modulus;
        // The blob gets the exponent the token returned, while the cache keeps only the modulus.
        WriteRsaBlob(modulus, exponent, pBlob);
        P11_TOKEN_CleanCache(slot, 3);
        trace.WriteHex("pBlob:", pBlob, sizeof(*pBlob));
        return SAR_OK;
    });
}

SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    return Run("SKF_GenECCKeyPair", [&](ZEL::CTrace& trace) -> ULONG {
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        // SGD_SM2_1 is the only algorithm identifier accepted.
        if (ulAlgId != kSm2AlgId || pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        const uint32_t slot = c->Device()->slot;
        if (!LoggedIn(slot))
            return SAR_USER_NOT_LOGGED_IN;
        P11InterTool scope(slot, nullptr);
        Bytes point(128);
        tag_H_DATA pt{point.data(), uint32_t(point.size())};
        uint32_t number = 0;
        CK_RV p = P11InterTool::GetSingleCP11Inter()->GenerateKeyPair(NameData(c->name), 256, kUsageSign, 2, &pt,
                                                                      nullptr, &number);
        trace("GenerateKeyPair rv = %lX\n", p);
        if (p != CKR_OK)
            return p == CKR_DEVICE_REMOVED ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
        point.resize(pt.length);
        // The point is brought to the 64-byte X||Y form; any other length gives SAR_FAIL with
        // nothing cached, though GenerateKeyPair has already succeeded.
        if (point.size() == 65 && point[0] == 0x04)
            point.erase(point.begin());
        if (point.size() != 64)
            return SAR_FAIL;
        c->rsa = false;
        c->keyBits = 512;
        c->signKeyNumber = number;
        c->signPublicKey = point;
        WriteEccBlob(point, pBlob);
        P11_TOKEN_CleanCache(slot, 3);
        return SAR_OK;
    });
}

SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    return Run("SKF_ImportECCKeyPair", [&](ZEL::CTrace&) -> ULONG {
        ContainerRecord* c = nullptr;
        // Without a prior FindAs, any handle problem is reported as CheckedContainer reports it.
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        if (pEnvelopedKeyBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
        const uint32_t cipherLength = env.ECCCipherBlob.CipherLen;
        if (cipherLength == 0 || cipherLength > kEnvelopeCipherMax)
            return SAR_INVALIDPARAMERR;
        const uint32_t slot = c->Device()->slot;
        P11InterTool scope(slot, nullptr);
        CP11Inter* p11 = P11InterTool::GetSingleCP11Inter();
        _S_DEV_CONFIG record;
        int64_t core = 0;
        if (!LoadConfig(slot, &record, &core))
            return FailCode(core);

        // C1 || C2 || C3, or C1 || C3 || C2 on the second try.
        auto cipherText = [&](bool c3First) {
            Bytes t;
            t.push_back(0x04);
            // C1 is 0x04 followed by the last 32 bytes of each coordinate field, 65 bytes in all;
            // with CipherLen 16 the whole text is 65 + 16 + 32 = 113 bytes.
            t.insert(t.end(), env.ECCCipherBlob.XCoordinate + 32, env.ECCCipherBlob.XCoordinate + 64);
            t.insert(t.end(), env.ECCCipherBlob.YCoordinate + 32, env.ECCCipherBlob.YCoordinate + 64);
            const unsigned char* c2 = env.ECCCipherBlob.Cipher;
            if (c3First)
                t.insert(t.end(), env.ECCCipherBlob.HASH, env.ECCCipherBlob.HASH + 32);
            t.insert(t.end(), c2, c2 + cipherLength);
            if (!c3First)
                t.insert(t.end(), env.ECCCipherBlob.HASH, env.ECCCipherBlob.HASH + 32);
            return t;
        };
        const std::string& name = c->name;
        uint32_t number = 0;
        CK_RV p = CKR_GENERAL_ERROR;
        // A byte of the device configuration picks the path: in one, the token imports the
        // enveloped key itself; in the other, the host decrypts with the container's sign key and
        // imports the plain value.
        if (reinterpret_cast<const unsigned char*>(&record)[255] == 0x35) {
            // Both orders are tried, with the login checked again before each try, and the result
            // of the last try is kept.
            for (bool c3First : {false, true}) {
                if (!LoggedIn(slot))
                    return SAR_USER_NOT_LOGGED_IN;
                Bytes t = cipherText(c3First);
                tag_H_DATA w{t.data(), uint32_t(t.size())};
                p = p11->ImportPriKey_Cipher(NameData(name), kUsageExchange, 0x80000001UL, CKK_EC, w, &number);
                if (p == CKR_OK)
                    break;
            }
        } else {
            // The plaintext buffer is cipherLength + 64 bytes; plainLength is reset to its size
            // before every try.
            Bytes plain(cipherLength + 64);
            uint32_t plainLength = 0;
            core = -1;
            for (bool c3First : {false, true}) {
                if (!LoggedIn(slot))
                    return SAR_USER_NOT_LOGGED_IN;
                Bytes t = cipherText(c3First);
                plainLength = uint32_t(plain.size());
                core = Core([&] {
                    // Decryption uses signKeyNumber, so the container must hold a sign key, cached
                    // by SKF_OpenContainer or SKF_GenECCKeyPair.
                    return KavixT_EccDecrypt(slot, c->signKeyNumber, t.data(), uint32_t(t.size()), plain.data(),
                                             &plainLength);
                });
                if (core == 0)
                    break;
            }
            // X || Y || d: the private value follows the 64 bytes of the point.
            if (core != 0 || plainLength <= 64 || plainLength > 64 + 256 || plainLength > plain.size())
                return uint32_t(core) == 0x8010002E ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
            Bytes blob(2304, 0);
            // With plainLength 96, l4 is 32. The words at offsets 4 and 16 hold 64 and l4, the
            // public X and Y go at 256, and the private value at 1024; every other byte of the
            // 2304 stays zero.
            const uint32_t l1 = 64, l4 = plainLength - 64;
            std::memcpy(blob.data() + 4, &l1, 4);
            std::memcpy(blob.data() + 16, &l4, 4);
            std::memcpy(blob.data() + 256, env.PubKey.XCoordinate + 32, 32);
            std::memcpy(blob.data() + 256 + 32, env.PubKey.YCoordinate + 32, 32);
            std::memcpy(blob.data() + 4 * 256, plain.data() + 64, l4);
            tag_H_DATA b{blob.data(), uint32_t(blob.size())};
            p = p11->ImportPriKey(NameData(name), kUsageExchange, CKK_EC, b, &number);
            // Both buffers are zeroed after the import, whatever its result.
            std::fill(blob.begin(), blob.end(), 0);
            std::fill(plain.begin(), plain.end(), 0);
        }
        if (p != CKR_OK)
            return p == CKR_DEVICE_REMOVED ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
        Bytes point(128);
        tag_H_DATA pt{point.data(), uint32_t(point.size())};
        // The public key is read back from the token; if that fails, the key number still updates
        // but the cached exchange key stays as it was.
        if (p11->GetPubKeyInfo(NameData(name), kUsageExchange, &pt, nullptr, &number) == CKR_OK) {
            point.resize(pt.length);
            if (point.size() == 65 && point[0] == 0x04)
                point.erase(point.begin());
            c->exchangePublicKey = point;
        }
        c->exchangeKeyNumber = number;
        c->keyBits = 512;
        c->rsa = false;
        P11_TOKEN_CleanCache(slot, 3);
        return SAR_OK;
    });
}

SKF_API SKF_ImportRSAKeyPair(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG)
{
    // Every call returns SAR_NOTSUPPORTYETERR, though it still takes the lock and writes the
    // trace.
    return Run("SKF_ImportRSAKeyPair", [&](ZEL::CTrace&) -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    return Run("SKF_ExportPublicKey", [&](ZEL::CTrace& trace) -> ULONG {
        trace("hContainer = %p, signFlag = %d\n", hContainer, bSignFlag);
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulBlobLen == nullptr)
            return SAR_INVALIDPARAMERR;
        const ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        const Bytes& key = PickKey(*c, bSignFlag);
        if (key.empty()) {
            *pulBlobLen = 0;
            // With no cached key the length is set to 0 before SAR_KEYNOTFOUNTERR.
            return SAR_KEYNOTFOUNTERR;
        }
        if (c->rsa) {
            RSAPUBLICKEYBLOB blob;
            // Only the modulus is cached, so the exponent written is always the bytes 00 01 00 01.
            WriteRsaBlob(key, Bytes{0x00, 0x01, 0x00, 0x01}, &blob);
            return PutOut(reinterpret_cast<const unsigned char*>(&blob), sizeof(blob), pbBlob, pulBlobLen);
        }
        ECCPUBLICKEYBLOB blob;
        WriteEccBlob(key, &blob);
        return PutOut(reinterpret_cast<const unsigned char*>(&blob), sizeof(blob), pbBlob, pulBlobLen);
    });
}

SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    return Run("SKF_ImportCertificate", [&](ZEL::CTrace& trace) -> ULONG {
        trace("hContainer = %p, bSignFlag = %d\n", hContainer, bSignFlag);
        ContainerRecord* c = FindAs<ContainerRecord>(hContainer, Kind::Container);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        // The kMaxCert cap keeps any imported certificate within the buffer SKF_OpenContainer
        // reads into.
        if (pbCert == nullptr || ulCertLen == 0 || ulCertLen > kMaxCert)
            return SAR_INVALIDPARAMERR;
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        const uint32_t slot = c->Device()->slot;
        if (!LoggedIn(slot))
            return SAR_USER_NOT_LOGGED_IN;
        unsigned char certKey[1024];
        unsigned int certKeyLength = sizeof(certKey);
        // The certificate's public key must match the cached key byte for byte, so the handle must
        // have opened, generated or imported the key it names.
        if (Ossl_GetCertPublicKeyN(pbCert, ulCertLen, certKey, &certKeyLength) != 1 ||
            certKeyLength > sizeof(certKey))
            return SAR_INDATAERR;
        // The same selection as PickKey, so an RSA container always compares against its sign key
        // first.
        const Bytes& own = c->rsa ? (!c->signPublicKey.empty() ? c->signPublicKey : c->exchangePublicKey)
                                  : (bSignFlag ? c->signPublicKey : c->exchangePublicKey);
        if (own.empty() || own.size() != certKeyLength || std::memcmp(own.data(), certKey, certKeyLength) != 0)
            return SAR_FAIL;
        // An RSA certificate is always stored under the sign usage, whatever bSignFlag says.
        const uint8_t keyUsage = (bSignFlag || c->rsa) ? kUsageSign : kUsageExchange;
        P11InterTool scope(slot, nullptr);
        CP11Inter* p11 = P11InterTool::GetSingleCP11Inter();
        tag_H_DATA cert{pbCert, ulCertLen};
        CK_RV p = p11->ImportCert(NameData(c->name), keyUsage, cert, nullptr);
        if (p == CKR_OK) {
            // Cached only once the token holds it.
            (keyUsage == kUsageSign ? c->signCert : c->exchangeCert).assign(pbCert, pbCert + ulCertLen);
            // After success, other containers whose key of either usage has the same algorithm are
            // deleted.
            DeleteSameTypeContainer(p11, c->name, kUsageSign, c->rsa);
            DeleteSameTypeContainer(p11, c->name, kUsageExchange, c->rsa);
            _KAVIX_EVENT_INFO event{};
            event.type = 101;
            event.slotId = slot;
            P11_TOKEN_AppendEvent(&event);
        }
        // The cache is cleaned even when the import failed, and the PKCS#11 code is returned as
        // the SKF result.
        P11_TOKEN_CleanCache(slot, 3);
        trace("rv = %lX\n", p);
        return ULONG(p);
    });
}

SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    return Run("SKF_ExportCertificate", [&](ZEL::CTrace& trace) -> ULONG {
        trace("hContainer = %p, bSignFlag = %d\n", hContainer, bSignFlag);
        ContainerRecord* c = nullptr;
        ULONG rv = CheckedContainer(hContainer, &c);
        if (rv != SAR_OK)
            return rv;
        if (pulCertLen == nullptr)
            return SAR_INVALIDPARAMERR;
        // An RSA container ignores the flag here as well and answers with its sign certificate
        // first.
        const Bytes& cert = PickCert(*c, bSignFlag);
        if (cert.empty()) {
            *pulCertLen = 0;
            // With no cached certificate the length is set to 0 before SAR_CERTNOTFOUNTERR.
            return SAR_CERTNOTFOUNTERR;
        }
        rv = PutOut(cert.data(), cert.size(), pbCert, pulCertLen);
        trace("certLen = %u, rv = %X\n", unsigned(*pulCertLen), rv);
        return rv;
    });
}

} // extern "C"
