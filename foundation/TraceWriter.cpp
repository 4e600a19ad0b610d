#include "TraceWriter.h"

#include "Api.h"
#include "StrTraits.h"
#include "TraceLineGroup.h"

#include <cstdio>
#include <cstring>

namespace ZEL::TraceWriter {

namespace {

int FormatHead(char* head, const CTraceCategory* category, uint32_t level, const char* file, int line)
{
    using Traits = ChTraitsEx<char>;
    const uint32_t flags = category->GetFlags();
    int used = 0;
    auto room = [&] { return kPartRoom - used; };
    if (flags & TRACE_HEAD_NAME)
        used += Traits::FormatNP(head + used, room(), "[%s]", category->GetName());
    if (flags & TRACE_HEAD_WIDE_NAME)
        used += Traits::FormatNP(head + used, room(), "[%s]", category->GetName());
    if (flags & TRACE_HEAD_TIME) {
        _SYSTEMTIME now{};
        API::GetLocalTime(&now);
        used += Traits::FormatNP(head + used, room(), "[%02d,%02d:%02d:%02d.%03d]", now.wDay, now.wHour, now.wMinute,
                                 now.wSecond, now.wMilliseconds);
    }
    if (!(flags & TRACE_HEAD_NO_LEVEL))
        used += Traits::FormatNP(head + used, room(), "[Level:%u]", level);
    if (file != nullptr && (flags & (TRACE_HEAD_FULL_FILE | TRACE_HEAD_BASE_FILE))) {
        const char* shown = (flags & TRACE_HEAD_FULL_FILE) ? file : Traits::SPathFindFileName(file);
        used += Traits::FormatNP(head + used, room(), "[%s(%d)]", shown, line);
    }
    if (flags & TRACE_HEAD_PID_TID)
        used += Traits::FormatNP(head + used, room(), "[PID:%d][TID:%d]", API::GetCurrentProcessId(),
                                 API::GetCurrentThreadId());
    return used;
}

} // namespace

int FormatLine(char* text, const CTraceCategory* category, uint32_t level, const char* file, int line,
               const char* format, va_list arguments, bool addNewline)
{
    if (category == nullptr || format == nullptr || !category->Passes(level))
        return -1;
    int used = FormatHead(text, category, level, file, line);

    char* message = text + used;
    int wanted = std::vsnprintf(message, kPartRoom, format, arguments);
    int length = 0;
    bool cut = false;
    if (wanted > 0) {
        cut = wanted >= kPartRoom;
        length = cut ? kPartRoom - 1 : wanted;
    }
    if (cut)
        message[length - 1] = '\n';
    else if (addNewline)
        message[length++] = '\n';
    used += length;
    text[used] = '\0';
    return used;
}

void WriteLine(const CTraceCategory* category, uint32_t level, const char* file, int line, const char* format,
               va_list arguments, bool addNewline)
{
    char text[kLineRoom];
    int used = FormatLine(text, category, level, file, line, format, arguments, addNewline);
    if (used > 0)
        Output(category, text, size_t(used));
}

void AppendHex(std::string& text, const void* data, int size)
{
    if (data == nullptr || size <= 0)
        return;
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    text.reserve(text.size() + size_t(size) * 3 + size_t(size / 16 + 1) * 2);
    for (int offset = 0; offset < size; offset += 16) {
        text.push_back('\t');
        int end = size - offset < 16 ? size : offset + 16;
        for (int i = offset; i < end; ++i) {
            text.push_back(digits[bytes[i] >> 4]);
            text.push_back(digits[bytes[i] & 0x0F]);
            text.push_back(' ');
        }
        text.push_back('\n');
    }
}

void Output(const CTraceCategory* category, const char* text, size_t size)
{
    if (category == nullptr || text == nullptr || size == 0)
        return;
    if (CTraceLineGroup::Take(category, text, size))
        return;
    if ((category->GetFlags() & TRACE_TO_FILE) && category->GetLogPath() != nullptr)
        FileTraitsTrace<char>::Append(category->GetLogPath(), text, size);
    else
        ChTraitsEx<char>::SOutputDebugString(text);
}

} // namespace ZEL::TraceWriter
