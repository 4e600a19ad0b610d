#include "ConnectionPool.h"

#include "Immortal.h"

#include <map>
#include <mutex>
#include <unistd.h>

namespace Kavix::ConnectionPool {

namespace {

struct Pool {
    std::mutex lock;
    pid_t owner = 0;
    std::map<uint32_t, int> idle;

    // Under the lock: a pool inherited through fork is emptied first.
    void ClaimForThisProcess()
    {
        const pid_t self = ::getpid();
        if (owner == self)
            return;
        for (auto& kept : idle)
            ::close(kept.second);
        idle.clear();
        owner = self;
    }
};

Pool& ThePool() { return ZEL::Immortal<Pool>(); }

} // namespace

int Take(uint32_t slot)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ClaimForThisProcess();
    auto kept = pool.idle.find(slot);
    if (kept == pool.idle.end())
        return -1;
    const int fd = kept->second;
    pool.idle.erase(kept);
    return fd;
}

void Give(uint32_t slot, int fd)
{
    if (fd < 0)
        return;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ClaimForThisProcess();
    auto kept = pool.idle.find(slot);
    if (kept != pool.idle.end()) {
        ::close(kept->second);
        kept->second = fd;
    } else {
        pool.idle[slot] = fd;
    }
}

void Reset()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    for (auto& kept : pool.idle)
        ::close(kept.second);
    pool.idle.clear();
    pool.owner = ::getpid();
}

namespace {
// When the library is unloaded (dlclose) its kept connections go with it.
__attribute__((destructor, used)) void CloseAtUnload()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    for (auto& kept : pool.idle)
        ::close(kept.second);
    pool.idle.clear();
}
} // namespace

} // namespace Kavix::ConnectionPool
