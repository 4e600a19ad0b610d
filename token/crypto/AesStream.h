// AES stream functions of the block-cipher engine (ALG_Encrypt, ALG_Decrypt):
// ECB or CBC with the engine's own block buffering and PKCS padding. Internal
// to the library, not exported. All return 1 for success and 0 for failure.
#pragma once

namespace Kavix {
namespace Ossl {

// keyType 25 selects ECB, anything else CBC; key of 16, 24 or 32 bytes; IV of
// at most 16 bytes (the rest of the IV is zero); direction 1 encrypts, any
// other value decrypts. Padding is on. *context receives the stream.
int Ossl_CipherInit_AES(void** context, int keyType, const unsigned char* key, int keyLength,
                        const unsigned char* iv, int ivLength, int direction);
// Padding on (nonzero) or off (0); call before the first update.
int Ossl_CipherSetPadding_AES(void* context, int padding);
// out needs inLength + 16 bytes.
int Ossl_CipherUpdate_AES(void* context, unsigned char* out, int* outLength, const unsigned char* in, int inLength);
// out needs 16 bytes. Frees the context, whether it succeeds or fails.
int Ossl_CipherFinal_AES(void* context, unsigned char* out, int* outLength);

} // namespace Ossl
} // namespace Kavix
