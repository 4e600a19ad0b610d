// The daemon as a process: one instance per user, SIGTERM and a restart over
// the socket file the killed instance left, and clients that misbehave.
#include "DaemonTestSupport.h"
#include "PinpadDaemonClient.h"
#include "PinpadSocketIo.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using test::RawClient;

// Each test gets its own daemon started straight from the program, not through the start script;
// daemon holds its pid for TearDown.
class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::XSession::ToolsPresent())
            GTEST_SKIP() << "Xvfb, openbox or xdotool missing";
        test::Session();
        test::StopAnyDaemon();
        daemon = test::StartDaemonChild();
        // The daemon answers once a client can read its work number.
        ASSERT_TRUE(test::DaemonAnswers(10000));
    }
    void TearDown() override
    {
        // Tests that end the daemon themselves set daemon to -1 so it is not signalled twice.
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            test::WaitExit(daemon, 5000);
        }
    }
    pid_t daemon = -1;
};

// Types 5 and 6 are answered through the GUI thread without a dialog: the
// well-behaved request of these tests.
bool ServesAWellBehavedClient(int timeoutMs = 3000)
{
    RawClient client;
    // An optional compared with 0u is unequal when empty as well, so both no work number and a
    // nonzero one return false.
    if (!client.Connected() || client.ReadWork(timeoutMs) != 0u)
        return false;
    auto request = test::Request(Pinpad::DAEMON_CHOOSE_FILE, 0);
    if (!client.Send(&request, sizeof(request)))
        return false;
    auto reply = client.ReadReply(timeoutMs);
    return reply && *reply == std::vector<uint8_t>{0};
}

TEST_F(DaemonProcess, SecondInstanceExitsAndTheFirstServesOn)
{
    const pid_t second = test::StartDaemonChild();
    // WaitExit reports exit(-1) as 255, the low byte of the status.
    EXPECT_EQ(test::WaitExit(second, 10000), 255) << "exit status -1";
    // The first daemon still holds the lock after the second one gave up.
    EXPECT_EQ(test::DaemonLockHolder(), daemon);
    EXPECT_TRUE(ServesAWellBehavedClient());
}

TEST_F(DaemonProcess, SocketAndLockArePrivate)
{
    struct stat info {};
    ASSERT_EQ(::lstat(ZEL::Paths::kPinpadSocket, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the owner's read and write bits, checked without the type bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string lock = test::LockPath();
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The lock's folder is its path up to the last slash.
    const std::string folder = lock.substr(0, lock.rfind('/'));
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0)
        << folder << " is the user's own folder, closed to others";
}

// What another user can plant in the shared temporary folder: a link at the
// name the lock used to have there no longer stops the daemon; a file of
// theirs at the socket path does, and the daemon says why in its log while
// this user's clients report the path taken (not a time-out).
TEST_F(DaemonProcess, WhatAnotherUserPlantsInTmp)
{
    // Only root can hand files to another user with chown.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of another user";
    constexpr uid_t kOther = 65534;
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    daemon = -1;

    char oldLock[128];
    // The same format LockPath uses, but filled with the shared temporary folder in place of the
    // user's lock folder.
    std::snprintf(oldLock, sizeof(oldLock), ZEL::Paths::kPinpadLockFormat, ZEL::Paths::kTmpDir, unsigned(::geteuid()));
    ::unlink(oldLock);
    ASSERT_EQ(::symlink("/etc/passwd", oldLock), 0);
    // lchown changes the owner of the link itself, not of the file it points to.
    ASSERT_EQ(::lchown(oldLock, kOther, kOther), 0);
    daemon = test::StartDaemonChild();
    EXPECT_TRUE(test::DaemonAnswers(10000)) << "the planted link is not in the daemon's way";
    EXPECT_TRUE(ServesAWellBehavedClient());
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    // Set to -1 so TearDown does not signal a pid already reaped.
    daemon = -1;
    ::unlink(oldLock);

    ::unlink(ZEL::Paths::kPinpadSocket);
    // Unlinked first and created with O_EXCL, so this is a new regular file, which chown then
    // hands to the other user.
    const int planted = ::open(ZEL::Paths::kPinpadSocket, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(planted, 0);
    ::close(planted);
    ASSERT_EQ(::chown(ZEL::Paths::kPinpadSocket, kOther, kOther), 0);
    int log[2];
    ASSERT_EQ(::pipe(log), 0);
    // The refused daemon's stderr goes into the pipe so its message can be read here.
    const pid_t refused = ::fork();
    if (refused == 0) {
        ::dup2(log[1], 2);
        const std::string program = std::string(ZEL::Paths::kAppDir) + "pinpad-daemon";
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(log[1]);
    EXPECT_EQ(test::WaitExit(refused, 10000), 255);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = ::read(log[0], chunk, sizeof(chunk))) > 0;)
        said.append(chunk, size_t(n));
    ::close(log[0]);
    EXPECT_NE(said.find("belongs to user 65534"), std::string::npos) << said;
    // With the daemon refused, the client library must report DAEMON_RESULT_UNTRUSTED and not wait
    // for a time-out.
    auto request = test::Request(Pinpad::DAEMON_PIN_REQUEST, Pinpad::PADPARAM_FUNC_VERIFY_PIN);
    EXPECT_EQ(Pinpad::sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<uint8_t*>(&request),
                                                    Pinpad::kDaemonRequestSize, false),
              uint32_t(Pinpad::DAEMON_RESULT_UNTRUSTED));
    struct stat info {};
    ASSERT_EQ(::lstat(ZEL::Paths::kPinpadSocket, &info), 0);
    // The daemon neither removed nor took over the planted file.
    EXPECT_EQ(info.st_uid, kOther) << "left alone";
    ::unlink(ZEL::Paths::kPinpadSocket);
}

