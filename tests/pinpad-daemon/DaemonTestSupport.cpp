// Shared pieces of the daemon's end-to-end tests.
#include "DaemonTestSupport.h"

#include "ObjectStoreLock.h"
#include "SystemPaths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

// LockPath and the test of the lock's mode read the same path from here.
std::string LockPath()
{
    char path[512];
    // The daemon's lock is in the user's lock folder, the token core's.
    std::snprintf(path, sizeof(path), ZEL::Paths::kPinpadLockFormat, Kavix::CObjectStoreLock::UserFolder().c_str(),
                  unsigned(::geteuid()));
    return path;
}

namespace {
// poll also counts a hangup or an error as ready, so a later read sees the end; false means
// time-out or a failed poll.
bool WaitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}
} // namespace

XSession& Session()
{
    // Function-local static: built on the first call and kept until the program ends.
    static XSession session;
    return session;
}

pid_t DaemonLockHolder()
{
    // O_NOFOLLOW makes a symbolic link at the lock path count as no lock.
    const int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    // Zero start and length ask about the whole file; F_GETLK reports the process whose lock would
    // block a write lock, and sets l_type to F_UNLCK if none does.
    flock query{};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    pid_t holder = 0;
    if (::fcntl(fd, F_GETLK, &query) == 0 && query.l_type == F_WRLCK)
        holder = query.l_pid;
    ::close(fd);
    // 0 stands for no file, no lock, or a failed query.
    return holder;
}

void StopAnyDaemon()
{
    const pid_t holder = DaemonLockHolder();
    if (holder <= 0)
        return;
    ::kill(holder, SIGTERM);
    ::waitpid(holder, nullptr, WNOHANG);
    // Waits up to 100 rounds of 50 ms, about 5 s, for the lock to be released.
    for (int i = 0; i < 100 && DaemonLockHolder() != 0; ++i) {
        ::waitpid(holder, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

pid_t StartDaemonChild()
{
    const std::string program = std::string(ZEL::Paths::kAppDir) + "pinpad-daemon";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    // The parent gets the child's pid, or -1 if fork failed.
    return pid;
}

// Returns the exit status 0..255, 128 plus the signal number for a killed process, or -1 after a
// time-out, when the process is killed and reaped; for example, exit(-1) gives 255.
int WaitExit(pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool DaemonAnswers(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        RawClient client;
        // Any work number counts; each try waits up to 1 s, then the next starts after 50 ms until
        // the deadline.
        if (client.Connected() && client.ReadWork(1000))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

RawClient::RawClient()
{
    // On a failed socket or connect m_fd is -1, which later reads and sends then fail on.
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", ZEL::Paths::kPinpadSocket);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<uint32_t> RawClient::ReadWork(int timeoutMs)
{
    uint32_t work = 0;
    size_t got = 0;
    while (got < 4) {
        if (!WaitReadable(m_fd, timeoutMs))
            return std::nullopt;
        // Short reads are added up until all four bytes arrive; each wait gets the whole timeout
        // afresh, so the total can exceed it.
        const ssize_t n = ::read(m_fd, reinterpret_cast<char*>(&work) + got, 4 - got);
        if (n <= 0)
            return std::nullopt;
        got += size_t(n);
    }
    return work;
}

bool RawClient::Send(const void* bytes, size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test; a partial send counts as failure.
    return ::send(m_fd, bytes, length, MSG_NOSIGNAL) == ssize_t(length);
}

// A reply is a four-byte length in host order followed by that many bytes; for example, a one-byte
// 0 reply arrives as five bytes.
std::optional<std::vector<uint8_t>> RawClient::ReadReply(int timeoutMs)
{
    std::vector<uint8_t> all;
    uint8_t buffer[2048];
    for (;;) {
        if (!WaitReadable(m_fd, timeoutMs))
            break;
        const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        all.insert(all.end(), buffer, buffer + n);
        uint32_t length = 0;
        if (all.size() >= 4) {
            std::memcpy(&length, all.data(), 4);
            // Stops reading as soon as the whole reply is in, without waiting for the connection
            // to close.
            if (all.size() >= 4 + size_t(length))
                break;
        }
    }
    if (all.size() < 4)
        return std::nullopt;
    uint32_t length = 0;
    std::memcpy(&length, all.data(), 4);
    // Too few or too many bytes give nullopt, so a reply with trailing data never passes.
    if (all.size() != 4 + size_t(length))
        return std::nullopt;
    return std::vector<uint8_t>(all.begin() + 4, all.end());
}

bool RawClient::ClosedWithoutReply(int timeoutMs)
{
    if (!WaitReadable(m_fd, timeoutMs))
        return false;
    uint8_t byte;
    // True only on end of file; a byte of reply or a read error gives false.
    return ::read(m_fd, &byte, 1) == 0;
}

Pinpad::tagPinpadDaemonParam Request(uint32_t functionType, uint32_t padType)
{
    Pinpad::tagPinpadDaemonParam request;
    request.nFunctionType = functionType;
    request.nPadType = padType;
    // The pad type doubles as the token function, so a verify request's dialog and function agree
    // unless a test changes one.
    request.padParam.dwFunction = padType;
    request.padParam.dwUserType = 2;
    return request;
}

BankAdapter::BankAdapter()
{
    const std::string path = std::string(ZEL::Paths::kAppDir) + "libMPHVX.so";
    // RTLD_NOW resolves every symbol at load, so a library with unresolved names fails here and
    // not mid-test.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error(std::string("libMPHVX: ") + ::dlerror());
    GetVersion = reinterpret_cast<int (*)(char*, int*)>(::dlsym(handle, "GetVersion"));
    GetKeySN = reinterpret_cast<int (*)(char*, int*)>(::dlsym(handle, "GetKeySN"));
    InitKey = reinterpret_cast<int (*)(int)>(::dlsym(handle, "InitKey"));
    VerifyPIN = reinterpret_cast<int (*)()>(::dlsym(handle, "VerifyPIN"));
    ChangePIN = reinterpret_cast<int (*)()>(::dlsym(handle, "ChangePIN"));
    clearPIN = reinterpret_cast<int (*)(char*)>(::dlsym(handle, "clearPIN"));
    GetLastErrCode = reinterpret_cast<int (*)()>(::dlsym(handle, "GetLastErrCode"));
    // Any one of the seven functions missing makes construction throw.
    if (!GetVersion || !GetKeySN || !InitKey || !VerifyPIN || !ChangePIN || !clearPIN || !GetLastErrCode)
        throw std::runtime_error("libMPHVX lacks a function");
}

BankAdapter::~BankAdapter()
{
    if (handle != nullptr)
        ::dlclose(handle);
}

bool Screenshot(const std::string& name)
{
    ::mkdir(MPHVX_SCREENSHOT_DIR, 0755);
    // The file name is wrapped in single quotes for the shell; the result is true only if the grab
    // command exits 0.
    const std::string command = std::string(MPHVX_SCREEN_GRAB) + " '" + MPHVX_SCREENSHOT_DIR + "/" + name + "'";
    return std::system(command.c_str()) == 0;
}

} // namespace test
