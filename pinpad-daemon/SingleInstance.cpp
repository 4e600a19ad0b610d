// The daemon's single-instance lock.
#include "SingleInstance.h"

#include "SystemPaths.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PinpadDaemon {

std::string LockFilePath()
{
    char path[128];
    std::snprintf(path, sizeof(path), ZEL::Paths::kPinpadLockFormat, ZEL::Paths::kTmpDir, unsigned(::geteuid()));
    return path;
}

bool checkSingleProcess()
{
    const std::string path = LockFilePath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "pinpad-daemon: cannot open %s\n", path.c_str());
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        std::fprintf(stderr, "pinpad-daemon: %s is not a file of this user; left alone\n", path.c_str());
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
