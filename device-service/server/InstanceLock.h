// An exclusive fcntl record lock on a lock file: one device service per
// machine (the lock beside the sockets) and one writer per state directory.
// The lock goes away with the process, so a crash never leaves it behind.
#pragma once

#include <string>

namespace devsvc {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Opens path (created with mode 0600; a link or another user's file is
    // refused) and locks it without waiting. On failure why says whether
    // another process holds it.
    bool Acquire(const std::string& path, std::string& why);
    // Retries Acquire until it succeeds or timeoutMs passes.
    bool AcquireWithin(const std::string& path, int timeoutMs, std::string& why);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace devsvc
