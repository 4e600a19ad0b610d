/*
 * Takes a per-process exclusive lock on a lock file. Acquire opens the file and checks it through
 * the same descriptor, then tries the lock without waiting. AcquireWithin polls Acquire until a
 * deadline, and the descriptor stays open until Release or destruction.
 */
#include "InstanceLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace devsvc {

InstanceLock::~InstanceLock()
{
    Release();
}

bool InstanceLock::Acquire(const std::string& path, std::string& why)
{
    // Acquiring again first drops any lock this object already holds.
    Release();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Checking the opened descriptor, not the path, judges the very file that gets locked;
    // O_NOFOLLOW has already refused a symbolic link.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        why = path + " is not a regular file of this user";
        return false;
    }
    // l_start and l_len stay 0, which locks the whole file however long it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        int error = errno;
        ::close(fd);
        // F_SETLK reports a conflicting lock as EACCES or EAGAIN; any other error is reported with
        // its text.
        why = (error == EACCES || error == EAGAIN) ? path + " is held by another process"
                                                   : "cannot lock " + path + ": " + std::strerror(error);
        return false;
    }
    m_fd = fd;
    return true;
}

bool InstanceLock::AcquireWithin(const std::string& path, int timeoutMs, std::string& why)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Acquire(path, why))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls every 50 ms; a timeoutMs of 0 still makes one attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void InstanceLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace devsvc
