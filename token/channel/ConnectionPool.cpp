#include "ConnectionPool.h"

#include "Immortal.h"

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavix::ConnectionPool {

namespace {

struct Kept {
    int fd = -1;
    FileId file;
};

struct Pool {
    std::mutex lock;
    pid_t owner = 0;
    std::map<uint32_t, Kept> idle;

    // Under the lock: a pool inherited through fork is emptied first.
    void ClaimForThisProcess()
    {
        const pid_t self = ::getpid();
        if (owner == self)
            return;
        for (auto& kept : idle)
            ::close(kept.second.fd);
        idle.clear();
        owner = self;
    }
};

Pool& ThePool() { return ZEL::Immortal<Pool>(); }

} // namespace

FileId IdOf(const char* path)
{
    struct stat info {};
    FileId id;
    if (path == nullptr || ::stat(path, &info) != 0 || !S_ISSOCK(info.st_mode))
        return id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.known = true;
    return id;
}

int Take(uint32_t slot, const char* path, FileId* file)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ClaimForThisProcess();
    auto kept = pool.idle.find(slot);
    if (kept == pool.idle.end())
        return -1;
    const Kept entry = kept->second;
    pool.idle.erase(kept);
    if (!(IdOf(path) == entry.file)) {
        // Made to a socket file that is no longer the slot's.
        ::close(entry.fd);
        return -1;
    }
    *file = entry.file;
    return entry.fd;
}

void Give(uint32_t slot, int fd, const FileId& file)
{
    if (fd < 0)
        return;
    if (!file.known) {
        ::close(fd);
        return;
    }
    Kept entry;
    entry.fd = fd;
    entry.file = file;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ClaimForThisProcess();
    auto kept = pool.idle.find(slot);
    if (kept != pool.idle.end()) {
        ::close(kept->second.fd);
        kept->second = entry;
    } else {
        // emplace, not operator[]: that one makes std::piecewise_construct
        // a unique symbol in unoptimised builds, which keeps the library
        // loaded after dlclose.
        pool.idle.emplace(slot, entry);
    }
}

void Reset()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    for (auto& kept : pool.idle)
        ::close(kept.second.fd);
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
        ::close(kept.second.fd);
    pool.idle.clear();
}
} // namespace

} // namespace Kavix::ConnectionPool
