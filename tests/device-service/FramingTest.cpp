// When a command is complete: the ISO 7816-4 forms and the service requests.
#include "Apdu.h"
#include "CommandFramer.h"
#include "DeviceServiceProcess.h"
#include "ServiceBytes.h"

#include <gtest/gtest.h>

namespace {

using devsvc::Apdu;
using devsvc::CommandFramer;
using test::HexBytes;
using test::operator+;

TEST(Apdu, CasesByLength)
{
    struct Case {
        const char* bytes;
        Apdu::Status status;
        bool hasData;
        size_t dataLength;
        bool hasLe;
        uint32_t ne;
        bool extended;
    } cases[] = {
        {"00 A4 00", Apdu::Status::Incomplete, false, 0, false, 0, false},
        {"00 A4 00 00", Apdu::Status::Complete, false, 0, false, 0, false},                     // case 1
        {"00 B0 00 00 10", Apdu::Status::Complete, false, 0, true, 16, false},                  // case 2
        {"F0 F6 00 00 00", Apdu::Status::Complete, false, 0, true, 256, false},                 // Le 00 = 256
        {"00 A4 00 00 02 A3", Apdu::Status::Incomplete, false, 0, false, 0, false},
        {"00 A4 00 00 02 A3 10", Apdu::Status::Complete, true, 2, false, 0, false},             // case 3
        {"00 A4 00 00 02 A3 10 00", Apdu::Status::Complete, true, 2, true, 256, false},         // case 4
        {"00 A4 00 00 02 A3 10 00 00", Apdu::Status::Malformed, false, 0, false, 0, false},
        {"00 B0 00 00 00 00", Apdu::Status::Incomplete, false, 0, false, 0, false},
        {"00 B0 00 00 00 01 00", Apdu::Status::Complete, false, 0, true, 256, true},            // case 2E
        {"00 B0 00 00 00 00 00", Apdu::Status::Complete, false, 0, true, 65536, true},
        {"00 D6 00 00 00 00 02 AA", Apdu::Status::Incomplete, false, 0, false, 0, true},
        {"00 D6 00 00 00 00 02 AA BB", Apdu::Status::Complete, true, 2, false, 0, true},        // case 3E
        {"00 D6 00 00 00 00 02 AA BB 01", Apdu::Status::Incomplete, false, 0, false, 0, true},  // half an Le
        {"00 D6 00 00 00 00 02 AA BB 01 00", Apdu::Status::Complete, true, 2, true, 256, true}, // case 4E
        {"00 D6 00 00 00 00 02 AA BB 01 00 00", Apdu::Status::Malformed, false, 0, false, 0, true},
        {"00 D6 00 00 00 00 00 AA", Apdu::Status::Malformed, false, 0, false, 0, true},         // extended Lc 0
    };
    for (const Case& c : cases) {
        Apdu apdu;
        ASSERT_EQ(Apdu::Parse(HexBytes(c.bytes), apdu), c.status) << c.bytes;
        if (c.status != Apdu::Status::Complete)
            continue;
        EXPECT_EQ(apdu.hasData, c.hasData) << c.bytes;
        EXPECT_EQ(apdu.data.size(), c.dataLength) << c.bytes;
        EXPECT_EQ(apdu.hasLe, c.hasLe) << c.bytes;
        EXPECT_EQ(apdu.ne, c.ne) << c.bytes;
        EXPECT_EQ(apdu.extended, c.extended) << c.bytes;
    }
}

TEST(Apdu, LongestCommandAndBeyond)
{
    test::ByteString longest = HexBytes("00 D6 00 00 00 FF FF") + test::ByteString(65535, 1);
    Apdu apdu;
    EXPECT_EQ(Apdu::Parse(longest, apdu), Apdu::Status::Complete);
    longest.insert(longest.end(), {0x00, 0x00});
    EXPECT_EQ(Apdu::Parse(longest, apdu), Apdu::Status::Complete);
    longest.push_back(0);
    EXPECT_EQ(Apdu::Parse(longest, apdu), Apdu::Status::Malformed);
}

TEST(CommandFramer, ServiceAndSlotRequests)
{
    using S = CommandFramer::Status;
    const auto service = CommandFramer::Socket::Service;
    const auto slot = CommandFramer::Socket::Slot;
    struct Case {
        CommandFramer::Socket socket;
        const char* bytes;
        S status;
    } cases[] = {
        {service, "00 00", S::Incomplete},
        {service, "00 00 02 FF", S::Incomplete},
        {service, "00 00 02 FF FF", S::Complete},
        {service, "00 00 02 FF FF FF", S::Malformed},
        {service, "04 00 09 00 00 00 00 01 00 00 00", S::Incomplete},
        {service, "04 00 09 00 00 00 00 01 00 00 00 05", S::Complete},
        {service, "A5 01", S::Complete},                  // unknown: answered as such
        {service, "11", S::Incomplete},
        {service, "11 11 00", S::Complete},               // needs a slot: answered with an error
        {slot, "11 11", S::Incomplete},
        {slot, "11 11 05", S::Complete},
        {slot, "11 11 01 00 02", S::Incomplete},
        {slot, "11 11 01 00 02 00 00", S::Complete},
        {slot, "11 11 04", S::Incomplete},
        {slot, "11 11 04 00", S::Complete},
        {slot, "11 11 0B 00 00 00 01 00 00 00", S::Incomplete},
        {slot, "11 11 0B 00 00 00 01 00 00 00 02", S::Complete},
        {slot, "11 11 08 00", S::Malformed},
        {slot, "11 11 7F", S::Complete},                  // unknown code
        {slot, "11 22 00 00", S::Complete},               // a token command of class 11
        {slot, "00 00 02 FF FF", S::Complete},            // on a slot: an APDU (case 3)
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandFramer::Check(c.socket, HexBytes(c.bytes)), c.status) << c.bytes;

    test::ByteString save = HexBytes("11 11 06") + test::ByteString(55, 0);
    EXPECT_EQ(CommandFramer::Check(slot, save), S::Incomplete);
    save.push_back(0);
    EXPECT_EQ(CommandFramer::Check(slot, save), S::Complete);
}

} // namespace
