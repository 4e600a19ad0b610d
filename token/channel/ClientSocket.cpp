/*
 * Connects to the device service's Unix stream socket in non-blocking mode, and keeps the
 * connection only when the peer runs as this user or as root. Connect retries while the listen
 * queue is full and waits with poll for a connect still in progress. It returns errno values and
 * throws only when no socket can be created. Sending and receiving wait in poll on the
 * non-blocking descriptor, so each call returns only after data moved or the connection failed; a
 * reply is taken from a single read.
 */
#include "ClientSocket.h"

#include "KavixErrors.h"
#include "TokenTrace.h"
#include "VYRException.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Kavix {

namespace {
// A service with a full listen queue refuses at once; give it a moment.
constexpr int kBusyRetries = 200;
// With 200 retries of 5 ms each, a busy service gets about a second before EAGAIN is returned.
constexpr int kBusyPauseMicroseconds = 5000;

// Only a service of this user or of root may hear what the token core says:
// anyone else who got the socket's name first would receive login
// cryptograms and supply the key that protects the PIN.
bool PeerIsTrusted(int fd, uid_t* peer)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // A failed or short credential read counts as untrusted.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials))
        return false;
    *peer = credentials.uid;
    return credentials.uid == geteuid() || credentials.uid == 0;
}

bool WaitFor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        // The timeout is infinite: it waits as long as the peer takes, and EINTR restarts the
        // wait.
        int ready = poll(&entry, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}
} // namespace

int ClientSocket::Connect(const char* path)
{
    // Closing first keeps a reconnect from leaking the descriptor held before.
    Close();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        KAVIX_THROW(1, "ClientInitSession");
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ::close(fd);
        KAVIX_THROW(1, "ClientInitSession");
    }
    int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking so that connect cannot hang; later waits go through poll.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int error = errno;
        ZEL_TRACE(TokenTrace(), 3, "KavixTools Error: connect to %s setnonblock socket %d: %s\n", path, error,
                  strerror(error));
        ::close(fd);
        // An errno of 0 becomes EIO, so a failure is never returned as 0, the success value.
        return error ? error : EIO;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to leave room for the terminator, which address{} already zeroed;
    // addressLength counts that terminator.
    size_t length = strnlen(path, sizeof(address.sun_path) - 1);
    memcpy(address.sun_path, path, length);
    socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + length + 1);

    int result = -1;
    for (int attempt = 0; attempt <= kBusyRetries; ++attempt) {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength);
        // On Linux a non-blocking connect to a Unix socket with a full backlog fails with EAGAIN;
        // only that error is retried.
        if (result == 0 || errno != EAGAIN)
            break;
        usleep(kBusyPauseMicroseconds);
    }
    if (result != 0 && errno == EINPROGRESS) {
        // Completes in the background: wait and read the outcome.
        int error = 0;
        socklen_t size = sizeof(error);
        // SO_ERROR gives the outcome of the background connect; a failed poll leaves error at 0,
        // which becomes EIO.
        if (WaitFor(fd, POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            result = 0;
        else
            errno = error ? error : EIO;
    }
    if (result != 0) {
        int error = errno;
        ZEL_TRACE(TokenTrace(), 3, "KavixTools Error: connect to %s client socket %d: %s\n", path, error,
                  strerror(error));
        ::close(fd);
        return error ? error : EIO;
    }
    uid_t peer = uid_t(-1);
    // The peer check comes before anything is sent.
    if (!PeerIsTrusted(fd, &peer)) {
        ZEL_TRACE(TokenTrace(), 3, "KavixTools Error: %s is served by user %d, neither this user nor root: refused\n",
                  path, int(peer));
        ::close(fd);
        return EPERM;
    }
    m_fd = fd;
    return 0;
}

void ClientSocket::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int ClientSocket::ClientSendData(const unsigned char* data, size_t size)
{
    size_t sent = 0;
    // A command nearly always fits the socket's buffer at once: the wait
    // comes only when the socket says it is full.
    bool wait = false;
    while (sent < size) {
        // Polls for writability only after a send hit EAGAIN.
        if (wait && !WaitFor(m_fd, POLLOUT))
            return -1;
        wait = false;
        ssize_t n = ::send(m_fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n == 0) {
            // A send that returns 0 for a nonzero size is treated as the peer closing.
            ZEL_TRACE(TokenTrace(), 3, "KavixTools ClientSendData  peer closed the socket!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait = true;
        } else if (errno == EINTR) {
            ZEL_TRACE(TokenTrace(), 3, "KavixTools ClientSendData  ignore the signals!! errno:%d,%s\n", errno,
                      strerror(errno));
        } else {
            // Any other send error gives -2; MSG_NOSIGNAL turns a closed peer into EPIPE here
            // instead of SIGPIPE.
            return -2;
        }
    }
    return 0;
}

int ClientSocket::ClientRecvData(unsigned char* buffer, size_t room, size_t* received)
{
    *received = 0;
    for (;;) {
        pollfd entry{m_fd, POLLIN, 0};
        int ready = poll(&entry, 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // POLLHUP or POLLERR goes on to the read, which reports the end or the error.
        if (!(entry.revents & (POLLIN | POLLHUP | POLLERR))) {
            ZEL_TRACE(TokenTrace(), 3, "KavixTools ClientRecvData  very strange situation!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -2;
        }
        // One read only: a reply arriving in parts is returned in part, bounded by room.
        ssize_t n = ::read(m_fd, buffer, room);
        if (n > 0) {
            *received = size_t(n);
            return 0;
        }
        if (n == 0) {
            ZEL_TRACE(TokenTrace(), 3, "KavixTools ClientRecvData  peer closed the socket!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -1;
        }
        // EAGAIN after poll means a spurious wakeup, so it polls again.
        if (errno == EINTR || errno == EAGAIN)
            continue;
        ZEL_TRACE(TokenTrace(), 3, "KavixTools ClientRecvData  ignore the signals!! errno:%d,%s\n", errno,
                  strerror(errno));
        return -1;
    }
}

} // namespace Kavix
