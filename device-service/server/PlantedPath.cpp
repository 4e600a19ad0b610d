/*
 * Explains why a fixed path owned by another user blocks the service, naming that owner.
 */
#include "PlantedPath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsvc {

std::string PlantedPathProblem(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a link is judged by its own owner; a missing path gives an
    // empty answer.
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid == ::geteuid())
        return std::string();
    if (S_ISSOCK(info.st_mode) && ::geteuid() == 0)
        return std::string(); // root removes a stale or planted socket
    std::string owner = "user " + std::to_string(info.st_uid);
    char buffer[4096];
    passwd entry {};
    passwd* found = nullptr;
    // The user name is added only when the lookup finds it; otherwise only the id is given.
    if (::getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        owner += " (" + std::string(found->pw_name) + ")";
    return path + " belongs to " + owner + ", not to this user: it stops the service from starting; only " +
           (info.st_uid == 0 ? "root" : "its owner or root") + " can remove it";
}

} // namespace devsvc
