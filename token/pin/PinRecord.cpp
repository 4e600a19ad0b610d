/*
 * Keeps a slot's PIN encrypted with two-key triple DES under a 16-byte key, and stores that key
 * beside it in masked form, so one record carries everything needed to decode it. Encode pads the
 * PIN to a 32-byte block, encrypts it and masks the key. Decode unmasks the key and decrypts the
 * block. ToWire and FromWire move the record to and from a fixed 56-byte form. Key buffers and
 * plaintext buffers are zeroed before each function returns.
 */
#include "PinRecord.h"

#include "Api.h"
#include "ByteOrder.h"
#include "OsslHelpers.h"

#include <cstring>
#include <ctime>
#include <openssl/rand.h>
#include <utility>

namespace Kavix {

namespace {
constexpr uint32_t kKeyMask = 0x5A3C96E1;
constexpr uint32_t kTimeFactors[3] = {0x2F6B1A4D, 0x7C93E215, 0x4D1F0B87};
// Two-key triple DES, CBC, zero IV, no padding.
constexpr unsigned int kCipherMode = OSSL_KEY_DES_EDE_CBC | 0x80000000u;

// Applies the word mask in place. XOR is its own inverse, so a second call restores the bytes,
// which is why MaskKey and UnmaskKey can share it.
void XorWords(unsigned char key[16])
{
    for (int word = 0; word < 4; ++word) {
        uint32_t value = ZEL::Helper::LittleEndian::UInt32FromBytes(key + 4 * word) ^ kKeyMask;
        ZEL::Helper::LittleEndian::UInt32ToBytes(value, key + 4 * word);
    }
}
} // namespace

void PinRecord::MaskKey(const unsigned char key[16], unsigned char masked[16])
{
    std::memcpy(masked, key, 16);
    std::swap(masked[6], masked[10]);
    XorWords(masked);
}

void PinRecord::UnmaskKey(const unsigned char masked[16], unsigned char key[16])
{
    std::memcpy(key, masked, 16);
    XorWords(key);
    std::swap(key[6], key[10]);
}

void PinRecord::FreshKey(unsigned char key[16])
{
    // The time alone would make the key guessable; random bytes join it.
    unsigned char material[16 + 16];
    // The cast keeps the low 32 bits of the time. Bytes 0–3 hold the time, and bytes 4–15 hold its
    // products with the three factors, which wrap modulo 2^32.
    uint32_t now = uint32_t(std::time(nullptr));
    ZEL::Helper::LittleEndian::UInt32ToBytes(now, material);
    for (int i = 0; i < 3; ++i)
        ZEL::Helper::LittleEndian::UInt32ToBytes(now * kTimeFactors[i], material + 4 * (i + 1));
    if (RAND_bytes(material + 16, 16) != 1)
        std::memset(material + 16, 0, 16);
    unsigned char digest[64];
    ALG_Digest(material, sizeof(material), digest, 0); // MD5
    // The digest buffer has room for 64 bytes, but only its first 16 become the key.
    std::memcpy(key, digest, 16);
    ZEL::API::memzero(material, sizeof(material));
    ZEL::API::memzero(digest, sizeof(digest));
}

bool PinRecord::Encode(uint32_t newIndex, const unsigned char* pin, uint32_t length, const unsigned char key[16])
{
    if (pin == nullptr || length == 0 || length > kMaxPin)
        return false;
    // Zero-initialised, so a PIN shorter than 32 bytes is padded with zeros. The 8 bytes beyond
    // the 32 that are encrypted are extra room in the buffer.
    unsigned char block[32 + 8] = {};
    std::memcpy(block, pin, length);
    unsigned int size = ALG_Encrypt(block, 32, key, kCipherMode);
    bool ok = size == 32;
    // The record's fields change only on success, so a failed Encode leaves the previous contents
    // untouched.
    if (ok) {
        index = newIndex;
        pinLength = length;
        std::memcpy(encodedPin, block, 32);
        MaskKey(key, maskedKey);
    }
    ZEL::API::memzero(block, sizeof(block));
    return ok;
}

bool PinRecord::Encode(uint32_t newIndex, const unsigned char* pin, uint32_t length)
{
    unsigned char key[16];
    FreshKey(key);
    // The record keeps only the masked copy, and the plain key is zeroed here.
    bool ok = Encode(newIndex, pin, length, key);
    ZEL::API::memzero(key, sizeof(key));
    return ok;
}

// Does not look at index. On success all 32 bytes are written, padding included, and *length is
// the real PIN length. On failure neither pin nor length is changed.
bool PinRecord::Decode(unsigned char pin[32], uint32_t* length) const
{
    if (pinLength == 0 || pinLength > kMaxPin)
        return false;
    unsigned char key[16];
    UnmaskKey(maskedKey, key);
    unsigned char block[32 + 8];
    std::memcpy(block, encodedPin, 32);
    unsigned int size = ALG_Decrypt(block, 32, key, kCipherMode);
    bool ok = size == 32;
    if (ok) {
        std::memcpy(pin, block, 32);
        *length = pinLength;
    }
    ZEL::API::memzero(key, sizeof(key));
    ZEL::API::memzero(block, sizeof(block));
    return ok;
}

void PinRecord::ToWire(unsigned char out[kWireSize]) const
{
    // Layout: index at offset 0, length at 4, the encrypted PIN at 8–39 and the masked key at
    // 40–55, 56 bytes in all.
    ZEL::Helper::BigEndian::UInt32ToBytes(index, out);
    ZEL::Helper::BigEndian::UInt32ToBytes(pinLength, out + 4);
    std::memcpy(out + 8, encodedPin, 32);
    std::memcpy(out + 40, maskedKey, 16);
}

void PinRecord::FromWire(const unsigned char in[kWireSize])
{
    // Nothing is validated here, so a bad length only shows up later when Decode refuses it.
    index = ZEL::Helper::BigEndian::UInt32FromBytes(in);
    pinLength = ZEL::Helper::BigEndian::UInt32FromBytes(in + 4);
    std::memcpy(encodedPin, in + 8, 32);
    std::memcpy(maskedKey, in + 40, 16);
}

void PinRecord::Wipe()
{
    // Zeroes the whole struct, which also sets index to 0.
    ZEL::API::memzero(this, sizeof(*this));
}

} // namespace Kavix
