// Dispatch of token commands to their handlers, by class and instruction and,
// where a handler is registered for them, by P1 and P2. A new token command
// is one more Add call from its handler group (FileCommands, DeviceCommands,
// DeviceSignatureCommands, ...).
#pragma once

#include "Bytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace devsvc {

class Apdu;
class TokenSession;
class VirtualToken;

class CommandTable {
public:
    // Called with the token's lock held; returns the whole reply.
    using Handler = std::function<Bytes(VirtualToken& token, TokenSession& session, const Apdu& command)>;

    // For every P1 P2 of the instruction that has no handler of its own.
    void Add(unsigned char cla, unsigned char ins, Handler handler);
    // For one P1 P2 only.
    void Add(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, Handler handler);

    // 6E00 for a class the token does not know, 6D00 for an unknown
    // instruction, 6A86 for P1 P2 that no handler of the instruction takes.
    Bytes Dispatch(VirtualToken& token, TokenSession& session, const Apdu& command) const;

private:
    static uint32_t Key(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
    {
        return static_cast<uint32_t>(cla) << 24 | static_cast<uint32_t>(ins) << 16 | p1 << 8 | p2;
    }
    std::map<uint32_t, Handler> m_exact;         // cla ins p1 p2
    std::map<uint16_t, Handler> m_instruction;   // cla ins
    std::set<uint16_t> m_instructionsWithExact;  // cla ins
    std::set<unsigned char> m_classes;
};

} // namespace devsvc
