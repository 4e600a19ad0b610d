#include "TraceLineGroup.h"

#include "TraceWriter.h"

namespace ZEL {

namespace {
thread_local CTraceLineGroup* t_open = nullptr;
} // namespace

CTraceLineGroup::CTraceLineGroup() : m_outer(t_open) { t_open = this; }

CTraceLineGroup::~CTraceLineGroup()
{
    t_open = m_outer;
    Flush();
}

void CTraceLineGroup::Flush()
{
    if (m_text.empty())
        return;
    std::string text;
    text.swap(m_text);
    const CTraceCategory* category = m_category;
    m_category = nullptr;
    if (t_open == this) {
        // Written directly, not into this group again.
        t_open = m_outer;
        TraceWriter::Output(category, text.data(), text.size());
        t_open = this;
    } else {
        TraceWriter::Output(category, text.data(), text.size());
    }
}

bool CTraceLineGroup::Take(const CTraceCategory* category, const char* text, size_t size)
{
    CTraceLineGroup* group = t_open;
    if (group == nullptr)
        return false;
    if (group->m_category != nullptr && group->m_category != category)
        group->Flush(); // another category's file: the lines so far go first
    try {
        group->m_text.append(text, size);
    } catch (...) {
        return false;
    }
    group->m_category = category;
    return true;
}

} // namespace ZEL
