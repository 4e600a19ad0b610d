// RSA on raw big-endian numbers: public and private operations, RSAPublicKey
// DER in both directions and the expanded private key blob.
//
// The private operation works on a key of n and d alone. OpenSSL's key
// management insists on a public exponent, so this file uses the RSA object
// directly (its deprecated interface) and runs the key without blinding, which
// needs e; the exponentiation itself stays constant-time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

using Kavix::Ossl::Guard;

namespace {

constexpr unsigned int kDecryptBit = 0x80000000u;

struct RsaDeleter {
    void operator()(RSA* rsa) const { RSA_free(rsa); } // clears the private numbers
};

int Padding(unsigned int mode)
{
    const int padding = int(mode & 0xFFFFu);
    return padding == 0 ? RSA_NO_PADDING : padding;
}

BIGNUM* Number(const unsigned char* bytes, unsigned int length)
{
    if (bytes == nullptr || length == 0 || length > INT_MAX)
        return nullptr;
    return BN_bin2bn(bytes, int(length), nullptr);
}

bool InputFits(const unsigned char* in, unsigned int inLength, unsigned char* out)
{
    return in != nullptr && out != nullptr && inLength <= INT_MAX;
}

// Writes bn big-endian at the start of a slot of k bytes; false when it is
// longer than the slot.
bool PutNumber(const BIGNUM* bn, unsigned char* slot, int k, uint32_t& length)
{
    if (bn == nullptr)
        return false;
    const int size = BN_num_bytes(bn);
    if (size > k)
        return false;
    BN_bn2bin(bn, slot);
    length = uint32_t(size);
    return true;
}

void PutLittle32(unsigned char* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                                    unsigned int eLength, const unsigned char* in, unsigned int inLength,
                                    unsigned char* out, unsigned int mode)
{
    return Guard(-1, [&]() -> int {
        if (!InputFits(in, inLength, out))
            return -1;
        std::unique_ptr<RSA, RsaDeleter> rsa(RSA_new());
        BIGNUM* bnN = Number(n, nLength);
        BIGNUM* bnE = Number(e, eLength);
        if (rsa == nullptr || bnN == nullptr || bnE == nullptr || RSA_set0_key(rsa.get(), bnN, bnE, nullptr) != 1) {
            BN_free(bnN);
            BN_free(bnE);
            return -1;
        }
        const int result = (mode & kDecryptBit)
                               ? RSA_public_decrypt(int(inLength), in, out, rsa.get(), Padding(mode))
                               : RSA_public_encrypt(int(inLength), in, out, rsa.get(), Padding(mode));
        return result < 0 ? -1 : result;
    });
}

ZEL_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* d,
                                     unsigned int dLength, const unsigned char* in, unsigned int inLength,
                                     unsigned char* out, unsigned int mode)
{
    return Guard(-1, [&]() -> int {
        if (!InputFits(in, inLength, out))
            return -1;
        std::unique_ptr<RSA, RsaDeleter> rsa(RSA_new());
        BIGNUM* bnN = Number(n, nLength);
        BIGNUM* bnD = Number(d, dLength);
        // The key object wants some e; the unblinded non-CRT path never reads it.
        BIGNUM* bnE = BN_new();
        if (bnD != nullptr)
            BN_set_flags(bnD, BN_FLG_CONSTTIME);
        if (rsa == nullptr || bnN == nullptr || bnD == nullptr || bnE == nullptr || BN_set_word(bnE, 65537) != 1 ||
            RSA_set0_key(rsa.get(), bnN, bnE, bnD) != 1) {
            BN_free(bnN);
            BN_clear_free(bnD);
            BN_free(bnE);
            return -1;
        }
        RSA_set_flags(rsa.get(), RSA_FLAG_NO_BLINDING);
        const int result = (mode & kDecryptBit)
                               ? RSA_private_decrypt(int(inLength), in, out, rsa.get(), Padding(mode))
                               : RSA_private_encrypt(int(inLength), in, out, rsa.get(), Padding(mode));
        return result < 0 ? -1 : result;
    });
}

