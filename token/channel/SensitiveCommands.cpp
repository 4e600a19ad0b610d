// Commands whose data or reply must never reach a trace.
#include "KavixSocketIns.h"

#include <cstring>

namespace Kavix {

namespace {
struct Prefix {
    unsigned char bytes[4];
    uint32_t length;
};

const Prefix kSensitive[] = {
    {{0x11, 0x11, 0x06}, 3},       // save the PIN record in the service
    {{0x11, 0x11, 0x07}, 3},       // read the PIN record
    {{0x84, 0x20}, 2},             // VERIFY with the protected PIN
    {{0x84, 0x24}, 2},             // change PIN
    {{0x84, 0xD4}, 2},             // SO PIN change and unlock keys
    {{0x80, 0x5E}, 2},             // reload PIN
    {{0xE0, 0xF0}, 2},             // initialise the token
    {{0x00, 0x82}, 2},             // EXTERNAL AUTHENTICATE
    {{0xE0, 0x48}, 2},             // key import
    {{0xE0, 0x49}, 2},             // key import
    {{0xE0, 0x2A, 0x80, 0x86}, 4}, // decryption
    {{0xE0, 0x2A, 0x86, 0x80}, 4}, // encryption: the plain text may be a key being wrapped
    {{0x00, 0x8A}, 2},             // symmetric engine: its key set-up and the data it works on
    {{0xE0, 0x2A, 0xC6, 0xC0}, 4}, // wrapped-key processing: its reply is key data
    {{0x00, 0x84}, 2},             // random bytes and challenges: callers may use them as keys
};

// Instructions that carry a PIN whatever their class byte.
const unsigned char kPinInstructions[] = {0x20, 0x24, 0x2C};
} // namespace

bool IsSensitiveCommand(const unsigned char* command, uint32_t length)
{
    if (command == nullptr)
        return false;
    for (const Prefix& p : kSensitive)
        if (length >= p.length && std::memcmp(command, p.bytes, p.length) == 0)
            return true;
    if (length >= 2 && command[0] != 0x11)
        for (unsigned char ins : kPinInstructions)
            if (command[1] == ins)
                return true;
    return false;
}

bool IsReplyWithheld(const unsigned char* command, uint32_t length)
{
    if (IsSensitiveCommand(command, length))
        return true;
    return command != nullptr && length >= 2 && command[0] == 0xE0 && command[1] == 0x2A;
}

} // namespace Kavix
