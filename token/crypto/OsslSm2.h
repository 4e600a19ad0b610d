/*
 * SM2 host functions of libQ7Token_MPHVX (plain C, no exceptions).
 *
 * Encodings:
 *   public key   0x04 || X || Y (65 bytes; X and Y 32 bytes big-endian);
 *                functions taking "public key octets" also accept X || Y alone
 *   signature    raw r || s (64 bytes), DER ECDSA-Sig-Value SEQUENCE { r, s }
 *   cipher text  raw C1 || C2 || C3 = 0x04 || x (32) || y (32) || C2 || C3 (32)
 *
 * Unless stated otherwise the functions return 1 for success, 0 for failure.
 */
#ifndef MPHVX_OSSL_SM2_H
#define MPHVX_OSSL_SM2_H

#include "Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signs a digest e (at most 32 bytes; the caller normally passes
 * SM3(Z || M)) with the key given by its public point and private value
 * (big-endian, at most 32 significant bytes). signature receives r || s and
 * needs 64 bytes; *signatureLength is set to 64. */
ZEL_EXPORT int Ossl_SM2_Sign(const unsigned char* publicKey, unsigned int publicKeyLength,
                             const unsigned char* privateKey, unsigned int privateKeyLength,
                             const unsigned char* digest, unsigned int digestLength, unsigned char* signature,
                             unsigned int* signatureLength);

/* Verifies r || s (the first 64 of signatureLength bytes) for the key X, Y
 * (32 bytes each). mode 0: data is the digest e. Other modes: e is
 * SM3(Z || data), Z over the zero-terminated id (the default user ID
 * "1234567812345678" when id is null); when that fails, data itself is tried
 * as e. 1 valid, 0 not. */
ZEL_EXPORT int Ossl_SM2_Verify(const unsigned char* x, const unsigned char* y, const unsigned char* data,
                               unsigned int dataLength, const unsigned char* signature, unsigned int signatureLength,
                               const char* id, int mode);

/* Encrypts the message (1 byte or more) for the key 0x04 || X || Y and writes
 * the raw cipher text, 97 + inLength bytes, to out, which must hold that many.
 * *outLength is set to 97 + inLength. A null out only reports the length.
 * Returns the cipher-text length, or -1 with *outLength 0 on failure. */
ZEL_EXPORT int Ossl_SM2Public_crypt(const unsigned char* x, const unsigned char* y, const unsigned char* in,
                                    unsigned int inLength, unsigned char* out, unsigned int* outLength);

/* Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for the key and ID
 * (at most 8191 bytes). z needs 32 bytes; *zLength is set to 32. */
ZEL_EXPORT int Ossl_Z_SM3(const unsigned char* publicKey, unsigned int publicKeyLength, const unsigned char* id,
                          unsigned int idLength, unsigned char* z, unsigned int* zLength);

/* DER ECDSA-Sig-Value of r || s: always the 64 bytes at rs (rsLength is not
 * used, so rs must point at 64 readable bytes).
 * *outLength in: capacity of out; out: the DER length (at most 72). A null out
 * only reports the length (returns 1); a buffer too small receives nothing,
 * gets the needed length back and the function returns 0. */
ZEL_EXPORT int Ossl_ConvertFormat_SM2(const unsigned char* rs, unsigned int rsLength, unsigned char* out,
                                      unsigned int* outLength);

#ifdef __cplusplus
}
#endif

#endif
