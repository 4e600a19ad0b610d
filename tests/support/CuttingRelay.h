// A stand-in in front of a token's socket of the real device service that
// passes a given number of token commands and then behaves as a token that
// was pulled out: the connection in flight is closed without an answer and
// the socket disappears, so later connections find no token.
//
// It moves the service's socket aside (to PATH.real) and listens at PATH in
// its place; the destructor puts the service's socket back. Tests that use it
// run isolated. Pull and plug the token with the service's tool afterwards
// to make the token forget the sessions of the cut connection.
//
//   { test::CuttingRelay relay(slot, 37); RunTheOperation(); EXPECT_TRUE(relay.Cut()); }
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace test {

class CuttingRelay {
public:
    // commands: how many commands reach the token (-1: all of them).
    CuttingRelay(uint32_t slot, int commands);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    // Whether a command was held back (the operation needed more commands).
    bool Cut() const { return m_cut; }
    // Commands passed to the token so far.
    int Passed() const { return m_passed; }

private:
    void Run();

    std::string m_path;
    std::string m_realPath;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_left;
    std::atomic<int> m_passed{0};
    std::atomic<bool> m_cut{false};
    std::thread m_thread;
};

} // namespace test
