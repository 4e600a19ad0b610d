// Bounded socket reads and writes of the daemon.
#include "DaemonIo.h"

#include "PinpadSocketIo.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PinpadDaemon {

namespace {
using Clock = std::chrono::steady_clock;

// Waits for the events until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}
} // namespace

long ReadWithin(int fd, void* buffer, size_t count, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (!WaitFor(fd, POLLIN, deadline))
            return -1;
        const ssize_t n = ::recv(fd, bytes + done, count - done, MSG_DONTWAIT);
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            return done == 0 ? 0 : -1;
        else if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
    return long(done);
}

bool WriteWithin(int fd, const void* buffer, size_t count, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (!WaitFor(fd, POLLOUT, deadline))
            return false;
        const ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

int ReceiveDeviceSocket(int fd, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!WaitFor(fd, POLLIN, deadline))
        return -1;
    int device = -1;
    if (Pinpad::recvShareSocketFd(fd, &device) != 0)
        return -1;
    // Only a connected Unix stream socket can lead to a token; anything else
    // (a pipe, a file) would have the button poll write into it or wait on it.
    int type = 0;
    socklen_t typeSize = sizeof(type);
    sockaddr_storage address{};
    socklen_t addressSize = sizeof(address);
    if (::getsockopt(device, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM ||
        ::getsockname(device, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
        address.ss_family != AF_UNIX) {
        ::close(device);
        return -1;
    }
    return device;
}

} // namespace PinpadDaemon
