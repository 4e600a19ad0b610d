#include "Sm3.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Kavix {
namespace Ossl {
namespace {

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

inline uint32_t Rotl(uint32_t x, unsigned n)
{
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

inline uint32_t GetWord(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void PutWord(unsigned char* p, uint32_t word)
{
    p[0] = uint8_t(word >> 24);
    p[1] = uint8_t(word >> 16);
    p[2] = uint8_t(word >> 8);
    p[3] = uint8_t(word);
}

} // namespace

void Sm3::Init()
{
    std::memcpy(v_, kIv, sizeof(v_));
    std::memset(buffer_, 0, sizeof(buffer_));
    buffered_ = 0;
    total_ = 0;
}

void Sm3::Compress(const unsigned char block[kBlockBytes])
{
    // Message expansion: W0..W67, and W'j = Wj ^ Wj+4 taken on the fly.
    uint32_t w[68];
    for (int j = 0; j < 16; ++j)
        w[j] = GetWord(block + 4 * j);
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];

    uint32_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
    uint32_t e = v_[4], f = v_[5], g = v_[6], h = v_[7];
    for (unsigned j = 0; j < 64; ++j) {
        const bool early = j < 16;
        const uint32_t t = early ? 0x79CC4519 : 0x7A879D8A;
        const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j % 32), 7);
        const uint32_t ss2 = ss1 ^ Rotl(a, 12);
        const uint32_t ff = early ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        const uint32_t gg = early ? (e ^ f ^ g) : ((e & f) | (~e & g));
        const uint32_t tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
        const uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    v_[0] ^= a;
    v_[1] ^= b;
    v_[2] ^= c;
    v_[3] ^= d;
    v_[4] ^= e;
    v_[5] ^= f;
    v_[6] ^= g;
    v_[7] ^= h;
    OPENSSL_cleanse(w, sizeof(w)); // derived from the message
}

void Sm3::Update(const unsigned char* data, size_t length)
{
    if (length == 0)
        return;
    total_ += length;
    if (buffered_ != 0) {
        const size_t n = length < kBlockBytes - buffered_ ? length : kBlockBytes - buffered_;
        std::memcpy(buffer_ + buffered_, data, n);
        buffered_ += n;
        data += n;
        length -= n;
        if (buffered_ < kBlockBytes)
            return;
        Compress(buffer_);
        buffered_ = 0;
    }
    for (; length >= kBlockBytes; data += kBlockBytes, length -= kBlockBytes)
        Compress(data);
    if (length != 0) {
        std::memcpy(buffer_, data, length);
        buffered_ = length;
    }
}

void Sm3::Final(unsigned char digest[kDigestBytes])
{
    // A one bit, zeros up to 56 bytes into a block, the bit length big-endian.
    const uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlockBytes - 8) {
        std::memset(buffer_ + buffered_, 0, kBlockBytes - buffered_);
        Compress(buffer_);
        buffered_ = 0;
    }
    std::memset(buffer_ + buffered_, 0, kBlockBytes - 8 - buffered_);
    PutWord(buffer_ + kBlockBytes - 8, uint32_t(bits >> 32));
    PutWord(buffer_ + kBlockBytes - 4, uint32_t(bits));
    Compress(buffer_);
    for (int i = 0; i < 8; ++i)
        PutWord(digest + 4 * i, v_[i]);
    Wipe();
}

void Sm3::State(uint32_t words[8]) const { std::memcpy(words, v_, sizeof(v_)); }

void Sm3::Wipe() { OPENSSL_cleanse(this, sizeof(*this)); }

} // namespace Ossl
} // namespace Kavix
