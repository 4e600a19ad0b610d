// The daemon as a system service: who may talk to it, what it does with
// broken clients, concurrent clients, its socket files, a second instance,
// shutdown, and the command line tool with and without a running service.
#include "DeviceServiceProcess.h"
#include "ServiceBytes.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace test;

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// In a child that becomes user 65534: connects to the service socket (keeping
// the right to open root's files when keepAccess), sends a slot list request
// and reports 0 when the service closed without a reply, 1 when it answered,
// 2 when it could not connect, 3 on a set-up failure.
int ConnectAsNobody(bool keepAccess)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (keepAccess && ::prctl(PR_SET_KEEPCAPS, 1) != 0)
            ::_exit(3);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        if (keepAccess) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
            if (::syscall(SYS_capset, &header, data) != 0)
                ::_exit(3);
        }
        try {
            DeviceServiceProcess::Channel channel(0);
            channel.Send(HexBytes("00 00 02 FF FF"));
            ::_exit(channel.ClosedWithoutReply(3000) ? 0 : 1);
        } catch (const std::exception&) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool run as user uid (this process's own when it is the same) with
// input on its standard input; waits at most limitMs, then kills it.
DeviceServiceProcess::CliResult RunTool(uid_t uid, const std::vector<std::string>& args, const std::string& input = "",
                                        int limitMs = 10000)
{
    TempDir files;
    ::chmod(files.Path().c_str(), 0777);
    std::ofstream(files.File("in")) << input;
    std::vector<std::string> words{DeviceServiceProcess::Binary()};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(120);
        const int in = ::open(files.File("in").c_str(), O_RDONLY);
        const int out = ::open(files.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(files.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(121);
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    DeviceServiceProcess::CliResult result;
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited += 20) {
        if (waited >= limitMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.err = "still running after " + std::to_string(limitMs) + " ms";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(files.File("out"));
    result.err = ReadFile(files.File("err"));
    return result;
}

// A child that became user 65534 and runs plant; 0 when it succeeded.
int PlantAsNobody(const std::function<bool()>& plant)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        ::_exit(plant() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listening socket at path (mode 0666); -1 on failure.
int ListenAt(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Security, SocketsAndStateArePrivate)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    for (const std::string& socket : {DeviceServiceProcess::SocketPath(0), DeviceServiceProcess::SocketPath(slot),
                                      std::string(ZEL::Paths::kDeviceServiceControlSocket)}) {
        EXPECT_TRUE(S_ISSOCK(ModeOf(socket))) << socket;
        EXPECT_EQ(ModeOf(socket) & 07777, 0600u) << socket;
    }
    std::string token = service.StateDir() + "/tokens/" + std::to_string(slot);
    EXPECT_EQ(ModeOf(service.StateDir()) & 07777, 0700u);
    EXPECT_EQ(ModeOf(token) & 07777, 0700u);
    EXPECT_EQ(ModeOf(token + "/keys") & 07777, 0700u);
    EXPECT_EQ(ModeOf(token + "/pins.conf") & 07777, 0600u);
    EXPECT_EQ(ModeOf(token + "/keys/1B.pem") & 07777, 0600u);
    EXPECT_EQ(ModeOf(token + "/files/A311.bin") & 07777, 0600u);
}

TEST(Security, PeersOfOtherUsersAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    DeviceServiceProcess service;
    EXPECT_EQ(ConnectAsNobody(false), 2) << "the socket's mode keeps other users out";
    EXPECT_EQ(ConnectAsNobody(true), 0) << "one that gets through is disconnected without a reply";
    EXPECT_EQ(SlotList().size(), 0u) << "the service still serves its own user";
}

// Another user who was first at one of the service's fixed paths keeps the
// service from starting; the service says so in one line that names the
// owner, and fails. Root's service refuses another user's lock file too.
TEST(Security, PathsPlantedByAnotherUserAreNamedInOneLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const uid_t user = 65533; // a user of its own, neither root nor the planter
    TempDir state;
    ASSERT_EQ(::chown(state.Path().c_str(), user, user), 0);
    struct Case {
        std::string path;
        bool socket;
        uid_t runner;
    };
    const std::vector<Case> cases = {
        {ZEL::Paths::kDeviceServiceLock, false, user},
        {ZEL::Paths::kDeviceServiceLock, false, 0},
        {DeviceServiceProcess::SocketPath(0), true, user},
        {ZEL::Paths::kDeviceServiceControlSocket, true, user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " run by user " + std::to_string(c.runner));
        ::unlink(c.path.c_str()); // left by the tests before
        ASSERT_EQ(PlantAsNobody([&] {
                      if (!c.socket)
                          return bool(std::ofstream(c.path) << "mine");
                      return ListenAt(c.path) >= 0; // the file stays after the child ends
                  }),
                  0);
        const std::string stateDir = c.runner == 0 ? state.Path() + "/root" : state.Path();
        const auto run = RunTool(c.runner, {"serve", "--state", stateDir}, "", 5000);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.path + " belongs to user 65534 (nobody)"), std::string::npos) << run.err;
        ::unlink(c.path.c_str());
    }
}

TEST(Robustness, BrokenClientsDoNotDisturbOthers)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel good(slot);
    ASSERT_EQ(good.Exchange(HexBytes("00 A4 00 00 02 A3 12")), HexBytes("90 00"));
    ASSERT_EQ(good.Exchange(HexBytes("00 D6 00 00 04 01 02 03 04")), HexBytes("90 00"));

    // Half a command, then gone.
    {
        DeviceServiceProcess::Channel half(slot);
        half.Send(HexBytes("00 D6 00 00 10 AA BB"));
    }
    // Half a command, then waiting: 6700 once the rest does not come.
    {
        DeviceServiceProcess::Channel waiting(slot);
        waiting.Send(HexBytes("00 D6 00 00 10 AA BB"));
        EXPECT_EQ(waiting.ReceiveOnce(), HexBytes("67 00"));
        EXPECT_EQ(waiting.Exchange(HexBytes("00 B0 00 00 02")), HexBytes("69 86")) << "the connection goes on";
    }
    // More than the longest command: 6700, and the service hangs up.
    {
        DeviceServiceProcess::Channel flood(slot);
        ByteString huge = HexBytes("00 D6 00 00 00 FF FF") + ByteString(70000, 0xEE);
        std::thread writer([&] { flood.Send(huge); });
        EXPECT_EQ(flood.ReceiveOnce(), HexBytes("67 00"));
        EXPECT_TRUE(flood.ClosedWithoutReply()) << "then the connection is closed";
        flood.Close();
        writer.join();
    }
    // Random bytes on both kinds of socket, sent without reading the replies.
    std::mt19937 random(7);
    for (uint32_t target : {0u, slot}) {
        DeviceServiceProcess::Channel garbage(target);
        ByteString noise(20000);
        for (auto& byte : noise)
            byte = static_cast<unsigned char>(random());
        garbage.Send(noise);
    }
    // Connections that are opened and dropped at once.
    for (int i = 0; i < 50; ++i)
        DeviceServiceProcess::Channel dropped(i % 2 ? slot : 0);

    EXPECT_EQ(good.Exchange(HexBytes("00 B0 00 00 04")), HexBytes("01 02 03 04 90 00"));
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{slot});
}

