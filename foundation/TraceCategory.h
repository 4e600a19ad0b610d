// A trace category: where its lines go, how their head looks, which levels
// pass. Categories are created when a deliverable is loaded and read-only
// afterwards.
#pragma once

#include <cstdint>

namespace ZEL {

enum : uint32_t {
    TRACE_HEAD_NAME = 0x1,        // "[name]"
    TRACE_HEAD_WIDE_NAME = 0x2,   // "[name]" as a wide text (unused)
    TRACE_HEAD_TIME = 0x4,        // "[dd,hh:mm:ss.mmm]"
    TRACE_HEAD_FULL_FILE = 0x8,   // "[/full/path.cpp(line)]"
    TRACE_HEAD_BASE_FILE = 0x10,  // "[path.cpp(line)]" when 0x8 is not set
    TRACE_HEAD_PID_TID = 0x20,    // "[PID:n][TID:n]"
    TRACE_HEAD_NO_LEVEL = 0x40,   // suppresses "[Level:n]"
    TRACE_TO_FILE = 0x1000000,    // append to the log file instead of the diagnostic stream
};

// Levels the system's code uses.
enum : uint32_t {
    TRACE_LEVEL_ERROR = 3,
    TRACE_LEVEL_INFO = 5,
    TRACE_LEVEL_DETAIL = 7,
};

class CTraceCategory {
public:
    // The name is always written; a log path adds the time and file output.
    CTraceCategory(uint32_t flags, uint32_t level, const char* name, const char* logPath);

    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetLevel() const { return m_level; }
    const char* GetName() const { return m_name; }
    const char* GetLogPath() const { return m_logPath; }
    bool Passes(uint32_t level) const { return level <= m_level; }

private:
    uint32_t m_flags;
    uint32_t m_level;
    const char* m_name;
    const char* m_logPath;
};

// "TraceGeneral": flags 0x10, level 4, no log file. Used by scoped traces
// given no category and by the foundation itself.
const CTraceCategory* GetGeneralTraceCategory();

} // namespace ZEL
