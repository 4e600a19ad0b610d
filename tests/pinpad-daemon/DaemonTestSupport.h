// What the daemon's end-to-end tests share: the private X session, starting
// and stopping daemons, raw clients of the daemon socket and the bank
// adapter loaded as the bank's software loads it.
#pragma once

#include "PinpadDaemonParam.h"
#include "XSession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// One X session for the whole test program.
XSession& Session();

// The pid holding the daemon's lock, or 0.
pid_t DaemonLockHolder();
// Ends whichever daemon runs (SIGTERM) and waits until its lock is free.
void StopAnyDaemon();
// Starts the daemon as a child of the test; returns its pid.
pid_t StartDaemonChild();
// Waits for the child's end; its exit status, or -1 after timeoutMs (then it is killed).
int WaitExit(pid_t pid, int timeoutMs);
// Whether a daemon answers its socket with a work number within timeoutMs.
bool DaemonAnswers(int timeoutMs);

// A raw client connection to the daemon socket.
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Connected() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    std::optional<uint32_t> ReadWork(int timeoutMs = 3000);
    bool Send(const void* bytes, size_t length);
    // The reply bytes; nullopt when the daemon closed without a reply or
    // nothing came within timeoutMs.
    std::optional<std::vector<uint8_t>> ReadReply(int timeoutMs = 3000);
    // True when the daemon closes the connection within timeoutMs without sending anything.
    bool ClosedWithoutReply(int timeoutMs);

private:
    int m_fd = -1;
};

Pinpad::tagPinpadDaemonParam Request(uint32_t functionType, uint32_t padType);

// The daemon's single-instance lock: in the user's lock folder, the one the
// token core keeps its locks in (found here by the rule of SystemPaths.h).
std::string LockPath();

// The bank adapter, loaded from the application directory.
struct BankAdapter {
    BankAdapter();
    ~BankAdapter();
    void* handle = nullptr;
    int (*GetVersion)(char*, int*) = nullptr;
    int (*GetKeySN)(char*, int*) = nullptr;
    int (*InitKey)(int) = nullptr;
    int (*VerifyPIN)() = nullptr;
    int (*ChangePIN)() = nullptr;
    int (*clearPIN)(char*) = nullptr;
    int (*GetLastErrCode)() = nullptr;
};

// A picture of the whole screen in the build tree's screenshots/.
bool Screenshot(const std::string& name);

} // namespace test
