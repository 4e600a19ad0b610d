// Fuzz target: the device service answering a client's commands, as a
// connection does: framing first, then the service's requests or the token's
// commands (files, PINs, the key imports in all their forms, signing and the
// symmetric engine) on a virtual token.
//
// Input: a flags byte, then commands, each a two-byte big-endian length and
// its bytes. Flags: 0x01 the user PIN counts as verified, 0x02 the SO PIN,
// 0x80 the commands go to the service socket instead of the slot's.
// Each input starts from the same fresh token. Key generation (E0 46) is
// left out (an RSA key takes too long), and event waits never block.
// Run it through run-isolated (the token's changes are written under /tmp).
#include "CommandFramer.h"
#include "Connection.h"
#include "EventStream.h"
#include "ServiceRequestHandler.h"
#include "ServiceSupport.h"
#include "TokenRegistry.h"
#include "VirtualToken.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const std::string folder = [] {
        std::string made = fuzz::NewFolder("fuzz-token");
        fuzz::DefaultToken().SaveAll(made);
        return made;
    }();
    const uint8_t flags = data[0];
    auto token = std::make_shared<devsvc::VirtualToken>(fuzz::DefaultToken(), folder);
    token->Started(1);
    token->SetUserVerified(flags & 0x01);
    token->SetSoVerified(flags & 0x02);
    devsvc::TokenRegistry tokens;
    tokens.Add(token);
    devsvc::EventStream events;
    devsvc::ServiceRequestHandler service(tokens, events);
    const std::atomic<bool> stopping{false};
    const bool onService = flags & 0x80;
    devsvc::Connection connection(-1, onService ? nullptr : token, service, stopping);
    const auto socket = onService ? devsvc::CommandFramer::Socket::Service : devsvc::CommandFramer::Socket::Slot;

    for (fuzz::Bytes& command : fuzz::Parts(data + 1, size - 1)) {
        if (command.size() >= 2 && command[0] == 0xE0 && command[1] == 0x46 && !onService)
            continue;
        if (onService && command.size() >= 8 && command[0] == 0x04)
            command[7] |= devsvc::ServiceRequestHandler::kDoNotBlock;
        const auto status = devsvc::CommandFramer::Check(socket, command);
        const fuzz::Bytes reply = status == devsvc::CommandFramer::Status::Complete ? connection.Answer(command)
                                                                                    : connection.AnswerBroken();
        // Every reply ends with a status word.
        Check(reply.size() >= 2);
    }
    return 0;
}
