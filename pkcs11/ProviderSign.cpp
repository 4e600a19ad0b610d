// Signing with key pairs on the token, verification on the token or on the
// host, verify-recover. Hash-and-sign RSA mechanisms take either the ready
// digest (data as long as the hash) or the message, which is hashed here.
#include "MechanismList.h"
#include "Provider.h"
#include "SessionList.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "OsslSm2.h"
#include "ZelException.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstring>

using namespace p11;

namespace {

constexpr size_t kMaxMultiPart = 16u << 20;
constexpr CK_ULONG kBlobLength = 1024;
// SM2 signatures: r || s, or DER-encoded (at most 72 bytes).
constexpr CK_ULONG kSm2RawSignature = 64;
constexpr CK_ULONG kSm2MaxDerSignature = 72;

struct HashMechanism {
    CK_MECHANISM_TYPE mechanism;
    int osslType;
    CK_ULONG length;
};
const HashMechanism kHashMechanisms[] = {
    {CKM_MD5_RSA_PKCS, OSSL_HASH_MD5, 16},       {CKM_SHA1_RSA_PKCS, OSSL_HASH_SHA1, 20},
    {CKM_SHA256_RSA_PKCS, OSSL_HASH_SHA256, 32}, {CKM_SHA384_RSA_PKCS, OSSL_HASH_SHA384, 48},
    {CKM_SHA512_RSA_PKCS, OSSL_HASH_SHA512, 64},
};

const HashMechanism* HashOf(CK_MECHANISM_TYPE mechanism)
{
    for (const HashMechanism& h : kHashMechanisms)
        if (h.mechanism == mechanism)
            return &h;
    return nullptr;
}

bool IsSm2Mechanism(CK_MECHANISM_TYPE m) { return m == CKM_VENDOR_SM2 || m == CKM_VENDOR_SM2_SM3; }

// The input the token core takes: the digest for hash-and-sign mechanisms.
bool TokenInput(CK_MECHANISM_TYPE mechanism, const unsigned char* data, CK_ULONG length, Bytes* input)
{
    const HashMechanism* hash = HashOf(mechanism);
    if (hash == nullptr || length == hash->length) {
        input->assign(data, data + length);
        return true;
    }
    return HostDigest(hash->osslType, data, length, input);
}

// Mechanism, key usage and key type checks shared by the start functions.
CK_RV CheckKey(CK_SLOT_ID slot, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, CK_FLAGS mechanismFlag,
               CK_ATTRIBUTE_TYPE usage, CK_BYTE* keyNumber)
{
    (void)slot;
    if (!MechanismAllows(mechanism->mechanism, mechanismFlag))
        return CKR_MECHANISM_INVALID;
    Bytes value;
    CK_RV rv = CKR_OK;
    if (!ReadAttribute(key, CKA_CLASS, &value, &rv))
        return rv == CKR_OBJECT_HANDLE_INVALID ? CK_RV(CKR_KEY_HANDLE_INVALID) : CK_RV(CKR_KEY_TYPE_INCONSISTENT);
    if (!ReadBool(key, usage, false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const CK_ULONG keyType = ReadULong(key, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
    const bool sm2 = IsSm2Mechanism(mechanism->mechanism);
    if ((sm2 && keyType != CKK_EC) || (!sm2 && keyType != CKK_RSA))
        return CKR_KEY_TYPE_INCONSISTENT;
    *keyNumber = ReadByte(key, CKA_VENDOR_KEY_NUMBER, 0);
    return CKR_OK;
}

// The public key of a key without a key pair on the token, in the layout the
// token core's host verification reads.
CK_RV SoftKeyBlob(CK_OBJECT_HANDLE key, Bytes* blob)
{
    Bytes modulus, exponent;
    if (!ReadAttribute(key, CKA_MODULUS, &modulus) || !ReadAttribute(key, CKA_PUBLIC_EXPONENT, &exponent) ||
        modulus.empty() || modulus.size() > 256 || exponent.empty() || exponent.size() > 256)
        return CKR_KEY_TYPE_INCONSISTENT;
    blob->assign(kBlobLength, 0);
    std::memcpy(blob->data(), "ME 3", 4);
    const uint32_t n = uint32_t(modulus.size()), e = uint32_t(exponent.size());
    std::memcpy(blob->data() + 4, &n, 4);
    std::memcpy(blob->data() + 8, &e, 4);
    std::memcpy(blob->data() + 256, modulus.data(), n);
    std::memcpy(blob->data() + 512, exponent.data(), e);
    return CKR_OK;
}

// The token core's result when it can do nothing better (among others: no
// login it may use).
constexpr uint32_t kTokenCoreFailed = 0xE011FFFF;
// An object handle the object cache does not know (any more).
constexpr uint32_t kKeyGoneFromCache = 0xE0110052;
// The token's 6982: the user PIN is not verified.
constexpr uint32_t kVerifyWanted = 0xE0E06982;

// Whether this process may still log in to the slot's token without a PIN,
// as every signature does: the token core answers kTokenCoreFailed when it
// holds no login for the token as it is now.
bool TokenLoginStillHeld(CK_SLOT_ID slot)
{
    try {
        return uint32_t(KavixT_Login(uint32_t(slot), 2, nullptr, 0)) != kTokenCoreFailed;
    } catch (const ZEL::CZelException& e) {
        return uint32_t(e.GetCode()) != kTokenCoreFailed;
    }
}

// A signature asked for after the login before it (CKU_CONTEXT_SPECIFIC)
// failed is not made, whatever the token would still do: the operation ends.
bool RefusedAfterFailedReauthentication(Session* s)
{
    if (!s->reauthenticationFailed)
        return false;
    s->op.active &= ~OP_SIGN;
    s->op.signParameter.clear();
    s->op.signParts.clear();
    return true;
}

// The session of a running signature, after the guards C_Sign and
// C_SignFinal share; null, with *rv set, otherwise.
Session* SigningSession(CK_SESSION_HANDLE hSession, CK_RV* rv)
{
    Session* s = Sessions().Find(hSession);
    if (s == nullptr)
        *rv = CKR_SESSION_HANDLE_INVALID;
    else if ((s->op.active & OP_SIGN) == 0)
        *rv = CKR_OPERATION_NOT_INITIALIZED;
    else if (RefusedAfterFailedReauthentication(s))
        *rv = CKR_USER_NOT_LOGGED_IN;
    else
        return s;
    return nullptr;
}

// The length of the modulus of an RSA key object; 0 when it has none.
CK_ULONG ModulusLength(CK_OBJECT_HANDLE key)
{
    CK_ATTRIBUTE probe{CKA_MODULUS, nullptr, 0};
    if (P11_TOKEN_GetAttribute(key, &probe, 1) != 0 || probe.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return 0;
    return probe.ulValueLen;
}

CK_RV SignOnce(ZEL::CTrace& trace, Session* s, const unsigned char* data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength)
{
    Operation& op = s->op;
    // PKCS#1 v1.5 padding needs 11 bytes of the modulus.
    if (op.signMechanism == CKM_RSA_PKCS && op.signModulusLength != 0 && length + 11 > op.signModulusLength)
        return CKR_DATA_LEN_RANGE;
    Bytes input;
    if (!TokenInput(op.signMechanism, data, length, &input))
        return CKR_FUNCTION_FAILED;
    CK_MECHANISM mechanism{op.signMechanism, op.signParameter.empty() ? nullptr : op.signParameter.data(),
                           CK_ULONG(op.signParameter.size())};
    trace("mechanism = %lx, data length %lu, room %lu\n", op.signMechanism, length, *signatureLength);
    const CK_RV code = P11_TOKEN_Sign(op.signKey, &mechanism, input.empty() ? nullptr : input.data(),
                                      CK_ULONG(input.size()), signature, signatureLength);
    CK_RV rv = ErrToP11ErrConvert(code);
    // The token wants the PIN again although the token core logged it in
    // silently (another process logged the token out): as when no login
    // can be used at all.
    const bool verifyWanted = uint32_t(code) == kVerifyWanted;
    if (verifyWanted || (uint32_t(code) == kTokenCoreFailed && !TokenLoginStillHeld(s->slot))) {
        // No login for the token: the client has to log in. When the
        // sessions claim one, it is gone from the token core (the token was
        // pulled and plugged in again between two calls, or the stored PIN
        // changed): the slot's sessions are logged out, so that the client
        // logs in again instead of failing for good.
        if (s->UserLoggedIn()) {
            trace("login of slot %lx lost: sessions logged out\n", s->slot);
            trace("P11_TOKEN_LogOut rv=%08lx\n", ErrToP11ErrConvert(P11_TOKEN_LogOut(s->slot)));
            Sessions().SetSlotState(s->slot, false, false);
        }
        rv = CKR_USER_NOT_LOGGED_IN;
    }
    if (uint32_t(code) == kKeyGoneFromCache) {
        // The key of the operation left the object cache after C_SignInit:
        // a logout in another session of the slot hides private keys.
        rv = s->UserLoggedIn() ? CKR_KEY_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN;
    }
    // The signature itself stays out of the log: its length tells enough.
    if (rv == CKR_OK && signature != nullptr)
        trace("signature of %lu bytes\n", *signatureLength);
    return rv;
}

// One signature; the operation ends unless this was a size query or the
// buffer was too small.
CK_RV DoSign(ZEL::CTrace& trace, Session* s, const unsigned char* data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength)
{
    const CK_RV rv = SignOnce(trace, s, data, length, signature, signatureLength);
    if ((signature != nullptr || rv != CKR_OK) && rv != CKR_BUFFER_TOO_SMALL) {
        s->op.active &= ~OP_SIGN;
        s->op.signParameter.clear();
        s->op.signParts.clear();
    }
    return rv;
}

// r || s of an SM2 signature given DER-encoded (as C_Sign returns it) or raw.
bool Sm2RawSignature(const unsigned char* signature, CK_ULONG length, unsigned char (&rs)[64])
{
    if (length == 64) {
        std::memcpy(rs, signature, 64);
        return true;
    }
    const unsigned char* p = signature;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(length));
    if (sig == nullptr)
        return false;
    const bool ok = p == signature + length && BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

// SM2 verification on the host with the key's point (the blob holds X || Y).
CK_RV VerifySm2(Operation& op, const unsigned char* data, CK_ULONG length, CK_BYTE_PTR signature,
                CK_ULONG signatureLength)
{
    unsigned char rs[64];
    if (op.verifyBlob.size() != 64)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!Sm2RawSignature(signature, signatureLength, rs))
        return CKR_SIGNATURE_INVALID;
    if (op.verifyMechanism == CKM_VENDOR_SM2 && length != 32)
        return CKR_DATA_LEN_RANGE;
    const int mode = op.verifyMechanism == CKM_VENDOR_SM2 ? 0 : 1;
    return Ossl_SM2_Verify(op.verifyBlob.data(), op.verifyBlob.data() + 32, data, unsigned(length), rs, 64, nullptr,
                           mode) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

CK_RV DoVerify(Session* s, const unsigned char* data, CK_ULONG length, CK_BYTE_PTR signature, CK_ULONG signatureLength)
{
    Operation& op = s->op;
    op.active &= ~OP_VERIFY;
    op.verifyParts.clear();
    // A signature of another length than the key's cannot be its signature.
    const bool sm2 = IsSm2Mechanism(op.verifyMechanism);
    if ((!sm2 && op.verifyModulusLength != 0 && signatureLength != op.verifyModulusLength) ||
        (sm2 && (signatureLength < kSm2RawSignature || signatureLength > kSm2MaxDerSignature))) {
        op.verifyBlob.clear();
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sm2) {
        const CK_RV rv = VerifySm2(op, data, length, signature, signatureLength);
        op.verifyBlob.clear();
        return rv;
    }
    Bytes input;
    if (!TokenInput(op.verifyMechanism, data, length, &input))
        return CKR_FUNCTION_FAILED;
    CK_MECHANISM mechanism{op.verifyMechanism, op.verifyParameter.empty() ? nullptr : op.verifyParameter.data(),
                           CK_ULONG(op.verifyParameter.size())};
    const CK_RV rv = ErrToP11ErrConvert(
        P11_TOKEN_Verify(s->slot, op.verifyKeyNumber, op.verifyBlob.empty() ? nullptr : op.verifyBlob.data(),
                         &mechanism, signature, signatureLength, input.empty() ? nullptr : input.data(),
                         CK_ULONG(input.size())));
    op.verifyBlob.clear();
    op.verifyParameter.clear();
    // Any refusal of the signature by the token or the host is a mismatch.
    if (rv == CKR_DATA_INVALID || rv == CKR_DEVICE_ERROR)
        return CKR_SIGNATURE_INVALID;
    return rv;
}

// Data of a multi-part operation, kept until its final call.
Bytes& PartsOf(Session* s, bool sign)
{
    return sign ? s->op.signParts : s->op.verifyParts;
}

// One part of a multi-part signature or verification: kept with the parts
// before it, or the operation ends when the whole would pass the limit.
CK_RV CollectPart(CK_SESSION_HANDLE hSession, unsigned bit, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    Session* s = Sessions().Find(hSession);
    if (s == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    if ((s->op.active & bit) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    Bytes& parts = PartsOf(s, bit == OP_SIGN);
    if (parts.size() + ulPartLen > kMaxMultiPart) {
        s->op.active &= ~bit;
        return CKR_DATA_LEN_RANGE;
    }
    parts.insert(parts.end(), pPart, pPart + ulPartLen);
    return CKR_OK;
}

} // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunEntry(__FILE__, __LINE__, "C_SignInit", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr && (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("Session=%08lX, Mechanism=%08lX\n", hSession, pMechanism->mechanism);
        if (s->op.active & OP_SIGN)
            return CKR_OPERATION_ACTIVE;
        CK_BYTE keyNumber = 0;
        CK_RV rv = CheckKey(s->slot, pMechanism, hKey, CKF_SIGN, CKA_SIGN, &keyNumber);
        if (rv != CKR_OK)
            return rv;
        // Only the token signs: a key without a key pair there cannot.
        if (keyNumber == 0)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        s->op.signMechanism = pMechanism->mechanism;
        const auto* p = static_cast<const unsigned char*>(pMechanism->pParameter);
        s->op.signParameter.assign(p, p + pMechanism->ulParameterLen);
        s->op.signKey = hKey;
        s->op.signModulusLength = IsSm2Mechanism(pMechanism->mechanism) ? 0 : ModulusLength(hKey);
        s->op.signParts.clear();
        s->op.active |= OP_SIGN;
        return CKR_OK;
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Sign", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulSignatureLen != nullptr && (pData != nullptr || ulDataLen == 0));
        CK_RV refused = CKR_OK;
        Session* s = SigningSession(hSession, &refused);
        if (s == nullptr)
            return refused;
        return DoSign(trace, s, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunEntry(__FILE__, __LINE__, "C_SignUpdate", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pPart != nullptr || ulPartLen == 0);
        return CollectPart(hSession, OP_SIGN, pPart, ulPartLen);
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return RunEntry(__FILE__, __LINE__, "C_SignFinal", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulSignatureLen != nullptr);
        CK_RV refused = CKR_OK;
        Session* s = SigningSession(hSession, &refused);
        if (s == nullptr)
            return refused;
        // A hash-and-sign mechanism always hashes what came in parts.
        Bytes data = PartsOf(s, true);
        if (const HashMechanism* hash = HashOf(s->op.signMechanism)) {
            Bytes digest;
            if (!HostDigest(hash->osslType, data.data(), data.size(), &digest)) {
                s->op.active &= ~OP_SIGN;
                PartsOf(s, true).clear();
                return CKR_FUNCTION_FAILED;
            }
            data.swap(digest);
        }
        const CK_RV rv = DoSign(trace, s, data.data(), CK_ULONG(data.size()), pSignature, pulSignatureLen);
        if ((s->op.active & OP_SIGN) == 0)
            PartsOf(s, true).clear();
        return rv;
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return RunEntry(__FILE__, __LINE__, "C_SignRecoverInit", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_SignRecover", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunEntry(__FILE__, __LINE__, "C_VerifyInit", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr && (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("Session=%08lX, Mechanism=%08lX\n", hSession, pMechanism->mechanism);
        if (s->op.active & OP_VERIFY)
            return CKR_OPERATION_ACTIVE;
        CK_BYTE keyNumber = 0;
        CK_RV rv = CheckKey(s->slot, pMechanism, hKey, CKF_VERIFY, CKA_VERIFY, &keyNumber);
        if (rv != CKR_OK)
            return rv;
        Bytes blob;
        if (IsSm2Mechanism(pMechanism->mechanism)) {
            // SM2 signatures are checked on the host with the key's point.
            if (!ReadAttribute(hKey, CKA_EC_POINT, &blob))
                return CKR_KEY_TYPE_INCONSISTENT;
            if (blob.size() == 65 && blob[0] == 0x04)
                blob.erase(blob.begin());
            if (blob.size() != 64)
                return CKR_KEY_TYPE_INCONSISTENT;
        } else if (keyNumber == 0) {
            rv = SoftKeyBlob(hKey, &blob);
            if (rv != CKR_OK)
                return rv;
        }
        s->op.verifyMechanism = pMechanism->mechanism;
        const auto* p = static_cast<const unsigned char*>(pMechanism->pParameter);
        s->op.verifyParameter.assign(p, p + pMechanism->ulParameterLen);
        s->op.verifyKeyNumber = keyNumber;
        s->op.verifyModulusLength = IsSm2Mechanism(pMechanism->mechanism) ? 0 : ModulusLength(hKey);
        s->op.verifyBlob.swap(blob);
        s->op.verifyParts.clear();
        s->op.active |= OP_VERIFY;
        return CKR_OK;
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Verify", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG((pData != nullptr || ulDataLen == 0) && pSignature != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if ((s->op.active & OP_VERIFY) == 0)
            return CKR_OPERATION_NOT_INITIALIZED;
        return DoVerify(s, pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunEntry(__FILE__, __LINE__, "C_VerifyUpdate", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pPart != nullptr || ulPartLen == 0);
        return CollectPart(hSession, OP_VERIFY, pPart, ulPartLen);
    });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return RunEntry(__FILE__, __LINE__, "C_VerifyFinal", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pSignature != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if ((s->op.active & OP_VERIFY) == 0)
            return CKR_OPERATION_NOT_INITIALIZED;
        Bytes data;
        data.swap(PartsOf(s, false));
        if (const HashMechanism* hash = HashOf(s->op.verifyMechanism)) {
            Bytes digest;
            if (!HostDigest(hash->osslType, data.data(), data.size(), &digest)) {
                s->op.active &= ~OP_VERIFY;
                return CKR_FUNCTION_FAILED;
            }
            data.swap(digest);
        }
        return DoVerify(s, data.data(), CK_ULONG(data.size()), pSignature, ulSignatureLen);
    });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunEntry(__FILE__, __LINE__, "C_VerifyRecoverInit", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("Session=%08lX,Mechanism=%08lX\n", hSession, pMechanism->mechanism);
        if (pMechanism->mechanism != CKM_RSA_PKCS)
            return CKR_MECHANISM_INVALID;
        CK_BYTE keyNumber = 0;
        CK_RV rv = CheckKey(s->slot, pMechanism, hKey, CKF_VERIFY, CKA_VERIFY, &keyNumber);
        if (rv != CKR_OK)
            return rv;
        Bytes blob;
        if (keyNumber == 0 && (rv = SoftKeyBlob(hKey, &blob)) != CKR_OK)
            return rv;
        s->op.recoverKeyNumber = keyNumber;
        s->op.recoverBlob.swap(blob);
        s->op.active |= OP_VERIFY_RECOVER;
        return CKR_OK;
    });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen)
{
    return RunEntry(__FILE__, __LINE__, "C_VerifyRecover", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pSignature != nullptr && pulDataLen != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if ((s->op.active & OP_VERIFY_RECOVER) == 0)
            return CKR_OPERATION_NOT_INITIALIZED;
        const CK_RV rv = ErrToP11ErrConvert(P11_TOKEN_VerifyRecover(
            s->slot, s->op.recoverKeyNumber, s->op.recoverBlob.empty() ? nullptr : s->op.recoverBlob.data(),
            pSignature, ulSignatureLen, pData, pulDataLen));
        if (pData != nullptr && rv != CKR_BUFFER_TOO_SMALL) {
            s->op.active &= ~OP_VERIFY_RECOVER;
            s->op.recoverBlob.clear();
        }
        return rv;
    });
}

} // extern "C"
