// A private X session for end-to-end GUI tests: Xvfb on the first free
// display (the server picks it) with the openbox window manager, and the
// xdotool steps a user would take: find a window, focus it, type, press keys.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

class XSession {
public:
    // Starts both and sets DISPLAY for this process and its children.
    // Throws std::runtime_error when Xvfb does not come up.
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& Display() const { return m_display; }

    // Whether the tools the GUI tests need are installed.
    static bool ToolsPresent();

    // Visible windows of the class (WM_CLASS), newest last.
    static std::vector<std::string> Windows(const std::string& windowClass);
    static std::string WindowName(const std::string& window);
    // Waits until a visible window of the class whose name contains the text
    // shows up; returns its id, or "" after timeoutMs.
    static std::string WaitForWindow(const std::string& windowClass, const std::string& nameContains,
                                     int timeoutMs = 10000);
    // Waits until no visible window of the class has the name; true when gone.
    static bool WaitUntilGone(const std::string& windowClass, const std::string& nameContains,
                              int timeoutMs = 10000);
    static void Focus(const std::string& window);
    static void Type(const std::string& text);
    static void Key(const std::string& keys);

    // Runs a shell command and returns its standard output.
    static std::string Run(const std::string& command);

private:
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    std::string m_display;
};

} // namespace test
