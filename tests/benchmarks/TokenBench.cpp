// Round trips through the real device service, next to the floor a bare
// Unix-socket echo sets on this machine, and throughput with several client
// processes. Prints figures; not a test. Run it isolated, because it starts
// the device service on the system's socket paths:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/token_bench
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"

#include "SystemPaths.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median, p99;
};

template <typename F> Figures Measure(int rounds, F&& once)
{
    std::vector<double> micros;
    micros.reserve(size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        once();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[size_t(double(micros.size()) * 0.99)]};
}

void Print(const char* what, const Figures& f)
{
    std::printf("%-44s median %8.1f us   p99 %8.1f us\n", what, f.median, f.p99);
}

// The floor: a bare echo over a Unix stream socket to another process, the
// same hop every command makes to the service.
Figures EchoRoundTrip(int rounds)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return {0, 0};
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        unsigned char buffer[64];
        for (;;) {
            ssize_t n = read(pair[1], buffer, sizeof(buffer));
            if (n <= 0 || write(pair[1], buffer, size_t(n)) != n)
                _exit(0);
        }
    }
    close(pair[1]);
    unsigned char message[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
    unsigned char reply[64];
    Figures f = Measure(rounds, [&] {
        (void)!write(pair[0], message, sizeof(message));
        (void)!read(pair[0], reply, sizeof(reply));
    });
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return f;
}

double Throughput(uint32_t slot, int processes, double seconds)
{
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int p = 0; p < processes; ++p) {
        int fds[2];
        if (pipe(fds) != 0)
            return 0;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            long calls = 0;
            auto end = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                _S_DEV_CONFIG record{};
                if (KavixT_GetDeviceInfo(slot, 0xE0000, &record) == 0)
                    ++calls;
            }
            (void)!write(fds[1], &calls, sizeof(calls));
            _exit(0);
        }
        close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }
    long total = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        long calls = 0;
        if (read(pipes[i], &calls, sizeof(calls)) == sizeof(calls))
            total += calls;
        close(pipes[i]);
        waitpid(children[i], nullptr, 0);
    }
    return double(total) / seconds;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    test::DeviceServiceProcess service;
    uint32_t slot = service.Provision();

    Print("bare Unix-socket echo to another process", EchoRoundTrip(20000));

    Kavix::CKavixSocketIns channel;
    Kavix::CSlotAutoConnectAndLock scope(channel, slot);
    const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
    Print("one token command through the service", Measure(5000, [&] { channel.Execute(select, sizeof(select)); }));
    const unsigned char slotList[] = {0x00, 0x00, 0x02, 0xFF, 0xFF};
    Kavix::CKavixSocketIns serviceChannel;
    Kavix::CSlotAutoConnectAndLock serviceScope(serviceChannel, 0);
    Print("one service request (slot list)", Measure(5000, [&] { serviceChannel.Execute(slotList, sizeof(slotList)); }));
    Print("KavixT_GetDeviceInfo (connect + 7 commands)", Measure(2000, [&] {
              _S_DEV_CONFIG record{};
              KavixT_GetDeviceInfo(slot, 0xE0000, &record);
          }));

    // A silent login: the PIN kept by the service, as every private-key call does.
    const unsigned char pin[] = "60913520";
    KavixT_Login(slot, 2, pin, 8);
    auto countCommands = [] {
        std::ifstream log(ZEL::Paths::kTokenLog);
        std::string line;
        int sends = 0;
        while (std::getline(log, line))
            sends += line.find("Send Data to Slot id") != std::string::npos;
        return sends;
    };
    int before = countCommands();
    KavixT_Login(slot, 2, nullptr, 0);
    int commands = countCommands() - before;
    Figures silent = Measure(500, [&] { KavixT_Login(slot, 2, nullptr, 0); });
    std::printf("%-44s median %8.1f us   p99 %8.1f us   (%d commands)\n", "KavixT_Login, silent (stored PIN)",
                silent.median, silent.p99, commands);

    for (int processes : {1, 4, 16})
        std::printf("KavixT_GetDeviceInfo with %2d client processes: %8.0f calls/s\n", processes,
                    Throughput(slot, processes, 2.0));
    return 0;
}
