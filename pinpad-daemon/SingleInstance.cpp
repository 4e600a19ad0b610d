// The daemon's single-instance lock.
#include "SingleInstance.h"

#include "DaemonLog.h"
#include "ObjectStoreLock.h"
#include "SystemPaths.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PinpadDaemon {

std::string LockFilePath()
{
    std::string folder;
    try {
        folder = Kavix::CObjectStoreLock::UserFolder();
    } catch (...) {
        return std::string();
    }
    char path[512];
    const int n = std::snprintf(path, sizeof(path), ZEL::Paths::kPinpadLockFormat, folder.c_str(),
                                unsigned(::geteuid()));
    return n > 0 && size_t(n) < sizeof(path) ? std::string(path) : std::string();
}

bool checkSingleProcess()
{
    const std::string path = LockFilePath();
    if (path.empty()) {
        DaemonLog("no lock folder of this user can be had; not started");
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        DaemonLog("cannot open the lock %s; not started", path.c_str());
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        DaemonLog("the lock %s is not a file of this user; left alone, not started", path.c_str());
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600); // a file of ours left with a wider mode is narrowed
    flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) != 0) {
        ::close(fd);
        return false; // another instance serves
    }
    return true; // the descriptor stays open: the lock lasts as long as the process
}

} // namespace PinpadDaemon
