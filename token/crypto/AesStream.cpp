#include "AesStream.h"

#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <new>

namespace Kavix {
namespace Ossl {
namespace {

constexpr int kBlock = 16;

// The blocks themselves go through an OpenSSL context without padding (it
// keeps the key schedule and the running CBC IV); buffering and padding are
// done here.
struct AesStream {
    EVP_CIPHER_CTX* blocks = nullptr;
    bool encrypt = true;
    bool padding = true;
    int buffered = 0;
    unsigned char buffer[kBlock] = {};
};

void Free(AesStream* stream)
{
    EVP_CIPHER_CTX_free(stream->blocks);
    OPENSSL_cleanse(stream, sizeof(*stream));
    delete stream;
}

bool Process(AesStream* stream, unsigned char* out, const unsigned char* in, int length)
{
    int produced = 0;
    return length == 0 || (EVP_CipherUpdate(stream->blocks, out, &produced, in, length) == 1 && produced == length);
}

} // namespace

int Ossl_CipherInit_AES(void** context, int keyType, const unsigned char* key, int keyLength,
                        const unsigned char* iv, int ivLength, int direction)
{
    return Guard(0, [&]() -> int {
        if (context == nullptr)
            return 0;
        *context = nullptr;
        const EVP_CIPHER* cipher = AesCipher(keyType == OSSL_KEY_AES_ECB, keyLength);
        if (cipher == nullptr || key == nullptr || ivLength < 0 || ivLength > kBlock ||
            (iv == nullptr && ivLength != 0))
            return 0;
        unsigned char fullIv[kBlock] = {};
        if (ivLength > 0)
            std::memcpy(fullIv, iv, size_t(ivLength));
        AesStream* stream = new (std::nothrow) AesStream;
        if (stream == nullptr)
            return 0;
        stream->encrypt = direction == 1;
        stream->blocks = EVP_CIPHER_CTX_new();
        if (stream->blocks == nullptr ||
            EVP_CipherInit_ex(stream->blocks, cipher, nullptr, key, fullIv, stream->encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(stream->blocks, 0) != 1) {
            Free(stream);
            return 0;
        }
        *context = stream;
        return 1;
    });
}

int Ossl_CipherSetPadding_AES(void* context, int padding)
{
    if (context == nullptr)
        return 0;
    static_cast<AesStream*>(context)->padding = padding != 0;
    return 1;
}

int Ossl_CipherUpdate_AES(void* context, unsigned char* out, int* outLength, const unsigned char* in, int inLength)
{
    return Guard(0, [&]() -> int {
        if (context == nullptr || out == nullptr || outLength == nullptr || inLength < 0 ||
            (in == nullptr && inLength != 0))
            return 0;
        AesStream* stream = static_cast<AesStream*>(context);
        *outLength = 0;
        if (inLength > INT_MAX - kBlock)
            return 0;
        // Everything up to the last whole block goes out now; when decrypting
        // with padding the last whole block stays buffered for Final to unpad.
        const int total = stream->buffered + inLength;
        int process = total / kBlock * kBlock;
        if (!stream->encrypt && stream->padding && process == total && process > 0)
            process -= kBlock;
        if (process == 0) {
            std::memcpy(stream->buffer + stream->buffered, in, size_t(inLength));
            stream->buffered += inLength;
            return 1;
        }
        int produced = 0;
        if (stream->buffered > 0) {
            const int fill = kBlock - stream->buffered;
            std::memcpy(stream->buffer + stream->buffered, in, size_t(fill));
            if (!Process(stream, out, stream->buffer, kBlock))
                return 0;
            produced = kBlock;
            in += fill;
            inLength -= fill;
            stream->buffered = 0;
        }
        const int direct = process - produced;
        if (!Process(stream, out + produced, in, direct))
            return 0;
        produced += direct;
        std::memcpy(stream->buffer, in + direct, size_t(inLength - direct));
        stream->buffered = inLength - direct;
        *outLength = produced;
        return 1;
    });
}

int Ossl_CipherFinal_AES(void* context, unsigned char* out, int* outLength)
{
    return Guard(0, [&]() -> int {
        if (context == nullptr)
            return 0;
        AesStream* stream = static_cast<AesStream*>(context);
        int result = 0;
        if (out != nullptr && outLength != nullptr) {
            *outLength = 0;
            if (!stream->padding) {
                result = stream->buffered == 0 ? 1 : 0;
            } else if (stream->encrypt) {
                const int pad = kBlock - stream->buffered;
                std::memset(stream->buffer + stream->buffered, pad, size_t(pad));
                if (Process(stream, out, stream->buffer, kBlock)) {
                    *outLength = kBlock;
                    result = 1;
                }
            } else if (stream->buffered == kBlock) {
                unsigned char plain[kBlock];
                if (Process(stream, plain, stream->buffer, kBlock)) {
                    // Checked without early exit so that timing does not tell
                    // which byte was wrong.
                    const unsigned int pad = plain[kBlock - 1];
                    unsigned int bad = (pad == 0) | (pad > unsigned(kBlock));
                    for (unsigned int i = 0; i < unsigned(kBlock); ++i) {
                        const unsigned int inPad = i >= unsigned(kBlock) - pad;
                        bad |= inPad & (plain[i] != pad);
                    }
                    if (!bad) {
                        const int length = kBlock - int(pad);
                        std::memcpy(out, plain, size_t(length));
                        *outLength = length;
                        result = 1;
                    }
                }
                OPENSSL_cleanse(plain, sizeof(plain));
            }
        }
        Free(stream);
        return result;
    });
}

} // namespace Ossl
} // namespace Kavix
