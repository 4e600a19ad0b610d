// Confirmation on the token: the result mapping, the signing callback's
// commands, the GBK check, and the end-wait command after a failed
// confirmation through the daemon.
#include "ButtonConfirm.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "ScriptedService.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Kavix;

namespace {

TEST(Confirm, FailureMapping)
{
    struct Case {
        uint32_t result;
        int64_t code;
    };
    const Case cases[] = {
        {0xE011F001, 0xE011F001}, {0xE011F002, 0xE011000F}, {0xA0126983, 0xE0E06983},
        // The poll lost the token (pulled out): the token is gone, not a status 0008.
        {0xA0120008, 0x8010002E}, {0x8010002E, 0x8010002E}, {0xE011FFFF, 0xE011FFFF}, {0x12345678, 0xE011FFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapConfirmFailure(c.result), c.code) << std::hex << c.result;
}

TEST(Confirm, GbkText)
{
    struct Case {
        test::Bytes text;
        bool gbk;
    };
    const Case cases[] = {
        {{'a', 'b'}, true}, {{0xB0, 0xA1}, true}, {{0x81, 0x40}, true}, {{0x81, 0x3F}, false},
        {{0x81}, false}, {{'a', 0x81}, false}, {{0x80, 0x41}, false}, {{0xFF, 0x41}, false},
        {{0x81, 0x7F}, false}, {{0x81, 0xFE}, true}, {{0x81, 0xFF}, false}, {{}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isGBK(c.text.data(), c.text.size()), c.gbk) << test::HexText(c.text);
}

TEST(Confirm, SigningCallbackCommands)
{
    struct Case {
        test::Bytes event;
        const char* sent; // nullptr: nothing is sent
        const char* reply;
        uint32_t result;
    };
    const Case cases[] = {
        {{1}, "FD 00 00 00 00", "90 01", 0xA0112002},
        {{1}, "FD 00 00 00 00", "90 00", 0},
        {{1}, "FD 00 00 00 00", "90 0C", 0xE011F001},
        {{7, 0x12, 0x34}, "EB 1E 01 E4 04 00 12 34 00", "63 C1", 0},
        {{0x81}, "FD 00 00 DA 00", "90 00", 0xA0112002},
        {{5}, nullptr, "", 0xA0112002},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        test::Bytes sent;
        std::thread token([&] {
            unsigned char buffer[64];
            ssize_t n = ::read(pair[1], buffer, sizeof(buffer));
            if (n > 0) {
                sent.assign(buffer, buffer + n);
                test::Bytes reply = test::HexBytes(c.reply);
                (void)!::write(pair[1], reply.data(), reply.size());
            }
        });
        test::Bytes event = c.event;
        EXPECT_EQ(X_ButtonCoordinate_Q6_7_Series(uint32_t(pair[0]), event.data(), uint32_t(event.size()), 0), c.result)
            << test::HexText(c.event);
        ::shutdown(pair[0], SHUT_RDWR);
        token.join();
        EXPECT_EQ(test::HexText(sent), c.sent ? c.sent : "") << test::HexText(c.event);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST(Confirm, FailedConfirmationEndsTheTokensWait)
{
    // A daemon that receives the device socket and answers "the token timed out".
    ::unlink(ZEL::Paths::kPinpadSocket);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", ZEL::Paths::kPinpadSocket);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    test::Bytes request(Pinpad::kDaemonRequestSize);
    std::thread daemon([&] {
        int client = ::accept(listener, nullptr, nullptr);
        uint32_t work = 0;
        Pinpad::Writen(client, &work, 4);
        Pinpad::Readn(client, request.data(), request.size());
        int device = -1;
        Pinpad::recvShareSocketFd(client, &device);
        if (device >= 0)
            ::close(device);
        uint32_t length = 4;
        const unsigned char result[4] = {0xE0, 0x11, 0xF0, 0x02};
        Pinpad::Writen(client, &length, 4);
        Pinpad::Writen(client, result, 4);
        ::close(client);
    });
    test::ScriptedService token(test::ScriptedService::SlotPath(5),
                                [](const test::Bytes&) { return test::Answer("90 00"); });
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 5);
    EXPECT_EQ(_PressKeyConfirm(5, channel, CONFIRM_KIND_VERIFY_PIN, 4), 0xE011000F);
    daemon.join();
    ::close(listener);
    ::unlink(ZEL::Paths::kPinpadSocket);
    ASSERT_FALSE(token.Commands().empty());
    EXPECT_EQ(test::HexText(token.Commands().back()), "FD 09 00 00 00");
    // The request: a confirmation of kind 4 for slot 5 with the tries, device socket attached.
    Pinpad::tagPinpadDaemonParam param;
    std::memcpy(&param, request.data(), sizeof(param));
    // Fields of the packed record are read by value.
    const uint32_t function = param.nFunctionType, padType = param.nPadType, option = param.padParam.dwOption,
                   slot = param.padParam.dwSlotID, timeValue = param.padParam.dwTimeValue;
    const unsigned tries = param.padParam.bRetryLeft, share = param.bShareSocket;
    EXPECT_EQ(function, 2u);
    EXPECT_EQ(padType, 999u);
    EXPECT_EQ(option, 4u);
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(tries, 4u);
    EXPECT_EQ(timeValue, 50u);
    EXPECT_EQ(share, 1u);
}

} // namespace
