#include "PinpadSocketIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Pinpad {

namespace {
constexpr int kDeviceReplyTimeoutMs = 10000;
}

ssize_t Readn(int fd, void* buffer, size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, bytes + done, count - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                return -1;
        } else {
            return -1;
        }
    }
    return ssize_t(count);
}

ssize_t Writen(int fd, const void* buffer, size_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                return -1;
        } else {
            return -1;
        }
    }
    return ssize_t(count);
}

int sendShareSocketFd(int socket, int descriptor)
{
    char data = 0;
    iovec vector{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1 ? 0 : -1;
}

int recvShareSocketFd(int socket, int* descriptor)
{
    if (descriptor == nullptr)
        return -1;
    *descriptor = -1;
    char data = 0;
    iovec vector{&data, 1};
    // Room for a few descriptors, so that extra ones arrive and can be closed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1)
        return -1;

    int accepted = -1;
    bool wellFormed = !(message.msg_flags & MSG_CTRUNC);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        size_t bytes = header->cmsg_len - CMSG_LEN(0);
        size_t count = bytes / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (accepted < 0 && header->cmsg_len == CMSG_LEN(sizeof(int)))
                accepted = fd;
            else
                ::close(fd);
        }
        if (header->cmsg_len != CMSG_LEN(sizeof(int)))
            wellFormed = false;
    }
    if (!wellFormed || accepted < 0) {
        if (accepted >= 0)
            ::close(accepted);
        return -1;
    }
    *descriptor = accepted;
    return 0;
}

uint32_t sendToAndRecvFromSocket(int socket, const uint8_t* command, uint32_t length, uint8_t* response,
                                 uint32_t* responseLength)
{
    constexpr uint32_t kFailed = 0xFFFFFFFF;
    if (command == nullptr || length == 0 || Writen(socket, command, length) != ssize_t(length))
        return kFailed;
    uint8_t reply[1024];
    ssize_t n;
    for (;;) {
        // The device service answers a command at once (a token that waits
        // for its button says so); silence this long means the exchange failed.
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kDeviceReplyTimeoutMs);
        if (ready == 0)
            return kFailed;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return kFailed;
        }
        n = ::read(socket, reply, sizeof(reply));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        break;
    }
    if (n < 2)
        return kFailed;
    if (n == 6 && reply[4] == 0xFF && reply[5] == 0xFF)
        return uint32_t(reply[0]) << 24 | uint32_t(reply[1]) << 16 | uint32_t(reply[2]) << 8 | reply[3];
    uint32_t status = uint32_t(reply[n - 2]) << 8 | reply[n - 1];
    if (response != nullptr && responseLength != nullptr) {
        uint32_t data = uint32_t(n - 2);
        if (data > *responseLength)
            data = *responseLength;
        std::memcpy(response, reply, data);
        *responseLength = data;
    }
    return status;
}

bool PeerIsThisUser(int socket)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials))
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace Pinpad
