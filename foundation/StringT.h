// CSimpleStringT and CStringT: narrow copy-on-write strings on the buffer
// blocks of CSimpleBufferT.
#pragma once

#include "SimpleBuffer.h"

#include <cstdarg>

namespace ZEL {

template <typename T> class CSimpleStringT : public CSimpleBufferT<T> {
public:
    CSimpleStringT() = default;
    explicit CSimpleStringT(IZelBufferMgr* manager) : CSimpleBufferT<T>(manager) {}
    CSimpleStringT(const T* text, int length) : CSimpleBufferT<T>(text, length) {}

    operator const T*() const { return this->GetData(); }
};

class CStringT : public CSimpleStringT<char> {
public:
    CStringT() = default;
    explicit CStringT(IZelBufferMgr* manager) : CSimpleStringT<char>(manager) {}
    CStringT(const char* text) : CSimpleStringT<char>(text, API::SafeStringLength(text)) {}
    CStringT(const char* text, int length) : CSimpleStringT<char>(text, length) {}
    CStringT(const CStringT& other) = default;

    CStringT& operator=(const CStringT& other) = default;
    CStringT& operator=(const char* text)
    {
        SetCBuffer(text, API::SafeStringLength(text));
        return *this;
    }
    CStringT& operator+=(const char* text)
    {
        Append(text, API::SafeStringLength(text));
        return *this;
    }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

    // Formats with printf semantics; output of any length fits. A null
    // format throws 0x80070057.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
};

} // namespace ZEL
