#include "ObjectStoreLock.h"

#include "KavixErrors.h"
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "VYRException.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

// A folder of this user (not a link) that no one else may write to; others
// may look in (a home folder often is open to reading).
bool IsOwnClosedFolder(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0022) == 0;
}

// The host name with anything but letters, digits, '-' and '.' replaced,
// so that homes shared between machines keep one lock folder per machine.
std::string HostName()
{
    char name[65] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == 0)
        return "localhost";
    for (char* c = name; *c != 0; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '.')
            *c = '_';
    return name[0] == '.' ? std::string("_") + (name + 1) : std::string(name);
}

// The home folder: $HOME, else the user database's, when it is the user's
// own and closed to writes by others; empty otherwise.
std::string HomeFolder()
{
    const char* home = secure_getenv("HOME");
    if (home != nullptr && home[0] == '/' && std::strlen(home) < 256 && IsOwnClosedFolder(home))
        return home;
    char buffer[4096];
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/' && std::strlen(found->pw_dir) < 256 &&
        IsOwnClosedFolder(found->pw_dir))
        return found->pw_dir;
    return std::string();
}

// The lock folder in the home folder's cache folder; empty when the home
// folder will not do.
std::string HomeLockFolder()
{
    const std::string home = HomeFolder();
    if (home.empty())
        return home;
    char cache[300];
    ZEL::ChTraitsEx<char>::FormatNP(cache, sizeof(cache), "%s/%s", home.c_str(), ZEL::Paths::kHomeCacheFolderName);
    if (mkdir(cache, 0700) != 0 && errno != EEXIST)
        return std::string();
    if (!IsOwnClosedFolder(cache)) {
        ZEL_TRACE(TokenTrace(), 3, "object store lock: %s is no folder of ours closed to others\n", cache);
        return std::string();
    }
    char folder[400];
    ZEL::ChTraitsEx<char>::FormatNP(folder, sizeof(folder), ZEL::Paths::kHomeLockFolderFormat, home.c_str(),
                                    ZEL::Paths::kHomeCacheFolderName, ZEL::Paths::kUserLockFolderName,
                                    HostName().c_str());
    if (MakePrivateFolder(folder))
        return folder;
    ZEL_TRACE(TokenTrace(), 3, "object store lock: %s is no private folder of ours\n", folder);
    return std::string();
}

// The first in name order of this user's private folders under the
// temporary directory whose names start with prefix; empty when none.
std::string FirstOwnTmpFolder(const std::string& prefix)
{
    const std::string directory = ZEL::Paths::kTmpDir;
    const std::string namePrefix = prefix.substr(directory.size() + 1);
    std::string first;
    DIR* dir = opendir(ZEL::Paths::kTmpDir);
    if (dir == nullptr)
        return first;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != namePrefix.size() + 6 || name.compare(0, namePrefix.size(), namePrefix) != 0)
            continue;
        if ((first.empty() || name < first) && IsPrivateFolder(directory + "/" + name))
            first = name;
    }
    closedir(dir);
    return first.empty() ? first : directory + "/" + first;
}

// For users without a home folder: a folder under the temporary directory
// whose name ends in six random characters, so that no one else can take
// its name first. Of the user's own such folders the first in name order is
// used, so that every process of the user finds the same one.
std::string TmpLockFolder()
{
    char prefix[256];
    ZEL::ChTraitsEx<char>::FormatNP(prefix, sizeof(prefix), ZEL::Paths::kTmpUserLockFolderTemplate,
                                    ZEL::Paths::kTmpDir, ZEL::Paths::kVendorName, ZEL::Paths::kProductName,
                                    unsigned(geteuid()));
    std::string folder = FirstOwnTmpFolder(prefix);
    if (!folder.empty())
        return folder;
    char made[300];
    ZEL::ChTraitsEx<char>::FormatNP(made, sizeof(made), "%sXXXXXX", prefix);
    if (mkdtemp(made) == nullptr) {
        ZEL_TRACE(TokenTrace(), 3, "object store lock: mkdtemp %s failed, errno %d\n", made, errno);
        return std::string();
    }
    // Another process of the user may have made one at the same time: the
    // first in name order wins, and an empty loser goes.
    folder = FirstOwnTmpFolder(prefix);
    if (folder != made)
        rmdir(made);
    return folder;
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
    std::string folder = HomeLockFolder();
    if (folder.empty())
        folder = TmpLockFolder();
    if (folder.empty())
        KAVIX_THROW(KAVIX_ERR_FAILED, "CObjectStoreLock");
    return folder;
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
