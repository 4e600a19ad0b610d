// The foundation's exception: one signed 64-bit result code.
#pragma once

#include "Export.h"

#include <cstdint>

namespace ZEL {

// Result codes thrown by the foundation.
enum : int64_t {
    ZEL_E_INVALIDARG = 0x80070057,  // negative or too large length, null source, null format
    ZEL_E_OUTOFMEMORY = 0x8007000E, // a manager returned null, or a size does not fit
    ZEL_E_INVALIDDATA = 0x8007000D, // malformed TLV data
    ZEL_E_FAIL = 0x80004005,        // a file could not be opened
};

class ZEL_EXPORT CZelException {
public:
    explicit CZelException(int64_t code) noexcept : m_code(code) {}
    virtual ~CZelException();

    int64_t GetCode() const noexcept { return m_code; }
    operator long() const noexcept { return static_cast<long>(m_code); }

private:
    int64_t m_code;
};

[[noreturn]] void ZelThrow(int64_t code);

} // namespace ZEL
