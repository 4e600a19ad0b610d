#include "CommandTable.h"

#include "Apdu.h"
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

Bytes CommandTable::Dispatch(VirtualToken& token, TokenSession& session, const Apdu& command) const
{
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
