/*
 * Host-side cryptography of libQ7Token_MPHVX: digests, software ciphers, RSA
 * operations on raw big-endian numbers, DigestInfo, certificate public keys,
 * Base64 (Ossl_) and the one-shot block-cipher engine (ALG_).
 *
 * Plain C interface. Ossl_ functions return 1 for success and 0 for failure
 * unless stated otherwise; none of them throws. Lengths are 32-bit.
 *
 * In-out lengths: where a length is marked "in: capacity", the incoming value
 * is the size of the caller's buffer. A null output pointer asks for the size
 * only (the function stores it and returns 1); a buffer that is too small
 * receives nothing, the needed size is stored and the function returns 0.
 */
#ifndef MPHVX_OSSL_HELPERS_H
#define MPHVX_OSSL_HELPERS_H

#include "Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OSSL_HASHTYPE: digest codes. */
enum {
    OSSL_HASH_MD5 = 2,
    OSSL_HASH_SHA1 = 3,
    OSSL_HASH_SHA256 = 4,
    OSSL_HASH_SHA384 = 5,
    OSSL_HASH_SHA512 = 6,
    OSSL_HASH_SM3 = 8
};

/* OSSL_KEYTYPE: cipher codes (25 and 26 only for the block-cipher engine). */
enum {
    OSSL_KEY_DES_CBC = 1,
    OSSL_KEY_DES_ECB = 2,
    OSSL_KEY_DES_OFB = 3,
    OSSL_KEY_DES_CFB64 = 4,
    OSSL_KEY_DES_EDE_CBC = 5,
    OSSL_KEY_DES_EDE_ECB = 6,
    OSSL_KEY_DES_EDE_OFB = 7,
    OSSL_KEY_DES_EDE_CFB64 = 8,
    OSSL_KEY_DES_EDE3_CBC = 9,
    OSSL_KEY_DES_EDE3_ECB = 10,
    OSSL_KEY_DES_EDE3_OFB = 11,
    OSSL_KEY_DES_EDE3_CFB64 = 12,
    OSSL_KEY_RC2_CBC = 13,
    OSSL_KEY_RC2_ECB = 14,
    OSSL_KEY_RC2_OFB = 15,
    OSSL_KEY_RC2_CFB64 = 16,
    OSSL_KEY_RC4 = 17,
    OSSL_KEY_SM4_CBC = 23,
    OSSL_KEY_SM4_ECB = 24,
    OSSL_KEY_AES_ECB = 25,
    OSSL_KEY_AES_CBC = 26
};

typedef int OSSL_HASHTYPE;
typedef int OSSL_KEYTYPE;

/* ---- Digests ---------------------------------------------------------- */

/* Starts a digest; *handle receives it. A type without a digest returns 0
 * and leaves *handle null. */
ZEL_EXPORT int Ossl_DigestInit(void** handle, OSSL_HASHTYPE type);
ZEL_EXPORT int Ossl_DigestUpdate(void* handle, const unsigned char* data, unsigned int length);
/* Feeds data, then writes the chaining state (each word big-endian): 16 bytes
 * for MD5, 20 for SHA-1, 32 for SHA-256 and SM3, 64 for SHA-384 and SHA-512.
 * The state buffer must hold 64 bytes. */
ZEL_EXPORT int Ossl_DigestUpdateEx(void* handle, const unsigned char* data, unsigned int length,
                                   unsigned char* state, unsigned int* stateLength);
/* Finishes into out (room for 64 bytes) when out and outLength are both
 * given; always frees the handle. Passing no output abandons the digest. */
ZEL_EXPORT int Ossl_DigestFinal(void* handle, unsigned char* out, unsigned int* outLength);
/* DER DigestInfo of a digest. out needs digestLength + 19 bytes; a null out
 * stores the length only. */
ZEL_EXPORT int Ossl_DigestEncode(OSSL_HASHTYPE type, unsigned char* out, unsigned int* outLength,
                                 const unsigned char* digest, unsigned int digestLength);
/* Digest octets of a DER DigestInfo; *digestLength in: capacity. The type is
 * not used. */
ZEL_EXPORT int Ossl_DigestDecode(OSSL_HASHTYPE type, unsigned char* digest, unsigned int* digestLength,
                                 const unsigned char* der, unsigned int derLength);
/* NID of the signature algorithm for a sign hash flag (0x10000 MD5 ...
 * 0x100000 SHA-512); every other flag gives SM2 with SM3. */
ZEL_EXPORT int Ossl_GetHashNID(unsigned int hashFlag);

/* ---- Symmetric ciphers -------------------------------------------------- */
/* A cipher handle is an OpenSSL EVP_CIPHER_CTX*. Key and IV lengths are those
 * of the cipher (IV may be null for ECB and RC4). */

ZEL_EXPORT int Ossl_EncryptInit(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv);
ZEL_EXPORT int Ossl_DecryptInit(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv);
ZEL_EXPORT int Ossl_EncryptInitEx(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                  int padding);
ZEL_EXPORT int Ossl_DecryptInitEx(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                  int padding);
/* Same on a context the caller made with EVP_CIPHER_CTX_new and owns. */
ZEL_EXPORT int Ossl_EncryptInitEx2(void* context, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                   int padding);
ZEL_EXPORT int Ossl_DecryptInitEx2(void* context, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                   int padding);
/* out needs inLength + one block. */
ZEL_EXPORT int Ossl_EncryptUpdate(void* handle, unsigned char* out, int* outLength, const unsigned char* in,
                                  int inLength);
