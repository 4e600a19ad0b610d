// Closes what the daemon inherited beyond its standard streams.
#include "InheritedDescriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace PinpadDaemon {

void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    // Kernels without close_range: the open descriptors as /proc lists them,
    // collected first (closing while reading would close the listing's own).
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own)
                open.push_back(int(fd));
        }
        ::closedir(dir);
    }
    for (int fd : open)
        ::close(fd);
}

} // namespace PinpadDaemon
