// Unix-domain stream sockets of the service: safe creation of the listening
// sockets, the peer check, and whole writes that never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace devsvc {

class UnixSocket {
public:
    // "/tmp/.VYR_MPHVX.sock" for slot 0 (the service), "/tmp/.VYR_MPHVX_<slot>.sock" otherwise.
    static std::string PathFor(uint32_t slot);
    // Whether name (a file name in the sockets' folder) is a slot socket's name.
    static bool IsSlotSocketName(const std::string& name);

    // A listening socket at path, mode 0600. A leftover socket file there is
    // removed; anything else (a link, a file, a folder) is refused and never
    // followed. inode receives the new socket file's inode. Throws std::runtime_error.
    static int Listen(const std::string& path, ino_t& inode);
    // Removes path when it still is the socket file with that inode.
    static void RemoveIfSame(const std::string& path, ino_t inode);
    // Removes path only when it is a socket file.
    static void RemoveIfSocket(const std::string& path);

    // Whether the connected peer runs as this process's user or as root.
    static bool PeerAllowed(int fd, uid_t& uid, pid_t& pid);

    // Connects (blocking); -1 on failure.
    static int Connect(const std::string& path);

    // Writes everything (MSG_NOSIGNAL, retried on EINTR); false on failure.
    static bool SendAll(int fd, const unsigned char* data, size_t length);
    // Waits until fd is readable: 1 readable (or closed), 0 time-out, -1 failure.
    static int WaitReadable(int fd, int timeoutMs);
};

} // namespace devsvc
