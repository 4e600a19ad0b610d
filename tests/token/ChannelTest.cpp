// The channel: socket names, reply forms, transport failures, reply bounds.
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "ScriptedService.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using Kavix::CKavixSocketIns;
using Kavix::CSlotAutoConnectAndLock;
using test::Answer;
using test::HexBytes;
using test::ScriptedService;

namespace {

TEST(Channel, SocketNames)
{
    CKavixSocketIns channel;
    channel.Init(0);
    EXPECT_STREQ(channel.GetSocketPath(), "/tmp/.VYR_MPHVX.sock");
    channel.Init(3);
    EXPECT_STREQ(channel.GetSocketPath(), "/tmp/.VYR_MPHVX_3.sock");
    EXPECT_EQ(channel.GetSlotID(), 3u);
}

TEST(Channel, ReplyForms)
{
    struct Case {
        const char* reply;
        int64_t result;
        int64_t errorNo;
        uint32_t length;
    };
    const Case cases[] = {
        {"90 00", 0x9000, 0xE0E09000, 0},
        {"00 00 01 02 90 00", 0x9000, 0xE0E09000, 4},
        {"80 10 00 2E FF FF", -1, 0x8010002E, 0},
        {"63 C2", 0x63C2, 0xE0E063C2, 0},
        {"01 02 6A 82", 0x6A82, 0xE0E06A82, 2},
        {"90", -1, Kavix::KAVIX_ERR_INVAILDDATA, 0}, // shorter than a status word
        {"00 00 00 00 FF FE", 0xFFFE, 0xE0E0FFFE, 4},
    };
    for (const Case& c : cases) {
        ScriptedService service(ScriptedService::SlotPath(3), [&](const test::Bytes&) { return Answer(c.reply); });
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 3);
        const unsigned char command[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
        EXPECT_EQ(channel.Execute(command, sizeof(command)), c.result) << c.reply;
        EXPECT_EQ(channel.GetErrNo(), c.errorNo) << c.reply;
        EXPECT_EQ(channel.GetLength(), c.length) << c.reply;
        EXPECT_EQ(service.Commands().at(0), test::Bytes(command, command + sizeof(command)));
    }
}

TEST(Channel, TransportFailuresSetTheErrorNumber)
{
    const unsigned char command[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    {
        // No socket for the slot: the token is absent; nothing is sent.
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 5);
        EXPECT_EQ(channel.GetSocketID(), 0u);
        EXPECT_EQ(channel.Execute(command, sizeof(command)), -1);
        EXPECT_EQ(channel.GetErrNo(), Kavix::KAVIX_ERR_TOKEN_ABSENT);
    }
    {
        // No service at all.
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 0);
        EXPECT_EQ(channel.Execute(command, sizeof(command)), -1);
        EXPECT_EQ(channel.GetErrNo(), Kavix::KAVIX_ERR_FAILED);
    }
    {
        // The peer closes before answering.
        ScriptedService service(ScriptedService::SlotPath(2), [](const test::Bytes&) { return test::CloseWithoutAnswer(); });
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 2);
        EXPECT_EQ(channel.Execute(command, sizeof(command)), -1);
        EXPECT_EQ(channel.GetErrNo(), Kavix::KAVIX_ERR_FAILED);
    }
}

