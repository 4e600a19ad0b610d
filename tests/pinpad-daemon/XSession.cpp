// The private X session of the end-to-end tests.
#include "XSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

namespace {
// Skips pids of zero or below: a child that was never started keeps -1 and a failed fork also
// leaves -1, and kill with -1 or 0 would signal every process or the whole group. Otherwise it
// sends SIGTERM and then blocks in waitpid until the child has ended, so no zombie is left behind.
void StopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}
} // namespace

XSession::XSession()
{
    // The pipe carries the display number that Xvfb picks itself and writes to the descriptor
    // given with -displayfd.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    m_xvfb = ::fork();
    // In the child, the read end is closed and the write end's number is passed as text to
    // -displayfd. Output goes to /dev/null, and status 127 reports a failed exec.
    if (m_xvfb == 0) {
        ::close(pipeFds[0]);
        char fd[16];
        std::snprintf(fd, sizeof(fd), "%d", pipeFds[1]);
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char number[32] = {};
    size_t got = 0;
    // Reads one byte at a time until a newline, end of file or 31 bytes, leaving room for the
    // terminator. The parent has already closed its write end, so a dead Xvfb gives end of file
    // here instead of a hang. For example, "1\n" gives got 1 and the display ":1".
    while (got + 1 < sizeof(number)) {
        const ssize_t n = ::read(pipeFds[0], number + got, 1);
        if (n <= 0 || number[got] == '\n')
            break;
        ++got;
    }
    ::close(pipeFds[0]);
    number[got] = '\0';
    // got is 0 when Xvfb closed the pipe or failed before writing anything; the child is reaped
    // before the throw.
    if (got == 0) {
        StopChild(m_xvfb);
        throw std::runtime_error("Xvfb did not start");
    }
    // DISPLAY is set before openbox is forked, so openbox and every later child of this process
    // inherit it.
    m_display = std::string(":") + number;
    ::setenv("DISPLAY", m_display.c_str(), 1);
    m_wm = ::fork();
    if (m_wm == 0) {
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execlp("openbox", "openbox", "--sm-disable", nullptr);
        ::_exit(127);
    }
    // openbox takes the screen within a moment; windows mapped before it are managed too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

XSession::~XSession()
{
    // The window manager is stopped before the server it is connected to.
    StopChild(m_wm);
    StopChild(m_xvfb);
}

bool XSession::ToolsPresent()
{
    // Returns true only when all three lookups succeed, because && stops at the first tool that is
    // missing.
    return std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null && "
                       "command -v xdotool >/dev/null") == 0;
}

std::string XSession::Run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    size_t n;
    // Reads until end of file; a failed popen gives an empty string.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::vector<std::string> XSession::Windows(const std::string& windowClass)
{
    std::vector<std::string> ids;
    // The class is placed inside single quotes in the shell command. Each line of output is one
    // window id.
    const std::string out = Run("xdotool search --onlyvisible --class '" + windowClass + "' 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        // Skips empty lines; a last id without a trailing newline is still taken, because npos is
        // mapped to the end of the string.
        if (end > start)
            ids.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

std::string XSession::WindowName(const std::string& window)
{
    std::string name = Run("xdotool getwindowname " + window + " 2>/dev/null");
    // Strips the trailing newlines from xdotool's output so that names can be compared.
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::string XSession::WaitForWindow(const std::string& windowClass, const std::string& nameContains, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 100 ms. A timeoutMs of 0 or below returns "" without a single check.
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& id : Windows(windowClass))
            if (WindowName(id).find(nameContains) != std::string::npos)
                return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

bool XSession::WaitUntilGone(const std::string& windowClass, const std::string& nameContains, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        bool present = false;
        // A class with no visible windows also counts as gone.
        for (const std::string& id : Windows(windowClass))
            present = present || WindowName(id).find(nameContains) != std::string::npos;
        if (!present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void XSession::Focus(const std::string& window)
{
    Run("xdotool windowactivate " + window + " >/dev/null 2>&1; xdotool windowfocus " + window + " >/dev/null 2>&1");
    // The pause lets the focus settle before Type or Key sends keystrokes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void XSession::Type(const std::string& text)
{
    // The text goes inside single quotes, with 40 ms between keystrokes.
    Run("xdotool type --delay 40 '" + text + "'");
}

void XSession::Key(const std::string& keys)
{
    // keys is not quoted, so several key names separated by spaces become separate arguments, for
    // example "ctrl+a BackSpace".
    Run("xdotool key --delay 60 " + keys);
}

} // namespace test
