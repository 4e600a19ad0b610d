// One client connection, served in its own thread: the work number, the
// request, the hand-over to the GUI thread and the reply.
#pragma once

#include <atomic>
#include <cstdint>

namespace PinpadDaemon {

class serverManager;

class serverWork {
public:
    serverWork(int clientSocket, serverManager* manager) : m_clientSocket(clientSocket), m_manager(manager) {}
    ~serverWork();
    serverWork(const serverWork&) = delete;
    serverWork& operator=(const serverWork&) = delete;

    // Serves the connection to its end; closes every descriptor it holds.
    void onStartWork();

    // Requests being served (PIN requests and confirmations).
    static std::atomic<uint32_t> n_workNum;
    // How long a client may take to send its request.
    static constexpr int kRequestTimeoutMs = 5000;

private:
    void answer(const uint8_t* bytes, uint32_t length);

    int m_clientSocket;
    int m_shareSocketFd = -1;
    serverManager* m_manager;
};

} // namespace PinpadDaemon
