// Byte-order helpers for token commands (big-endian) and records passed
// between deliverables (host, little-endian).
#pragma once

#include <cstdint>

namespace ZEL::Helper {

namespace BigEndian {
inline void UInt16ToBytes(uint16_t value, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}
inline uint16_t UInt16FromBytes(const unsigned char* in)
{
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}
inline void UInt32ToBytes(uint32_t value, unsigned char* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}
inline uint32_t UInt32FromBytes(const unsigned char* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}
inline uint64_t UInt64FromBytes(const unsigned char* in)
{
    return (uint64_t(UInt32FromBytes(in)) << 32) | UInt32FromBytes(in + 4);
}
} // namespace BigEndian

namespace LittleEndian {
inline void UInt32ToBytes(uint32_t value, unsigned char* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline uint32_t UInt32FromBytes(const unsigned char* in)
{
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}
} // namespace LittleEndian

inline bool IsLittleEndian()
{
    const uint16_t probe = 1;
    return *reinterpret_cast<const unsigned char*>(&probe) == 1;
}

} // namespace ZEL::Helper
