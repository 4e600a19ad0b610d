// The relay's one thread: accepts clients, pairs each with a connection to
// the service's real socket, and copies bytes both ways. A command begins
// with the first bytes a client sends after an answer (the token core
// waits for each answer before it sends the next command).
#include "CuttingRelay.h"

#include "DeviceServiceProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace test {

namespace {

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int ConnectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CopyOnce(int from, int to)
{
    unsigned char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof(buffer));
    if (got <= 0)
        return false;
    for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::send(to, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

struct Pair {
    int client = -1;
    int service = -1;
    bool awaitingCommand = true;
    void Close()
    {
        if (client >= 0)
            ::close(client);
        if (service >= 0)
            ::close(service);
        client = service = -1;
    }
};

} // namespace

CuttingRelay::CuttingRelay(uint32_t slot, int commands)
    : m_path(DeviceServiceProcess::SocketPath(slot)), m_realPath(m_path + ".real"), m_left(commands)
{
    if (::rename(m_path.c_str(), m_realPath.c_str()) != 0)
        throw std::runtime_error("cannot move " + m_path + ": " + std::strerror(errno));
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(m_path);
    const mode_t old = ::umask(077);
    const bool bound =
        m_listener >= 0 && ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(old);
    if (!bound || ::listen(m_listener, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        ::rename(m_realPath.c_str(), m_path.c_str());
        throw std::runtime_error("cannot listen at " + m_path);
    }
    m_thread = std::thread([this] { Run(); });
}

CuttingRelay::~CuttingRelay()
{
    const char byte = 1;
    if (::write(m_wake[1], &byte, 1) < 0) {
        // the thread ends anyway once the pipe closes
    }
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    if (m_listener >= 0) {
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }
    ::rename(m_realPath.c_str(), m_path.c_str());
}

void CuttingRelay::Run()
{
    std::vector<Pair> pairs;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        if (m_listener >= 0)
            fds.push_back({m_listener, POLLIN, 0});
        const size_t firstPair = fds.size();
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.service, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        const size_t polled = pairs.size(); // pairs accepted below wait for the next round
        if (m_listener >= 0 && fds[1].revents != 0) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Pair p;
                p.client = client;
                p.service = ConnectTo(m_realPath);
                if (p.service < 0)
                    p.Close();
                else
                    pairs.push_back(p);
            }
        }
        bool pulled = false;
        for (size_t i = 0; i < polled && !pulled; ++i) {
            Pair& p = pairs[i];
            const pollfd& c = fds[firstPair + 2 * i];
            const pollfd& s = fds[firstPair + 2 * i + 1];
            if (p.client < 0)
                continue;
            if (c.revents != 0) {
                if (p.awaitingCommand && (c.revents & POLLIN)) {
                    if (m_left == 0) {
                        pulled = true;
                        break;
                    }
                    if (m_left > 0)
                        --m_left;
                    ++m_passed;
                    p.awaitingCommand = false;
                }
                if (!CopyOnce(p.client, p.service)) {
                    p.Close();
                    continue;
                }
            }
            if (s.revents != 0) {
                if (!CopyOnce(p.service, p.client)) {
                    p.Close();
                    continue;
                }
                p.awaitingCommand = true;
            }
        }
        if (pulled) {
            // The token is gone: every connection drops, the socket goes.
            m_cut = true;
            for (Pair& p : pairs)
                p.Close();
            pairs.clear();
            ::close(m_listener);
            ::unlink(m_path.c_str());
            m_listener = -1;
        }
        std::vector<Pair> open;
        for (const Pair& p : pairs)
            if (p.client >= 0)
                open.push_back(p);
        pairs.swap(open);
    }
    for (Pair& p : pairs)
        p.Close();
}

} // namespace test
