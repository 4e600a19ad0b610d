#include "TraceCategory.h"

namespace ZEL {

CTraceCategory::CTraceCategory(uint32_t flags, uint32_t level, const char* name, const char* logPath)
    : m_flags(flags | TRACE_HEAD_NAME), m_level(level), m_name(name ? name : ""), m_logPath(logPath)
{
    if (logPath != nullptr)
        m_flags |= TRACE_TO_FILE | TRACE_HEAD_TIME;
}

const CTraceCategory* GetGeneralTraceCategory()
{
    static const CTraceCategory general(TRACE_HEAD_BASE_FILE, 4, "TraceGeneral", nullptr);
    return &general;
}

} // namespace ZEL
