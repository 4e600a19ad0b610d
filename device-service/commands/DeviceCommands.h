// The token's own information and settings commands:
//
//   F0 F6 00 00 Le          the 128-byte information block (Le 00: all of it)
//   10 F6 00 10 Le          user PIN state, 10 F6 00 11 Le the SO PIN state:
//                           4 bytes: factory PIN still set (1/0), maximum
//                           tries, tries left, locked (1/0); Le 04 or 00
//   F0 F8 00 00 0A DF 20 00 00 00 00 20 00 00 00
//                           key types: "KT" (4B 54), format 01, number of key
//                           slots N, type of the device key 0x1B, then one
//                           type byte per key slot 1..N (00 empty, 01 RSA
//                           1024, 02 RSA 2048, 03 elliptic curve 256)
//   F0 F8 00 02 Lc data     device query: the token answers with the data it
//                           was given (1 to 255 bytes)
//   F0 FD P1 P2 Le          reads setting register P1P2: 0000 (2 bytes, the
//                           bytes F0 FE 00 01 and 00 02 write), 0101 and 0102
//                           (2 bytes, from the profile), 0200 (the 4 bytes of
//                           F0 F2 00 00), 0205 (the 8 bytes of F0 F2 00 05);
//                           Le must be the register's size or 00
//   F0 FE 00 01|02 01 b     writes byte 1 or 2 of register 0000
//   F0 F2 00 00 04 xx xx xx b   writes register 0200
//   F0 F2 00 05 08 <8 bytes>    writes register 0205
//   E4 26 00 00 Lc data     stores 1 to 255 bytes
// Every write persists and renews the device status time.
#pragma once

namespace devsvc {

class CommandTable;

class DeviceCommands {
public:
    static void Register(CommandTable& table);
};

} // namespace devsvc
