// Creating the daemon's listening socket.
#include "ListenSocket.h"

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
}

int initSocket(const char* path)
{
    sockaddr_un address{};
    if (std::strlen(path) >= sizeof(address.sun_path))
        return -1;
    struct stat old {};
    if (::lstat(path, &old) == 0) {
        if (!S_ISSOCK(old.st_mode) || old.st_uid != ::geteuid()) {
            std::fprintf(stderr, "pinpad-daemon: %s is in the socket's place and not ours; left alone\n", path);
            return -1;
        }
        ::unlink(path); // left by an instance that was killed
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    // The socket file is born private: nobody else may connect even for a moment.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::umask(previous);
    if (bound != 0 || ::chmod(path, 0600) != 0 || ::listen(fd, kBacklog) != 0) {
        std::fprintf(stderr, "pinpad-daemon: cannot listen on %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace PinpadDaemon
