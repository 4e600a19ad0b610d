// pinpad-fixture-daemon: a stand-in for the PIN pad daemon in tests. It
// speaks the daemon's protocol on the real socket path (tests run isolated),
// keeps a single instance through the daemon's lock file, and answers
// without a screen:
//   - a PIN request logs in through the token core in this process with the
//     PIN from its script, as the real daemon does after the user typed it;
//   - a confirmation polls the token over the device socket it received
//     until the token answers;
//   - with busy=1 in its script it reports one request in progress.
// Script: /tmp/.pinpad-fixture, "key=value" lines: pin=..., busy=0|1,
// poll_ms=... (default 50). Read at every request.
#include "ButtonCoordinate.h"
#include "KavixToken.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "SystemPaths.h"
#include "VYRException.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char kScript[] = "/tmp/.pinpad-fixture";
std::atomic<uint32_t> g_work{0};

std::map<std::string, std::string> ReadScript()
{
    std::map<std::string, std::string> values;
    std::ifstream in(kScript);
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

uint32_t PinRequest(const Pinpad::tagPinpadDaemonParam& request, const std::string& pin)
{
    if (request.nPadType != Pinpad::PADPARAM_FUNC_VERIFY_PIN)
        return 0xE011FFFF; // only verification is scripted
    try {
        return uint32_t(KavixT_Login(request.padParam.dwSlotID, request.padParam.dwUserType,
                                     reinterpret_cast<const unsigned char*>(pin.data()), uint32_t(pin.size())));
    } catch (const ZEL::CZelException& e) {
        return uint32_t(e.GetCode());
    }
}

uint32_t Confirmation(int device, int pollMs)
{
    if (device < 0)
        return 0xE011FFFF;
    for (int round = 0; round < 6000; ++round) {
        uint32_t result = X_ButtonCoordinate(uint32_t(device), nullptr, 128, 0);
        if (result != Pinpad::kButtonStillWaiting)
            return result;
        ::usleep(useconds_t(pollMs) * 1000);
    }
    return 0xE011F002;
}

void Serve(int client)
{
    auto script = ReadScript();
    uint32_t busy = script["busy"] == "1" ? 1 : 0;
    uint32_t work = g_work.load() + busy;
    if (Pinpad::Writen(client, &work, 4) != 4 || work != 0) {
        ::close(client);
        return;
    }
    ++g_work;
    Pinpad::tagPinpadDaemonParam request;
    uint32_t result = 0xE011FFFF;
    int device = -1;
    if (Pinpad::Readn(client, &request, sizeof(request)) == ssize_t(sizeof(request))) {
        if (request.bShareSocket == 1 && Pinpad::recvShareSocketFd(client, &device) != 0)
            device = -1;
        int pollMs = script.count("poll_ms") ? std::atoi(script["poll_ms"].c_str()) : 50;
        if (request.nFunctionType == Pinpad::DAEMON_PIN_REQUEST)
            result = PinRequest(request, script["pin"]);
        else if (request.nFunctionType == Pinpad::DAEMON_CONFIRMATION)
            result = Confirmation(device, pollMs);
    }
    if (device >= 0)
        ::close(device);
    const unsigned char reply[8] = {4, 0, 0, 0, uint8_t(result >> 24), uint8_t(result >> 16), uint8_t(result >> 8),
                                    uint8_t(result)};
    Pinpad::Writen(client, reply, sizeof(reply));
    ::close(client);
    --g_work;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    int lock = ::open(ZEL::Paths::kPinpadLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (lock < 0 || ::fcntl(lock, F_SETLK, &whole) != 0)
        return 0; // another instance serves
    ::unlink(ZEL::Paths::kPinpadSocket);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", ZEL::Paths::kPinpadSocket);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0)
        return 1;
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            std::thread(Serve, client).detach();
    }
}
