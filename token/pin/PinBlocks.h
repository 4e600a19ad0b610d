// The small pieces of host cryptography the PIN-changing commands share:
// padded 16-byte PIN blocks (two-key triple DES keys), triple DES in ECB and
// CBC mode, the retail MAC and buffers that are wiped when they go. All
// ciphers go through ALG_Encrypt.
#pragma once

#include "Api.h"
#include "OsslHelpers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kavix {

constexpr uint32_t kPinBlockSize = 16;
constexpr unsigned char kUserPinPad = 0xFF;
constexpr unsigned char kSoPinPad = 0x5A;

constexpr unsigned int kCipherDesEcbNoPadding = OSSL_KEY_DES_ECB | 0x80000000u;
constexpr unsigned int kCipherTripleDesEcbNoPadding = OSSL_KEY_DES_EDE_ECB | 0x80000000u;
constexpr unsigned int kCipherTripleDesCbc = OSSL_KEY_DES_EDE_CBC; // zero IV, block padding

// A stack buffer that is wiped when it goes out of scope.
template <size_t N> struct WipedBytes {
    unsigned char bytes[N] = {};
    ~WipedBytes() { ZEL::API::memzero(bytes, N); }
    static constexpr size_t size() { return N; }
};

// A PIN of at most 16 bytes padded to a 16-byte block.
inline void PadPinBlock(const unsigned char* pin, uint32_t length, unsigned char pad, unsigned char block[16])
{
    std::memset(block, pad, kPinBlockSize);
    if (length != 0)
        std::memcpy(block, pin, length < kPinBlockSize ? length : kPinBlockSize);
}

// In place; length a multiple of 8.
inline bool TripleDesEcb(unsigned char* data, uint32_t length, const unsigned char key[16])
{
    return ALG_Encrypt(data, length, key, kCipherTripleDesEcbNoPadding) == length;
}

// In place with block padding; data needs length + 8 bytes of room. The
// cipher text's length, or 0 on failure.
inline uint32_t TripleDesCbcPadded(unsigned char* data, uint32_t length, const unsigned char key[16])
{
    unsigned int out = ALG_Encrypt(data, length, key, kCipherTripleDesCbc);
    return out == 0xFFFFFFFFu ? 0 : out;
}

// ISO/IEC 9797-1 MAC algorithm 3 with zero IV over data (a multiple of 8):
// single DES chaining under the key's first half, the last block under the
// whole two-key triple DES key. mac gets 8 bytes.
inline bool RetailMac(const unsigned char* data, uint32_t length, const unsigned char key[16], unsigned char mac[8])
{
    if (length == 0 || length % 8 != 0)
        return false;
    WipedBytes<8> chain;
    for (uint32_t at = 0; at < length; at += 8) {
        for (int i = 0; i < 8; ++i)
            chain.bytes[i] ^= data[at + i];
        const bool last = at + 8 == length;
        unsigned int done = last ? ALG_Encrypt(chain.bytes, 8, key, kCipherTripleDesEcbNoPadding)
                                 : ALG_Encrypt(chain.bytes, 8, key, kCipherDesEcbNoPadding);
        if (done != 8)
            return false;
    }
    std::memcpy(mac, chain.bytes, 8);
    return true;
}

// The MAC of the unlock-key commands: the last block of the triple DES CBC
// cipher text (zero IV) of data, which ends with its own 80 and is a
// multiple of 8. mac gets the block's first 4 bytes.
inline bool CbcMac4(const unsigned char* data, uint32_t length, const unsigned char key[16], unsigned char mac[4])
{
    if (length == 0 || length % 8 != 0 || length > 64)
        return false;
    WipedBytes<64 + 8> work;
    std::memcpy(work.bytes, data, length);
    if (TripleDesCbcPadded(work.bytes, length, key) != length + 8)
        return false;
    std::memcpy(mac, work.bytes + length - 8, 4);
    return true;
}

} // namespace Kavix
