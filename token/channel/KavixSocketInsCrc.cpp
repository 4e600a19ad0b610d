// CKavixSocketIns::CalcCRC16: the checksum the unlock-key commands append to
// their plain text (the CRC-16/ARC computation, stored high byte first).
#include "KavixSocketIns.h"

namespace Kavix {

uint16_t CKavixSocketIns::CalcCRC16(const unsigned char* data, uint32_t length, unsigned char* out)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; data != nullptr && i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    if (out != nullptr) {
        out[0] = uint8_t(crc >> 8);
        out[1] = uint8_t(crc);
    }
    return crc;
}

} // namespace Kavix
