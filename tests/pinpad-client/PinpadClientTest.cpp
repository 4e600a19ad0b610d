// The PIN pad client against a scripted daemon on the real socket path (the
// test runs isolated): request bytes, busy rules, reply forms, descriptor
// passing, the button poll and the daemon's owner check.
#include "ButtonCoordinate.h"
#include "PinpadDaemonClient.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Pinpad;

namespace {

using Bytes = std::vector<uint8_t>;

// A daemon that serves one connection: sends the work number, then lets the
// test's handler read the request and answer.
class ScriptedDaemon {
public:
    using Handler = std::function<void(int client)>;
    // Removes any socket left at the path so bind does not fail, then binds and listens before the
    // thread starts. A client that connects right after construction therefore waits in the
    // backlog instead of being refused.
    ScriptedDaemon(uint32_t work, Handler handler)
    {
        ::unlink(ZEL::Paths::kPinpadSocket);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, ZEL::Paths::kPinpadSocket);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        // The handler is copied into the thread, but whatever it captures by reference must
        // outlive the daemon. The destructor's join ensures this for the locals the tests capture.
        m_thread = std::thread([this, work, handler] {
            // Serves exactly one connection. When the destructor shuts the listener down, accept
            // returns a negative value and the thread ends without running the handler, so a test
            // whose client never connects still finishes.
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            // Every connection starts with the four-byte work number in host byte order. The tests
            // use 0 for an idle daemon and 1 for a busy one.
            Writen(client, &work, 4);
            if (handler)
                handler(client);
            ::close(client);
        });
    }
    // The shutdown must come before the join, because it wakes an accept that is still blocked.
    // Without it, join would hang whenever no client connected.
    ~ScriptedDaemon()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        ::unlink(ZEL::Paths::kPinpadSocket);
    }

private:
    // Stays -1 until socket() runs in the constructor.
    int m_listener = -1;
    std::thread m_thread;
};

// Frames a reply as a four-byte length in host order followed by the body. For example, {0xE0,
// 0x11, 0x00, 0x13} goes out as length 4 and then those four bytes, and an empty body sends only a
// zero length.
void Reply(int client, const Bytes& bytes)
{
    uint32_t length = uint32_t(bytes.size());
    Writen(client, &length, 4);
    Writen(client, bytes.data(), bytes.size());
}

// The slot is the only varying field, so two calls with the same slot give identical bytes. The
// first daemon test relies on this to compare what was sent.
tagPinpadDaemonParam PinRequest(uint32_t slot)
{
    tagPinpadDaemonParam request;
    request.nFunctionType = DAEMON_PIN_REQUEST;
    request.nPadType = PADPARAM_FUNC_VERIFY_PIN;
    request.padParam.dwFunction = PADPARAM_FUNC_VERIFY_PIN;
    request.padParam.dwSlotID = slot;
    request.padParam.dwUserType = 2;
    request.padParam.bMinLen = 6;
    request.padParam.bMaxLen = 20;
    request.padParam.dwOption = 2;
    request.padParam.bRetryLeft = 5;
    return request;
}

// Takes the request by value, so the caller's record is not changed. It passes -1 as the device
// socket unless one is given.
uint32_t Send(tagPinpadDaemonParam request, int deviceSocket = -1)
{
    return sendToAndRecvFromPinpadDaemon(deviceSocket, reinterpret_cast<uint8_t*>(&request), kDaemonRequestSize,
                                         false);
}

