// What the token core writes to its log: every exchange but the polled event
// wait, no secrets, and failed exports marked as such.
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "ScriptedService.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Kavix;
using test::Answer;
using test::ScriptedService;

namespace {

// Returns the whole token log; each test and each loop case unlinks the file first, so the text
// holds only what the calls since then wrote.
std::string Log() { return test::ReadFile(ZEL::Paths::kTokenLog); }

struct TokenLog : ::testing::Test {
    // Removing the log before every test keeps lines from earlier tests out of the searches below.
    void SetUp() override { ::unlink(ZEL::Paths::kTokenLog); }
};

TEST_F(TokenLog, EventWaitLeavesNoLinesOtherCommandsDo)
{
    // Commands whose first byte is 0x04 get one fixed answer. Every other command gets a reply
    // whose bytes 00 00 00 07 come back as the context checked below.
    ScriptedService service(ScriptedService::SlotPath(0), [](const test::Bytes& c) {
        return c[0] == 0x04 ? Answer("08 00 00 90 00") : Answer("01 00 04 00 00 00 07 90 00");
    });
    _KAVIX_EVENT_INFO event{};
    uint32_t offset = 0;
    // Five polls each return KAVIX_ERR_NO_EVENT, and the log must still be empty after all of
    // them.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(KavixT_WaitForEvent(1, 0, &event, &offset), KAVIX_ERR_NO_EVENT);
    EXPECT_EQ(Log(), "");

    uint32_t context = 0;
    ASSERT_EQ(KavixT_ContextInit(&context), 0);
    EXPECT_EQ(context, 7u);
    std::string log = Log();
    EXPECT_NE(log.find("<Function KavixT_ContextInit Entry>"), std::string::npos);
    EXPECT_NE(log.find("<Function CKavixSocketIns Execute Entry>"), std::string::npos);
    // A trace line gives the slot, the byte count in hex and the bytes, each followed by a space.
    // Here the count is 5 for "07 00 02 FF FF".
    EXPECT_NE(log.find("Send Data to Slot id :0(0x00000005):\t07 00 02 FF FF \n"), std::string::npos) << log;
    // The reply is traced whole: 9 bytes, its status word 90 00 included.
    EXPECT_NE(log.find("Recv Data From Slot id :0(0x00000009):\t01 00 04 00 00 00 07 90 00 \n"), std::string::npos);
    EXPECT_NE(log.find("<Function KavixT_ContextInit Leave> OK"), std::string::npos);
    // The polled command's bytes must not show up even after other commands have started writing
    // the log.
    EXPECT_EQ(log.find("04 00 09"), std::string::npos);
}

TEST_F(TokenLog, SensitiveCommandsShowOnlyHeaderAndStatus)
{
    ScriptedService service(ScriptedService::SlotPath(2), [](const test::Bytes&) {
        return Answer("C1 C2 C3 C4 C5 C6 90 00");
    });
    struct Case {
        const char* command;
    };
    // Each command is sent on its own against a fresh log, and the service replies C1 to C6 then
    // 90 00 to every one of them.
    const char* commands[] = {
        "11 11 06 B1 B2 B3 B4 B5 B6",       // PIN record to the service
        "11 11 07",                         // PIN record back
        "84 20 00 01 08 B1 B2 B3 B4 B5 B6 B7 B8", // VERIFY
        "00 20 00 01 06 B1 B2 B3 B4 B5 B6", // VERIFY with another class
        "80 5E 00 00 06 B1 B2 B3 B4 B5 B6", // reload PIN
        "E0 2A 80 86 04 B1 B2 B3 B4",       // decryption
        "E0 48 00 00 04 B1 B2 B3 B4",       // key import
        "00 8A 01 83 20 B1 B2 B3 B4",       // symmetric engine key set-up
        "E0 2A 86 80 04 B1 B2 B3 B4",       // encryption of a key
        "E0 2A C6 C0 00 04 B1 B2 B3 B4",    // wrapped-key processing
        "00 84 00 00 08",                   // random bytes (the reply)
    };
    for (const char* text : commands) {
        ::unlink(ZEL::Paths::kTokenLog);
        test::Bytes command = test::HexBytes(text);
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 2);
        ASSERT_EQ(channel.Execute(command.data(), uint32_t(command.size())), 0x9000);
        std::string log = Log();
        // No payload byte (B1 and on) and no reply data byte (C1 and on) may be logged. The status
        // word and the command's first three bytes must be.
        EXPECT_EQ(log.find("B1"), std::string::npos) << text << "\n" << log;
        EXPECT_EQ(log.find("C1"), std::string::npos) << text << "\n" << log;
        EXPECT_NE(log.find("90 00"), std::string::npos) << text;
        // HexText of the command's first three bytes is the header form the trace uses, e.g. "84
        // 20 00" for the VERIFY case.
        EXPECT_NE(log.find(test::HexText(test::Bytes(command.begin(), command.begin() + 3))), std::string::npos)
            << text;
    }
}

