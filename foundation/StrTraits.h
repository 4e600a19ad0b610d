// Character and string traits: the default buffer manager, bounded
// formatting, and the output and file helpers the trace log writes with.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace ZEL {

class IZelBufferMgr;

template <typename T> struct StrTraitZEL;

template <> struct StrTraitZEL<char> {
    // The process's default buffer manager; every buffer and string made
    // without an explicit manager uses it.
    static IZelBufferMgr* GetDefaultManager();
};

template <typename T> struct ChTraitsEx;

template <> struct ChTraitsEx<char> {
    // Formats into buffer, writing at most room characters including the
    // terminator. Returns the number of characters written (not counting the
    // terminator); 0 and nothing written when room is not positive.
    static int FormatN(char* buffer, int room, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    static int FormatNP(char* buffer, int room, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Appends source to the zero-terminated destination, which must have room.
    static char* StringCat(char* destination, const char* source);

    // Writes a text unchanged to the diagnostic stream (standard error: the
    // libraries run inside programs whose standard output may carry data).
    static void SOutputDebugString(const char* text);
    // The text after the last "/", or the whole path when it has none.
    static const char* SPathFindFileName(const char* path);
    // Opens a log file for appending. Returns a descriptor, or -1 when the
    // file cannot be opened or is not a regular file of this user with one
    // link. A file above the size limit is emptied first.
    static int SOpenFileAlways(const char* path);
};

template <typename T> struct FileTraitsTrace;

template <> struct FileTraitsTrace<char> {
    // Appends size bytes to the file in one write. Returns 0, or 0x80004005
    // when the file cannot be opened.
    static int64_t Append(const char* path, const void* data, size_t size);
};

// A log file larger than this is emptied before the next line is written.
constexpr int64_t kLogFileLimit = 104857600; // 100 MiB

} // namespace ZEL