TEST(PinpadRecord, LayoutAndDefaults)
{
    tagPinpadDaemonParam request;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    EXPECT_EQ(bytes[0], 248);
    for (size_t i = 4; i < sizeof(request); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    request.padParam.bPinLen = 20;
    std::memset(request.padParam.abPin, '7', 20);
    EXPECT_EQ(bytes[39], 20);
    EXPECT_EQ(bytes[41 + 19], '7');
    EXPECT_EQ(bytes[41 + 20], 0) << "a PIN is not terminated but nothing follows it";
}

TEST(PinpadDaemon, RequestGoesOutAndTheBigEndianResultComesBack)
{
    Bytes received(kDaemonRequestSize);
    ScriptedDaemon daemon(0, [&](int client) {
        Readn(client, received.data(), received.size());
        Reply(client, {0xE0, 0x11, 0x00, 0x13});
    });
    // The four reply bytes are read as big-endian, giving 0xE0110013 on any host. The length
    // prefix, by contrast, is in host order.
    EXPECT_EQ(Send(PinRequest(7)), 0xE0110013u);
    tagPinpadDaemonParam expected = PinRequest(7);
    // Vector equality also compares sizes, so this holds only while kDaemonRequestSize is 257.
    EXPECT_EQ(received, Bytes(reinterpret_cast<uint8_t*>(&expected), reinterpret_cast<uint8_t*>(&expected) + 257));
}

// Only a four-byte body counts as a result. A five-byte body, an empty body, or a connection
// closed before any length all give DAEMON_RESULT_FAILED.
TEST(PinpadDaemon, ReplyForms)
{
    struct Case {
        Bytes reply;
        uint32_t result;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, DAEMON_RESULT_FAILED}, // five bytes
        {{}, DAEMON_RESULT_FAILED},
    };
    for (const Case& c : cases) {
        // Each iteration builds a fresh daemon that rebinds the path. Its destructor joins at the
        // end of the iteration, before the next one binds.
        ScriptedDaemon daemon(0, [&](int client) {
            Bytes request(kDaemonRequestSize);
            Readn(client, request.data(), request.size());
            Reply(client, c.reply);
        });
        EXPECT_EQ(Send(PinRequest(1)), c.result) << c.reply.size();
    }
    // A daemon that hangs up without answering.
    ScriptedDaemon daemon(0, [](int client) {
        Bytes request(kDaemonRequestSize);
        Readn(client, request.data(), request.size());
    });
    EXPECT_EQ(Send(PinRequest(1)), DAEMON_RESULT_FAILED);
}

TEST(PinpadDaemon, BusyDaemon)
{
    bool sentSomething = false;
    {
        // With work number 1 the client must give up without writing. When the client closes, the
        // one-byte recv returns 0, so sentSomething stays false.
        ScriptedDaemon daemon(1, [&](int client) {
            uint8_t byte;
            sentSomething = ::recv(client, &byte, 1, 0) > 0;
        });
        EXPECT_EQ(Send(PinRequest(1)), DAEMON_RESULT_BUSY);
    }
    // Checked outside the block so the destructor has already joined the thread that sets the
    // flag.
    EXPECT_FALSE(sentSomething);

    // A confirmation is shown in this process; without the PIN pad library it fails cleanly.
    tagPinpadDaemonParam confirm;
    confirm.nFunctionType = DAEMON_CONFIRMATION;
    confirm.nPadType = PADPARAM_PAD_CONFIRM;
    ScriptedDaemon daemon(1, nullptr);
    EXPECT_EQ(Send(confirm, -1), DAEMON_RESULT_FAILED);
}

// When a device socket is given, request byte 256 becomes 1 and the descriptor follows on the
// daemon connection. The daemon writes through its copy and the test reads from the other
// socketpair end, which proves the same socket arrived.
TEST(PinpadDaemon, DeviceSocketTravelsWithAConfirmation)
{
    int device[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, device), 0);
    uint8_t share = 0;
    ScriptedDaemon daemon(0, [&](int client) {
        Bytes request(kDaemonRequestSize);
        Readn(client, request.data(), request.size());
        share = request[256];
        int fd = -1;
        // recvShareSocketFd returns 0 on success and -1 on refusal, as the descriptor-passing test
        // below shows.
        if (recvShareSocketFd(client, &fd) == 0) {
            Writen(fd, "poll", 4); // the daemon talks to the token through it
            ::close(fd);
        }
        // The reply is sent only after the descriptor has been used, so "poll" is already buffered
        // when Send returns.
        Reply(client, {0, 0, 0, 0});
    });
    tagPinpadDaemonParam confirm;
    confirm.nFunctionType = DAEMON_CONFIRMATION;
    confirm.nPadType = PADPARAM_PAD_CONFIRM;
    EXPECT_EQ(Send(confirm, device[0]), 0u);
    EXPECT_EQ(share, 1);
    char seen[4];
    EXPECT_EQ(Readn(device[1], seen, 4), 4);
    EXPECT_EQ(std::string(seen, 4), "poll");
    ::close(device[0]);
    ::close(device[1]);
}

