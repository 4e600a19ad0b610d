// One connection to the device service: connect, send a whole command,
// receive one reply in one read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavix {

class ClientSocket {
public:
    ClientSocket() = default;
    ~ClientSocket() { Close(); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Connects to a Unix socket path. Returns 0, or the errno of the failed
    // step (EPERM: the socket is served by neither this user nor root, and
    // nothing was sent); throws CVYRException 1 when no socket can be created.
    int Connect(const char* path);
    void Close();
    // Takes over a connected descriptor (a kept connection).
    void Adopt(int fd)
    {
        Close();
        m_fd = fd;
    }
    // Gives the descriptor up without closing it; -1 when not connected.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    bool IsConnected() const { return m_fd >= 0; }
    // The descriptor, 0 when not connected.
    uint32_t GetClientId() const { return m_fd >= 0 ? uint32_t(m_fd) : 0; }

    // 0 on success; -1 when the peer closed or waiting failed; -2 when send failed.
    int ClientSendData(const unsigned char* data, size_t size);
    // 0 on success with *received bytes; -1 when the peer closed, the read or
    // the wait failed; -2 when the wait woke for something else.
    int ClientRecvData(unsigned char* buffer, size_t room, size_t* received);

private:
    int m_fd = -1;
};

} // namespace Kavix
