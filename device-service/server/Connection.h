// One client connection, served on its own thread: one command, one reply,
// as often as the client likes.
//
// A command is read as far as it has arrived and checked with CommandFramer;
// while its own bytes announce more, the rest must follow within
// kPartLimitMs of its first bytes (in total, not per piece), else the reply
// is 6700. Surplus bytes (more than one command)
// give 6700 as well; input beyond the longest possible command gets 6700 and
// the connection is closed (a token command carried by 11 11 0F may be
// longer by that request's head). The reply goes out in one write. A slot whose token is not plugged in answers
// every command with the service error 80 10 00 2E FF FF.
#pragma once

#include "Bytes.h"
#include "CommandFramer.h"
#include "TokenSession.h"

#include <atomic>
#include <memory>

namespace devsvc {

class ServiceRequestHandler;
class VirtualToken;

class Connection {
public:
    static constexpr int kPartLimitMs = 500;        // a started command, from its first bytes to its last
    static constexpr int kIdleLimitMs = 120 * 1000; // the next command
    static constexpr int kSendLimitMs = 5000;       // a client that does not read its reply

    // token: the slot's token, or null on the service socket.
    Connection(int fd, std::shared_ptr<VirtualToken> token, const ServiceRequestHandler& service,
               const std::atomic<bool>& stopping);

    // Serves until the client leaves, stalls or the service stops. Closes nothing.
    void Run();

    // The reply to one complete command (used by Run; public for the tests).
    Bytes Answer(const Bytes& command);
    // The reply to a malformed or unfinished command.
    Bytes AnswerBroken();

private:
    // 11 11 0F: the slot's state, and the command's reply when the state is
    // the one given (the token's lock is held).
    Bytes AnswerIfState(const Bytes& request);

    int m_fd;
    std::shared_ptr<VirtualToken> m_token;
    const ServiceRequestHandler& m_service;
    const std::atomic<bool>& m_stopping;
    CommandFramer::Socket m_kind;
    TokenSession m_session;
};

} // namespace devsvc
