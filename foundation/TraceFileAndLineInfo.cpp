#include "TraceFileAndLineInfo.h"

#include "Api.h"
#include "StrTraits.h"
#include "TraceWriter.h"

namespace ZEL {

void CTraceFileAndLineInfo::operator()(const CTraceCategory* category, uint32_t level, const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    WriteV(category, level, format, arguments);
    va_end(arguments);
}

void CTraceFileAndLineInfo::WriteV(const CTraceCategory* category, uint32_t level, const char* format,
                                   va_list arguments) const
{
    TraceWriter::WriteLine(category, level, m_file, m_line, format, arguments, false);
}

void CTraceFileAndLineInfo::TraceHex(const CTraceCategory* category, const void* data, int size) const
{
    if (category == nullptr || data == nullptr || size <= 0)
        return;
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (int offset = 0; offset < size; offset += 16) {
        char line[1 + 16 * 3 + 2];
        int used = 0;
        line[used++] = '\t';
        int end = size - offset < 16 ? size : offset + 16;
        for (int i = offset; i < end; ++i) {
            line[used++] = digits[bytes[i] >> 4];
            line[used++] = digits[bytes[i] & 0x0F];
            line[used++] = ' ';
        }
        line[used++] = '\n';
        line[used] = '\0';
        TraceWriter::Output(category, line, size_t(used));
    }
}

} // namespace ZEL
