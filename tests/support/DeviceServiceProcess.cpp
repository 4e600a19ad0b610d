#include "DeviceServiceProcess.h"
#include "HexBytes.h"

#include "SystemPaths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

namespace {

constexpr int kStartLimitMs = 10000;
constexpr int kStopLimitMs = 10000;

std::vector<char*> Argv(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

int StatusCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DeviceServiceProcess::DeviceServiceProcess(const std::string& stateDir, bool start, std::vector<std::string> serveOptions)
    : m_serveOptions(std::move(serveOptions))
{
    if (stateDir.empty()) {
        m_ownDir = std::make_unique<TempDir>();
        m_stateDir = m_ownDir->Path() + "/state";
    } else {
        m_stateDir = stateDir;
    }
    if (start)
        Start();
}

DeviceServiceProcess::~DeviceServiceProcess()
{
    int status = Stop();
    if (status > 0) // a crash or a sanitizer report shows up in the test's output
        std::fprintf(stderr, "device-service exited with status %d\n", status);
}

std::string DeviceServiceProcess::Binary()
{
    const char* own = std::getenv("MPHVX_DEVICE_SERVICE");
    if (own != nullptr && *own != '\0')
        return own;
    return std::string(ZEL::Paths::kAppDir) + "device-service";
}

std::string DeviceServiceProcess::SocketPath(uint32_t slot)
{
    std::string base = std::string(ZEL::Paths::kVendorName) + "_" + ZEL::Paths::kProductName;
    if (slot != 0)
        base += "_" + std::to_string(slot);
    char path[256];
    std::snprintf(path, sizeof path, ZEL::Paths::kSocketPathFormat, ZEL::Paths::kTmpDir, base.c_str(),
                  ZEL::Paths::kSocketSuffix);
    return path;
}

void DeviceServiceProcess::Start()
{
    if (m_pid > 0)
        return;
    std::vector<std::string> words{Binary(), "serve", "--state", m_stateDir};
    words.insert(words.end(), m_serveOptions.begin(), m_serveOptions.end());
    std::vector<char*> argv = Argv(words);
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("device-service exited at start with status " + std::to_string(StatusCode(status)));
        }
        try {
            // Only this child counts: another service may hold the socket.
            Channel channel(0);
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(channel.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == m_pid &&
                channel.Exchange(HexBytes("07 00 02 FF FF"), 2000).size() == 9)
                return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    throw std::runtime_error("device-service did not answer within 10 s");
}

int DeviceServiceProcess::Stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return StatusCode(status);
}

void DeviceServiceProcess::Restart()
{
    Stop();
    Start();
}

DeviceServiceProcess::CliResult DeviceServiceProcess::Cli(const std::vector<std::string>& args) const
{
    std::vector<std::string> words{Binary()};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("--state");
    words.push_back(m_stateDir);
    std::vector<char*> argv = Argv(words);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CliResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = StatusCode(status);
    return result;
}

namespace {

void Check(const DeviceServiceProcess::CliResult& result, const std::string& what)
{
    if (result.exitCode != 0)
        throw std::runtime_error("device-service " + what + " failed (" + std::to_string(result.exitCode) + "): " + result.err);
}

} // namespace

uint32_t DeviceServiceProcess::Provision(const std::vector<std::string>& settings, const std::string& profileFile) const
{
    std::vector<std::string> args{"provision"};
    if (!profileFile.empty()) {
        args.push_back("--profile");
        args.push_back(profileFile);
    }
    args.insert(args.end(), settings.begin(), settings.end());
    CliResult result = Cli(args);
    Check(result, "provision");
    return static_cast<uint32_t>(std::strtoul(result.out.c_str(), nullptr, 10));
}

void DeviceServiceProcess::Plug(uint32_t slot) const
{
    Check(Cli({"plug", std::to_string(slot)}), "plug");
}

void DeviceServiceProcess::Unplug(uint32_t slot) const
{
    Check(Cli({"unplug", std::to_string(slot)}), "unplug");
}

void DeviceServiceProcess::Remove(uint32_t slot) const
{
    Check(Cli({"remove", std::to_string(slot)}), "remove");
}

void DeviceServiceProcess::SetButton(uint32_t slot, const std::string& policy) const
{
    Check(Cli({"button", std::to_string(slot), policy}), "button");
}

void DeviceServiceProcess::Press(uint32_t slot, const std::string& button) const
{
    Check(Cli({"press", std::to_string(slot), button}), "press");
}

std::string DeviceServiceProcess::List() const
{
    CliResult result = Cli({"list"});
    Check(result, "list");
    return result.out;
}

DeviceServiceProcess::Channel::Channel(uint32_t slot)
{
    m_fd = ConnectTo(SocketPath(slot));
    if (m_fd < 0)
        throw std::runtime_error("cannot connect to " + SocketPath(slot) + ": " + std::strerror(errno));
}

DeviceServiceProcess::Channel::~Channel()
{
    Close();
}

void DeviceServiceProcess::Channel::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool DeviceServiceProcess::Channel::Send(const ByteString& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

ByteString DeviceServiceProcess::Channel::ReceiveOnce(int timeoutMs)
{
    pollfd entry{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        throw std::runtime_error("no reply from the device service");
    ByteString reply(16384 + 1);
    ssize_t n;
    do {
        n = ::read(m_fd, reply.data(), reply.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
    reply.resize(static_cast<size_t>(n));
    return reply;
}

ByteString DeviceServiceProcess::Channel::Exchange(const ByteString& command, int timeoutMs)
{
    if (!Send(command))
        throw std::runtime_error("cannot send to the device service");
    ByteString reply = ReceiveOnce(timeoutMs);
    if (reply.empty())
        throw std::runtime_error("the device service closed the connection");
    return reply;
}

bool DeviceServiceProcess::Channel::ClosedWithoutReply(int timeoutMs)
{
    pollfd entry{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false; // still open
    unsigned char byte;
    ssize_t n;
    do {
        n = ::read(m_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

ByteString DeviceServiceProcess::Exchange(uint32_t slot, const ByteString& command, int timeoutMs)
{
    Channel channel(slot);
    return channel.Exchange(command, timeoutMs);
}

} // namespace test
