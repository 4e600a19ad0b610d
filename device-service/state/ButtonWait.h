// Operations that wait for the token's OK/C button, and the commands that
// drive the wait.
//
// A command whose operation needs the user's confirmation (the token
// profile names which, see TokenState::buttonOperations) checks everything
// it can at once, then hands the rest of the operation to Begin and answers
// 9001: the token now shows the operation and waits. The client then polls:
//
//   FD 00 00 00 00   poll: 9001 while waiting; when the button confirms, the
//                    held-back operation runs and the poll answers its status
//                    word (9000, or e.g. 63Cx for a wrong PIN); 900C when C
//                    was pressed; 900F when the token stopped waiting
//   FD 09 00 00 00   ends the wait: the operation is dropped, 9000
//   FD 00 00 DA 00   the display was aborted: the same as FD 09
//   EB 1E 01 E4 04 00 x y 00
//                    where the confirmation key is drawn on the display;
//                    the virtual token has no display and answers 9000
//
// How the button answers is the token's button policy: confirm and cancel
// at the first poll; timeout gives 9001 to the first kTimeoutPolls - 1 polls
// and 900F to the next, or 900F to any poll kTimeoutMs after the wait began;
// manual takes a press made with "device-service press" (one made before the
// wait counts at the first poll) and gives up with 900F after kManualLimitMs.
//
// The wait belongs to the connection that started it: on another connection
// the poll, end and key-position commands find no wait and answer 6985, as
// they do on this one once the wait is over. While a connection waits, any
// other token command on it answers 6985 and leaves the wait alone.
//
// A held-back operation's data (a signature, say) is not part of the poll's
// reply: it stays with the connection until a fetch command of that
// operation takes it with TakeResult.
#pragma once

#include "Bytes.h"
#include "TokenSession.h"

#include <optional>
#include <string>

namespace devsvc {

class Apdu;
class CommandTable;
class VirtualToken;

class ButtonWait {
public:
    static constexpr unsigned kTimeoutPolls = 3;
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kManualLimitMs = 60 * 1000;

    // The names a profile may give to operations that need the button
    // ("button_on_<name> = yes"); a command asks with its own name.
    static const char* const kVerify;
    static const char* const kSignMessage; // the last chunk of a message signed with on-token hashing
    static const char* const kDeleteKey;   // deleting a key pair from its slot
    static const char* const kConfirmSetting; // writing the confirmation setting (register 0200)
    static bool IsOperationName(const std::string& name);

    // Whether the token's profile wants the button for the operation.
    static bool Needed(VirtualToken& token, const std::string& operation);

    // Starts waiting on this connection and returns 9001.
    static Bytes Begin(TokenSession& session, TokenSession::Wait::Operation operation);

    // 6985 when the connection waits and the command is not one of the wait's
    // own; nothing when the command may run.
    static std::optional<Bytes> Refuse(const TokenSession& session, const Apdu& command);

    // The data of the operation the button last confirmed, taken once.
    static std::optional<Bytes> TakeResult(TokenSession& session);

    static void Register(CommandTable& table);
};

} // namespace devsvc