// Root forks a child that switches to another uid and gid and listens on the socket path. The
// client must return DAEMON_RESULT_UNTRUSTED and send nothing.
TEST(PinpadDaemon, ADaemonOfAnotherUserIsNotTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a daemon as another user";
    ::unlink(ZEL::Paths::kPinpadSocket);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes first because, once setuid to a non-root user succeeds, the process may no
        // longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(1);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, ZEL::Paths::kPinpadSocket);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4))
            _exit(2);
        ::chmod(ZEL::Paths::kPinpadSocket, 0777);
        (void)!::write(ready[1], "r", 1);
        int client = ::accept(listener, nullptr, nullptr);
        uint32_t work = 0;
        Writen(client, &work, 4);
        uint8_t byte;
        // The exit status is 0 when the client closes without sending, and 3 when at least one
        // byte arrives.
        _exit(::recv(client, &byte, 1, 0) > 0 ? 3 : 0); // 3: the client sent its request
    }
    char go;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    EXPECT_EQ(Send(PinRequest(1)), DAEMON_RESULT_UNTRUSTED);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "nothing may reach another user's daemon";
    ::unlink(ZEL::Paths::kPinpadSocket);
}

// The daemon answers with byte 1 followed by the 36-character path, without a terminator. The
// client copies only when the buffer also has room for the terminating zero, that is 37 bytes, and
// returns 1. Otherwise it returns 0 and leaves the buffer alone, which the '#' fill makes visible.
TEST(PinpadDaemon, ChosenPathThatDoesNotFitIsAFailure)
{
    const std::string path = "/home/user/a-very-long-file-name.p12"; // 36 characters
    struct Case {
        size_t room;
        uint32_t result;
        const char* written; // nullptr: nothing written
    };
    const Case cases[] = {
        {12, 0, nullptr},
        {36, 0, nullptr}, // no room for the terminating zero
        {37, 1, "/home/user/a-very-long-file-name.p12"},
    };
    for (const Case& c : cases) {
        ScriptedDaemon daemon(0, [&](int client) {
            Bytes request(kDaemonRequestSize);
            Readn(client, request.data(), request.size());
            Bytes reply{1};
            reply.insert(reply.end(), path.begin(), path.end());
            Reply(client, reply);
        });
        tagPinpadDaemonParam request;
        request.nFunctionType = DAEMON_CHOOSE_FILE;
        std::vector<char> buffer(c.room, '#');
        EXPECT_EQ(sendToAndRecvFromPinpadDaemonForChooseFile(reinterpret_cast<uint8_t*>(&request), kDaemonRequestSize,
                                                             buffer.data(), buffer.size()),
                  c.result)
            << c.room;
        if (c.written != nullptr)
            EXPECT_STREQ(buffer.data(), c.written) << c.room;
        else
            EXPECT_EQ(buffer, std::vector<char>(c.room, '#')) << c.room;
    }
}

TEST(PinpadDaemon, UnreachableDaemonGivesUpAfterItsTries)
{
    ::unlink(ZEL::Paths::kPinpadSocket);
    // With nothing at the path the connect cannot succeed, and the call must end with
    // DAEMON_RESULT_FAILED rather than hang.
    EXPECT_EQ(Send(PinRequest(1)), DAEMON_RESULT_FAILED);
}

// Something of another user at the socket path (a file, a link, a socket
// nobody listens on) keeps this user's daemon out: the client says so at
// once, with its own code rather than the PIN pad's time-out.
TEST(PinpadDaemon, SocketPathOfAnotherUserIsReportedAsSuch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of another user";
    // The plants are a regular file, a symlink, and a socket file whose socket was bound and then
    // closed, so nobody listens on it.
    const std::function<void()> plants[] = {
        [] { ::close(::open(ZEL::Paths::kPinpadSocket, O_WRONLY | O_CREAT | O_EXCL, 0644)); },
        [] { EXPECT_EQ(::symlink("/etc/passwd", ZEL::Paths::kPinpadSocket), 0); },
        [] {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, ZEL::Paths::kPinpadSocket);
            EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ::close(s);
        },
    };
    // The untrusted code must differ from 0xE011000F, the value the message names as the PIN pad's
    // time-out.
    EXPECT_NE(uint32_t(DAEMON_RESULT_UNTRUSTED), 0xE011000Fu) << "not the PIN pad's time-out";
    int row = 0;
    for (const auto& plant : plants) {
        ::unlink(ZEL::Paths::kPinpadSocket);
        plant();
        // lchown changes the owner of the link itself, leaving the link's target untouched.
        ASSERT_EQ(::lchown(ZEL::Paths::kPinpadSocket, 65534, 65534), 0) << row;
        EXPECT_EQ(Send(PinRequest(1)), DAEMON_RESULT_UNTRUSTED) << row;
        // The lower-level connect reports -2 in each planted case.
        EXPECT_EQ(tryToConnectToServer(), -2) << row;
        ++row;
    }
    ::unlink(ZEL::Paths::kPinpadSocket);
}

