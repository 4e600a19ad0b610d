// The PIN and login commands of the virtual tokens:
//
//   00 84 00 00 Le          GET CHALLENGE: Le 04 or 08 random bytes, kept by
//                           the connection for the next command that uses a
//                           challenge (VERIFY, EXTERNAL AUTHENTICATE); a new
//                           one replaces the old; other Le 6700
//   E0 B4 01|02 1B 02 mm mm the token key 0x1B: P1 01 its modulus (128 bytes,
//                           big-endian), 02 its public exponent (big-endian,
//                           no leading zeros, 01 00 01); mm mm is the longest
//                           answer the client takes (6700 when shorter);
//                           another key 6A88, another P1 6A86
//   84 20 00 00 80 <cipher> VERIFY the user PIN: the cipher text is the
//                           RSAES-PKCS1-v1_5 encryption with key 0x1B of the
//                           PIN (1 to 32 bytes, as the token stores it: the
//                           MD5 digest when the token hashes user PINs)
//                           followed by the 8 challenge bytes
//   00 82 00 k 04 <4 bytes> EXTERNAL AUTHENTICATE with key k: 00 the SO PIN,
//                           padded with 5A to 16 bytes (two-key triple DES
//                           key); the 4 bytes are the first 4 bytes of the
//                           8-byte challenge encrypted under it (ECB)
//
// VERIFY and EXTERNAL AUTHENTICATE use up the challenge whatever they answer:
// 6985 when there is none (or only a 4-byte one) or the cipher text does not
// carry it or does not decrypt; neither costs a try. A wrong PIN or
// cryptogram answers 63Cx with x tries left (63C0 when it was the last),
// then 6983 for good, even for the right one; the right one answers 9000
// and gives back every try. The right one also marks the token verified (for
// every connection, see VirtualToken::IsUserVerified); a wrong one, of the
// same PIN, clears that mark. Tries are stored with the token (pins.conf) and
// every change renews the device status time; a change the disk refuses
// answers 6581 without telling whether the PIN was right. When the token's
// profile wants the button for VERIFY, a well-formed VERIFY answers 9001 and
// the PIN is compared once the button confirms (see ButtonWait).
#pragma once

namespace devsvc {

class CommandTable;

class PinCommands {
public:
    static void Register(CommandTable& table);
};

} // namespace devsvc