// A stand-in service run by user 65534 on the service socket and the socket
// of slot 1, as another local user could plant them. It accepts every
// connection and counts the bytes that reach it; Finish() gives the count.
class ForeignService {
public:
    ForeignService()
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_done) != 0)
            throw std::runtime_error("pipe");
        const std::string paths[] = {ScriptedService::SlotPath(0), ScriptedService::SlotPath(1)};
        for (const std::string& path : paths)
            ::unlink(path.c_str());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(m_done[1]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(255);
            pollfd fds[3] = {{m_done[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
            for (int i = 0; i < 2; ++i) {
                int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", paths[i].c_str());
                if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                    ::listen(listener, 8) != 0 || ::chmod(paths[i].c_str(), 0777) != 0)
                    ::_exit(254);
                fds[i + 1].fd = listener;
            }
            (void)!::write(ready[1], "r", 1);
            int bytes = 0;
            while (::poll(fds, 3, -1) > 0 && !(fds[0].revents & (POLLIN | POLLHUP))) {
                for (int i = 1; i < 3; ++i) {
                    if (!(fds[i].revents & POLLIN))
                        continue;
                    int client = ::accept(fds[i].fd, nullptr, nullptr);
                    char chunk[256];
                    ssize_t n;
                    pollfd wait{client, POLLIN, 0};
                    while (::poll(&wait, 1, 2000) > 0 && (n = ::read(client, chunk, sizeof chunk)) > 0)
                        bytes += int(n);
                    ::close(client);
                }
            }
            ::_exit(bytes > 200 ? 200 : bytes);
        }
        ::close(m_done[0]);
        char go = 0;
        if (::read(ready[0], &go, 1) != 1)
            throw std::runtime_error("the foreign service did not start");
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The bytes that reached the service (capped at 200), or 255/254 for a set-up failure.
    int Finish()
    {
        ::close(m_done[1]);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_done[2] = {-1, -1};
};

TEST(Channel, ServicesOfOtherUsersGetNoBytes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a service as another user";
    ::unlink(ZEL::Paths::kTokenLog);
    ForeignService foreign;
    // The exports return the channel's connection error or throw it.
    auto code = [](auto call) -> int64_t {
        try {
            return call();
        } catch (const Kavix::CVYRException& e) {
            return e.GetCode();
        }
    };
    uint32_t slots[4];
    uint32_t count = 4;
    EXPECT_EQ(code([&] { return KavixT_GetSlotList(0, slots, &count); }), Kavix::KAVIX_ERR_FAILED);
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    EXPECT_EQ(code([&] { return KavixT_GetDeviceInfo(1, 0xE0000, &record); }), Kavix::KAVIX_ERR_FAILED);
    const unsigned char pin[] = "12345678";
    EXPECT_EQ(code([&] { return KavixT_Login(1, 2, pin, 8); }), Kavix::KAVIX_ERR_FAILED);
    EXPECT_EQ(foreign.Finish(), 0) << "not a byte may reach another user's service";
    const std::string log = test::ReadFile(ZEL::Paths::kTokenLog);
    EXPECT_NE(log.find("/tmp/.VYR_MPHVX.sock is served by user 65534, neither this user nor root: refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("/tmp/.VYR_MPHVX_1.sock is served by user 65534"), std::string::npos) << log;
}

TEST(Channel, GetDataStaysInsideTheReply)
{
    ScriptedService service(ScriptedService::SlotPath(3), [](const test::Bytes&) { return Answer("0A 0B 0C 0D 90 00"); });
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 3);
    const unsigned char command[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
    ASSERT_EQ(channel.Execute(command, sizeof(command)), 0x9000);
    unsigned char out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(channel.GetData(out, 1, 3));
    EXPECT_EQ(test::Bytes(out, out + 4), HexBytes("0B 0C 0D EE"));
    EXPECT_FALSE(channel.GetData(out, 2, 3));
    EXPECT_FALSE(channel.GetData(out, 0xFFFFFFFFu, 2)); // no wrap-around
    EXPECT_EQ(out[0], 0x0B);
    uint32_t length = 0;
    channel.GetAllData(out, &length);
    EXPECT_EQ(length, 4u);
}

TEST(Channel, FileCommandsInShortAndExtendedForms)
{
    test::Bytes file(600);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<unsigned char>(i * 7);
    ScriptedService service(ScriptedService::SlotPath(4), [&](const test::Bytes& c) {
        if (c[1] == 0xA4)
            return Answer("90 00");
        if (c[1] == 0xB0) {
            size_t offset = size_t(c[2]) << 8 | c[3];
            size_t length = c.size() == 5 ? c[4] : (size_t(c[5]) << 8 | c[6]);
            test::Bytes reply(file.begin() + long(offset), file.begin() + long(offset + length));
            reply.push_back(0x90);
            reply.push_back(0x00);
            return test::ScriptedService::Reply{reply, false};
        }
        return Answer("90 00");
    });
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 4);
    unsigned char out[600];
    ASSERT_EQ(channel.Kavix_ReadBin(0xA311, 10, 300, out), 0);
    EXPECT_EQ(test::Bytes(out, out + 300), test::Bytes(file.begin() + 10, file.begin() + 310));
    ASSERT_EQ(channel.Kavix_ReadBin(0, 0, 255, out), 0);
    unsigned char data[300] = {1, 2, 3};
    channel.Kavix_UpdateBin(0xA312, 0x0102, 3, data);
    channel.Kavix_UpdateBin(0, 0, 300, data);
    // Writes are cut so that each command fits the token's 8192 bytes.
    test::Bytes big(9000, 0x5A);
    channel.Kavix_UpdateBin(0, 0x100, uint32_t(big.size()), big.data());
    auto commands = service.Commands();
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[6].size(), 7u + 8185u);
    EXPECT_EQ(test::Bytes(commands[6].begin(), commands[6].begin() + 7), HexBytes("00 D6 01 00 00 1F F9"));
    EXPECT_EQ(commands[7].size(), 7u + 815u);
    EXPECT_EQ(test::Bytes(commands[7].begin(), commands[7].begin() + 7), HexBytes("00 D6 20 F9 00 03 2F"));
    EXPECT_EQ(commands[0], HexBytes("00 A4 00 00 02 A3 11"));
    EXPECT_EQ(commands[1], HexBytes("00 B0 00 0A 00 01 2C"));
    EXPECT_EQ(commands[2], HexBytes("00 B0 00 00 FF"));
    EXPECT_EQ(commands[3], HexBytes("00 A4 00 00 02 A3 12"));
    EXPECT_EQ(commands[4], HexBytes("00 D6 01 02 03 01 02 03"));
    ASSERT_EQ(commands[5].size(), 307u);
    EXPECT_EQ(test::Bytes(commands[5].begin(), commands[5].begin() + 8), HexBytes("00 D6 00 00 00 01 2C 01"));
}

TEST(Channel, ReadsOfAnotherLengthAndFailedSelect)
{
    std::string answer;
    ScriptedService service(ScriptedService::SlotPath(4), [&](const test::Bytes& c) {
        if (c[1] == 0xA4)
            return Answer(c[6] == 0x10 ? "90 00" : "6A 82");
        return Answer(answer);
    });
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 4);
    unsigned char out[4];
    // Four bytes asked for: two, or six, are not the answer.
    for (const char* reply : {"01 02 90 00", "01 02 03 04 05 06 90 00"}) {
        answer = reply;
        EXPECT_EQ(channel.Kavix_ReadBin(0xA310, 0, 4, out), Kavix::KAVIX_ERR_INVAILDDATA) << reply;
    }
    answer = "01 02 03 04 90 00";
    EXPECT_EQ(channel.Kavix_ReadBin(0xA310, 0, 4, out), 0);
    try {
        channel.Kavix_ReadBin(0xA311, 0, 4, out);
        FAIL() << "a failed SELECT throws";
    } catch (const Kavix::CVYRException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0E06A82);
    }
}

