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
    // The whole dump in one write: lines of other processes never land
    // between its lines.
    std::string text;
    TraceWriter::AppendHex(text, data, size);
    TraceWriter::Output(category, text.data(), text.size());
}

} // namespace ZEL