TEST_F(DaemonProcess, SigtermEndsItAndANewOneStartsOverTheStaleSocket)
{
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(test::WaitExit(daemon, 5000), 255) << "exit status -1";
    daemon = -1;
    struct stat info {};
    EXPECT_EQ(::lstat(ZEL::Paths::kPinpadSocket, &info), 0) << "the socket file stays behind";
    // The socket file stays behind but connecting to it is refused.
    EXPECT_FALSE(RawClient().Connected()) << "nobody listens on it";

    daemon = test::StartDaemonChild();
    EXPECT_TRUE(test::DaemonAnswers(10000));
    EXPECT_TRUE(ServesAWellBehavedClient());
}

// A daemon started from inside another program (a browser, the bank's
// software) through the start script does not keep what that program left
// open: here a pipe without close-on-exec, whose reader sees its end once
// this process closes its copy.
TEST_F(DaemonProcess, DescriptorsOfTheStarterAreNotKept)
{
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    daemon = -1;
    int ends[2];
    // Without close-on-exec, this pipe's ends pass to every program started from this process.
    ASSERT_EQ(::pipe(ends), 0); // inherited across exec
    // Started through the start script, so this daemon is not the fixture's child and is stopped
    // by StopAnyDaemon at the end.
    Pinpad::StartPinpadDaemon(-1);
    ASSERT_TRUE(test::DaemonAnswers(10000));
    ::close(ends[1]);
    pollfd reader{ends[0], POLLIN, 0};
    // Once this process closes its write end, poll reports the read end ready; if the daemon still
    // held a copy, poll would time out and return 0.
    ASSERT_EQ(::poll(&reader, 1, 3000), 1) << "the daemon still holds the pipe's writing end";
    char byte = 0;
    // read returns 0 only when no copy of the write end remains open.
    EXPECT_EQ(::read(ends[0], &byte, 1), 0) << "end of file: nobody else writes";
    ::close(ends[0]);
    EXPECT_TRUE(ServesAWellBehavedClient());
    test::StopAnyDaemon();
}

