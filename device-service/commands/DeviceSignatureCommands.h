// The device signature: the token signs data with its own RSA key 0x1B.
//
//   E0 22 41 E8 03 1C 20 00         chooses the device-signature environment
//                                   for this connection (other data: 6A80)
//   E0 2A C6 C0 Lc 02 id alg data   signs (short or extended Lc); 6985 when
//                                   the environment was not chosen first
//
// The key id byte is not checked: the device key signs whatever id is given.
// The algorithm byte: with bit 0x20 set, its low five bits name a digest
// (0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512) and the reply is the
// RSASSA-PKCS1-v1_5 signature of the data with that digest (the token digests
// the data and signs its DigestInfo); another digest number gives 6A80. With
// bit 0x20 clear the data is taken as already prepared and signed as given
// (PKCS#1 v1.5 block type 1 padding, at most the key size less 11 bytes, else
// 6700), except 06 (an elliptic-curve signature), which the RSA device key
// refuses with 6A81. A first data byte other than 02 gives 6A80.
#pragma once

namespace devsvc {

class CommandTable;

class DeviceSignatureCommands {
public:
    static void Register(CommandTable& table);
};

} // namespace devsvc