// Signatures and other results of the token's security operations are
// traced with their length and status word; the command stays readable.
TEST_F(TokenLog, SecurityOperationRepliesShowOnlyLengthAndStatus)
{
    ScriptedService service(ScriptedService::SlotPath(2), [](const test::Bytes&) {
        return Answer("C1 C2 C3 C4 C5 C6 90 00");
    });
    for (const char* text : {"E0 2A 9E 9A 00", "E0 2A EE 9A 00"}) {
        ::unlink(ZEL::Paths::kTokenLog);
        test::Bytes command = test::HexBytes(text);
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 2);
        ASSERT_EQ(channel.Execute(command.data(), uint32_t(command.size())), 0x9000);
        const std::string log = Log();
        // The command itself is logged in full, followed by a space and a newline.
        EXPECT_NE(log.find(std::string(text) + " \n"), std::string::npos) << log;
        EXPECT_EQ(log.find("C1"), std::string::npos) << text << "\n" << log;
        // The 8 reply bytes are six of data plus the status word; only the 2 status bytes are
        // printed.
        EXPECT_NE(log.find("(status of 8 bytes)(0x00000002):\t90 00"), std::string::npos) << log;
    }
}

// The private object blocks hold private objects, secret keys among them:
// their reads and writes are traced without data, other files' in full.
TEST_F(TokenLog, PrivateObjectBlocksAreTracedWithoutData)
{
    ScriptedService service(ScriptedService::SlotPath(2), [](const test::Bytes& c) {
        // A command whose second byte is 0xB0 gets four data bytes and 90 00; every other command
        // gets 90 00 only.
        return c[1] == 0xB0 ? Answer("C1 C2 C3 C4 90 00") : Answer("90 00");
    });
    const unsigned char data[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    unsigned char out[4];
    {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 2);
        ASSERT_EQ(channel.Kavix_ReadBin(FILE_PRIVATE_BLOCKS, 0, 4, out), 0);
        // The update passes file 0 right after the private blocks were read, and the checks below
        // expect its data bytes to stay out of the log too.
        channel.Kavix_UpdateBin(0, 0, 4, data);
    }
    std::string log = Log();
    EXPECT_EQ(log.find("B1"), std::string::npos) << log;
    EXPECT_EQ(log.find("C1"), std::string::npos) << log;
    // The selecting command for the private file still appears in full.
    EXPECT_NE(log.find("00 A4 00 00 02 A3 13"), std::string::npos) << log;

    ::unlink(ZEL::Paths::kTokenLog);
    {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 2);
        ASSERT_EQ(channel.Kavix_ReadBin(FILE_PUBLIC_BLOCKS, 0, 4, out), 0);
        channel.Kavix_UpdateBin(0, 0, 4, data);
    }
    log = Log();
    // With the public blocks selected, both the read reply and the D6 update command are logged
    // with their data.
    EXPECT_NE(log.find("C1 C2 C3 C4 90 00"), std::string::npos) << log;
    EXPECT_NE(log.find("00 D6 00 00 04 B1 B2 B3 B4"), std::string::npos) << log;
}

TEST_F(TokenLog, FailedExportsLeaveAnErrorLine)
{
    _S_DEV_CONFIG record{};
    // No scripted service is running here, so the call fails with 0x8010002E. The leave line
    // prints that code in lower-case hex.
    EXPECT_EQ(KavixT_GetDeviceInfo(6, 0xE0000, &record), 0x8010002E);
    EXPECT_NE(Log().find("<Function KavixT_GetDeviceInfo Leave> Error!!!=0x8010002e("), std::string::npos) << Log();

    ::unlink(ZEL::Paths::kTokenLog);
    // A null record makes the call throw CVYRException, and the thrown code is still written on
    // the leave line.
    EXPECT_THROW(KavixT_GetDeviceInfo(6, 0xE0000, nullptr), CVYRException);
    EXPECT_NE(Log().find("<Function KavixT_GetDeviceInfo Leave> Error!!!=0xe0110001("), std::string::npos);
}

} // namespace
