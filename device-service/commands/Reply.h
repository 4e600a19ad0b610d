// One reply of the service: data and a status word, the 6-byte service error,
// or a service request's reply with its 3-byte head. A reply never exceeds
// kMaxLength bytes, the client's reply buffer.
#pragma once

#include "Bytes.h"

#include <cstddef>
#include <cstdint>

namespace devsvc {

class Reply {
public:
    static constexpr size_t kMaxLength = 16384;
    static constexpr size_t kMaxData = kMaxLength - 2;

    // Data followed by the status word. Data longer than kMaxData is never
    // sent: the reply becomes 6F00.
    static Bytes Status(uint16_t sw, const Bytes& data = {});
    // The code big-endian, then FF FF.
    static Bytes ServiceError(uint32_t code);
    // Head (type byte, two-byte big-endian payload length), payload, 90 00.
    static Bytes WithHead(unsigned char type, const Bytes& payload = {});

    // The status word of a reply built by Status (0 for anything else).
    static uint16_t StatusOf(const Bytes& reply);
};

} // namespace devsvc
