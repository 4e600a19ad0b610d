// The requests on the service socket, each a request byte, a two-byte
// big-endian payload length and the payload; replies carry a head of a type
// byte (the request byte) and a two-byte length, then the payload and 90 00:
//
//   00 00 02 FF FF    slot list: 4-byte slot ids (host byte order) of the
//                     tokens plugged in, ascending
//   07 00 02 FF FF    context value: the current event number, 4 bytes big-endian
//   04 00 09 v(4) flags(1) offset(4)
//                     the first event numbered above offset: its 332-byte
//                     record; flags bit 0x01 means do not block, otherwise
//                     the wait lasts up to EventStream::kWaitLimit. No event:
//                     the reply 08 00 00 90 00 (reply type 8).
//   06 01 4C record   appends a 332-byte event record; the service numbers it
//                     (offset 8) and wakes the waiters; reply 06 00 00 90 00
//
// A wrong payload length gives the service error E0110001; any other request
// (also 11 11, which needs a slot's socket) E0110003.
#pragma once

#include "Bytes.h"

namespace devsvc {

class EventStream;
class TokenRegistry;

class ServiceRequestHandler {
public:
    static constexpr unsigned char kNoEvent = 0x08;
    static constexpr unsigned char kDoNotBlock = 0x01;

    ServiceRequestHandler(const TokenRegistry& tokens, EventStream& events) : m_tokens(tokens), m_events(events) {}

    // May block (event waits); holds no lock meanwhile.
    Bytes Handle(const Bytes& request) const;

private:
    const TokenRegistry& m_tokens;
    EventStream& m_events;
};

} // namespace devsvc
