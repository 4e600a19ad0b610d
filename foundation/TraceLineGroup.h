// Groups the trace lines written by this thread while it lives into one
// write per log at its end: an exported call's lines (its entry line, the
// exchanges with the token, its leave line) reach each log together, at the
// cost of one write instead of several. Groups nest: an inner group's lines
// join the outer one's, so the outermost group, the exported call, writes.
// Lines are on disk when the group ends, before the caller goes on.
//
// Nothing is lost when the process dies inside a call: a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, whose handling nobody else
// took) first writes what this thread's groups hold, then the signal does
// what it would have done. Code that waits for a person (a button, an event)
// calls FlushThread first, so the log shows what it waits in.
#pragma once

#include <string>

namespace ZEL {

class CTraceCategory;

class CTraceLineGroup {
public:
    CTraceLineGroup();
    // Writes what was grouped (into the enclosing group, when there is one).
    ~CTraceLineGroup();
    CTraceLineGroup(const CTraceLineGroup&) = delete;
    CTraceLineGroup& operator=(const CTraceLineGroup&) = delete;

    // Writes what was grouped so far.
    void Flush();

    // Writes what every open group of this thread holds, straight to the logs.
    static void FlushThread();

    // For the trace writer: takes the text when a group of this thread is
    // open; false otherwise.
    static bool Take(const CTraceCategory* category, const char* text, size_t size);

private:
    friend struct CrashWriter;

    // The lines of one category (one log) so far.
    struct Part {
        const CTraceCategory* category = nullptr;
        std::string text;
    };
    static constexpr int kParts = 4;

    // Hands each part's text to the trace writer (the enclosing group, when
    // one is open, else the log).
    void WriteParts();

    CTraceLineGroup* m_outer;
    Part m_parts[kParts];
};

} // namespace ZEL
