/*
 * Keeps the button wait as state on the TokenSession: Begin stores the held-back operation with
 * its start time and a poll count, and the registered poll handler uses the token's button policy
 * to run it, drop it or keep waiting. Confirm moves the operation's data into confirmedResult for
 * TakeResult, while Refuse lets only the wait's own commands through. Each path that ends the wait
 * resets session.wait before answering.
 */
#include "ButtonWait.h"

#include "Apdu.h"
#include "CommandTable.h"
#include "Reply.h"
#include "StatusWords.h"
#include "VirtualToken.h"

#include <chrono>

namespace devsvc {

namespace {

constexpr unsigned char kButtonClass = 0xFD;
constexpr unsigned char kPoll = 0x00;
constexpr unsigned char kEndWait = 0x09;
constexpr unsigned char kAbortDisplayP2 = 0xDA;
constexpr unsigned char kDisplayClass = 0xEB;
constexpr unsigned char kKeyPosition = 0x1E;

bool IsWaitCommand(const Apdu& c)
{
    // The wait's own commands: any command of class FD, and the key-position command of class EB.
    return c.cla == kButtonClass || (c.cla == kDisplayClass && c.ins == kKeyPosition);
}

long ElapsedMs(const TokenSession::Wait& wait)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait.since).count());
}

// Runs the confirmed operation: the poll answers its status word, its data
// waits for the operation's fetch command.
Bytes Confirm(VirtualToken& token, TokenSession& session)
{
    // The operation is moved out and the wait cleared before it runs, so the wait is over whatever
    // the operation answers.
    auto operation = std::move(session.wait->operation);
    session.wait.reset();
    Bytes reply = operation(token, session);
    uint16_t sw = Reply::StatusOf(reply);
    // Everything before the final two-byte status word is kept for the fetch command, e.g. a
    // 258-byte reply keeps 256 bytes; a bare status word leaves confirmedResult empty, as Begin
    // reset it.
    if (reply.size() > 2)
        session.confirmedResult = Bytes(reply.begin(), reply.end() - 2);
    // A status word of 0 is answered as the unknown-error status instead.
    return Reply::Status(sw == 0 ? Sw::kUnknownError : sw);
}

Bytes Finish(TokenSession& session, uint16_t sw)
{
    session.wait.reset();
    return Reply::Status(sw);
}

Bytes Poll(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.hasData)
        return Reply::Status(Sw::kWrongLength);
    if (!session.wait)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    TokenSession::Wait& wait = *session.wait;
    // polls includes this poll, so with kTimeoutPolls 3 the first two polls answer waiting and the
    // third times out, unless kTimeoutMs passes first.
    ++wait.polls;
    switch (token.State().button) {
    case ButtonPolicy::Confirm:
        return Confirm(token, session);
    case ButtonPolicy::Cancel:
        return Finish(session, Sw::kButtonCancelled);
    case ButtonPolicy::Timeout:
        if (wait.polls >= ButtonWait::kTimeoutPolls || ElapsedMs(wait) >= ButtonWait::kTimeoutMs)
            return Finish(session, Sw::kButtonTimedOut);
        return Reply::Status(Sw::kWaitingForButton);
    case ButtonPolicy::Manual:
        // A press is taken from the token once; Ok runs the operation, and any other button
        // cancels it.
        if (auto press = token.TakePress())
            return *press == VirtualToken::Button::Ok ? Confirm(token, session)
                                                      : Finish(session, Sw::kButtonCancelled);
        if (ElapsedMs(wait) >= ButtonWait::kManualLimitMs)
            return Finish(session, Sw::kButtonTimedOut);
        return Reply::Status(Sw::kWaitingForButton);
    }
    return Reply::Status(Sw::kWaitingForButton);
}

Bytes EndWait(VirtualToken&, TokenSession& session, const Apdu& c)
{
    if (c.hasData)
        return Reply::Status(Sw::kWrongLength);
    if (!session.wait)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    return Finish(session, Sw::kOk);
}

Bytes KeyPosition(VirtualToken&, TokenSession& session, const Apdu& c)
{
    // Exactly four data bytes are required; beyond that it only checks that a wait exists, as
    // nothing is drawn.
    if (!c.hasData || c.data.size() != 4)
        return Reply::Status(Sw::kWrongLength);
    if (!session.wait)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    return Reply::Status(Sw::kOk);
}

} // namespace

const char* const ButtonWait::kVerify = "verify";
const char* const ButtonWait::kSignMessage = "sign_message";
const char* const ButtonWait::kDeleteKey = "delete_key";
const char* const ButtonWait::kConfirmSetting = "confirm_setting";

bool ButtonWait::IsOperationName(const std::string& name)
{
    return name == kVerify || name == kSignMessage || name == kDeleteKey || name == kConfirmSetting;
}

bool ButtonWait::Needed(VirtualToken& token, const std::string& operation)
{
    return token.State().buttonOperations.count(operation) != 0;
}

Bytes ButtonWait::Begin(TokenSession& session, TokenSession::Wait::Operation operation)
{
    session.confirmedResult.reset();
    session.wait = TokenSession::Wait{std::move(operation), std::chrono::steady_clock::now(), 0};
    return Reply::Status(Sw::kWaitingForButton);
}

std::optional<Bytes> ButtonWait::Refuse(const TokenSession& session, const Apdu& command)
{
    // Without a wait every command passes; with one, only the wait commands do, and the wait
    // itself stays set.
    if (session.wait && !IsWaitCommand(command))
        return Reply::Status(Sw::kConditionsNotSatisfied);
    return std::nullopt;
}

std::optional<Bytes> ButtonWait::TakeResult(TokenSession& session)
{
    // A moved-from optional keeps its engaged state, so it is reset explicitly to make the result
    // taken only once.
    std::optional<Bytes> result = std::move(session.confirmedResult);
    session.confirmedResult.reset();
    return result;
}

void ButtonWait::Register(CommandTable& table)
{
    table.Add(kButtonClass, kPoll, 0x00, 0x00, Poll);
    table.Add(kButtonClass, kPoll, 0x00, kAbortDisplayP2, EndWait);
    table.Add(kButtonClass, kEndWait, 0x00, 0x00, EndWait);
    table.Add(kDisplayClass, kKeyPosition, 0x01, 0xE4, KeyPosition);
}

} // namespace devsvc
