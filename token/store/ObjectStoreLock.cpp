#include "ObjectStoreLock.h"

#include "KavixErrors.h"
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "VYRException.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {
// A folder of this user that no one else may enter or write to (not a link).
bool IsPrivateFolder(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0077) == 0;
}

// Makes the folder with mode 0700 when it is missing; whether it is then
// a private folder of this user.
bool MakePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateFolder(path);
}
} // namespace

std::string CObjectStoreLock::UserFolder()
{
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    // (A runtime folder with a name too long for the lock paths is not used.)
    if (runtime != nullptr && runtime[0] == '/' && std::strlen(runtime) < 256 && IsPrivateFolder(runtime)) {
        const std::string folder = std::string(runtime) + "/" + ZEL::Paths::kUserLockFolderName;
        if (MakePrivateFolder(folder))
            return folder;
        ZEL_TRACE(TokenTrace(), 3, "object store lock: %s is no private folder of ours\n", folder.c_str());
    }
    char base[256];
    ZEL::ChTraitsEx<char>::FormatNP(base, sizeof(base), ZEL::Paths::kTmpUserLockFolderFormat, ZEL::Paths::kTmpDir,
                                    ZEL::Paths::kVendorName, ZEL::Paths::kProductName, unsigned(geteuid()));
    for (unsigned attempt = 0; attempt < ZEL::Paths::kTmpUserLockFolderTries; ++attempt) {
        // (Formatted here rather than with std::to_string, whose unique
        // symbol would keep the library from ever being unloaded.)
        char folder[300];
        if (attempt == 0)
            ZEL::ChTraitsEx<char>::FormatNP(folder, sizeof(folder), "%s", base);
        else
            ZEL::ChTraitsEx<char>::FormatNP(folder, sizeof(folder), "%s.%u", base, attempt);
        if (MakePrivateFolder(folder))
            return folder;
        // Someone else took the name first: the next one will do.
        ZEL_TRACE(TokenTrace(), 3, "object store lock: %s is no private folder of ours\n", folder);
    }
    KAVIX_THROW(KAVIX_ERR_FAILED, "CObjectStoreLock");
}

std::string CObjectStoreLock::PathFor(uint32_t slot)
{
    const std::string folder = UserFolder();
    char path[512];
    ZEL::ChTraitsEx<char>::FormatNP(path, sizeof(path), ZEL::Paths::kObjectStoreLockFormat, folder.c_str(),
                                    ZEL::Paths::kVendorName, ZEL::Paths::kProductName, unsigned(slot));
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
    // Only our own regular file will do (the folder is ours alone, so this
    // guards against our own mistakes rather than other users).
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
