#include "ObjectStoreLock.h"

#include "KavixErrors.h"
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "VYRException.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavix {

namespace {
// fcntl locks belong to the process: threads of one process are kept apart
// here, and no thread opens (and by closing, drops) the lock file while
// another one holds the lock.
std::mutex& ThreadLock()
{
    static std::mutex lock;
    return lock;
}
} // namespace

std::string CObjectStoreLock::PathFor(uint32_t slot)
{
    char path[256];
    ZEL::ChTraitsEx<char>::FormatNP(path, sizeof(path), ZEL::Paths::kObjectStoreLockFormat, ZEL::Paths::kTmpDir,
                                    ZEL::Paths::kVendorName, ZEL::Paths::kProductName, unsigned(slot),
                                    unsigned(geteuid()));
    return path;
}

CObjectStoreLock::CObjectStoreLock(uint32_t slot) : m_threads(ThreadLock())
{
    const std::string path = PathFor(slot);
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        ZEL_TRACE(TokenTrace(), 3, "object store lock: open %s failed, errno %d\n", path.c_str(), errno);
        KAVIX_THROW(KAVIX_ERR_FAILED, "CObjectStoreLock");
    }
    // Only our own regular file will do: a file someone else placed there
    // could be held by them forever.
    struct stat info {};
    if (fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(m_fd);
        m_fd = -1;
        ZEL_TRACE(TokenTrace(), 3, "object store lock: %s is not our regular file\n", path.c_str());
        KAVIX_THROW(KAVIX_ERR_FAILED, "CObjectStoreLock");
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    int rc;
    while ((rc = fcntl(m_fd, F_SETLKW, &request)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ZEL_TRACE(TokenTrace(), 3, "object store lock: fcntl failed, errno %d\n", errno);
        close(m_fd);
        m_fd = -1;
        KAVIX_THROW(KAVIX_ERR_FAILED, "CObjectStoreLock");
    }
}

CObjectStoreLock::~CObjectStoreLock()
{
    if (m_fd >= 0) {
        struct flock request {};
        request.l_type = F_UNLCK;
        request.l_whence = SEEK_SET;
        fcntl(m_fd, F_SETLK, &request);
        close(m_fd);
    }
}

} // namespace Kavix
