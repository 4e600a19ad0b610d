#include "ScriptedService.h"

#include "SystemPaths.h"

#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test {

ScriptedService::Reply Answer(const std::string& hex) { return {HexBytes(hex), false}; }

ScriptedService::Reply CloseWithoutAnswer() { return {{}, true}; }

std::string ScriptedService::SlotPath(unsigned slot)
{
    std::string base = std::string(ZEL::Paths::kVendorName) + "_" + ZEL::Paths::kProductName;
    if (slot != 0)
        base += "_" + std::to_string(slot);
    return std::string(ZEL::Paths::kTmpDir) + "/." + base + "." + ZEL::Paths::kSocketSuffix;
}

ScriptedService::ScriptedService(const std::string& path, Handler handler)
    : m_path(path), m_handler(std::move(handler))
{
    ::unlink(m_path.c_str());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", m_path.c_str());
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 16) != 0 || pipe(m_wake) != 0)
        throw std::runtime_error("scripted service cannot listen on " + m_path);
    m_thread = std::thread([this] { Serve(); });
}

ScriptedService::~ScriptedService()
{
    (void)!write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::unlink(m_path.c_str());
}

std::vector<Bytes> ScriptedService::Commands() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commands;
}

void ScriptedService::ClearCommands()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_commands.clear();
}

void ScriptedService::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            ServeClient(client);
            ::close(client);
        }
    }
}

void ScriptedService::ServeClient(int fd)
{
    unsigned char buffer[70000];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return;
        Bytes command(buffer, buffer + n);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_commands.push_back(command);
        }
        Reply reply = m_handler(command);
        if (reply.close)
            return;
        if (!reply.bytes.empty() && send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) < 0)
            return;
    }
}

} // namespace test
