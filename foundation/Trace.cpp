#include "Trace.h"

#include "StrTraits.h"
#include "TraceWriter.h"

#include <cstdio>
#include <string>

namespace ZEL {

namespace {
void WriteFixed(const CTraceFileAndLineInfo& position, const CTraceCategory* category, uint32_t level,
                const char* format, ...) __attribute__((format(printf, 4, 5)));

void WriteFixed(const CTraceFileAndLineInfo& position, const CTraceCategory* category, uint32_t level,
                const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    position.WriteV(category, level, format, arguments);
    va_end(arguments);
}
int FormatFixed(char* text, const CTraceFileAndLineInfo& position, const CTraceCategory* category, uint32_t level,
                const char* format, ...) __attribute__((format(printf, 5, 6)));

int FormatFixed(char* text, const CTraceFileAndLineInfo& position, const CTraceCategory* category, uint32_t level,
                const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int used = TraceWriter::FormatLine(text, category, level, position.GetFile(), position.GetLine(), format,
                                       arguments, false);
    va_end(arguments);
    return used;
}
} // namespace

CTrace::CTrace(const char* file, int line, const CTraceCategory* category)
    : m_position(file, line), m_category(category ? category : GetGeneralTraceCategory())
{
}

CTrace::~CTrace()
{
    if (m_function == nullptr)
        return;
    if (m_errorNo == 0)
        WriteFixed(m_position, m_category, m_level, "<Function %s Leave> OK\n\n", m_function);
    else
        WriteFixed(m_position, m_category, TRACE_LEVEL_ERROR, "<Function %s Leave> Error!!!=0x%0x(%d)\n\n",
                   m_function, m_errorNo, static_cast<int>(m_errorNo));
}

void CTrace::Entry(uint32_t level, const char* functionName)
{
    m_level = level;
    m_function = functionName;
    WriteFixed(m_position, m_category, m_level, "<Function %s Entry>\n", functionName ? functionName : "");
}

void CTrace::operator()(const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    TraceWriter::WriteLine(m_category, m_level, m_position.GetFile(), m_position.GetLine(), format, arguments,
                           true);
    va_end(arguments);
}

void CTrace::WriteHex(const char* label, const void* data, int size) const { WriteHex(m_level, label, data, size); }

void CTrace::WriteHex(uint32_t level, const char* label, const void* data, int size) const
{
    if (!m_category->Passes(level))
        return;
    bool ownLine = size <= 0 || size > 16;
    // The label line and its dump go out in one write.
    char line[TraceWriter::kLineRoom];
    int used = FormatFixed(line, m_position, m_category, level, "%s(0x%08X):%s", label ? label : "",
                           static_cast<unsigned>(size), ownLine ? "\n" : "");
    if (used < 0)
        return;
    std::string text(line, size_t(used));
    if (data != nullptr)
        TraceWriter::AppendHex(text, data, size);
    TraceWriter::Output(m_category, text.data(), text.size());
}

} // namespace ZEL
