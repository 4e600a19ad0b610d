// The device record fields the manager shows, from hand-made records: the
// serial never runs past its 16 bytes, labels lose trailing blanks but keep
// a full 32 bytes, the capacity adds both memories, and the factory-PIN rule.
#include "DeviceRecordFields.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a zeroed record with its size field set. The serial and label bytes are copied to the
// field offsets ManagerRecord gives, with no terminator added.
_S_DEV_CONFIG Record(const char* serial, size_t serialLength, const char* label, size_t labelLength)
{
    _S_DEV_CONFIG record;
    std::memset(&record, 0, sizeof(record));
    record.ulSize = sizeof(record);
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    // 'X' bytes after the 16-byte serial expose any reader that runs past the field: a
    // 16-character serial has no NUL, and an overrun would show X in the display.
    std::memset(bytes + ManagerRecord::kSerial + 16, 'X', 20); // whatever follows the serial field
    std::memcpy(bytes + ManagerRecord::kSerial, serial, serialLength);
    // The label field is space-padded to 32 bytes, so shorter labels test trimming of trailing
    // blanks.
    std::memset(bytes + ManagerRecord::kLabel, ' ', 32);
    std::memcpy(bytes + ManagerRecord::kLabel, label, labelLength);
    return record;
}

// The 32-character label fills the field with no terminator and must come back whole. The embedded
// NUL in "Cut\0after" ends the label at "Cut".
TEST(DeviceRecordFields, SerialAndLabelTable)
{
    const struct {
        const char* serial;
        size_t serialLength;
        const char* label;
        size_t labelLength;
        const char* display;
    } cases[] = {
        {"VT01", 4, "Mine", 4, "SN:VT01 LABEL:Mine"},
        {"ABCDEFGHIJKLMNOP", 16, "Spaces   ", 9, "SN:ABCDEFGHIJKLMNOP LABEL:Spaces"},
        {"S1", 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32, "SN:S1 LABEL:ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        {"S2", 2, "Cut\0after", 9, "SN:S2 LABEL:Cut"},
        {"", 0, "", 0, "SN: LABEL:"},
    };
    for (const auto& c : cases) {
        const _S_DEV_CONFIG record = Record(c.serial, c.serialLength, c.label, c.labelLength);
        EXPECT_EQ(DisplayString(record).toStdString(), c.display);
    }
}

TEST(DeviceRecordFields, CapacityTriesAndFactoryPin)
{
    _S_DEV_CONFIG record = Record("S", 1, "L", 1);
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    // 0x00018000 is 98304 and 0xFFFFFFF0 is 4294967280. Their sum, 4295065584, is above 2^32, so a
    // 32-bit add would wrap to 98288.
    const uint32_t publicMemory = 0x00018000, privateMemory = 0xFFFFFFF0; // the sum needs more than 32 bits
    std::memcpy(bytes + ManagerRecord::kTotalPublicMemory, &publicMemory, 4);
    std::memcpy(bytes + ManagerRecord::kTotalPrivateMemory, &privateMemory, 4);
    EXPECT_EQ(CapacityText(record).toStdString(), "4295065584 (bytes)");

    const struct {
        unsigned char factory;
        unsigned char tries;
        bool defaultPin;
    } pins[] = {{1, 6, true}, {0, 6, false}, {1, 0, false}, {0, 0, false}};
    // The factory PIN counts as still set only when the factory flag is nonzero and tries remain.
    // Tries of 0 make it false even with the flag set.
    for (const auto& p : pins) {
        bytes[ManagerRecord::kFactoryPinSet] = p.factory;
        bytes[ManagerRecord::kUserPinTries] = p.tries;
        EXPECT_EQ(checkDefaultPin(&record), p.defaultPin) << int(p.factory) << "/" << int(p.tries);
        EXPECT_EQ(UserPinTries(record), p.tries);
    }
    // A null record is answered false, not dereferenced.
    EXPECT_FALSE(checkDefaultPin(nullptr));
}

} // namespace
