// The daemon's listener: accepts connections and gives each its own worker
// thread, up to a bound of connections at once.
#pragma once

namespace PinpadDaemon {

class serverManager;

class serverListen {
public:
    serverListen(int listenSocket, serverManager* manager) : m_socket(listenSocket), m_manager(manager) {}

    // Starts the listener thread, which runs for the life of the process.
    void start();

    // Connections served at once; more are closed at once.
    static constexpr int kMaxConnections = 32;

private:
    void onStartListen();

    int m_socket;
    serverManager* m_manager;
};

} // namespace PinpadDaemon
