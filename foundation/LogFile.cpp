// Output of trace lines: the diagnostic stream and the log files under /tmp.
//
// Log files live in a directory every user can write to, so a file is opened
// without following links and used only when it is a regular file of this
// user with a single link; otherwise the line is dropped. Each line is one
// append; a file above the size limit is emptied on the open descriptor.
// Nothing here may disturb the caller: errno is kept and a closed pipe on the
// diagnostic stream does not raise SIGPIPE.
#include "StrTraits.h"
#include "ZelException.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEL {

namespace {

// Writes all bytes in one write() (retrying only on interruption) with
// SIGPIPE held back for this thread.
void WriteQuietly(int fd, const void* data, size_t size)
{
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);

    if (written < 0 && errno == EPIPE && !wasPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

void ChTraitsEx<char>::SOutputDebugString(const char* text)
{
    if (text == nullptr)
        return;
    int saved = errno;
    WriteQuietly(STDERR_FILENO, text, std::strlen(text));
    errno = saved;
}

int ChTraitsEx<char>::SOpenFileAlways(const char* path)
{
    if (path == nullptr)
        return -1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    if (info.st_size > kLogFileLimit && ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int64_t FileTraitsTrace<char>::Append(const char* path, const void* data, size_t size)
{
    int saved = errno;
    int fd = ChTraitsEx<char>::SOpenFileAlways(path);
    if (fd < 0) {
        errno = saved;
        return ZEL_E_FAIL;
    }
    if (size != 0)
        WriteQuietly(fd, data, size);
    ::close(fd);
    errno = saved;
    return 0;
}

} // namespace ZEL