// Something else in the socket's place is not removed: the daemon refuses to start.
TEST_F(DaemonProcess, PlantedFileInTheSocketsPlaceIsLeftAlone)
{
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    daemon = -1;
    ::unlink(ZEL::Paths::kPinpadSocket);
    // A symbolic link in the socket's place must make the daemon exit 255 and stay a link.
    ASSERT_EQ(::symlink("/etc/passwd", ZEL::Paths::kPinpadSocket), 0);
    const pid_t refused = test::StartDaemonChild();
    EXPECT_EQ(test::WaitExit(refused, 10000), 255);
    struct stat info {};
    ASSERT_EQ(::lstat(ZEL::Paths::kPinpadSocket, &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ::unlink(ZEL::Paths::kPinpadSocket);
}

// A daemon of another user refuses this user's connection by its peer
// credentials, even where the socket's mode lets it through (root here).
TEST_F(DaemonProcess, ConnectionOfAnotherUserIsClosedWithoutAWord)
{
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    daemon = -1;
    ::unlink(ZEL::Paths::kPinpadSocket);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the daemon as another user";
    constexpr uid_t kOther = 65534;
    daemon = ::fork();
    if (daemon == 0) {
        // The group is switched before the user, because after giving up root the process can no
        // longer change its group; 77 marks a switch that failed.
        if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(77);
        const std::string program = std::string(ZEL::Paths::kAppDir) + "pinpad-daemon";
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    struct stat info {};
    // Polls every 50 ms, up to 200 times or about 10 s, until the socket exists and belongs to the
    // other user.
    for (int i = 0; i < 200 && !(::lstat(ZEL::Paths::kPinpadSocket, &info) == 0 && info.st_uid == kOther); ++i) {
        int status = 0;
        // A child that ended early is reaped here; 77 means the switch failed and the test is
        // skipped, anything else is a failure.
        if (::waitpid(daemon, &status, WNOHANG) == daemon) {
            daemon = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
                GTEST_SKIP() << "cannot switch to another user here";
            FAIL() << "the other user's daemon ended";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(info.st_uid, kOther) << "the other user's daemon listens";
    RawClient client;
    ASSERT_TRUE(client.Connected()) << "root passes the socket's mode";
    // The daemon closes the connection before even sending the work number.
    EXPECT_TRUE(client.ClosedWithoutReply(3000)) << "not even the work number";
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(test::WaitExit(daemon, 5000), 255);
    daemon = -1;
    ::unlink(ZEL::Paths::kPinpadSocket);
}

// A long processing: the wait dialog stays while the flag is set, and the
// close request takes it away (and is answered 0xE011FFFF).
TEST_F(DaemonProcess, WaitDialogLastsUntilTheCloseRequest)
{
    {
        // The opener lives only in this block, so its connection is closed before the close
        // request.
        RawClient opener;
        ASSERT_EQ(opener.ReadWork(), 0u);
        auto open = test::Request(Pinpad::DAEMON_OPEN_WAIT_DIALOG, Pinpad::PADPARAM_PAD_CONFIRM);
        ASSERT_TRUE(opener.Send(&open, sizeof(open)));
        EXPECT_TRUE(opener.ClosedWithoutReply(3000)) << "no reply to the open request";
    }
    const std::string window = test::XSession::WaitForWindow("pinpad-daemon", "", 10000);
    ASSERT_FALSE(window.empty()) << "the wait dialog is shown";
    // After 1.2 s the dialog must still be there, though its opener has long gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(test::XSession::Windows("pinpad-daemon").empty()) << "it stays while the processing lasts";

    RawClient closer;
    ASSERT_EQ(closer.ReadWork(), 0u);
    auto close = test::Request(Pinpad::DAEMON_CLOSE_WAIT_DIALOG, 0);
    ASSERT_TRUE(closer.Send(&close, sizeof(close)));
    auto reply = closer.ReadReply();
    ASSERT_TRUE(reply.has_value());
    // The close request gets a four-byte payload after ReadReply has stripped the length.
    EXPECT_EQ(*reply, (std::vector<uint8_t>{0xE0, 0x11, 0xFF, 0xFF}));
    EXPECT_TRUE(test::XSession::WaitUntilGone("pinpad-daemon", "", 5000)) << "the wait dialog went away";
    EXPECT_TRUE(ServesAWellBehavedClient());
}

TEST_F(DaemonProcess, HostileClientsNeverStopTheService)
{
    // Clients that stay: silent after the work number, half a record, a
    // device socket announced but never sent. They run out of time together
    // while the others are served.
    RawClient silent;
    // Each of these three holds its connection open while the cases below run.
    ASSERT_TRUE(silent.ReadWork());
    RawClient half;
    ASSERT_TRUE(half.ReadWork());
    auto record = test::Request(Pinpad::DAEMON_PIN_REQUEST, Pinpad::PADPARAM_FUNC_VERIFY_PIN);
    // 100 bytes, fewer than a whole record.
    ASSERT_TRUE(half.Send(&record, 100));
    RawClient noDescriptor;
    ASSERT_TRUE(noDescriptor.ReadWork());
    auto confirm = test::Request(Pinpad::DAEMON_CONFIRMATION, Pinpad::PADPARAM_PAD_CONFIRM);
    // A device socket is announced but none is sent afterwards.
    confirm.bShareSocket = 1;
    ASSERT_TRUE(noDescriptor.Send(&confirm, sizeof(confirm)));
    // The start of the time budget the three waiting clients are checked against at the end.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ServesAWellBehavedClient(1000)) << "a silent client does not block the next one";

    constexpr uint32_t kFailed = 0xE011FFFF;
    // The payload expected for a request the daemon refuses.
    const std::vector<uint8_t> failed{0xE0, 0x11, 0xFF, 0xFF};
    struct Case {
        const char* name;
        std::function<bool(RawClient&)> act; // false: the exchange itself failed
        std::optional<std::vector<uint8_t>> reply; // nullopt: closed without a reply
    };
    // Each case runs on a fresh connection after its work number; the reply is either a payload to
    // compare or a close without one.
    const Case cases[] = {
        {"reads the work number and closes (as a client that finds the daemon busy)",
         [](RawClient& c) { return ::shutdown(c.Fd(), SHUT_WR) == 0; }, std::nullopt},
        {"half a record then closes",
         [&](RawClient& c) {
             // Shutting down the write side after 128 bytes gives the daemon end of file in the
             // middle of a record.
             bool sent = c.Send(&record, 128);
             ::shutdown(c.Fd(), SHUT_WR);
             return sent;
         },
         std::nullopt},
        {"unknown function type",
         [](RawClient& c) {
             // 77 is no function type the daemon knows.
             auto r = test::Request(77, 0);
             return c.Send(&r, sizeof(r));
         },
         failed},
        {"a record with garbage after it",
         [](RawClient& c) {
             // 600 bytes: a whole choose-file record followed by 0xA5 filler; the record is still
             // answered with 0, so bytes after it do not matter.
             uint8_t bytes[600];
             std::memset(bytes, 0xA5, sizeof(bytes));
             auto r = test::Request(Pinpad::DAEMON_CHOOSE_FILE_ALT, 0);
             std::memcpy(bytes, &r, sizeof(r));
             return c.Send(bytes, sizeof(bytes));
         },
         std::vector<uint8_t>{0}},
        {"confirmation without a device socket",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_CONFIRMATION, Pinpad::PADPARAM_PAD_CONFIRM);
             return c.Send(&r, sizeof(r));
         },
         failed},
        {"confirmation of an unknown pad type with a socket",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_CONFIRMATION, 204);
             r.bShareSocket = 1;
             int pair[2];
             ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
             // The descriptor is only sent if the record went out, as && stops at the first
             // failure.
             bool sent = c.Send(&r, sizeof(r)) && Pinpad::sendShareSocketFd(c.Fd(), pair[0]) == 0;
             ::close(pair[0]);
             ::close(pair[1]);
             return sent;
         },
         failed},
        {"confirmation with a pipe instead of a device socket",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_CONFIRMATION, Pinpad::PADPARAM_PAD_CONFIRM);
             r.bShareSocket = 1;
             int pipeFds[2];
             if (::pipe(pipeFds) != 0)
                 return false;
             // A pipe in place of a device socket gets the connection closed with no reply, not
             // the refusal payload.
             bool sent = c.Send(&r, sizeof(r)) && Pinpad::sendShareSocketFd(c.Fd(), pipeFds[0]) == 0;
             ::close(pipeFds[0]);
             ::close(pipeFds[1]);
             return sent;
         },
         std::nullopt},
        {"PIN request whose dialog and token function disagree",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_PIN_REQUEST, Pinpad::PADPARAM_FUNC_VERIFY_PIN);
             // The record asks for the verify dialog but names the change function to the token.
             r.padParam.dwFunction = Pinpad::PADPARAM_FUNC_CHANGE_PIN;
             return c.Send(&r, sizeof(r));
         },
         failed},
        {"PIN request of an unknown function code",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_PIN_REQUEST, 0x100003);
             return c.Send(&r, sizeof(r));
         },
         failed},
        {"close-wait-dialog request",
         [](RawClient& c) {
             auto r = test::Request(Pinpad::DAEMON_CLOSE_WAIT_DIALOG, 0);
             return c.Send(&r, sizeof(r));
         },
         failed},
    };
    (void)kFailed;
    // After every case a well-behaved client must still be served.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.Connected());
        ASSERT_EQ(client.ReadWork(), 0u);
        ASSERT_TRUE(c.act(client));
        if (c.reply) {
            auto reply = client.ReadReply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, *c.reply);
        } else {
            EXPECT_TRUE(client.ClosedWithoutReply(3000));
        }
        EXPECT_TRUE(ServesAWellBehavedClient());
    }

    // The clients that stayed are closed without a reply once their time is up.
    const int left = 8000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started).count());
    EXPECT_TRUE(silent.ClosedWithoutReply(left > 0 ? left : 1));
    // Half and noDescriptor began waiting together with silent, so 1 s more is enough for them.
    EXPECT_TRUE(half.ClosedWithoutReply(1000));
    EXPECT_TRUE(noDescriptor.ClosedWithoutReply(1000));

    // Another user cannot even connect: the socket is this user's alone.
    const pid_t other = ::fork();
    if (other == 0) {
        // The child exits 1 if it connected, 0 if refused, and 77 if it could not switch user, in
        // which case the check is skipped.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(77);
        RawClient intruder;
        ::_exit(intruder.Connected() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 77) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another user reached the daemon";
    }
    EXPECT_TRUE(ServesAWellBehavedClient());
    // waitpid with WNOHANG returns 0 while the child is still running.
    EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon still runs";
}

} // namespace
