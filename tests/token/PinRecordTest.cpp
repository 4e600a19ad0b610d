// The PIN record kept by the device service: its byte layout, the key
// masking, and a record that holds no usable PIN.
#include "PinRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <vector>

using Kavix::PinRecord;

namespace {

std::vector<unsigned char> TripleDesCbc(const unsigned char key[16], const unsigned char* data, size_t size)
{
    std::vector<unsigned char> out(size + 8);
    unsigned char iv[8] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(context, EVP_des_ede_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &n, data, int(size));
    EVP_EncryptFinal_ex(context, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(size_t(n + tail));
    return out;
}

TEST(PinRecordLayout, ByteExactRecord)
{
    const unsigned char key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    PinRecord record;
    ASSERT_TRUE(record.Encode(3, reinterpret_cast<const unsigned char*>("12345678"), 8, key));
    unsigned char wire[PinRecord::kWireSize];
    record.ToWire(wire);

    std::vector<unsigned char> expected = {0, 0, 0, 3, 0, 0, 0, 8};
    unsigned char padded[32] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    auto cipher = TripleDesCbc(key, padded, 32);
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    // Masked key: bytes 6 and 10 swapped, then each little-endian word XOR the mask.
    unsigned char masked[16];
    std::memcpy(masked, key, 16);
    std::swap(masked[6], masked[10]);
    const uint32_t mask = 0x5A3C96E1;
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            masked[4 * w + b] ^= static_cast<unsigned char>(mask >> (8 * b));
    expected.insert(expected.end(), masked, masked + 16);
    EXPECT_EQ(std::vector<unsigned char>(wire, wire + sizeof(wire)), expected);

    PinRecord back;
    back.FromWire(wire);
    unsigned char pin[32];
    uint32_t length = 0;
    ASSERT_TRUE(back.Decode(pin, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), length), "12345678");
}

TEST(PinRecordLayout, FreshKeysDifferAndRoundTrip)
{
    PinRecord a, b;
    const unsigned char pin[] = "60913520";
    ASSERT_TRUE(a.Encode(1, pin, 8));
    ASSERT_TRUE(b.Encode(1, pin, 8));
    EXPECT_NE(std::memcmp(a.maskedKey, b.maskedKey, 16), 0);
    unsigned char out[32];
    uint32_t length = 0;
    ASSERT_TRUE(b.Decode(out, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::memcmp(out, pin, 8), 0);
}

TEST(PinRecordLayout, RecordsWithoutAUsablePin)
{
    PinRecord record;
    unsigned char pin[32];
    uint32_t length = 0;
    for (uint32_t bad : {0u, 33u, 0xFFFFFFFFu}) {
        record.pinLength = bad;
        EXPECT_FALSE(record.Decode(pin, &length)) << bad;
    }
    unsigned char longPin[33] = {};
    EXPECT_FALSE(record.Encode(1, longPin, 33));
    EXPECT_FALSE(record.Encode(1, longPin, 0));
}

} // namespace
