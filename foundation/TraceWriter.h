// Builds and outputs one trace line (head and message) for a category.
#pragma once

#include "TraceCategory.h"

#include <cstdarg>
#include <cstddef>
#include <string>

namespace ZEL::TraceWriter {

// Room for the head and, separately, for the message.
constexpr int kPartRoom = 1024;

// Writes head and formatted message as one line when level passes. With
// addNewline a final "\n" follows the message. A message cut at its room
// still ends with "\n".
void WriteLine(const CTraceCategory* category, uint32_t level, const char* file, int line, const char* format,
               va_list arguments, bool addNewline) __attribute__((format(printf, 5, 0)));

// Formats head and message like WriteLine into text (room for kLineRoom
// characters) without writing it. Returns the length; -1 when the level does
// not pass.
constexpr int kLineRoom = 2 * kPartRoom + 2;
int FormatLine(char* text, const CTraceCategory* category, uint32_t level, const char* file, int line,
               const char* format, va_list arguments, bool addNewline) __attribute__((format(printf, 6, 0)));

// Appends the hex dump lines of data to text: per 16 bytes a tab, "%02X "
// per byte and "\n".
void AppendHex(std::string& text, const void* data, int size);

// Sends finished text to the category's log file or the diagnostic stream.
void Output(const CTraceCategory* category, const char* text, size_t size);

} // namespace ZEL::TraceWriter
