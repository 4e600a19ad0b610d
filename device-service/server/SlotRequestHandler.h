// The service's own requests of a slot, 11 11 <code> [arguments], answered
// with their data and 90 00 (numbers big-endian):
//
//   00        the slot's flags word, 4 bytes: the PIN flags last set with 01,
//             combined (OR) with the token's object_load_word
//   01 f(4)   sets the PIN flags
//   04 00     drops the slot's cache: PIN flags and authorised pairs
//   05        the device name (its bytes, no terminating zero)
//   06 rec    saves the PIN record: index (4), PIN length (4), encoded PIN
//             (32), masked key (16), stored exactly as sent
//   07        the PIN record as saved (56 zero bytes when none)
//   08        the index of the PIN record, 4 bytes (0: none)
//   09        the arrival time, 8 bytes (microseconds since 1970; new each
//             time the token is plugged in or the service starts)
//   0A        the device status time, 8 bytes (changes with every change of
//             the token's stored content; kept across restarts)
//   0B p c    process p authorises its child c
//   0D p c    whether c (the asking process, child of p) is authorised: 4 bytes, 1 or 0
//   0E        arrival time (8), status time (8) and PIN record index (4) at once
//   0F s(20) n(1) [len(2) command]...
//             the state as 0E gives it, then n token commands (1 to 4), each
//             after its length: the answer is the slot's state now (20
//             bytes), the number of commands that ran (1) and the reply of
//             the last one that ran. Nothing runs unless the state is the one
//             given (answer: the state, 00, 90 00); each command runs only
//             after 90 00 to the one before. The client's check before an
//             operation and the operation's commands in one exchange
//             (Connection runs it).
//
// An unknown code gives the service error E0110003, wrong arguments E0110001.
#pragma once

#include "Bytes.h"

namespace devsvc {

class VirtualToken;

class SlotRequestHandler {
public:
    // The token's lock is held and the token is present.
    static Bytes Handle(VirtualToken& token, const Bytes& request);
    // What 0E answers: arrival time, status time, PIN record index.
    static Bytes State(VirtualToken& token);
};

} // namespace devsvc
