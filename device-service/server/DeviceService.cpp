/*
 * Runs the service: it takes the locks, opens the listening sockets, and accepts clients on one
 * thread, handing each connection to a worker. Start must run before Run. Run polls the wake pipe
 * and a copy of the listeners taken under m_listenerMutex, and accepts on those that are readable.
 * TokenAdmin's hooks add and retire slot listeners from other threads; they change m_slotListeners
 * under the mutex and write to the wake pipe, so poll returns and takes a fresh copy. Retired
 * descriptors are closed only by Run or Shutdown, not by the hook that retires them. Stop only
 * sets the flag and wakes Run, which then calls Shutdown.
 */
#include "DeviceService.h"

#include "Connection.h"
#include "PlantedPath.h"
#include "ServiceLog.h"
#include "SystemPaths.h"
#include "StateStore.h"
#include "UniqueClock.h"
#include "UnixSocket.h"
#include "VirtualToken.h"

#include <SystemPaths.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace devsvc {

// The event number is saved on every change through the callback; a failed save is logged, not
// thrown, so raising the event still goes on.
DeviceService::DeviceService(const StateStore& store)
    : m_store(store),
      m_events(store.LoadEventNumber(),
               [this](uint32_t number) {
                   try {
                       m_store.SaveEventNumber(number);
                   } catch (const std::exception& e) {
                       ServiceLog::Problem(std::string("cannot keep the event number: ") + e.what());
                   }
               }),
      m_requests(m_tokens, m_events),
      m_admin(store, m_tokens,
              TokenAdmin::Hooks{[this](const std::shared_ptr<VirtualToken>& token) { OpenSlotSocket(token); },
                                [this](uint32_t slot) { m_events.Raise(EventStream::kTokenArrived, slot); },
                                [this](uint32_t slot) { m_events.Raise(EventStream::kTokenLeft, slot); },
                                [this](uint32_t slot) { CloseSlotSocket(slot); }, true}),
      m_control(m_admin, store.Root())
{
}

DeviceService::~DeviceService()
{
    // Shutdown may already have run from Run; it skips listeners whose fd is already -1. The wake
    // pipe is closed only after that.
    Shutdown();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

void DeviceService::Start()
{
    // Paths another user holds: one clear line naming the owner.
    for (const std::string& path : {std::string(ZEL::Paths::kDeviceServiceLock), UnixSocket::PathFor(0),
                                    std::string(ZEL::Paths::kDeviceServiceControlSocket)}) {
        // Paths held by another user are checked before any lock is taken, so the error names the
        // owner.
        const std::string problem = PlantedPathProblem(path);
        if (!problem.empty())
            throw std::runtime_error(problem);
    }
    std::string why;
    // The instance lock comes first, then the state-directory lock, waited for up to 5000 ms.
    if (!m_instanceLock.Acquire(ZEL::Paths::kDeviceServiceLock, why))
        throw std::runtime_error("another device service is running (" + why + ")");
    if (!m_stateLock.AcquireWithin(m_store.LockPath(), 5000, why))
        throw std::runtime_error("the state directory is in use (" + why + ")");
    m_store.CleanLeftovers();
    // The pipe is non-blocking, so Wake never blocks and the drain loop in Run ends once the pipe
    // is empty.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    m_admin.LoadAll();
    RemoveStaleSlotSockets();

    m_serviceListener.path = UnixSocket::PathFor(0);
    m_serviceListener.fd = UnixSocket::Listen(m_serviceListener.path, m_serviceListener.inode);
    m_controlListener.path = ZEL::Paths::kDeviceServiceControlSocket;
    m_controlListener.control = true;
    m_controlListener.fd = UnixSocket::Listen(m_controlListener.path, m_controlListener.inode);
    // Each token that is present gets a fresh UniqueClock value, under its own lock; every token
    // gets a socket, present or not.
    for (const auto& token : m_tokens.All()) {
        {
            std::lock_guard<std::mutex> lock(token->Mutex());
            if (token->Present())
                token->Started(UniqueClock::Next());
        }
        OpenSlotSocket(token);
    }
    ServiceLog::Info("serving " + std::to_string(m_tokens.All().size()) + " tokens from " + m_store.Root());
}

void DeviceService::RemoveStaleSlotSockets()
{
    DIR* dir = ::opendir(ZEL::Paths::kTmpDir);
    if (dir == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir))
        if (UnixSocket::IsSlotSocketName(entry->d_name))
            stale.push_back(std::string(ZEL::Paths::kTmpDir) + "/" + entry->d_name);
    ::closedir(dir);
    for (const std::string& path : stale)
        UnixSocket::RemoveIfSocket(path); // we hold the lock: nobody else serves them
}

