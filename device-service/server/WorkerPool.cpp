/*
 * Serve queues a job under the mutex and either wakes a waiting thread or starts a new one; Loop
 * takes jobs in arrival order, runs each unlocked, then shuts down and closes its descriptor.
 * StopAll sets m_stopping, which refuses new jobs and ends every waiting Loop.
 */
#include "WorkerPool.h"

#include <sys/socket.h>
#include <unistd.h>

namespace devsvc {

bool WorkerPool::Serve(int fd, std::function<void()> serve)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_active.size() + m_jobs.size() >= m_max)
        return false;
    m_jobs.push_back(Job{fd, std::move(serve)});
    // Enough idle threads for every queued job, e.g. two idle and two queued: one notify suffices
    // and no thread is started.
    if (m_idle >= m_jobs.size()) {
        m_wake.notify_one();
        return true;
    }
    try {
        m_threads.emplace_back([this] { Loop(); });
    } catch (...) {
        // If no thread can start, the job is taken back so the caller, seeing false, closes fd
        // itself.
        m_jobs.pop_back();
        return false;
    }
    return true;
}

void WorkerPool::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_active.insert(job.fd);
        lock.unlock();
        job.serve();
        // The client sees the end at once.
        ::shutdown(job.fd, SHUT_RDWR);
        lock.lock();
        m_active.erase(job.fd);
        ::close(job.fd);
    }
}

void WorkerPool::StopAll()
{
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Connections being served end with their sockets; waiting ones are dropped.
        for (int fd : m_active)
            ::shutdown(fd, SHUT_RDWR);
        for (const Job& job : m_jobs)
            ::close(job.fd);
        m_jobs.clear();
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}

} // namespace devsvc
