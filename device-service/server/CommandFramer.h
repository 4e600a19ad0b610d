// Decides from the bytes received so far whether one command is complete.
//
// On the service socket the commands are the service requests: a request byte
// 00, 04, 06 or 07, a two-byte big-endian payload length and the payload; or
// 11 11 and a code with fixed-size arguments. On a slot socket they are token
// commands (see Apdu.h) or the 11 11 requests of that slot. Bytes that start
// no known request are complete as they are (they get an error reply).
#pragma once

#include "Bytes.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace devsvc {

class CommandFramer {
public:
    enum class Socket { Service, Slot };
    enum class Status { Complete, Incomplete, Malformed };

    static Status Check(Socket socket, const Bytes& bytes);

    // Total length of the request 11 11 <code> with its arguments; 0 for a
    // code the service does not know or whose length varies (0F).
    static size_t SlotRequestLength(unsigned char code);
    // 11 11 0F: the expected slot state (20 bytes, as 0E answers it), the
    // number of token commands (1 to kMaxChain) and each command with its
    // length (2 bytes, big-endian) before it; they run only while the slot
    // is still in that state.
    static constexpr unsigned char kRunIfStateCode = 0x0F;
    static constexpr size_t kSlotStateSize = 20;
    static constexpr size_t kRunIfStateHead = 3 + kSlotStateSize + 1;
    static constexpr size_t kMaxChain = 4;
    // Where each command of a complete 11 11 0F lies (offset, length);
    // Incomplete while bytes are missing, Malformed when they cannot be one.
    static Status SplitChain(const Bytes& bytes, std::vector<std::pair<size_t, size_t>>* parts);
    static bool IsRunIfState(const Bytes& bytes)
    {
        return IsSlotRequest(bytes) && bytes.size() >= 3 && bytes[2] == kRunIfStateCode;
    }

    // Whether bytes begin with the 11 11 class of the service's own requests.
    static bool IsSlotRequest(const Bytes& bytes) { return bytes.size() >= 2 && bytes[0] == 0x11 && bytes[1] == 0x11; }
};

} // namespace devsvc
