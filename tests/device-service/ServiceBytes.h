// Small readers of the service's replies for the device service tests.
#pragma once

#include "DeviceServiceProcess.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace test {

inline uint16_t StatusOf(const ByteString& reply)
{
    if (reply.size() < 2)
        throw std::runtime_error("reply shorter than a status word");
    return static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

inline ByteString DataOf(const ByteString& reply)
{
    return ByteString(reply.begin(), reply.end() - 2);
}

inline ByteString ServiceError(uint32_t code)
{
    return {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
            static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code), 0xFF, 0xFF};
}

inline uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint64_t Be64(const unsigned char* p)
{
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}

inline ByteString Be32Bytes(uint32_t value)
{
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

inline ByteString operator+(ByteString a, const ByteString& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The slot ids of the service's slot list (checks the reply's form).
inline std::vector<uint32_t> SlotList()
{
    ByteString reply = DeviceServiceProcess::Exchange(0, HexBytes("00 00 02 FF FF"));
    if (reply.size() < 5 || reply[0] != 0x00 || StatusOf(reply) != 0x9000)
        throw std::runtime_error("bad slot list reply " + HexText(reply));
    size_t length = size_t(reply[1]) << 8 | reply[2];
    if (length != reply.size() - 5 || length % 4 != 0)
        throw std::runtime_error("bad slot list length " + HexText(reply));
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < length; i += 4)
        slots.push_back(Le32(reply.data() + 3 + i));
    return slots;
}

inline uint32_t ContextValue()
{
    ByteString reply = DeviceServiceProcess::Exchange(0, HexBytes("07 00 02 FF FF"));
    if (reply.size() != 9 || reply[0] != 0x07 || reply[1] != 0 || reply[2] != 4 || StatusOf(reply) != 0x9000)
        throw std::runtime_error("bad context reply " + HexText(reply));
    return Be32(reply.data() + 3);
}

struct Event {
    uint32_t type;
    uint32_t number;
    uint32_t slot;
    ByteString record; // all 332 bytes
};

inline ByteString WaitRequest(uint32_t offset, unsigned char flags)
{
    return HexBytes("04 00 09 00 00 00 00") + ByteString{flags} + Be32Bytes(offset);
}

// The next event after offset; nothing when the service answered "no event".
inline std::optional<Event> WaitForEvent(uint32_t offset, bool block)
{
    ByteString reply = DeviceServiceProcess::Exchange(0, WaitRequest(offset, block ? 0x00 : 0x01));
    if (reply == HexBytes("08 00 00 90 00"))
        return std::nullopt;
    if (reply.size() != 3 + 332 + 2 || reply[0] == 8 || reply[1] != 0x01 || reply[2] != 0x4C || StatusOf(reply) != 0x9000)
        throw std::runtime_error("bad event reply " + HexText(reply));
    const unsigned char* record = reply.data() + 3;
    return Event{Le32(record), Le32(record + 8), Le32(record + 12), ByteString(record, record + 332)};
}

} // namespace test