// A command announced long and then sent a byte every 150 ms: the limit
// holds for the whole command, not for each byte, so it is cut off with 6700
// about 500 ms after it began.
TEST(Robustness, ATricklingCommandIsCutOff)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel trickle(slot);
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(trickle.Send(HexBytes("00 D6 00 00 00 10 00 AA"))); // 4096 bytes announced
    std::thread writer([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (!stop)
                trickle.Send(HexBytes("AA"));
        }
    });
    ByteString reply;
    try {
        reply = trickle.ReceiveOnce(2500);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no reply: " << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    writer.join();
    EXPECT_EQ(reply, HexBytes("67 00"));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("00 A4 00 00 02 A3 12")), HexBytes("90 00"));
}

// Complete commands of every form with random contents, aimed at the classes
// and instructions the token knows: every one gets a reply, and the service
// goes on serving.
TEST(Robustness, RandomCommandsAlwaysGetAReply)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    std::mt19937 random(2024);
    auto byte = [&] { return static_cast<unsigned char>(random()); };
    const unsigned char classes[] = {0x00, 0x10, 0x11, 0x80, 0x84, 0xE0, 0xE4, 0xF0, 0xFD, 0xFF};
    const unsigned char instructions[] = {0xA4, 0xB0, 0xD6, 0xF6, 0xF8, 0xFD, 0xFE, 0xF2, 0x26, 0x22, 0x2A, 0x11, 0x00};
    DeviceServiceProcess::Channel token(slot);
    DeviceServiceProcess::Channel serviceSocket(0);
    int answered = 0;
    for (int i = 0; i < 1500; ++i) {
        ByteString command{classes[random() % 10], instructions[random() % 13], byte(), byte()};
        if (command[0] == 0x11 && command[1] == 0x11)
            command[1] = 0x12; // slot requests have their own lengths
        size_t length = random() % 3 == 0 ? 256 + random() % 600 : random() % 40;
        switch (random() % 5) {
        case 0: // case 1
            break;
        case 1: // case 2 short
            command.push_back(byte());
            break;
        case 2: // case 3 or 4 short
            length = 1 + length % 255;
            command.push_back(static_cast<unsigned char>(length));
            for (size_t k = 0; k < length; ++k)
                command.push_back(byte());
            if (random() % 2)
                command.push_back(byte());
            break;
        default: // case 3 or 4 extended
            length = 1 + length;
            command.insert(command.end(), {0x00, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
            for (size_t k = 0; k < length; ++k)
                command.push_back(byte());
            if (random() % 2)
                command.insert(command.end(), {byte(), byte()});
            break;
        }
        ByteString reply = token.Exchange(command);
        answered += reply.size() >= 2 && reply.size() <= 16384;

        ByteString request{static_cast<unsigned char>(random() % 8), 0, 0};
        size_t payload = random() % 3 == 0 ? 332 : random() % 12;
        request[1] = static_cast<unsigned char>(payload >> 8);
        request[2] = static_cast<unsigned char>(payload);
        for (size_t k = 0; k < payload; ++k)
            request.push_back(byte());
        if (request[0] == 0x04 && payload == 9)
            request[7] |= 0x01; // never block
        reply = serviceSocket.Exchange(request);
        answered += reply.size() >= 2 && reply.size() <= 16384;
    }
    EXPECT_EQ(answered, 3000);
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{slot});
    EXPECT_EQ(StatusOf(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F6 00 00 00"))), 0x9000);
}

TEST(Robustness, ConcurrentClientsOfOneTokenDoNotInterleave)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    const char* files[] = {"A3 10", "A3 16", "A3 12"};
    ByteString patterns[3];
    for (int i = 0; i < 3; ++i) {
        patterns[i] = ByteString(16, static_cast<unsigned char>(0x11 * (i + 1)));
        DeviceServiceProcess::Channel setup(slot);
        ASSERT_EQ(setup.Exchange(HexBytes(std::string("00 A4 00 00 02 ") + files[i])), HexBytes("90 00"));
        ASSERT_EQ(setup.Exchange(HexBytes("00 D6 00 00 10") + patterns[i]), HexBytes("90 00"));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < 150; ++round) {
                // A new connection now and then, as the token core makes one per call.
                DeviceServiceProcess::Channel channel(slot);
                for (int k = 0; k < 4; ++k) {
                    if (channel.Exchange(HexBytes(std::string("00 A4 00 00 02 ") + files[i])) != HexBytes("90 00") ||
                        channel.Exchange(HexBytes("00 B0 00 00 10")) != patterns[i] + HexBytes("90 00"))
                        ++wrong;
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Lifecycle, ASecondServiceIsRefused)
{
    DeviceServiceProcess first;
    DeviceServiceProcess second("", false);
    EXPECT_THROW(second.Start(), std::runtime_error);
    EXPECT_EQ(ContextValue(), 0u) << "the first one still serves";
}

TEST(Lifecycle, LeftoverSocketsAreReplacedButOtherFilesRefused)
{
    const std::string path = DeviceServiceProcess::SocketPath(0);
    {
        // A socket file left by a service that crashed.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        DeviceServiceProcess service;
        EXPECT_EQ(ContextValue(), 0u);
    }
    EXPECT_FALSE(Exists(path)) << "a clean stop removes the socket";

    std::string target = "/tmp/precious";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    DeviceServiceProcess viaLink("", false);
    EXPECT_THROW(viaLink.Start(), std::runtime_error);
    EXPECT_TRUE(S_ISLNK(ModeOf(path)));
    EXPECT_EQ(ReadFile(target), "keep");
    ::unlink(path.c_str());

    std::ofstream(path) << "not a socket";
    DeviceServiceProcess overFile("", false);
    EXPECT_THROW(overFile.Start(), std::runtime_error);
    EXPECT_EQ(ReadFile(path), "not a socket");
    ::unlink(path.c_str());
    ::unlink(target.c_str());
}

TEST(Lifecycle, TemporaryFilesOfAKilledServiceAreRemovedAtTheNextStart)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    ::kill(service.Pid(), SIGKILL);
    service.Stop();
    // What a kill in the middle of writes leaves behind.
    const std::string token = service.StateDir() + "/tokens/" + std::to_string(slot);
    const std::vector<std::string> leftovers = {service.StateDir() + "/event-number.tmp-Ab12Cd",
                                                token + "/files/A313.bin.tmp-9xY8zW", token + "/pins.conf.tmp-000aaa"};
    for (const std::string& path : leftovers)
        std::ofstream(path) << "half written";
    service.Start();
    for (const std::string& path : leftovers)
        EXPECT_FALSE(Exists(path)) << path;
    EXPECT_TRUE(Exists(token + "/files/A313.bin"));
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("00 A4 00 00 02 A3 13")), HexBytes("90 00"));
}

