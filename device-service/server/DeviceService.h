// The daemon: the service socket, one socket per token slot and the control
// socket, each connection served by a thread of the worker pool.
//
// Start() takes the machine-wide lock beside the sockets (a second service
// is refused) and the state directory's lock, loads the tokens and opens the
// sockets (leftover socket files are removed; other files in their place are
// refused). Run() accepts connections until Stop(); peers that run neither
// as this user nor as root are disconnected without a word. On the way out
// the sockets are removed and every connection is closed.
#pragma once

#include "ControlServer.h"
#include "EventStream.h"
#include "InstanceLock.h"
#include "ServiceRequestHandler.h"
#include "TokenAdmin.h"
#include "TokenRegistry.h"
#include "WorkerPool.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace devsvc {

class StateStore;

class DeviceService {
public:
    static constexpr size_t kMaxConnections = 256;

    explicit DeviceService(const StateStore& store);
    ~DeviceService();
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    // Throws std::runtime_error with the reason it cannot serve.
    void Start();
    // Serves until Stop(); then closes everything.
    void Run();
    // From any thread (not from a signal handler).
    void Stop();

private:
    struct Listener {
        int fd = -1;
        std::string path;
        ino_t inode = 0;
        uint32_t slot = 0; // 0: the service socket
        bool control = false;
    };

    void OpenSlotSocket(const std::shared_ptr<VirtualToken>& token);
    void CloseSlotSocket(uint32_t slot);
    void RemoveStaleSlotSockets();
    void Wake();
    void Accept(const Listener& listener);
    void Shutdown();

    const StateStore& m_store;
    InstanceLock m_instanceLock;
    InstanceLock m_stateLock;
    TokenRegistry m_tokens;
    EventStream m_events;
    ServiceRequestHandler m_requests;
    TokenAdmin m_admin;
    ControlServer m_control;

    std::atomic<bool> m_stopping{false};
    int m_wake[2] = {-1, -1};

    std::mutex m_listenerMutex;
    std::map<uint32_t, Listener> m_slotListeners;
    std::list<Listener> m_retired; // closed by the accepting thread
    Listener m_serviceListener;
    Listener m_controlListener;

    WorkerPool m_workers{kMaxConnections};
};

} // namespace devsvc
