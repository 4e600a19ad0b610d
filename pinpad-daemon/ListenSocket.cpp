// Creating the daemon's listening socket.
#include "ListenSocket.h"

#include "DaemonLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace PinpadDaemon {

namespace {
constexpr int kBacklog = 5;

// A socket file of ours that still has a listener: another instance (one
// whose lock lies in another folder, for a session with another runtime
// folder) serves there, and its socket must not be taken from it.
bool Answers(const sockaddr_un& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return answered;
}
} // namespace

int initSocket(const char* path)
{
    sockaddr_un address{};
    if (std::strlen(path) >= sizeof(address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    struct stat old {};
    if (::lstat(path, &old) == 0) {
        if (old.st_uid != ::geteuid()) {
            // Another user's file, link or socket: the clients of this user
            // see it too and report it; nothing of ours can be done here.
            DaemonLog("%s belongs to user %u, not to this user (%u): left alone; this user's PIN dialogs cannot "
                      "be shown until it is removed",
                      path, unsigned(old.st_uid), unsigned(::geteuid()));
            return -1;
        }
        if (!S_ISSOCK(old.st_mode)) {
            DaemonLog("%s is in the socket's place and not a socket; left alone", path);
            return -1;
        }
        if (Answers(address)) {
            DaemonLog("another instance already listens on %s", path);
            return -1;
        }
        ::unlink(path); // left by an instance that was killed
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The socket file is born private: nobody else may connect even for a moment.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::umask(previous);
    if (bound != 0 || ::chmod(path, 0600) != 0 || ::listen(fd, kBacklog) != 0) {
        DaemonLog("cannot listen on %s: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace PinpadDaemon