TEST(Lifecycle, StopsCleanlyOnSignalsWithClientsConnected)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel idle(slot);
    std::thread waiter([] {
        try {
            WaitForEvent(ContextValue(), true);
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.Stop(), 0);
    waiter.join();
    for (const std::string& path : {DeviceServiceProcess::SocketPath(0), DeviceServiceProcess::SocketPath(slot),
                                    std::string(ZEL::Paths::kDeviceServiceControlSocket)})
        EXPECT_FALSE(Exists(path)) << path;
}

TEST(CommandLine, WorksWithAndWithoutARunningService)
{
    DeviceServiceProcess service("", false);
    uint32_t offline = service.Provision({"device_name=Offline"});
    service.SetButton(offline, "manual");
    EXPECT_NE(service.Cli({"press", std::to_string(offline), "ok"}).exitCode, 0) << "a press needs the service";

    service.Start();
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{offline});
    EXPECT_NE(service.List().find("slot=" + std::to_string(offline) + " present=yes button=manual"), std::string::npos);
    service.Press(offline, "ok");

    uint32_t online = service.Provision({"device_name=Online"});
    auto arrival = WaitForEvent(0, false);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->type, 1u);
    EXPECT_EQ(arrival->slot, online);

    service.Remove(online);
    EXPECT_FALSE(Exists(DeviceServiceProcess::SocketPath(online)));
    EXPECT_EQ(SlotList(), std::vector<uint32_t>{offline});
    auto left = WaitForEvent(arrival->number, false);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->type, 2u);
    EXPECT_EQ(left->slot, online);

    auto refused = service.Cli({"provision", "no_such_key=1"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("no_such_key"), std::string::npos);
    EXPECT_NE(service.Cli({"plug", "99"}).exitCode, 0);

    TempDir profiles;
    std::ofstream(profiles.File("bank.profile")) << "# a bank's token\nlabel = Bank\nslot = 12\nuser_pin = 11223344\n";
    EXPECT_EQ(service.Provision({"present=no"}, profiles.File("bank.profile")), 12u);
    EXPECT_EQ(service.Cli({"provision", "slot=12"}).exitCode, 1) << "a slot id is given once";

    service.Restart();
    EXPECT_NE(service.List().find("slot=12 present=no"), std::string::npos);
}

