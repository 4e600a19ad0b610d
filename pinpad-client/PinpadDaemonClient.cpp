#include "PinpadDaemonClient.h"

#include "ButtonCoordinate.h"
#include "KavixPinpad.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "SystemPaths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Pinpad {

namespace {
constexpr int kConnectTries = 10;
constexpr useconds_t kConnectPause = 300 * 1000;
constexpr uint32_t kReplyRoom = 1024;

// A descriptor that is closed on every path.
struct Connection {
    int fd;
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads the reply: a native u32 length, then that many bytes, of which at
// most room are kept. Returns the kept length, or -1.
long ReadResult(int fd, uint8_t* reply, uint32_t room)
{
    uint32_t length = 0;
    if (Readn(fd, &length, sizeof(length)) != ssize_t(sizeof(length)))
        return -1;
    uint32_t kept = length < room ? length : room;
    if (kept != 0 && Readn(fd, reply, kept) != ssize_t(kept))
        return -1;
    return long(kept);
}

// Connects and reads the work number; -1 when the daemon cannot be reached.
int ConnectAndReadWork(uint32_t* work)
{
    int fd = tryToConnectToServer();
    if (fd < 0)
        return fd;
    if (Readn(fd, work, sizeof(*work)) != ssize_t(sizeof(*work))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Something of another user lies at the socket path: our daemon cannot
// bind there, and waiting for it would only end in a time-out.
bool SocketPathTaken()
{
    struct stat info {};
    return ::lstat(ZEL::Paths::kPinpadSocket, &info) == 0 && info.st_uid != ::geteuid();
}

uint32_t ConfirmInThisProcess(int deviceSocket, const tagPinpadDaemonParam& request)
{
    CKavixPinpad pinpad(kPinpadLibrary);
    pinpad.SetParam(request.padParam);
    return pinpad.CreateKey(uint32_t(deviceSocket), X_ButtonCoordinate, request.nPadType, nullptr);
}
} // namespace

int tryToConnectToServer()
{
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            ::close(fd);
            return -1;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", ZEL::Paths::kPinpadSocket);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // Only a daemon of this user may see PIN requests and device sockets.
            if (!PeerIsThisUser(fd)) {
                ::close(fd);
                return -2;
            }
            return fd;
        }
        ::close(fd);
        if (SocketPathTaken())
            return -2;
        if (attempt + 1 < kConnectTries)
            ::usleep(kConnectPause);
    }
    return -1;
}

void StartPinpadDaemon(int deviceSocket)
{
    if (deviceSocket != -1) {
        int flags = ::fcntl(deviceSocket, F_GETFD);
        if (flags >= 0)
            ::fcntl(deviceSocket, F_SETFD, flags | FD_CLOEXEC);
    }
    char command[512];
    std::snprintf(command, sizeof(command), "%s &", ZEL::Paths::kPinpadStartScript);
    // Through the shell as system() would run it, but spawned: the caller
    // may be a browser with many threads and a large address space, where
    // system()'s fork and its process-wide change of SIGINT and SIGQUIT are
    // unwelcome. The shell starts the script in the background and ends at once.
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0)
        return;
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes, &signals);
    const int defaults[] = {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP};
    for (int sig : defaults)
        sigaddset(&signals, sig);
    ::posix_spawnattr_setsigdefault(&attributes, &signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Nothing of the caller's but the standard streams goes with it: the
    // daemon lives on, and a pipe or socket of the host it kept open would
    // stay open as long.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return;
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char* arguments[] = {shell, option, command, nullptr};
    pid_t shellPid = -1;
    const int spawned = ::posix_spawn(&shellPid, shell, &actions, &attributes, arguments, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return;
    // A host that reaps its children itself may take it first (ECHILD).
    while (::waitpid(shellPid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

uint32_t sendToAndRecvFromPinpadDaemon(int deviceSocket, uint8_t* request, uint32_t length, bool startDaemon)
{
    if (request == nullptr || length != kDaemonRequestSize)
        return DAEMON_RESULT_FAILED;
    tagPinpadDaemonParam param;
    std::memcpy(&param, request, kDaemonRequestSize);
    if (startDaemon)
        StartPinpadDaemon(deviceSocket);

    uint32_t work = 0;
    Connection daemon{ConnectAndReadWork(&work)};
    if (daemon.fd == -2)
        return DAEMON_RESULT_UNTRUSTED;
    if (daemon.fd < 0)
        return DAEMON_RESULT_FAILED;

    if (work != 0) {
        // Busy: no queueing. A PIN entry cannot run; a confirmation is shown here.
        if (param.nFunctionType == DAEMON_PIN_REQUEST)
            return DAEMON_RESULT_BUSY;
        return ConfirmInThisProcess(deviceSocket, param);
    }

    param.bShareSocket = deviceSocket > 0 ? 1 : 0;
    if (Writen(daemon.fd, &param, kDaemonRequestSize) != ssize_t(kDaemonRequestSize))
        return DAEMON_RESULT_NOT_SENT;
    if (param.bShareSocket && sendShareSocketFd(daemon.fd, deviceSocket) != 0)
        return DAEMON_RESULT_FAILED;
    uint8_t reply[kReplyRoom];
    long got = ReadResult(daemon.fd, reply, sizeof(reply));
    if (got != 4)
        return DAEMON_RESULT_FAILED;
    return uint32_t(reply[0]) << 24 | uint32_t(reply[1]) << 16 | uint32_t(reply[2]) << 8 | reply[3];
}

uint32_t sendToPinpadDaemonForOpenWaitDlg(uint8_t* request, uint32_t length)
{
    if (request == nullptr || length != kDaemonRequestSize)
        return 0;
    StartPinpadDaemon(-1);
    uint32_t work = 0;
    Connection daemon{ConnectAndReadWork(&work)};
    if (daemon.fd < 0)
        return 0;
    ssize_t written = Writen(daemon.fd, request, length);
    return written > 0 ? uint32_t(written) : 0;
}

uint32_t sendToAndRecvFromPinpadDaemonForChooseFile(uint8_t* request, uint32_t length, char* path, size_t pathRoom)
{
    if (request == nullptr || length != kDaemonRequestSize)
        return 0;
    StartPinpadDaemon(-1);
    uint32_t work = 0;
    Connection daemon{ConnectAndReadWork(&work)};
    if (daemon.fd < 0 || work != 0)
        return 0;
    if (Writen(daemon.fd, request, length) != ssize_t(length))
        return 0;
    uint8_t reply[kReplyRoom];
    long got = ReadResult(daemon.fd, reply, sizeof(reply));
    if (got <= 0 || reply[0] == 0)
        return got <= 0 ? 0 : reply[0];
    if (path != nullptr && pathRoom > 0) {
        // A path cut at the buffer would name another file: it does not fit,
        // and the choice fails with nothing written.
        const size_t size = size_t(got - 1);
        if (size > pathRoom - 1)
            return 0;
        std::memcpy(path, reply + 1, size);
        path[size] = '\0';
    }
    return reply[0];
}

} // namespace Pinpad