// Token commands sent under a kept slot state (11 11 0F): they come back as
// the reply of the last one that ran when the service ran them; otherwise
// nothing ran and the caller learns so, and a service that does not take
// such requests is not asked again.
TEST(Channel, CommandsUnderAKeptState)
{
    const Kavix::SlotState kept{true, 0x0102030405060708ULL, 0x1112131415161718ULL, 3};
    const std::string keptHex = "01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18 00 00 00 03";
    const std::string movedHex = "01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 19 00 00 00 03";
    struct Case {
        const char* what;
        std::string reply;
        int64_t result;
        int64_t errorNo;
        uint32_t ran;     // of the two commands
        const char* data; // the reply the caller sees
        bool askAgain;    // whether the next commands may go under a state again
    };
    const Case cases[] = {
        {"in step", keptHex + " 02 5D 4D 90 00", 0x9000, 0xE0E09000, 2, "5D 4D", true},
        {"in step, the first refused", keptHex + " 01 6A 82", 0x6A82, 0xE0E06A82, 1, "", true},
        {"the state moved", movedHex + " 00 90 00", -1, Kavix::KAVIX_ERR_STATE_MOVED, 0, "", true},
        {"a service without such requests", "E0 11 00 03 FF FF", -1, Kavix::KAVIX_ERR_STATE_MOVED, 0, "", false},
        {"an answer too short for a state", "6D 00", -1, Kavix::KAVIX_ERR_STATE_MOVED, 0, "", false},
        {"more commands ran than were sent", keptHex + " 03 90 00", -1, Kavix::KAVIX_ERR_INVAILDDATA, 0, "", true},
    };
    const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12};
    const unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    const unsigned char* commands[] = {select, read};
    const uint32_t lengths[] = {sizeof(select), sizeof(read)};
    unsigned slot = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++slot; // what a slot's service refused is remembered for that slot
        ScriptedService service(ScriptedService::SlotPath(slot), [&](const test::Bytes& command) {
            return Answer(command[0] == 0x11 ? c.reply : "90 00");
        });
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        ASSERT_TRUE(channel.RunNextIfState(kept));
        uint32_t ran = 9;
        EXPECT_EQ(channel.ExecuteChain(commands, lengths, 2, &ran), c.result);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(channel.GetErrNo(), c.errorNo);
        EXPECT_EQ(test::Bytes(channel.GetData(), channel.GetData() + channel.GetLength()), HexBytes(c.data));
        EXPECT_EQ(channel.Execute(read, sizeof(read)), 0x9000) << "the next command goes as it is";
        EXPECT_EQ(channel.RunNextIfState(kept), c.askAgain);
        const std::vector<test::Bytes> sent = service.Commands();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], HexBytes("11 11 0F " + keptHex + " 02 00 07 00 A4 00 00 02 A3 12 00 05 00 B0 00 00 02"));
        EXPECT_EQ(sent[1], HexBytes("00 B0 00 00 02"));
    }

    // Without a kept state the commands go one by one, as far as they succeed.
    ScriptedService service(ScriptedService::SlotPath(slot + 1), [&](const test::Bytes& command) {
        return Answer(command[1] == 0xA4 ? "6A 82" : "90 00");
    });
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot + 1);
    uint32_t ran = 9;
    EXPECT_EQ(channel.ExecuteChain(commands, lengths, 2, &ran), 0x6A82);
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(service.Commands(), std::vector<test::Bytes>{HexBytes("00 A4 00 00 02 A3 12")});
}

} // namespace