ZEL_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLength, unsigned char* n,
                                  unsigned int* nLength, unsigned char* e, unsigned int* eLength)
{
    return Guard(0, [&]() -> int {
        if (der == nullptr || derLength == 0 || derLength > INT_MAX || n == nullptr || nLength == nullptr ||
            e == nullptr || eLength == nullptr)
            return 0;
        const unsigned char* p = der;
        std::unique_ptr<RSA, RsaDeleter> rsa(d2i_RSAPublicKey(nullptr, &p, long(derLength)));
        if (rsa == nullptr)
            return 0;
        const BIGNUM* bnN = RSA_get0_n(rsa.get());
        const BIGNUM* bnE = RSA_get0_e(rsa.get());
        // e longer than n is no key this library can use, and would not fit
        // the room callers keep for it.
        if (BN_num_bytes(bnE) > BN_num_bytes(bnN))
            return 0;
        *nLength = unsigned(BN_bn2bin(bnN, n));
        *eLength = unsigned(BN_bn2bin(bnE, e));
        return 1;
    });
}

ZEL_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                                  unsigned int eLength, unsigned char* der, unsigned int* derLength)
{
    return Guard(0, [&]() -> int {
        if (derLength == nullptr)
            return 0;
        std::unique_ptr<RSA, RsaDeleter> rsa(RSA_new());
        BIGNUM* bnN = Number(n, nLength);
        BIGNUM* bnE = Number(e, eLength);
        if (rsa == nullptr || bnN == nullptr || bnE == nullptr || RSA_set0_key(rsa.get(), bnN, bnE, nullptr) != 1) {
            BN_free(bnN);
            BN_free(bnE);
            return 0;
        }
        int length = i2d_RSAPublicKey(rsa.get(), nullptr);
        if (length > 0 && der != nullptr) {
            unsigned char* p = der;
            length = i2d_RSAPublicKey(rsa.get(), &p);
        }
        if (length <= 0)
            return 0;
        *derLength = unsigned(length);
        return 1;
    });
}

ZEL_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLength, unsigned char* blob,
                                    unsigned int* blobLength)
{
    return Guard(0, [&]() -> int {
        if (der == nullptr || derLength == 0 || derLength > INT_MAX || blobLength == nullptr)
            return 0;
        const unsigned char* p = der;
        std::unique_ptr<RSA, RsaDeleter> rsa(d2i_RSAPrivateKey(nullptr, &p, long(derLength)));
        if (rsa == nullptr)
            return 0;
        const BIGNUM* numbers[8] = {RSA_get0_n(rsa.get()),    RSA_get0_e(rsa.get()),    RSA_get0_d(rsa.get()),
                                    RSA_get0_p(rsa.get()),    RSA_get0_q(rsa.get()),    RSA_get0_dmp1(rsa.get()),
                                    RSA_get0_dmq1(rsa.get()), RSA_get0_iqmp(rsa.get())};
        const int k = BN_num_bytes(numbers[0]);
        if (k < 4 + 8 * 4 || k > INT_MAX / 9) // the header must fit the first slot
            return 0;
        const unsigned int size = 9u * unsigned(k);
        if (blob == nullptr) {
            *blobLength = size;
            return 1;
        }
        std::memset(blob, 0, size);
        static const unsigned char magic[4] = {0x4D, 0x45, 0x20, 0x39}; // "ME 9"
        std::memcpy(blob, magic, sizeof(magic));
        for (int i = 0; i < 8; ++i) {
            uint32_t length = 0;
            if (!PutNumber(numbers[i], blob + size_t(k) * size_t(i + 1), k, length)) {
                OPENSSL_cleanse(blob, size); // leave no part of a private key behind
                return 0;
            }
            PutLittle32(blob + 4 + 4 * i, length);
        }
        *blobLength = size;
        return 1;
    });
}

} // extern "C"
