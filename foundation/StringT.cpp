#include "StringT.h"

#include <cstdio>
#include <cstring>

namespace ZEL {

bool CStringT::operator==(const char* text) const
{
    int length = API::SafeStringLength(text);
    return length == GetLength() && std::memcmp(GetData(), text ? text : "", size_t(length)) == 0;
}

void CStringT::Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    try {
        FormatV(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

void CStringT::FormatV(const char* format, va_list arguments)
{
    if (format == nullptr)
        ZelThrow(ZEL_E_INVALIDARG);
    // Measure first, then format into a fresh string of the exact size, so
    // that the arguments may point into this string.
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        ZelThrow(ZEL_E_INVALIDARG);
    if (length > INT32_MAX - 8)
        ZelThrow(ZEL_E_OUTOFMEMORY);
    CStringT result(GetManager());
    char* room = result.GetBuffer(length);
    std::vsnprintf(room, size_t(length) + 1, format, arguments);
    result.SetLength(length);
    *this = result;
}

} // namespace ZEL
