// The commands of the virtual tokens that replace a secret:
//
//   84 24 00 00 80 <cipher>   change (or set) the user PIN: RSAES-PKCS1-v1_5
//                             with key 0x1B of old PIN, 00, new PIN (1 to 32
//                             bytes) and the 8 challenge bytes; always waits
//                             for the button (9001), the old PIN is compared
//                             when the button confirms
//   84 D4 01 01 1C <24><4>    change the SO PIN: 10, the new 16-byte block,
//                             80 00.. under two-key triple DES ECB keyed by the
//                             old block; retail MAC over the header (first 4
//                             bytes XORed with the 4-byte challenge), the 24
//                             bytes and 80 00 00, under the old block
//   80 5E 00 00 14 <4><16>    reload the user PIN with the SO PIN: cryptogram
//                             of the 8-byte challenge under the SO block, the
//                             new user PIN's block masked with the challenge
//                             (twice) and the fixed mask
//   E0 F0 00 00 80 <cipher>   initialise: RSA cipher text of the new user PIN
//                             and the challenge; always waits for the button;
//                             with option flag 0x08 only after the token
//                             checked the SO PIN or the unlock key
//   10 F6 01 11 04            the unlock key's state (as a PIN state)
//   84 D4 11 01 00 00 1C ..   write the unlock key under the transport key
//   84 D4 10 00 00 00 14 ..   unlock: the user PIN becomes the factory PIN
//   00 82 00 01 04 <4>        EXTERNAL AUTHENTICATE with the unlock key
//
// Every command that proves a secret (old PIN, SO block, unlock key) costs a
// try when the proof is wrong (63Cx, 6983 once none is left, even for the
// right one); a right one gives every try back. A wrong MAC under the
// transport key answers 6988, a plain text of the wrong form 6A80; none of
// those change anything. The README's "PIN change, initialisation and
// unlock" tells the details.
#pragma once

#include "Bytes.h"

#include <cstddef>
#include <cstdint>

namespace devsvc {

class CommandTable;

class PinAdminCommands {
public:
    static void Register(CommandTable& table);

    // The 16-byte transport key that protects a new unlock key (the MD5
    // digest of a fixed text, made when needed).
    static Bytes TransportKey();
    // The CRC-16 of the unlock-key commands (reflected 0xA001, initial 0).
    static uint16_t Crc16(const unsigned char* data, size_t length);
};

} // namespace devsvc
