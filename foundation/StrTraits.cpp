#include "StrTraits.h"

#include <cstdio>
#include <cstring>

namespace ZEL {

int ChTraitsEx<char>::FormatN(char* buffer, int room, const char* format, va_list arguments)
{
    if (buffer == nullptr || room <= 0 || format == nullptr)
        return 0;
    int wanted = std::vsnprintf(buffer, size_t(room), format, arguments);
    if (wanted < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return wanted < room ? wanted : room - 1;
}

int ChTraitsEx<char>::FormatNP(char* buffer, int room, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = FormatN(buffer, room, format, arguments);
    va_end(arguments);
    return written;
}

char* ChTraitsEx<char>::StringCat(char* destination, const char* source)
{
    return source ? std::strcat(destination, source) : destination;
}

const char* ChTraitsEx<char>::SPathFindFileName(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace ZEL
