#include "ConnectionPool.h"

#include "Immortal.h"

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavix::ConnectionPool {

namespace {

// Which file a socket path names: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

bool IdOf(const char* path, FileId* id)
{
    struct stat info {};
    if (path == nullptr || ::stat(path, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    id->device = info.st_dev;
    id->inode = info.st_ino;
    return true;
}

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

int Take(uint32_t slot, const char* path)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ClaimForThisProcess();
    auto kept = pool.idle.find(slot);
    if (kept == pool.idle.end())
        return -1;
    const Kept entry = kept->second;
    pool.idle.erase(kept);
    FileId now;
    if (!IdOf(path, &now) || !(now == entry.file)) {
        // Made to a socket file that is no longer the slot's.
        ::close(entry.fd);
        return -1;
    }
    return entry.fd;
}

void Give(uint32_t slot, int fd, const char* path)
{
    if (fd < 0)
        return;
    Kept entry;
    entry.fd = fd;
    if (!IdOf(path, &entry.file)) {
        ::close(fd);
        return;
    }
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