// Values wider than 16 bits map to BUTTON_CHANNEL_FAILED. 0x63C0 to 0x63CF map to 0, while 0x63D0
// and 0x73C0 fail. In the 0x90xx range, 0x00 and 0x0A give 0, 0x01 means still waiting, 0x0C is a
// cancel, 0x0F is a token time-out, and any other status fails.
TEST(ButtonPoll, StatusMapping)
{
    struct Case {
        uint32_t status, result;
    };
    const Case cases[] = {
        {0xFFFFFFFF, BUTTON_CHANNEL_FAILED}, {0x8010002E, BUTTON_CHANNEL_FAILED}, {0xE01163C0, BUTTON_CHANNEL_FAILED},
        {0x63C0, 0},  {0x63CF, 0}, {0x63D0, BUTTON_FAILED}, {0x73C0, BUTTON_FAILED},
        {0x9000, 0}, {0x900A, 0}, {0x9001, kButtonStillWaiting}, {0x900C, BUTTON_USER_CANCEL},
        {0x900F, BUTTON_TOKEN_TIMEOUT}, {0x6A82, BUTTON_FAILED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapButtonStatus(c.status), c.result) << std::hex << c.status;
}

// The five-byte command FD 00 00 00 00 goes over the device socket. Exactly two reply bytes are
// read as a big-endian status, so 90 01 means still waiting. A six-byte or one-byte reply gives
// BUTTON_CHANNEL_FAILED.
TEST(ButtonPoll, AsksTheTokenOverTheDeviceSocket)
{
    struct Case {
        Bytes reply;
        uint32_t result;
    };
    const Case cases[] = {
        {{0x90, 0x01}, kButtonStillWaiting},
        {{0x90, 0x00}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, BUTTON_CHANNEL_FAILED},
        {{0x90}, BUTTON_CHANNEL_FAILED},
    };
    for (const Case& c : cases) {
        int device[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, device), 0);
        Bytes command(5);
        std::thread token([&] {
            Readn(device[1], command.data(), 5);
            Writen(device[1], c.reply.data(), c.reply.size());
            ::shutdown(device[1], SHUT_WR);
        });
        EXPECT_EQ(X_ButtonCoordinate(uint32_t(device[0]), nullptr, 128, 0), c.result);
        // The join must come before the command is compared, because the thread fills the command.
        token.join();
        EXPECT_EQ(command, (Bytes{0xFD, 0x00, 0x00, 0x00, 0x00}));
        ::close(device[0]);
        ::close(device[1]);
    }
}

// One descriptor passes, arrives with close-on-exec set, and still works as the pipe's write end.
TEST(DescriptorPassing, ExactlyOneDescriptor)
{
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(sendShareSocketFd(channel[0], pipeEnds[1]), 0);
    int received = -1;
    ASSERT_EQ(recvShareSocketFd(channel[1], &received), 0);
    EXPECT_TRUE(::fcntl(received, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::write(received, "x", 1), 1);
    ::close(received);

    // Two descriptors in one message: refused, and neither stays open here.
    int pair[2] = {pipeEnds[0], pipeEnds[1]};
    char data = 0;
    iovec vector{&data, 1};
    // Aligned so the CMSG macros read a properly aligned header. CMSG_SPACE adds the padding
    // needed for two ints.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(header), pair, sizeof(pair));
    ASSERT_EQ(::sendmsg(channel[0], &message, 0), 1);
    // dup(0) followed by close reveals the lowest free descriptor number. Getting the same number
    // afterwards proves that both descriptors the kernel installed were closed. This relies on
    // descriptor 0 being open.
    int before = ::dup(0);
    ::close(before);
    EXPECT_EQ(recvShareSocketFd(channel[1], &received), -1);
    int after = ::dup(0);
    EXPECT_EQ(after, before) << "a received descriptor was left open";
    ::close(after);

    // No descriptor at all.
    ASSERT_EQ(::write(channel[0], "y", 1), 1);
    EXPECT_EQ(recvShareSocketFd(channel[1], &received), -1);
    for (int fd : {channel[0], channel[1], pipeEnds[0], pipeEnds[1]})
        ::close(fd);
}

} // namespace
