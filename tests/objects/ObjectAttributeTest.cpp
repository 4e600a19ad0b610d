// Attribute records: parsing (including records that claim more than there
// is), encoding of integer-valued and byte attributes, and the limits on
// what can be encoded.
#include "ObjectTestSupport.h"
#include "P11ObjectAttribute.h"
#include "P11VendorDefs.h"

#include <gtest/gtest.h>

#include <memory>

using Kavix::CP11ObjectAttribute;
using namespace objtest;

namespace {

// Each case is one record: a little-endian 32-bit type, a 32-bit length, then that many value
// bytes. Integer-valued types always come back with length 8, whatever width the record used. For
// example, "modulus bits" carries 00 08 00 00 FF FF FF FF: the low four bytes read little-endian
// give 0x800 = 2048, and the FF half is dropped.
TEST(ObjectAttribute, ParsesRecords)
{
    struct Case {
        const char* name;
        const char* record;
        CK_ULONG type;
        CK_ULONG valueLen;
        Bytes value; // in memory: the 8-byte host value for integer types
    };
    // Copies the host bytes of v, so the expectation matches however the parser lays the integer
    // out in memory.
    const auto ulong = [](CK_ULONG v) {
        Bytes b(sizeof(v));
        std::memcpy(b.data(), &v, sizeof(v));
        return b;
    };
    const Case cases[] = {
        {"class in 4 bytes", "00000000 04000000 03000000", CKA_CLASS, 8, ulong(3)},
        {"key type in 2 bytes reads as 0", "00010000 02000000 1300", CKA_KEY_TYPE, 8, ulong(0)},
        {"modulus bits in 8 bytes: low 4 taken", "21010000 08000000 00080000 FFFFFFFF", CKA_MODULUS_BITS, 8,
         ulong(2048)},
        {"empty integer", "80000000 00000000", CKA_CERTIFICATE_TYPE, 8, ulong(0)},
        {"label in place", "03000000 03000000 616263", CKA_LABEL, 3, {'a', 'b', 'c'}},
        {"empty label", "03000000 00000000", CKA_LABEL, 0, {}},
        {"vendor container name", "04000080 02000000 4B31", CKA_VENDOR_CONTAINER_NAME, 2, {'K', '1'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = test::HexBytes(c.record);
        // The trailing byte shows that Create consumes exactly the declared length and stops at
        // the start of the next record. So remaining must fall to 1, not 0.
        record.push_back(0xEE); // a byte of the next record
        unsigned char* cursor = record.data();
        CK_ULONG remaining = record.size();
        CP11ObjectAttribute attribute;
        ASSERT_TRUE(attribute.Create(&cursor, &remaining));
        EXPECT_EQ(remaining, 1u);
        EXPECT_EQ(cursor, record.data() + record.size() - 1);
        EXPECT_EQ(attribute.GetType(), c.type);
        ASSERT_EQ(attribute.GetValueLen(), c.valueLen);
        const auto* value = static_cast<const unsigned char*>(attribute.GetValuePtr());
        EXPECT_EQ(Bytes(value, value + c.valueLen), c.value);
        // A byte-valued attribute points straight into the input at offset 8, just past the
        // header, so the record buffer must outlive the attribute. An empty value has no such
        // pointer to check.
        if (!CP11ObjectAttribute::IsULongValue(c.type) && c.valueLen != 0) {
            EXPECT_EQ(value, record.data() + 8) << "a byte value is not copied";
        }

        // A copy of an integer attribute carries its own value.
        const CP11ObjectAttribute copy = attribute;
        const auto* copied = static_cast<const unsigned char*>(copy.GetValuePtr());
        EXPECT_EQ(Bytes(copied, copied + copy.GetValueLen()), c.value);
        if (CP11ObjectAttribute::IsULongValue(c.type)) {
            EXPECT_NE(copy.GetValuePtr(), attribute.GetValuePtr());
        }
    }
}

// A record is refused when its header or its claimed value does not fit in the bytes that remain,
// including lengths near 2^32 whose end would wrap.
TEST(ObjectAttribute, RefusesRecordsThatRunPastTheEnd)
{
    // Each input is copied into a buffer of exactly its size, so that a read
    // past its end shows under the address sanitizer.
    const char* inputs[] = {
        "",                                  // nothing
        "00",                                // 1 byte of a header
        "03000000 050000",                   // 7 bytes of a header
        "03000000 05000000 61626364",        // 4 of 5 value bytes
        "00000000 04000000 0300",            // an integer cut short
        "03000000 FFFFFFFF 61",              // a length near 2^32
        "11000000 00000100",                 // 65536 bytes claimed, none there
    };
    for (const char* hex : inputs) {
        SCOPED_TRACE(hex);
        const Bytes bytes = test::HexBytes(hex);
        // One spare byte keeps the allocation non-empty for the empty input. The parser is told
        // only bytes.size(), so the spare byte is never within its range.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        unsigned char* cursor = exact.get();
        CK_ULONG remaining = bytes.size();
        CP11ObjectAttribute attribute;
        EXPECT_FALSE(attribute.Create(&cursor, &remaining));
        // On failure, remaining is set to all ones rather than left as it was, while the cursor is
        // left untouched.
        EXPECT_EQ(remaining, ~CK_ULONG(0));
        EXPECT_EQ(cursor, exact.get()) << "the cursor stays where it was";
    }
}

// GetBytes works in two passes. With a null output it only stores the encoded size in length; with
// an output it checks length as the room available.
TEST(ObjectAttribute, EncodesRecords)
{
    CK_ULONG privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE cls{CKA_CLASS, &privateKey, sizeof(privateKey)};
    CK_ULONG length = 0;
    ASSERT_TRUE(CP11ObjectAttribute::GetBytes(&cls, nullptr, &length));
    // 12 is the 8-byte header plus a 4-byte integer: an 8-byte CK_ULONG is stored in 4 bytes.
    EXPECT_EQ(length, 12u) << "without an output only the size";
    Bytes out(12);
    ASSERT_TRUE(CP11ObjectAttribute::GetBytes(&cls, out.data(), &length));
    EXPECT_EQ(out, test::HexBytes("00 00 00 00 04 00 00 00 03 00 00 00"));

    // Only the low 32 bits of an integer are stored.
    CK_ULONG wide = 0x1234567800000800UL;
    CK_ATTRIBUTE bits{CKA_MODULUS_BITS, &wide, sizeof(wide)};
    ASSERT_TRUE(CP11ObjectAttribute::GetBytes(&bits, out.data(), &length));
    EXPECT_EQ(out, test::HexBytes("21 01 00 00 04 00 00 00 00 08 00 00"));

    unsigned char yes = 1;
    CK_ATTRIBUTE token{CKA_TOKEN, &yes, 1};
    // A byte attribute encodes as its header plus ulValueLen raw bytes: 8 + 1 = 9.
    Bytes record(9);
    length = 9;
    ASSERT_TRUE(CP11ObjectAttribute::GetBytes(&token, record.data(), &length));
    EXPECT_EQ(record, test::HexBytes("01 00 00 00 01 00 00 00 01"));

    // A null value with length 0 is accepted and gives a bare header whose length field is 0.
    // length then reports 8.
    CK_ATTRIBUTE empty{CKA_LABEL, nullptr, 0};
    length = 8;
    ASSERT_TRUE(CP11ObjectAttribute::GetBytes(&empty, record.data(), &length));
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), test::HexBytes("03 00 00 00 00 00 00 00"));
    EXPECT_EQ(length, 8u);
}

// Every refusal must return false, write nothing over the 0xAA guard bytes and leave length at the
// room given. The room is one byte short where the test probes size: 11 < 12 for an integer, 12 <
// 13 for the 5-byte label.
TEST(ObjectAttribute, EncodingRefusals)
{
    Bytes guard(16, 0xAA);
    CK_ULONG three = 3;
    unsigned char label[5] = {'l', 'a', 'b', 'e', 'l'};
    std::vector<unsigned char> big(0x10000, 0x41);
    // A 4-byte integer, so ulValueLen differs from sizeof(CK_ULONG), which encoding an integer
    // type refuses.
    uint32_t narrow = 3;
    struct Case {
        const char* name;
        CK_ATTRIBUTE attribute;
        CK_ULONG room;
    };
    const Case cases[] = {
        {"integer, 11 bytes of room", {CKA_CLASS, &three, sizeof(three)}, 11},
        {"label, one byte short", {CKA_LABEL, label, 5}, 12},
        {"value over 65535 bytes", {CKA_VALUE, big.data(), CK_ULONG(big.size())}, 16},
        {"null value with a length", {CKA_VALUE, nullptr, 4}, 16},
        {"integer in 4 bytes", {CKA_KEY_TYPE, &narrow, sizeof(narrow)}, 16},
        {"integer without a value", {CKA_CLASS, nullptr, 8}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_ULONG length = c.room;
        Bytes out = guard;
        EXPECT_FALSE(CP11ObjectAttribute::GetBytes(&c.attribute, out.data(), &length));
        EXPECT_EQ(out, guard) << "nothing written";
        EXPECT_EQ(length, c.room);
    }
    CK_ULONG length = 0;
    // A null attribute is refused even in the size-only pass.
    EXPECT_FALSE(CP11ObjectAttribute::GetBytes(nullptr, nullptr, &length));
}

// Only these integer types are encoded as 4-byte numbers. The types in the second list go through
// as raw bytes, CKA_VALUE_LEN included.
TEST(ObjectAttribute, IntegerValuedTypes)
{
    for (CK_ULONG type : {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS_BITS})
        EXPECT_TRUE(CP11ObjectAttribute::IsULongValue(type)) << type;
    for (CK_ULONG type : {CKA_VALUE_LEN, CKA_TOKEN, CKA_VENDOR_KEY_NUMBER, CKA_MODULUS})
        EXPECT_FALSE(CP11ObjectAttribute::IsULongValue(type)) << type;
}

} // namespace
