// Groups the trace lines written by this thread while it lives into one
// write at its end: the lines of one short step (a command's entry line and
// its dump) reach the log together, at the cost of one write instead of
// several. Lines are on disk when the group ends, before the caller goes on;
// a group never outlives the step it was made for.
#pragma once

#include <string>

namespace ZEL {

class CTraceCategory;

class CTraceLineGroup {
public:
    CTraceLineGroup();
    // Writes what was grouped.
    ~CTraceLineGroup();
    CTraceLineGroup(const CTraceLineGroup&) = delete;
    CTraceLineGroup& operator=(const CTraceLineGroup&) = delete;

    // Writes what was grouped so far.
    void Flush();

    // For the trace writer: takes the text when a group of this thread is
    // open (and holds lines of the same category or none); false otherwise.
    static bool Take(const CTraceCategory* category, const char* text, size_t size);

private:
    CTraceLineGroup* m_outer;
    const CTraceCategory* m_category = nullptr;
    std::string m_text;
};

} // namespace ZEL
