// A token command (ISO/IEC 7816-4 command APDU) and the rule that tells from
// the bytes alone whether a command is complete.
//
// Commands arrive without framing, so the bytes themselves must say where a
// command ends:
//   CLA INS P1 P2                      case 1
//   CLA INS P1 P2 Le                   case 2, short (Le 00 means 256)
//   CLA INS P1 P2 Lc data              case 3, short (Lc 1 to 255)
//   CLA INS P1 P2 Lc data Le           case 4, short
//   CLA INS P1 P2 00 Le Le             case 2, extended (0000 means 65536)
//   CLA INS P1 P2 00 Lc Lc data        case 3, extended (Lc 1 to 65535)
//   CLA INS P1 P2 00 Lc Lc data Le Le  case 4, extended
// A byte string shorter than its Lc announces is incomplete; one longer than
// its form allows is malformed.
#pragma once

#include "Bytes.h"

#include <cstddef>
#include <cstdint>

namespace devsvc {

class Apdu {
public:
    enum class Status { Complete, Incomplete, Malformed };

    // Parses bytes; on Complete, command holds the fields.
    static Status Parse(const unsigned char* bytes, size_t length, Apdu& command);
    static Status Parse(const Bytes& bytes, Apdu& command) { return Parse(bytes.data(), bytes.size(), command); }

    // The longest command any form allows (extended case 4 with 65535 data bytes).
    static constexpr size_t kMaxLength = 4 + 3 + 65535 + 2;

    unsigned char cla = 0;
    unsigned char ins = 0;
    unsigned char p1 = 0;
    unsigned char p2 = 0;
    bool hasData = false;  // an Lc field was present
    Bytes data;
    bool hasLe = false;
    uint32_t ne = 0;       // expected reply length from Le: 1 to 256 (short) or 65536 (extended)
    bool leIsMaximum = false; // Le was 00 (short) or 0000 (extended): "as much as there is"
    bool extended = false;

    uint16_t P1P2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

} // namespace devsvc
