/*
 * Wraps the POSIX calls behind the service's Unix-domain stream sockets: per-slot paths, a
 * listener that replaces only a stale socket file, removal by file type or inode, the peer
 * credential check, and blocking connect, send and poll helpers. Listen throws on failure; the
 * other helpers report failure through their return values. The inode that Listen hands back lets
 * RemoveIfSame delete the file only while it is still this socket.
 */
#include "UnixSocket.h"

#include <SystemPaths.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace devsvc {

namespace {

// Copies path with its terminating NUL into sun_path; a path that fills sun_path or more is
// refused, since no room would remain for the NUL.
bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string UnixSocket::PathFor(uint32_t slot)
{
    if (slot == 0)
        return ZEL::Paths::kServiceSocket;
    // Slots other than 0 get vendor_product_slot as the base name, e.g. "<vendor>_<product>_3" for
    // slot 3.
    std::string base = std::string(ZEL::Paths::kVendorName) + "_" + ZEL::Paths::kProductName;
    base += "_" + std::to_string(slot);
    char path[256];
    std::snprintf(path, sizeof path, ZEL::Paths::kSocketPathFormat, ZEL::Paths::kTmpDir, base.c_str(),
                  ZEL::Paths::kSocketSuffix);
    return path;
}

bool UnixSocket::IsSlotSocketName(const std::string& name)
{
    std::string prefix = std::string(".") + ZEL::Paths::kVendorName + "_" + ZEL::Paths::kProductName + "_";
    std::string suffix = std::string(".") + ZEL::Paths::kSocketSuffix;
    // The length check demands at least one character between prefix and suffix, and the loop
    // below accepts only decimal digits there.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

int UnixSocket::Listen(const std::string& path, ino_t& inode)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        throw std::runtime_error("socket path too long: " + path);
    struct stat info {};
    // lstat, not stat, so a symbolic link at path is judged as itself and never followed to its
    // target.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            throw std::runtime_error(path + " exists and is not a socket; remove it by hand");
        if (::unlink(path.c_str()) != 0)
            throw std::runtime_error("cannot remove the old socket " + path + ": " + std::strerror(errno));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The process runs with umask 077, so the socket file is never open to
    // others, not even before the chmod.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot bind " + path + ": " + std::strerror(error));
    }
    // The second lstat fetches the inode of the freshly bound socket file; any failure in this
    // step also unlinks that file so no dead socket is left behind.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 || ::lstat(path.c_str(), &info) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(error));
    }
    inode = info.st_ino;
    return fd;
}

void UnixSocket::RemoveIfSame(const std::string& path, ino_t inode)
{
    struct stat info {};
    // The inode check spares a socket file that another process has since bound at the same path.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode)
        ::unlink(path.c_str());
}

void UnixSocket::RemoveIfSocket(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(path.c_str());
}

bool UnixSocket::PeerAllowed(int fd, uid_t& uid, pid_t& pid)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // A credential answer of the wrong size counts as a refusal.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    // uid and pid are filled before the check, so they are set for refused peers too.
    uid = credentials.uid;
    pid = credentials.pid;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

int UnixSocket::Connect(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool UnixSocket::SendAll(int fd, const unsigned char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a partial send
        // loops on the rest.
        ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of zero counts as failure too, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int UnixSocket::WaitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&entry, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        // Hang-up and error count as readable so the caller's next read meets the end or the
        // error; any other event gives -1.
        if (entry.revents & (POLLIN | POLLHUP | POLLERR))
            return 1;
        return -1;
    }
}

} // namespace devsvc
