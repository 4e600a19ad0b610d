// The one-shot block-cipher engine: ALG_Digest, ALG_Encrypt, ALG_Decrypt.
#include "AesStream.h"
#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <memory>

using Kavix::Ossl::Guard;

namespace {

constexpr unsigned int kFailed = 0xFFFFFFFFu;
constexpr unsigned int kNoPadding = 0x80000000u;
constexpr int kAesKeyLength = 16;
constexpr int kRoom = 16; // room for the padding block, whatever the cipher

// Work buffer that is wiped before it is released: it holds plain text.
// Left uninitialised: every byte that is read back has been written.
class WorkBuffer {
public:
    explicit WorkBuffer(size_t size) : m_bytes(new unsigned char[size]), m_size(size) {}
    ~WorkBuffer() { OPENSSL_cleanse(m_bytes.get(), m_size); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    unsigned char* data() { return m_bytes.get(); }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
    size_t m_size;
};

unsigned int Crypt(unsigned char* data, unsigned int length, const unsigned char* key, unsigned int mode,
                   bool encrypt)
{
    if (data == nullptr || key == nullptr || length > unsigned(INT_MAX - kRoom))
        return kFailed;
    const int type = int(mode & 0xFFFFu);
    const bool padding = (mode & kNoPadding) == 0;
    const int inLength = int(length);
    WorkBuffer work(size_t(length) + kRoom);
    static const unsigned char zeroIv[16] = {};
    int updated = 0;
    int finished = 0;

    if (type == OSSL_KEY_AES_ECB || type == OSSL_KEY_AES_CBC) {
        void* stream = nullptr;
        if (Kavix::Ossl::Ossl_CipherInit_AES(&stream, type, key, kAesKeyLength, zeroIv, sizeof(zeroIv),
                                             encrypt ? 1 : 0) != 1)
            return kFailed;
        Kavix::Ossl::Ossl_CipherSetPadding_AES(stream, padding ? 1 : 0);
        if (Kavix::Ossl::Ossl_CipherUpdate_AES(stream, work.data(), &updated, data, inLength) != 1) {
            Kavix::Ossl::Ossl_CipherFinal_AES(stream, nullptr, nullptr); // frees it
            return kFailed;
        }
        if (Kavix::Ossl::Ossl_CipherFinal_AES(stream, work.data() + updated, &finished) != 1)
            return kFailed;
    } else {
        void* handle = nullptr;
        const int opened = encrypt ? Ossl_EncryptInitEx(&handle, type, key, zeroIv, padding ? 1 : 0)
                                   : Ossl_DecryptInitEx(&handle, type, key, zeroIv, padding ? 1 : 0);
        if (opened != 1)
            return kFailed;
        const int update = encrypt ? Ossl_EncryptUpdate(handle, work.data(), &updated, data, inLength)
                                   : Ossl_DecryptUpdate(handle, work.data(), &updated, data, inLength);
        if (update != 1) {
            Ossl_EncryptFinal(handle, nullptr, nullptr); // frees it
            return kFailed;
        }
        finished = kRoom; // the room left, which Ossl_DecryptFinal wants nonzero
        const int final = encrypt ? Ossl_EncryptFinal(handle, work.data() + updated, &finished)
                                  : Ossl_DecryptFinal(handle, work.data() + updated, &finished);
        if (final != 1)
            return kFailed;
    }
    const int total = updated + finished;
    if (total < 0 || total > inLength + kRoom)
        return kFailed;
    std::memcpy(data, work.data(), size_t(total));
    return unsigned(total);
}

} // namespace

extern "C" {

ZEL_EXPORT unsigned int ALG_Digest(const unsigned char* data, unsigned int length, unsigned char* out,
                                   unsigned int selector)
{
    return Guard(0u, [&]() -> unsigned int {
        if (out == nullptr || (data == nullptr && length != 0))
            return 0;
        int type = OSSL_HASH_MD5;
        if (selector & 0x02)
            type = OSSL_HASH_SHA1;
        else if (selector & 0x04)
            type = OSSL_HASH_SHA256;
        else if (selector & 0x08)
            type = OSSL_HASH_SHA384;
        else if (selector & 0x10)
            type = OSSL_HASH_SHA512;
        else if (selector & 0x20)
            type = OSSL_HASH_SM3;
        void* handle = nullptr;
        if (Ossl_DigestInit(&handle, type) != 1)
            return 0;
        if (Ossl_DigestUpdate(handle, data, length) != 1) {
            Ossl_DigestFinal(handle, nullptr, nullptr);
            return 0;
        }
        unsigned int outLength = 0;
        if (Ossl_DigestFinal(handle, out, &outLength) != 1)
            return 0;
        return outLength;
    });
}

ZEL_EXPORT unsigned int ALG_Encrypt(unsigned char* data, unsigned int length, const unsigned char* key,
                                    unsigned int mode)
{
    return Guard(kFailed, [&] { return Crypt(data, length, key, mode, true); });
}

ZEL_EXPORT unsigned int ALG_Decrypt(unsigned char* data, unsigned int length, const unsigned char* key,
                                    unsigned int mode)
{
    return Guard(kFailed, [&] { return Crypt(data, length, key, mode, false); });
}

} // extern "C"
