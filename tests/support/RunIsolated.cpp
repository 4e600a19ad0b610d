// run-isolated: runs a command in a private mount namespace, so that tests can
// use the system's real fixed paths without touching a real installation and
// without seeing each other.
//
//   run-isolated BIN_DIR [--keep DIR]... [--host-network] -- COMMAND [ARGUMENT]...
//
// Inside, /tmp is a fresh tmpfs, TMPDIR names it, XDG_RUNTIME_DIR names a
// private folder in it (mode 0700),
// and BIN_DIR (the build's output) is mounted at the application directory.
// The top folder of the application directory is covered by a tmpfs as
// well, so nothing of a real installation shows through.
// Each --keep DIR that lies under a covered folder is mounted back at its own
// path, so that a checkout under /tmp still reaches its sources and build.
// The command also gets a network namespace of its own with only loopback up:
// abstract Unix sockets (an X server's, for one) are per network namespace,
// so a test's private X server on :0 never meets another test's.
// --host-network keeps the caller's network, for a program that must reach
// the desktop's X server.
// Runs as root with a mount namespace, or as a normal user inside a user
// namespace. The exit status is the command's (128 + the signal when a signal
// ended it).
//
// run-isolated stays the parent of the command and becomes the reaper of
// everything it starts: daemons a test leaves behind (a device service, a PIN
// pad daemon) are stopped when the command ends, so no test outlives its run.
#include "SystemPaths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <csignal>
#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t g_child = -1;

void ForwardSignal(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

// The processes whose parent is this one: what the command left running,
// handed to us as their reaper.
std::vector<pid_t> Leftovers()
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char buffer[512] = {};
        size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
        std::fclose(f);
        buffer[n] = '\0';
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const char* close = std::strrchr(buffer, ')');
        char state = 0;
        long ppid = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            found.push_back(pid_t(pid));
    }
    closedir(proc);
    return found;
}

// Asks what is left to stop, then makes it stop, and reaps it.
void StopLeftovers()
{
    for (int round = 0; round < 60; ++round) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> left = Leftovers();
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, round < 20 ? SIGTERM : SIGKILL);
        usleep(50 * 1000);
    }
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "run-isolated: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

void WriteFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail(std::string("write ") + path);
    close(fd);
}

void MakeDirs(const std::string& path)
{
    for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            Fail("mkdir " + part);
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Fail("mkdir " + path);
}

struct Kept {
    std::string path;
    int fd;
};

bool IsUnder(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void BindFromDescriptor(int fd, const std::string& target)
{
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        Fail("bind " + target);
}

// Covers folder with a fresh tmpfs and mounts the kept folders under it back.
void Cover(const std::string& folder, const char* mode, const std::vector<Kept>& kept)
{
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0)
        Fail("tmpfs on " + folder);
    for (const Kept& k : kept) {
        if (!IsUnder(k.path, folder))
            continue;
        MakeDirs(k.path);
        BindFromDescriptor(k.fd, k.path);
    }
}

int OpenPath(const std::string& path)
{
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("open " + path);
    return fd;
}

std::string RealPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        Fail("realpath " + path);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// A fresh network namespace has its loopback interface down.
void BringUpLoopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("socket for the loopback interface");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        Fail("read the loopback interface's flags");
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        Fail("bring up the loopback interface");
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: run-isolated BIN_DIR [--keep DIR]... [--host-network] -- COMMAND [ARGUMENT]...\n");
        return 125;
    }
    std::string binDir = RealPath(argv[1]);
    std::vector<Kept> kept;
    bool ownNetwork = true;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            kept.push_back({RealPath(argv[++i]), -1});
        } else if (std::strcmp(argv[i], "--host-network") == 0) {
            ownNetwork = false;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "run-isolated: no command after --\n");
        return 125;
    }
    char* cwd = getcwd(nullptr, 0);

    uid_t uid = geteuid();
    gid_t gid = getegid();
    const int network = ownNetwork ? CLONE_NEWNET : 0;
    if (uid == 0) {
        if (unshare(CLONE_NEWNS | network) != 0)
            Fail("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | network) != 0)
            Fail("unshare (user namespace)");
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (ownNetwork)
        BringUpLoopback();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("make mounts private");

    // Opened inside the new namespace: a mount can only be bound from there.
    int binFd = OpenPath(binDir);
    for (Kept& k : kept)
        k.fd = OpenPath(k.path);

    Cover(ZEL::Paths::kTmpDir, "mode=1777", kept);

    std::string appDir = ZEL::Paths::kAppDir;
    while (appDir.size() > 1 && appDir.back() == '/')
        appDir.pop_back();
    std::string appTop = appDir.substr(0, appDir.find('/', 1)); // "/opt"
    Cover(appTop, "mode=0755", kept);
    MakeDirs(appDir);
    BindFromDescriptor(binFd, appDir);

    setenv("TMPDIR", ZEL::Paths::kTmpDir, 1);
    // The token core keeps its per-user locks under $XDG_RUNTIME_DIR when it
    // can, else in the home folder: inside, a runtime folder in the private
    // /tmp keeps them there like everything else, and the real home untouched.
    const std::string runtime = std::string(ZEL::Paths::kTmpDir) + "/.isolated-runtime";
    if (mkdir(runtime.c_str(), 0700) != 0 || chmod(runtime.c_str(), 0700) != 0)
        Fail("make " + runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (cwd != nullptr && chdir(cwd) != 0)
        (void)chdir("/");
    std::free(cwd);

    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        Fail("become the reaper");
    g_child = fork();
    if (g_child < 0)
        Fail("fork");
    if (g_child == 0) {
        execvp(argv[i + 1], argv + i + 1);
        Fail(std::string("exec ") + argv[i + 1]);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        std::signal(sig, ForwardSignal);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    StopLeftovers();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
