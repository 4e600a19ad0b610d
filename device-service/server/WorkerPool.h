// The threads that serve connections. A thread that finished with one
// connection waits for the next instead of ending, so a new connection is
// handed to a thread that is woken, not started: the scheduler runs a woken
// thread at once but lets a newly started one wait behind busy processes for
// a time slice (about 4 ms here), which made the first reply of an
// occasional new connection that late. Threads stay until the service stops
// (at most one per connection served at once).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace devsvc {

class WorkerPool {
public:
    // serve runs one connection on its descriptor; the pool shuts the
    // descriptor down and closes it afterwards.
    explicit WorkerPool(size_t maxConnections) : m_max(maxConnections) {}
    ~WorkerPool() { StopAll(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands a connection to an idle thread (starting one when none waits).
    // False when maxConnections are served or waiting already; the caller
    // then closes the descriptor itself.
    bool Serve(int fd, std::function<void()> serve);

    // Ends every connection (shutdown of their sockets), waits for the
    // threads and closes what is left. Idempotent.
    void StopAll();

private:
    struct Job {
        int fd;
        std::function<void()> serve;
    };
    void Loop();

    const size_t m_max;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::set<int> m_active;  // descriptors being served
    std::list<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_stopping = false;
};

} // namespace devsvc