ZEL_EXPORT int Ossl_DecryptUpdate(void* handle, unsigned char* out, int* outLength, const unsigned char* in,
                                  int inLength);
/* Finishes when out and outLength are given (out needs one block); always
 * frees the handle. Returns the finish result, or 1 when nothing was
 * finished. */
ZEL_EXPORT int Ossl_EncryptFinal(void* handle, unsigned char* out, int* outLength);
/* As above, but finishes only when *outLength (the room left) is nonzero. */
ZEL_EXPORT int Ossl_DecryptFinal(void* handle, unsigned char* out, int* outLength);
ZEL_EXPORT int Ossl_Cipher_SetPadding(void* handle, int padding);
ZEL_EXPORT int Ossl_RC2_SetKey(void* handle, int keyLength, const unsigned char* key, int effectiveBits);
/* Key and IV from data (MD5, no salt, one round); key needs 24 bytes of room
 * and iv 16. Returns the key length, 0 on failure. */
ZEL_EXPORT int Ossl_BytesToKey(OSSL_KEYTYPE type, const unsigned char* data, int dataLength, unsigned char* key,
                               unsigned char* iv);
ZEL_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLength, unsigned char* out, int outLength);

/* ---- RSA (big-endian numbers) ----------------------------------------- */

/* Mode of the crypt functions: bit 31 set decrypts (public: signature
 * recovery; private: decryption), clear encrypts (private: raw signing).
 * Low 16 bits: 1 PKCS#1 v1.5, 3 none (also 0), 4 OAEP. out needs nLength
 * bytes. Return the output length or -1. */
ZEL_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                                    unsigned int eLength, const unsigned char* in, unsigned int inLength,
                                    unsigned char* out, unsigned int mode);
ZEL_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* d,
                                     unsigned int dLength, const unsigned char* in, unsigned int inLength,
                                     unsigned char* out, unsigned int mode);
/* n and e out need room for the modulus length each. */
ZEL_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLength, unsigned char* n,
                                  unsigned int* nLength, unsigned char* e, unsigned int* eLength);
/* der needs nLength + eLength + 16 bytes; a null der stores the length only. */
ZEL_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                                  unsigned int eLength, unsigned char* der, unsigned int* derLength);
/* Expanded private key blob of 9 * modulus bytes: "ME 9" header with eight
 * little-endian lengths, then n, e, d, p, q, dP, dQ, qInv, one per slot. A
 * null blob stores the length only. */
ZEL_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLength, unsigned char* blob,
                                    unsigned int* blobLength);

/* ---- Certificates ------------------------------------------------------- */

/* SM2 key: X || Y (64 bytes); RSA key: the modulus. *outLength in: capacity. */
ZEL_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLength, unsigned char* out,
                                      unsigned int* outLength);
/* The raw subjectPublicKey bits. *outLength in: capacity. */
ZEL_EXPORT int Ossl_GetCertPublicKeyBer(const unsigned char* cert, unsigned int certLength, unsigned char* out,
                                        unsigned int* outLength);
/* Not supported; returns 0. */
ZEL_EXPORT int Ossl_GetCert_PubKey(const unsigned char* cert, unsigned int certLength, unsigned char* n,
                                   unsigned int* nLength, unsigned char* e, unsigned int* eLength);

/* ---- Base64 ------------------------------------------------------------- */

/* 64-character lines, each ended by "\n". *outLength in: capacity, out: the
 * encoded length (the needed length when out is null or too small). Returns
 * 0; callers go by the length. */
ZEL_EXPORT int Ossl_Base64Encode(const unsigned char* in, unsigned int inLength, unsigned char* out,
                                 unsigned int* outLength);
/* Line breaks allowed. *outLength in: capacity. 0 on malformed input. */
ZEL_EXPORT int Ossl_Base64Decode(const unsigned char* in, unsigned int inLength, unsigned char* out,
                                 unsigned int* outLength);

/* ---- Block-cipher engine ---------------------------------------------- */

/* Digest selector: 0x02 SHA-1, 0x04 SHA-256, 0x08 SHA-384, 0x10 SHA-512,
 * 0x20 SM3 (first bit found wins), else MD5. out needs 64 bytes. Returns the
 * digest length, 0 on failure. */
ZEL_EXPORT unsigned int ALG_Digest(const unsigned char* data, unsigned int length, unsigned char* out,
                                   unsigned int selector);
/* In-place cipher with an all-zero IV. mode: low 16 bits a cipher code (25, 26
 * AES-128 ECB, CBC), bit 31 set means no padding. data needs length + one
 * block of room. Returns the output length or 0xFFFFFFFF. */
ZEL_EXPORT unsigned int ALG_Encrypt(unsigned char* data, unsigned int length, const unsigned char* key,
                                    unsigned int mode);
ZEL_EXPORT unsigned int ALG_Decrypt(unsigned char* data, unsigned int length, const unsigned char* key,
                                    unsigned int mode);

#ifdef __cplusplus
}
#endif

#endif
