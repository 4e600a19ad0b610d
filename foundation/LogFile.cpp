// Output of trace lines: the diagnostic stream and the log files under /tmp.
//
// Log files live in a directory every user can write to, so a file is opened
// without following links and without waiting (another user's FIFO at the
// path would otherwise hold open() until someone reads it), and used only
// when fstat shows a regular file of this user with a single link; otherwise
// the line is dropped. Each line is one append and is on disk when the call
// returns.
//
// A log file stays open between lines. Before each line one lstat of the
// path tells whether the open file is still the one at the path (same device
// and inode, a regular file with one link) and how large it is: a file that
// was deleted, replaced or rotated is opened again, one above the size limit
// is deleted and started afresh. So a line costs the lstat and the write.
// Nothing here may disturb the caller: errno is kept and a closed pipe on the
// diagnostic stream does not raise SIGPIPE.
//
// Every library that writes logs has its own copy of this code; when it is
// unloaded (dlclose) its kept descriptors are closed, and lines written after
// that (by later destructors) open, write and close.
#include "StrTraits.h"
#include "ZelException.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEL {

namespace {

// Writes all bytes in one write() (retrying only on interruption) with
// SIGPIPE held back for this thread: for the diagnostic stream, which may be
// a pipe or a socket.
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

// A regular file cannot raise SIGPIPE: a plain write.
void WriteToFile(int fd, const void* data, size_t size)
{
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
}

// The effective user id, read once per process (again after fork). Constant
// initialised, so lines written while libraries load find it too.
std::atomic<long> g_euid{-1};

uid_t Euid()
{
    long known = g_euid.load(std::memory_order_relaxed);
    if (known < 0) {
        known = long(::geteuid());
        g_euid.store(known, std::memory_order_relaxed);
    }
    return uid_t(known);
}

bool IsOurPlainFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == Euid() && info.st_nlink == 1;
}

// One log file kept open: the path it was opened at and the file's identity.
struct OpenLog {
    char path[1024] = {}; // empty: a free place
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The few log files of a process (one per category with a file).
constexpr int kMaxLogs = 8;
std::mutex g_logsLock;
OpenLog g_logs[kMaxLogs];

// A fork while another thread writes a line must not leave the child with
// the lock held; the child also reads its user id again.
void LockBeforeFork() { g_logsLock.lock(); }
void UnlockInParent() { g_logsLock.unlock(); }
void UnlockInChild()
{
    g_logsLock.unlock();
    g_euid.store(-1, std::memory_order_relaxed);
}
const bool g_forkHandlers = (pthread_atfork(&LockBeforeFork, &UnlockInParent, &UnlockInChild), true);

// Set when the library is unloaded: nothing is kept open any more.
bool g_unloaded = false;

OpenLog* FindLog(const char* path)
{
    if (g_unloaded)
        return nullptr;
    const size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(OpenLog::path))
        return nullptr;
    OpenLog* free = nullptr;
    for (OpenLog& log : g_logs) {
        if (log.path[0] != '\0' && std::strcmp(log.path, path) == 0)
            return &log;
        if (log.path[0] == '\0' && free == nullptr)
            free = &log;
    }
    if (free != nullptr)
        std::memcpy(free->path, path, length + 1);
    return free;
}

void CloseLog(OpenLog& log)
{
    if (log.fd >= 0)
        ::close(log.fd);
    log.fd = -1;
}

// Opens the file at the log's path and remembers its identity.
bool OpenAgain(OpenLog& log)
{
    CloseLog(log);
    int fd = ChTraitsEx<char>::SOpenFileAlways(log.path);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return false;
    }
    log.fd = fd;
    log.device = info.st_dev;
    log.inode = info.st_ino;
    return true;
}

// Makes sure the log's descriptor writes to the file now at its path.
bool Ready(OpenLog& log)
{
    if (log.fd < 0)
        return OpenAgain(log);
    struct stat info {};
    if (::lstat(log.path, &info) != 0)
        return OpenAgain(log); // deleted (or rotated away): a new file
    if (info.st_dev != log.device || info.st_ino != log.inode || !IsOurPlainFile(info))
        return OpenAgain(log); // replaced: the checks of the open decide
    if (info.st_size > kLogFileLimit) {
        // Over the limit: the file goes and the line starts a new one.
        CloseLog(log);
        ::unlink(log.path);
        return OpenAgain(log);
    }
    return true;
}

// Runs when the library holding this copy is unloaded (and at exit).
__attribute__((destructor, used)) void CloseLogsAtUnload()
{
    std::lock_guard<std::mutex> hold(g_logsLock);
    g_unloaded = true;
    for (OpenLog& log : g_logs) {
        CloseLog(log);
        log.path[0] = '\0';
    }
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
    struct stat before {};
    if (::lstat(path, &before) == 0 && S_ISREG(before.st_mode) && before.st_size > kLogFileLimit &&
        before.st_uid == Euid())
        ::unlink(path); // over the limit: start afresh
    // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking;
    // one with a reader opens and is refused by the check below.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !IsOurPlainFile(info)) {
        ::close(fd);
        return -1;
    }
    // Our own regular file: writes to it never wait anyway; the flag goes so
    // the descriptor behaves like any other file.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int64_t FileTraitsTrace<char>::Append(const char* path, const void* data, size_t size)
{
    if (path == nullptr)
        return ZEL_E_FAIL;
    int saved = errno;
    int64_t result = 0;
    {
        std::lock_guard<std::mutex> hold(g_logsLock);
        OpenLog* log = FindLog(path);
        if (log == nullptr) {
            // More log files than kept ones: open, write, close.
            int fd = ChTraitsEx<char>::SOpenFileAlways(path);
            if (fd < 0) {
                result = ZEL_E_FAIL;
            } else {
                if (size != 0)
                    WriteToFile(fd, data, size);
                ::close(fd);
            }
        } else if (!Ready(*log)) {
            result = ZEL_E_FAIL;
        } else if (size != 0) {
            WriteToFile(log->fd, data, size);
        }
    }
    errno = saved;
    return result;
}

} // namespace ZEL
