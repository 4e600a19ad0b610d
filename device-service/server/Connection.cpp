#include "Connection.h"

#include "Apdu.h"
#include "Hex.h"
#include "Reply.h"
#include "ServiceLog.h"
#include "ServiceRequestHandler.h"
#include "SlotRequestHandler.h"
#include "StatusWords.h"
#include "UnixSocket.h"
#include "VirtualToken.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>
#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace devsvc {

namespace {

std::string Describe(const Bytes& command, const Bytes& reply)
{
    std::string head = Hex::Encode(command.data(), std::min<size_t>(command.size(), 2));
    if (reply.size() == 6 && reply[4] == 0xFF && reply[5] == 0xFF)
        return head + " -> service error " + Hex::Encode(reply.data(), 4);
    return head + " -> " + Hex::Encode(reply.data() + reply.size() - 2, 2);
}

// The longest command that can begin with these bytes.
size_t Longest(const Bytes& start)
{
    // Commands under a kept state: their head and length fields beside them.
    if (CommandFramer::IsRunIfState(start))
        return Apdu::kMaxLength + CommandFramer::kRunIfStateHead + 2 * CommandFramer::kMaxChain;
    return Apdu::kMaxLength;
}

} // namespace

Connection::Connection(int fd, std::shared_ptr<VirtualToken> token, const ServiceRequestHandler& service,
                       const std::atomic<bool>& stopping)
    : m_fd(fd), m_token(std::move(token)), m_service(service), m_stopping(stopping),
      m_kind(m_token ? CommandFramer::Socket::Slot : CommandFramer::Socket::Service)
{
}

void Connection::Run()
{
    timeval sendLimit{kSendLimitMs / 1000, (kSendLimitMs % 1000) * 1000};
    (void)::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    const std::string where = m_token ? "slot " + std::to_string(m_token->Slot()) : std::string("service");

    Bytes buffer;
    buffer.reserve(512);
    unsigned char chunk[16384];
    while (!m_stopping) {
        buffer.clear();
        if (UnixSocket::WaitReadable(m_fd, kIdleLimitMs) <= 0)
            return;
        // The whole command must be in within kPartLimitMs of its first
        // bytes, however they trickle in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPartLimitMs);
        CommandFramer::Status status = CommandFramer::Status::Incomplete;
        bool first = true;
        for (;;) {
            if (!first) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
                int ready = UnixSocket::WaitReadable(m_fd, left > 0 ? int(left) : 0);
                if (ready < 0)
                    return;
                if (ready == 0)
                    break; // the rest never came
            }
            first = false;
            // Up to the longest command, and one more byte to see that it is too long.
            size_t room = Longest(buffer) + 1 - buffer.size();
            ssize_t n = ::read(m_fd, chunk, std::min(room, sizeof chunk));
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return; // gone, possibly in the middle of a command
            buffer.insert(buffer.end(), chunk, chunk + n);
            if (buffer.size() > Longest(buffer)) {
                // More than any command can be: answer once and hang up, as
                // the rest of the stream has no command boundaries left.
                Bytes reply = AnswerBroken();
                UnixSocket::SendAll(m_fd, reply.data(), reply.size());
                return;
            }
            status = CommandFramer::Check(m_kind, buffer);
            if (status != CommandFramer::Status::Incomplete)
                break;
        }
        if (m_stopping)
            return;
        Bytes reply = status == CommandFramer::Status::Complete ? Answer(buffer) : AnswerBroken();
        if (ServiceLog::Verbose())
            ServiceLog::Info(where + ": " + Describe(buffer, reply));
        if (!UnixSocket::SendAll(m_fd, reply.data(), reply.size()))
            return;
    }
}

Bytes Connection::AnswerBroken()
{
    if (m_token) {
        std::lock_guard<std::mutex> lock(m_token->Mutex());
        if (!m_token->Present())
            return Reply::ServiceError(ServiceCode::kTokenAbsent);
    }
    return Reply::Status(Sw::kWrongLength);
}

Bytes Connection::Answer(const Bytes& command)
{
    try {
        if (!m_token)
            return m_service.Handle(command);
        std::lock_guard<std::mutex> lock(m_token->Mutex());
        if (!m_token->Present())
            return Reply::ServiceError(ServiceCode::kTokenAbsent);
        if (m_session.Generation() != m_token->Generation())
            m_session.Reset(m_token->Generation());
        if (CommandFramer::IsRunIfState(command))
            return AnswerIfState(command);
        if (CommandFramer::IsSlotRequest(command))
            return SlotRequestHandler::Handle(*m_token, command);
        Apdu apdu;
        if (Apdu::Parse(command, apdu) != Apdu::Status::Complete)
            return Reply::Status(Sw::kWrongLength);
        return m_token->Execute(m_session, apdu);
    } catch (const std::exception& e) {
        ServiceLog::Problem(std::string("command failed: ") + e.what());
        return Reply::Status(Sw::kUnknownError);
    }
}

Bytes Connection::AnswerIfState(const Bytes& request)
{
    std::vector<std::pair<size_t, size_t>> parts;
    if (CommandFramer::SplitChain(request, &parts) != CommandFramer::Status::Complete)
        return Reply::ServiceError(ServiceCode::kInvalidParameter);
    std::vector<Apdu> commands(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const unsigned char* command = request.data() + parts[i].first;
        const size_t length = parts[i].second;
        // Token commands only: the service's own requests do not ride along.
        if ((length >= 2 && command[0] == 0x11 && command[1] == 0x11) ||
            Apdu::Parse(command, length, commands[i]) != Apdu::Status::Complete)
            return Reply::ServiceError(ServiceCode::kInvalidParameter);
    }
    // Under the token's lock: the state compared is the one the commands run in.
    Bytes answer = SlotRequestHandler::State(*m_token);
    if (!std::equal(answer.begin(), answer.end(), request.begin() + 3)) {
        answer.push_back(0x00);
        const Bytes ok = Reply::Status(Sw::kOk);
        answer.insert(answer.end(), ok.begin(), ok.end());
        return answer;
    }
    // Each command only after 90 00 to the one before; the reply is the
    // last one's that ran.
    Bytes reply;
    size_t ran = 0;
    while (ran < commands.size()) {
        reply = m_token->Execute(m_session, commands[ran]);
        ++ran;
        if (reply.size() < 2 || reply[reply.size() - 2] != 0x90 || reply[reply.size() - 1] != 0x00)
            break;
    }
    answer.push_back(static_cast<unsigned char>(ran));
    answer.insert(answer.end(), reply.begin(), reply.end());
    return answer;
}

} // namespace devsvc