// The tool checks who serves the control socket before it sends anything: a
// profile carries PINs, and an answer could be forged. Another user's
// socket gets nothing; the tool says so and works on its own state
// directory. PINs can come on standard input rather than as arguments,
// which every local user can read.
TEST(CommandLine, AControlSocketOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string control = ZEL::Paths::kDeviceServiceControlSocket;
    int received[2];
    ASSERT_EQ(::pipe(received), 0);
    pid_t planter = ::fork();
    if (planter == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        int fd = ListenAt(control);
        if (fd < 0)
            ::_exit(4);
        // Answers like a service and reports every byte it was sent.
        for (;;) {
            int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                continue;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(client, buffer, sizeof buffer)) > 0)
                if (::write(received[1], buffer, size_t(n)) < 0)
                    ::_exit(5);
            const char forged[] = "ok\nslot=99\nstate=/\n";
            if (::write(client, forged, sizeof forged - 1) < 0) {
                // the tool may have gone already
            }
            ::close(client);
        }
    }
    ::close(received[1]);
    for (int i = 0; i < 100 && !Exists(control); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Exists(control));

    TempDir state;
    auto made = RunTool(::geteuid(), {"provision", "--state", state.Path(), "--profile", "-", "label=Mine"},
                        "# PINs on standard input\nuser_pin = 11223344\n");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, "1\n") << "the token is made in the state directory, not by the stranger";
    EXPECT_NE(made.err.find(control + " is served by user 65534, neither this user nor root: not used"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(made.err.find("warning"), std::string::npos) << "no PIN was given as an argument";
    EXPECT_NE(ReadFile(state.Path() + "/tokens/1/pins.conf").find("user_value = 3131323233333434"), std::string::npos)
        << "the user PIN from standard input";

    // A PIN given as an argument is taken, with a warning.
    auto argued = RunTool(::geteuid(), {"provision", "--state", state.Path(), "so_pin=87654321"});
    EXPECT_EQ(argued.exitCode, 0) << argued.err;
    EXPECT_NE(argued.err.find("warning: so_pin given as an argument is visible to other local users"),
              std::string::npos)
        << argued.err;
    EXPECT_NE(RunTool(::geteuid(), {"help"}).out.find("Arguments are visible to every local user"), std::string::npos);

    ::kill(planter, SIGKILL);
    ::waitpid(planter, nullptr, 0);
    ::fcntl(received[0], F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_LE(::read(received[0], &byte, 1), 0) << "the stranger's socket was sent something";
    ::close(received[0]);
    ::unlink(control.c_str());
}

} // namespace
