// The PIN record the device service keeps for a slot: the verified PIN,
// encrypted under a fresh key that travels with it in masked form, and the
// record's index (its generation; 0 means nothing is stored).
#pragma once

#include <cstdint>

namespace Kavix {

struct PinRecord {
    static constexpr uint32_t kMaxPin = 32;
    static constexpr uint32_t kWireSize = 4 + 4 + 32 + 16;

    uint32_t index = 0;
    uint32_t pinLength = 0;
    unsigned char encodedPin[32] = {};
    unsigned char maskedKey[16] = {};

    // Encrypts pin (at most 32 bytes) under key and masks the key. Returns
    // false when the PIN does not fit or the cipher fails.
    bool Encode(uint32_t newIndex, const unsigned char* pin, uint32_t length, const unsigned char key[16]);
    // Encode under a fresh key.
    bool Encode(uint32_t newIndex, const unsigned char* pin, uint32_t length);
    // Decrypts the PIN into pin (32 bytes of room); false for a record that
    // holds no usable PIN (length 0 or above 32) or does not decrypt.
    bool Decode(unsigned char pin[32], uint32_t* length) const;

    // Wire form: index and length big-endian, then the 32 and 16 bytes.
    void ToWire(unsigned char out[kWireSize]) const;
    void FromWire(const unsigned char in[kWireSize]);

    void Wipe();

    // A fresh 16-byte key: the current time and three multiples of it, with
    // random bytes, digested to 16 bytes.
    static void FreshKey(unsigned char key[16]);
    // Masking: swap key bytes 6 and 10, then XOR each little-endian word with
    // the system's mask; unmasking undoes it in the reverse order.
    static void MaskKey(const unsigned char key[16], unsigned char masked[16]);
    static void UnmaskKey(const unsigned char masked[16], unsigned char key[16]);
};

} // namespace Kavix
