// A scripted stand-in for the device service, for protocol tests: it listens
// on a socket path, answers each command with what the test's handler
// returns, and records every command it received. Tests that use the real
// /tmp paths run isolated.
#pragma once

#include "HexBytes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

using Bytes = ByteString;

class ScriptedService {
public:
    // What to do with one command.
    struct Reply {
        Bytes bytes;
        bool close = false; // close the connection without answering
    };
    using Handler = std::function<Reply(const Bytes& command)>;

    ScriptedService(const std::string& path, Handler handler);
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    std::vector<Bytes> Commands() const;
    // Forgets the commands received so far (a long run would pile them up).
    void ClearCommands();
    // The socket path of a slot as the token core names it (0 is the service).
    static std::string SlotPath(unsigned slot);

private:
    void Serve();
    void ServeClient(int fd);

    std::string m_path;
    Handler m_handler;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<Bytes> m_commands;
};

// Handler helpers.
ScriptedService::Reply Answer(const std::string& hex);
ScriptedService::Reply CloseWithoutAnswer();

} // namespace test
