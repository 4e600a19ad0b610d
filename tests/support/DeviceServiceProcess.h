// The real device service as a child process of a test, with its own state
// directory, and byte-level clients for its sockets.
//
// Tests that use it must run isolated (zel_add_isolated_test): the service
// uses the real socket paths under /tmp, which are private there. The program
// is taken from the application directory (the build's bin/ inside isolated
// tests) or from $MPHVX_DEVICE_SERVICE when set.
//
//   test::DeviceServiceProcess service;           // started, empty state
//   uint32_t slot = service.Provision({"label=Mine"});
//   auto reply = test::DeviceServiceProcess::Exchange(slot, test::HexBytes("F0 F6 00 00 00"));
#pragma once

#include "HexBytes.h"
#include "TempDir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

using ByteString = std::vector<unsigned char>;

// "00 A4 00 00 02 A3 10" -> bytes; blanks are ignored. Throws std::invalid_argument.
ByteString HexBytes(const std::string& hex);
std::string HexText(const ByteString& bytes);

class DeviceServiceProcess {
public:
    struct CliResult {
        int exitCode = -1;
        std::string out;
        std::string err;
    };

    // Starts "device-service serve --state DIR" and waits until its service
    // socket answers. An empty stateDir gives a private temporary directory
    // that lives as long as this object. With start false, call Start() later.
    explicit DeviceServiceProcess(const std::string& stateDir = "", bool start = true,
                                  std::vector<std::string> serveOptions = {});
    // Stops the service (SIGTERM, then waits for it).
    ~DeviceServiceProcess();
    DeviceServiceProcess(const DeviceServiceProcess&) = delete;
    DeviceServiceProcess& operator=(const DeviceServiceProcess&) = delete;

    // Throws std::runtime_error when it exits or does not answer within 10 s.
    void Start();
    // SIGTERM and waitpid; returns the exit status (-1 when it was not running,
    // 128 + signal when a signal ended it). Idempotent.
    int Stop();
    void Restart();
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& StateDir() const { return m_stateDir; }

    static std::string Binary();
    // "/tmp/.VYR_MPHVX.sock" for slot 0, "/tmp/.VYR_MPHVX_<slot>.sock" otherwise.
    static std::string SocketPath(uint32_t slot);

    // Runs "device-service ARGS... --state DIR" and captures its output.
    CliResult Cli(const std::vector<std::string>& args) const;
    // The helpers below throw std::runtime_error (with the tool's message)
    // when the tool fails.
    uint32_t Provision(const std::vector<std::string>& settings = {}, const std::string& profileFile = "") const;
    void Plug(uint32_t slot) const;
    void Unplug(uint32_t slot) const;
    void Remove(uint32_t slot) const;
    void SetButton(uint32_t slot, const std::string& policy) const; // confirm|cancel|timeout|manual
    void Press(uint32_t slot, const std::string& button) const;     // ok|cancel
    std::string List() const;

    // One connection to a socket of the service, for several exchanges.
    class Channel {
    public:
        // slot 0 is the service socket. Throws std::runtime_error when it cannot connect.
        explicit Channel(uint32_t slot);
        ~Channel();
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        // Writes the command, then reads the reply with one read, as the
        // token core does. Throws std::runtime_error on a transport failure
        // or when no reply comes within timeoutMs.
        ByteString Exchange(const ByteString& command, int timeoutMs = 10000);
        // Raw writes and reads for tests of broken clients.
        bool Send(const ByteString& bytes);
        // One read; empty when the peer closed the connection; throws on time-out.
        ByteString ReceiveOnce(int timeoutMs = 10000);
        // Whether the service closes the connection within timeoutMs without sending anything.
        bool ClosedWithoutReply(int timeoutMs = 5000);
        void Close();
        int Fd() const { return m_fd; }

    private:
        int m_fd = -1;
    };

    // One exchange on a fresh connection.
    static ByteString Exchange(uint32_t slot, const ByteString& command, int timeoutMs = 10000);

private:
    std::unique_ptr<TempDir> m_ownDir;
    std::string m_stateDir;
    std::vector<std::string> m_serveOptions;
    pid_t m_pid = -1;
};

} // namespace test
