#include "CommandTable.h"

#include "Apdu.h"
#include "PinAdminCommands.h"
#include "Reply.h"
#include "StatusWords.h"

namespace devsvc {

void CommandTable::Add(unsigned char cla, unsigned char ins, Handler handler)
{
    m_instruction[static_cast<uint16_t>(cla << 8 | ins)] = std::move(handler);
    m_classes.insert(cla);
}

void CommandTable::Add(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, Handler handler)
{
    m_exact[Key(cla, ins, p1, p2)] = std::move(handler);
    m_instructionsWithExact.insert(static_cast<uint16_t>(cla << 8 | ins));
    m_classes.insert(cla);
}

namespace {
// Commands whose handler groups register here: the PIN change, initialisation
// and unlock commands. Their exact P1 P2 come before the token's own table.
const CommandTable& RegisteredHere()
{
    static const CommandTable table = [] {
        CommandTable t;
        PinAdminCommands::Register(t);
        return t;
    }();
    return table;
}
} // namespace

Bytes CommandTable::Dispatch(VirtualToken& token, TokenSession& session, const Apdu& command) const
{
    const CommandTable& here = RegisteredHere();
    if (this != &here) {
        auto registered = here.m_exact.find(Key(command.cla, command.ins, command.p1, command.p2));
        if (registered != here.m_exact.end())
            return registered->second(token, session, command);
    }
    auto exact = m_exact.find(Key(command.cla, command.ins, command.p1, command.p2));
    if (exact != m_exact.end())
        return exact->second(token, session, command);
    uint16_t instruction = static_cast<uint16_t>(command.cla << 8 | command.ins);
    auto general = m_instruction.find(instruction);
    if (general != m_instruction.end())
        return general->second(token, session, command);
    if (m_instructionsWithExact.count(instruction))
        return Reply::Status(Sw::kWrongP1P2);
    if (!m_classes.count(command.cla))
        return Reply::Status(Sw::kClaNotSupported);
    return Reply::Status(Sw::kInsNotSupported);
}

} // namespace devsvc
