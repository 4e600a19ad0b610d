// A source position that writes trace lines: head plus formatted message.
#pragma once

#include "TraceCategory.h"

#include <cstdarg>

namespace ZEL {

class CTraceFileAndLineInfo {
public:
    CTraceFileAndLineInfo(const char* file, int line) : m_file(file), m_line(line) {}

    // Writes head and message as one line when level passes the category.
    // The message is written as formatted; callers end it with "\n".
    void operator()(const CTraceCategory* category, uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void WriteV(const CTraceCategory* category, uint32_t level, const char* format, va_list arguments) const
        __attribute__((format(printf, 4, 0)));

    // Hex dump lines without head: "\t" then "%02X " per byte, 16 bytes a line.
    void TraceHex(const CTraceCategory* category, const void* data, int size) const;

    const char* GetFile() const { return m_file; }
    int GetLine() const { return m_line; }

private:
    const char* m_file;
    int m_line;
};

} // namespace ZEL

// ZEL_TRACE(category, level, "format\n", ...) writes one line at this position.
#define ZEL_TRACE ZEL::CTraceFileAndLineInfo(__FILE__, __LINE__)