void DeviceService::OpenSlotSocket(const std::shared_ptr<VirtualToken>& token)
{
    Listener listener;
    listener.slot = token->Slot();
    listener.path = UnixSocket::PathFor(listener.slot);
    // A slot whose socket cannot be opened is logged and left without one; the service keeps
    // running.
    try {
        listener.fd = UnixSocket::Listen(listener.path, listener.inode);
    } catch (const std::exception& e) {
        ServiceLog::Problem("slot " + std::to_string(listener.slot) + " has no socket: " + e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        // m_stopping is checked under the same mutex Shutdown holds, so a socket opened during
        // shutdown is removed here instead of being added to a map that Shutdown has already
        // cleared.
        if (m_stopping) {
            UnixSocket::RemoveIfSame(listener.path, listener.inode);
            ::close(listener.fd);
            return;
        }
        m_slotListeners[listener.slot] = listener;
    }
    Wake();
}

void DeviceService::CloseSlotSocket(uint32_t slot)
{
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        auto found = m_slotListeners.find(slot);
        if (found == m_slotListeners.end())
            return;
        // The socket file is removed now, so no new client finds it. The fd goes to m_retired and
        // is closed by Run on its next turn, since Run may be polling it at this moment.
        UnixSocket::RemoveIfSame(found->second.path, found->second.inode);
        m_retired.push_back(found->second);
        m_slotListeners.erase(found);
    }
    Wake();
}

void DeviceService::Wake()
{
    // Does nothing while the write end is negative.
    if (m_wake[1] >= 0) {
        char byte = 1;
        if (::write(m_wake[1], &byte, 1) < 0) {
            // full: the accepting thread is awake anyway
        }
    }
}

void DeviceService::Stop()
{
    m_stopping = true;
    m_events.Shutdown();
    Wake();
}

void DeviceService::Run()
{
    while (!m_stopping) {
        // The listeners are copied under the lock, so poll runs without holding it.
        std::vector<pollfd> fds;
        std::vector<Listener> listeners;
        {
            std::lock_guard<std::mutex> lock(m_listenerMutex);
            for (Listener& retired : m_retired)
                ::close(retired.fd);
            m_retired.clear();
            listeners.push_back(m_serviceListener);
            listeners.push_back(m_controlListener);
            for (const auto& entry : m_slotListeners)
                listeners.push_back(entry.second);
        }
        // The wake pipe sits at index 0, so listener k is at fds[k + 1].
        fds.push_back({m_wake[0], POLLIN, 0});
        for (const Listener& listener : listeners)
            fds.push_back({listener.fd, POLLIN, 0});

        // The 1000 ms timeout makes Run check m_stopping at least once a second, even without a
        // wake.
        int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR) {
            ServiceLog::Problem(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until the non-blocking pipe is empty, so one poll turn clears any number of
            // wakes.
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size() && !m_stopping; ++i)
            if (fds[i].revents & POLLIN)
                Accept(listeners[i - 1]);
    }
    Shutdown();
}

void DeviceService::Accept(const Listener& listener)
{
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    uid_t uid = 0;
    pid_t pid = 0;
    // The peer's user is checked before anything is read or handed to a worker.
    if (!UnixSocket::PeerAllowed(fd, uid, pid)) {
        ServiceLog::Info("refused a client of user " + std::to_string(uid));
        ::close(fd);
        return;
    }
    std::shared_ptr<VirtualToken> token;
    // A slot listener whose token can no longer be found gets its connection closed at once.
    if (listener.slot != 0) {
        token = m_tokens.Find(listener.slot);
        if (!token) {
            ::close(fd);
            return;
        }
    }
    ServiceLog::Info("connection of process " + std::to_string(pid) + " on " +
                     (listener.control ? std::string("control") : listener.slot ? "slot " + std::to_string(listener.slot) : std::string("service")));
    const bool control = listener.control;
    // The lambda holds its own shared_ptr to the token, which keeps the token alive for as long as
    // the connection runs.
    const bool handed = m_workers.Serve(fd, [this, fd, token, control] {
        if (control) {
            m_control.Serve(fd);
        } else {
            Connection connection(fd, token, m_requests, m_stopping);
            connection.Run();
        }
    });
    // If the worker pool refuses the connection, the fd is closed here.
    if (!handed) {
        ServiceLog::Problem("too many connections; one refused");
        ::close(fd);
    }
}

void DeviceService::Shutdown()
{
    m_stopping = true;
    m_events.Shutdown();
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        std::vector<Listener*> all{&m_serviceListener, &m_controlListener};
        for (auto& entry : m_slotListeners)
            all.push_back(&entry.second);
        for (Listener* listener : all) {
            if (listener->fd < 0)
                continue;
            UnixSocket::RemoveIfSame(listener->path, listener->inode);
            ::close(listener->fd);
            // Setting fd to -1 makes a second Shutdown, such as the one from the destructor, skip
            // this listener.
            listener->fd = -1;
        }
        m_slotListeners.clear();
        for (Listener& retired : m_retired)
            ::close(retired.fd);
        m_retired.clear();
    }
    // Workers are stopped only after every listener is closed, so no new connection can arrive
    // while they stop.
    m_workers.StopAll();
}

} // namespace devsvc
