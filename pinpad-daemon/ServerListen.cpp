// The daemon's accept loop.
#include "ServerListen.h"

#include "ServerWork.h"

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace PinpadDaemon {

namespace {
std::atomic<int> g_connections{0};
}

void serverListen::start()
{
    std::thread([this] { onStartListen(); }).detach();
}

void serverListen::onStartListen()
{
    for (;;) {
        const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            ::usleep(10 * 1000); // a failed accept is skipped (out of descriptors: let some close)
            continue;
        }
        if (g_connections.fetch_add(1) >= kMaxConnections) {
            g_connections.fetch_sub(1);
            ::close(client);
            continue;
        }
        try {
            std::thread([client, manager = m_manager] {
                {
                    serverWork work(client, manager);
                    work.onStartWork();
                }
                g_connections.fetch_sub(1);
            }).detach();
        } catch (...) {
            g_connections.fetch_sub(1);
            ::close(client);
        }
    }
}

} // namespace PinpadDaemon
