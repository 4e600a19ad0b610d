// pinpad-daemon: shows PIN and confirmation dialogs for other processes of
// this user. One instance per user; it runs until SIGINT or SIGTERM.
#include "ListenSocket.h"
#include "ServerListen.h"
#include "ServerManager.h"
#include "SingleInstance.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QTextCodec>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

// Only async-signal-safe calls here: the process ends at once. The lock goes
// with the process; the socket file stays and the next instance removes it.
extern "C" void OnStopSignal(int)
{
    ::_exit(-1);
}

void InstallStopHandler()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    InstallStopHandler();
    // Single instance before anything shows up on the screen.
    if (!PinpadDaemon::checkSingleProcess())
        return -1;
    QApplication app(argc, argv);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QApplication::setQuitOnLastWindowClosed(false);

    PinpadDaemon::serverManager manager;
    manager.init();
    const int listenSocket = PinpadDaemon::initSocket(ZEL::Paths::kPinpadSocket);
    if (listenSocket < 0)
        return -1;
    PinpadDaemon::serverListen listener(listenSocket, &manager);
    listener.start();
    return app.exec();
}
