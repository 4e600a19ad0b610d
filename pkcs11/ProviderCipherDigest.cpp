// Digests on the host, RSA encryption on the host with a public key and RSA
// decryption by the token with its private key. Every other cipher
// mechanism is refused when the operation starts.
#include "Provider.h"
#include "SessionList.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "ZelException.h"

#include <cstring>

using namespace p11;

namespace {

// Passed as the padding argument of Ossl_RsaPublic_crypt.
constexpr unsigned kPkcs1Padding = 1;
constexpr unsigned kDecryptMode = 0x80000000u;

// Maps a PKCS#11 digest mechanism to the host hash type and its output length. The length answers
// size queries before the digest is finished.
struct DigestMechanism {
    CK_MECHANISM_TYPE mechanism;
    int osslType;
    CK_ULONG length;
};
// The same six digests that the mechanism list marks with CKF_DIGEST.
const DigestMechanism kDigests[] = {
    {CKM_MD5, OSSL_HASH_MD5, 16},       {CKM_SHA_1, OSSL_HASH_SHA1, 20},     {CKM_SHA256, OSSL_HASH_SHA256, 32},
    {CKM_SHA384, OSSL_HASH_SHA384, 48}, {CKM_SHA512, OSSL_HASH_SHA512, 64}, {CKM_VENDOR_SM3, OSSL_HASH_SM3, 32},
};

// Encryption and decryption run in one part only: a multi-part call ends the
// operation and fails.
CK_RV EndOnePartOperation(CK_SESSION_HANDLE hSession, bool Operation::*active)
{
    // The member pointer picks encryptActive or decryptActive, so one helper serves the Update and
    // Final calls of both. Clearing the flag lets a new Init start after the failure.
    Session* s = Sessions().Find(hSession);
    if (s == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    if (!(s->op.*active))
        return CKR_OPERATION_NOT_INITIALIZED;
    s->op.*active = false;
    return CKR_FUNCTION_FAILED;
}

// Finishes the context with no output buffer, then clears both fields so that C_DigestInit can
// start a new digest.
void EndDigest(Operation& op)
{
    if (op.digest != nullptr)
        Ossl_DigestFinal(op.digest, nullptr, nullptr);
    op.digest = nullptr;
    op.digestUpdated = false;
}

// Finishes the digest into out when it has room; keeps it otherwise.
CK_RV FinishDigest(Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    // The length is reported first. A null out is a size query, and a short buffer keeps the
    // digest alive for a retry.
    const CK_ULONG room = *outLength;
    *outLength = op.digestLength;
    if (out == nullptr)
        return CKR_OK;
    if (room < op.digestLength)
        return CKR_BUFFER_TOO_SMALL;
    // 64 bytes holds the longest listed digest, SHA-512.
    unsigned char value[64];
    unsigned length = 0;
    const int ok = Ossl_DigestFinal(op.digest, value, &length);
    // From here on the digest is over whether Final succeeded or not.
    op.digest = nullptr;
    op.digestUpdated = false;
    if (ok != 1 || length != op.digestLength)
        return CKR_FUNCTION_FAILED;
    std::memcpy(out, value, length);
    return CKR_OK;
}

bool Feed(Operation& op, const unsigned char* data, CK_ULONG length)
{
    for (CK_ULONG done = 0; done < length;) {
        // Ossl_DigestUpdate takes an unsigned length, so input is fed in pieces of at most
        // 0x40000000 bytes. For example, 0x50000000 bytes go in as 0x40000000 and then 0x10000000.
        // Empty input feeds nothing and succeeds.
        const unsigned piece = length - done > 0x40000000UL ? 0x40000000U : unsigned(length - done);
        if (Ossl_DigestUpdate(op.digest, data + done, piece) != 1)
            return false;
        done += piece;
    }
    return true;
}

// Code of an exception of the token core.
CK_RV TokenCall(int64_t (*call)(uint32_t, uint32_t, const unsigned char*, uint32_t, unsigned char*, uint32_t*),
                uint32_t slot, uint32_t key, const unsigned char* in, uint32_t inLength, unsigned char* out,
                uint32_t* outLength)
{
    try {
        // The result is cut to 32 bits and mapped with the coarse table; a CZelException's code is
        // mapped the same way, so the caller always gets a CKR_* code.
        return ErrorToP11Convert(CK_RV(uint32_t(call(slot, key, in, inLength, out, outLength))));
    } catch (const ZEL::CZelException& e) {
        return ErrorToP11Convert(CK_RV(uint32_t(e.GetCode())));
    }
}

} // namespace

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunEntry(__FILE__, __LINE__, "C_EncryptInit", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (s->op.encryptActive)
            return CKR_OPERATION_ACTIVE;
        // Only RSA PKCS#1 v1.5 with a public key runs (on the host).
        if (pMechanism->mechanism != CKM_RSA_PKCS)
            return CKR_MECHANISM_INVALID;
        CK_RV rv = CKR_OK;
        Bytes modulus, exponent;
        // Only an unknown handle fails here. A missing modulus falls through to the empty check
        // below and is reported as CKR_KEY_TYPE_INCONSISTENT.
        if (!ReadAttribute(hKey, CKA_MODULUS, &modulus, &rv)) {
            if (rv == CKR_OBJECT_HANDLE_INVALID)
                return CKR_KEY_HANDLE_INVALID;
        }
        if (ReadULong(hKey, CKA_CLASS, 0) != CKO_PUBLIC_KEY || ReadULong(hKey, CKA_KEY_TYPE, 0) != CKK_RSA)
            return CKR_KEY_TYPE_INCONSISTENT;
        if (!ReadBool(hKey, CKA_ENCRYPT, false))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // A modulus over 512 bytes (4096 bits) is refused; its size sets the output buffer in
        // C_Encrypt.
        if (!ReadAttribute(hKey, CKA_PUBLIC_EXPONENT, &exponent) || modulus.empty() || exponent.empty() ||
            modulus.size() > 512)
            return CKR_KEY_TYPE_INCONSISTENT;
        // The key material moves into the session's operation, so C_Encrypt no longer needs the
        // key handle.
        s->op.encryptModulus.swap(modulus);
        s->op.encryptExponent.swap(exponent);
        s->op.encryptActive = true;
        return CKR_OK;
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Encrypt", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulEncryptedDataLen != nullptr && (pData != nullptr || ulDataLen == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->op.encryptActive)
            return CKR_OPERATION_NOT_INITIALIZED;
        Operation& op = s->op;
        // Ciphertext is always modulus-sized, e.g. 256 bytes for a 2048-bit key.
        const CK_ULONG size = op.encryptModulus.size();
        const CK_ULONG room = *pulEncryptedDataLen;
        *pulEncryptedDataLen = size;
        if (pEncryptedData == nullptr)
            return CKR_OK;
        if (room < size)
            return CKR_BUFFER_TOO_SMALL;
        // A size query or a short buffer keeps the operation. From this point it ends whether the
        // encryption succeeds or fails.
        op.encryptActive = false;
        // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus carries at most 245
        // data bytes.
        if (ulDataLen + 11 > size)
            return CKR_DATA_LEN_RANGE;
        Bytes out(size);
        const int n = Ossl_RsaPublic_crypt(op.encryptModulus.data(), unsigned(size), op.encryptExponent.data(),
                                           unsigned(op.encryptExponent.size()), pData, unsigned(ulDataLen),
                                           out.data(), kPkcs1Padding);
        if (n <= 0 || CK_ULONG(n) > size)
            return CKR_FUNCTION_FAILED;
        // Copies and reports n, the length the host call returned.
        std::memcpy(pEncryptedData, out.data(), size_t(n));
        *pulEncryptedDataLen = CK_ULONG(n);
        return CKR_OK;
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_EncryptUpdate", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        // Encryption runs in one part only, so this ends the operation with CKR_FUNCTION_FAILED.
        return EndOnePartOperation(hSession, &Operation::encryptActive);
    });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_EncryptFinal", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        return EndOnePartOperation(hSession, &Operation::encryptActive);
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunEntry(__FILE__, __LINE__, "C_DecryptInit", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (s->op.decryptActive)
            return CKR_OPERATION_ACTIVE;
        // Only RSA PKCS#1 v1.5 with a key pair on the token runs (the token decrypts).
        if (pMechanism->mechanism != CKM_RSA_PKCS)
            return CKR_MECHANISM_INVALID;
        // The token decrypts for a logged-in user only (and private keys are
        // not seen without a login).
        if (!s->UserLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        // CKA_CLASS is read here only to tell an unknown handle apart from other failures.
        Bytes value;
        CK_RV rv = CKR_OK;
        if (!ReadAttribute(hKey, CKA_CLASS, &value, &rv) && rv == CKR_OBJECT_HANDLE_INVALID)
            return CKR_KEY_HANDLE_INVALID;
        if (ReadULong(hKey, CKA_CLASS, 0) != CKO_PRIVATE_KEY || ReadULong(hKey, CKA_KEY_TYPE, 0) != CKK_RSA)
            return CKR_KEY_TYPE_INCONSISTENT;
        if (!ReadBool(hKey, CKA_DECRYPT, false))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // The key number names the key on the token; 0 means the object has none, so it cannot
        // decrypt.
        const CK_BYTE keyNumber = ReadByte(hKey, CKA_VENDOR_KEY_NUMBER, 0);
        Bytes modulus;
        if (keyNumber == 0)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // The size of the result: the modulus, from the object or the token.
        CK_ULONG size = 256;
        CK_ATTRIBUTE probe{CKA_MODULUS, nullptr, 0};
        if (P11_TOKEN_GetAttribute(hKey, &probe, 1) == 0 && probe.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
            probe.ulValueLen != 0)
            size = probe.ulValueLen;
        s->op.decryptKeyNumber = keyNumber;
        s->op.decryptModulusLength = size;
        s->op.decryptActive = true;
        return CKR_OK;
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Decrypt", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulDataLen != nullptr && pEncryptedData != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!s->op.decryptActive)
            return CKR_OPERATION_NOT_INITIALIZED;
        Operation& op = s->op;
        // The modulus length is an upper bound, since the plaintext is shorter once padding is
        // removed.
        if (pData == nullptr) {
            *pulDataLen = op.decryptModulusLength; // at most this
            return CKR_OK;
        }
        // Only modulus-sized input is decrypted; any other length ends the operation.
        if (ulEncryptedDataLen != op.decryptModulusLength) {
            op.decryptActive = false;
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        Bytes out(op.decryptModulusLength);
        uint32_t outLength = uint32_t(out.size());
        // The token decrypts with its key number in the session's slot.
        const CK_RV rv = TokenCall(KavixT_RsaDecrypt, uint32_t(s->slot), op.decryptKeyNumber, pEncryptedData,
                                   uint32_t(ulEncryptedDataLen), out.data(), &outLength);
        if (rv != CKR_OK) {
            op.decryptActive = false;
            // Bad data and device errors from the token are both reported as
            // CKR_ENCRYPTED_DATA_INVALID.
            return rv == CKR_DATA_INVALID || rv == CKR_DEVICE_ERROR ? CK_RV(CKR_ENCRYPTED_DATA_INVALID) : rv;
        }
        if (outLength > out.size()) {
            op.decryptActive = false;
            return CKR_FUNCTION_FAILED;
        }
        const CK_ULONG room = *pulDataLen;
        *pulDataLen = outLength;
        // A short buffer keeps the operation but wipes the plaintext, so a retry asks the token to
        // decrypt again.
        if (room < outLength) {
            std::fill(out.begin(), out.end(), 0);
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(pData, out.data(), outLength);
        // The plaintext copy is wiped before the buffer is freed.
        std::fill(out.begin(), out.end(), 0);
        op.decryptActive = false;
        return CKR_OK;
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_DecryptUpdate", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        // Decryption also runs in one part only, so this call ends it with a failure.
        return EndOnePartOperation(hSession, &Operation::decryptActive);
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_DecryptFinal", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        return EndOnePartOperation(hSession, &Operation::decryptActive);
    });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return RunEntry(__FILE__, __LINE__, "C_DigestInit", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace("Session=%08lX, Mechanism=%08lX\n", hSession, pMechanism->mechanism);
        if (s->op.digest != nullptr)
            return CKR_OPERATION_ACTIVE;
        // An unlisted mechanism falls out of the loop as CKR_MECHANISM_INVALID.
        for (const DigestMechanism& d : kDigests) {
            if (d.mechanism != pMechanism->mechanism)
                continue;
            void* handle = nullptr;
            if (Ossl_DigestInit(&handle, d.osslType) != 1 || handle == nullptr)
                return CKR_FUNCTION_FAILED;
            s->op.digest = handle;
            s->op.digestUpdated = false;
            s->op.digestType = d.osslType;
            s->op.digestLength = d.length;
            return CKR_OK;
        }
        return CKR_MECHANISM_INVALID;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Digest", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulDigestLen != nullptr && (pData != nullptr || ulDataLen == 0));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (s->op.digest == nullptr)
            return CKR_OPERATION_NOT_INITIALIZED;
        // A multi-part digest ends with C_DigestFinal; this call ends it.
        if (s->op.digestUpdated) {
            EndDigest(s->op);
            return CKR_OPERATION_ACTIVE;
        }
        // Size queries and short buffers keep the operation and its data unfed.
        if (pDigest == nullptr || *pulDigestLen < s->op.digestLength)
            return FinishDigest(s->op, pDigest, pulDigestLen);
        // A failed feed releases the context, so the client must call C_DigestInit again.
        if (!Feed(s->op, pData, ulDataLen)) {
            EndDigest(s->op);
            return CKR_FUNCTION_FAILED;
        }
        return FinishDigest(s->op, pDigest, pulDigestLen);
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunEntry(__FILE__, __LINE__, "C_DigestUpdate", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pPart != nullptr || ulPartLen == 0);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (s->op.digest == nullptr)
            return CKR_OPERATION_NOT_INITIALIZED;
        if (!Feed(s->op, pPart, ulPartLen)) {
            EndDigest(s->op);
            return CKR_FUNCTION_FAILED;
        }
        // Marks the digest as multi-part, so only C_DigestFinal can finish it.
        s->op.digestUpdated = true;
        return CKR_OK;
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    return RunEntry(__FILE__, __LINE__, "C_DigestKey", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return RunEntry(__FILE__, __LINE__, "C_DigestFinal", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulDigestLen != nullptr);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (s->op.digest == nullptr)
            return CKR_OPERATION_NOT_INITIALIZED;
        // Size queries and short buffers leave the digest open, as in C_Digest.
        return FinishDigest(s->op, pDigest, pulDigestLen);
    });
}

} // extern "C"
