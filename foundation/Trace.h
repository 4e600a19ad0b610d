// CTrace: brackets an exported function with an entry line and a leave line
// that carries the function's result.
#pragma once

#include "TraceFileAndLineInfo.h"

#include <cstdint>

namespace ZEL {

class CTrace {
public:
    // A null category means the general category "TraceGeneral".
    CTrace(const char* file, int line, const CTraceCategory* category = nullptr);
    ~CTrace(); // writes the leave line when Entry named a function
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    // Sets the level and function name; writes "<Function name Entry>".
    void Entry(uint32_t level, const char* functionName);
    // At the trace's level: head, message and a final "\n".
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // "label(0x%08X):" then the dump; dumps of 1 to 16 bytes continue on the label's line.
    void WriteHex(const char* label, const void* data, int size) const;
    void WriteHex(uint32_t level, const char* label, const void* data, int size) const;
    void SetErrorNo(uint32_t code) { m_errorNo = code; }
    uint32_t GetErrorNo() const { return m_errorNo; }
    uint32_t GetLevel() const { return m_level; }

private:
    CTraceFileAndLineInfo m_position;
    const CTraceCategory* m_category;
    uint32_t m_level = 7;
    uint32_t m_errorNo = 0;
    const char* m_function = nullptr;
};

} // namespace ZEL

// ZEL_SCOPED_TRACE(name, category) declares a scoped trace at this position.
#define ZEL_SCOPED_TRACE(name, category) ZEL::CTrace name(__FILE__, __LINE__, (category))
