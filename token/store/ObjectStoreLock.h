// The exclusive lock of a token's object store, held across each
// read-modify-write of the object directory: an fcntl write lock on a
// per-slot file in a folder of the user's own (see SystemPaths.h), so that
// no other user can plant a file in its place, and so that processes
// (and, through a process-wide mutex, threads) do not overwrite each other's
// directory. Released when the object goes out of scope.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Kavix {

class CObjectStoreLock {
public:
    // Blocks until the lock is held; throws CVYRException(KAVIX_ERR_FAILED)
    // when the lock file cannot be opened or locked.
    explicit CObjectStoreLock(uint32_t slot);
    ~CObjectStoreLock();
    CObjectStoreLock(const CObjectStoreLock&) = delete;
    CObjectStoreLock& operator=(const CObjectStoreLock&) = delete;

    // The lock file of a slot; makes the user's lock folder when missing.
    // Throws CVYRException(KAVIX_ERR_FAILED) when no folder can be had.
    static std::string PathFor(uint32_t slot);
    // The user's lock folder: under $XDG_RUNTIME_DIR when usable, else in
    // the home folder's cache folder, else (no usable home) the user's own
    // folder with a random name under the temporary directory. Another user
    // can neither take nor predict any of them. See SystemPaths.h.
    static std::string UserFolder();

private:
    std::unique_lock<std::mutex> m_threads;
    int m_fd = -1;
};

} // namespace Kavix
