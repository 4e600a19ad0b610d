/*
 * PKCS#7 SignedData of libQ7Token_MPHVX (plain C, no exceptions): packing a
 * signature the token has made, verifying the bank's signed transaction-data
 * messages, finding a certificate in a certificate bag, and Base64 of large
 * data.
 *
 * In-out lengths marked "in: capacity" take the size of the caller's buffer:
 * a null buffer only asks for the size, a buffer too small receives nothing
 * and the needed size is stored.
 */
#ifndef MPHVX_OSSL_PKCS7_H
#define MPHVX_OSSL_PKCS7_H

#include "Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trusted roots for Ossl_PKCS7_Verify, in the application directory. */
#define OSSL_P7_CA_BUNDLE_NAME "ca-bundle.pem"

/* DER SignedData around an RSA signature over the SHA-1 of the content:
 * digest SHA-1, signature algorithm rsaEncryption, the one signer
 * certificate, no attributes. With content (non-null, length > 0) it is
 * embedded; otherwise the signature is detached. *outLength in: capacity;
 * out: the DER length. A null out returns 1 with the length; a buffer too
 * small returns 0 with the length. 0 when the certificate does not parse or
 * the structure cannot be built. */
ZEL_EXPORT int Ossl_PackP7(const unsigned char* cert, unsigned int certLength, const unsigned char* signature,
                           unsigned int signatureLength, unsigned char* out, unsigned int* outLength,
                           const unsigned char* content, unsigned int contentLength);

/* Verifies a Base64 SignedData (zero-terminated text) whose content is a
 * transaction-data message, and returns its "21" and "22" values, each
 * followed by a zero byte. *length21 and *length22 in: capacity of the
 * buffers (value length + 1 needed); out: the value lengths (without the
 * zero). Null buffers only report the lengths. The values are written only
 * when the message verifies. Returns 1 when every signer verifies, 0
 * otherwise (an empty or malformed text, a buffer too small included).
 * With OSSL_P7_CA_BUNDLE_NAME in the application directory, every signer
 * certificate must chain to a root in that file; without it, chain errors are
 * tolerated up to depth 5 and only the signatures are checked. */
ZEL_EXPORT int Ossl_PKCS7_Verify(const char* base64, unsigned char* value21, unsigned int* length21,
                                 unsigned char* value22, unsigned int* length22);

/* Finds the certificate whose public key value equals key: in the
 * certificates of a SignedData (self-signed ones skipped), or the data itself
 * when it is one certificate. Key value: the 128- or 256-byte RSA modulus, or
 * X || Y of an SM2 point. *certLength in: capacity; out: the certificate's
 * DER length. Returns 1 when found (and written, unless cert is null). */
ZEL_EXPORT int Ossl_GetCertFromP7(const unsigned char* data, unsigned int dataLength, const unsigned char* key,
                                  unsigned int keyLength, unsigned char* cert, unsigned int* certLength);

/* Releases an array the library allocated for the caller. */
ZEL_EXPORT void Ossl_PKCS7_free(void* pointer);

/* Base64 in 64-character lines, each ended by "\n". *outLength in: capacity;
 * out: the encoded length (also when out is null or too small, and then
 * nothing is written). */
ZEL_EXPORT void Ossl_Base64_P7_FileData(const unsigned char* data, unsigned int length, unsigned char* out,
                                        unsigned int* outLength);

/* Token object interface: Ossl_PackP7(a, b, out, c) with a the signer
 * certificate, b the signature, c the content (lengths as CK_ULONG, each must
 * fit 32 bits). Returns 0, or 0xE011FFFF on failure; *outLength receives the
 * output length in both cases. */
ZEL_EXPORT unsigned long P11_TOKEN_SignPKCS7(const unsigned char* a, unsigned long aLength, const unsigned char* b,
                                             unsigned long bLength, const unsigned char* c, unsigned long cLength,
                                             unsigned char* out, unsigned long* outLength);

#ifdef __cplusplus
}
#endif

#endif
