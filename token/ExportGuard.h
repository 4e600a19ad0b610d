// Runs the body of an exported token-core function: records its result in
// the function's scoped trace (so a failed call's leave line shows the
// error) and lets the token core's exceptions leave, as callers expect.
// Anything else thrown inside becomes a CVYRException, so only the
// documented exception types cross the boundary.
#pragma once

#include "KavixErrors.h"
#include "Trace.h"
#include "TraceLineGroup.h"
#include "VYRException.h"

#include <exception>
#include <new>

namespace Kavix {

template <typename Body> int64_t RunExport(ZEL::CTrace& trace, const char* name, Body&& body)
{
    try {
        int64_t result = body();
        trace.SetErrorNo(uint32_t(result));
        return result;
    } catch (const ZEL::CZelException& e) {
        trace.SetErrorNo(uint32_t(e.GetCode()));
        throw;
    } catch (const std::bad_alloc&) {
        trace.SetErrorNo(uint32_t(KAVIX_ERR_OUTMEMORY));
        throw CVYRException(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY", __FILE__, name, __LINE__);
    } catch (const std::exception&) {
        trace.SetErrorNo(uint32_t(KAVIX_ERR_FAILED));
        throw CVYRException(KAVIX_ERR_FAILED, "KAVIX_ERR_FAILED", __FILE__, name, __LINE__);
    }
}

} // namespace Kavix

// Opens the scoped trace of an exported function and runs its body; the
// call's lines reach the log in one write when it returns.
#define KAVIX_EXPORT_BODY(name, ...)                                                                                   \
    ZEL::CTraceLineGroup traceLines;                                                                                  \
    ZEL::CTrace trace(__FILE__, __LINE__, Kavix::TokenTrace());                                                       \
    trace.Entry(ZEL::TRACE_LEVEL_INFO, name);                                                                         \
    return Kavix::RunExport(trace, name, [&]() -> int64_t __VA_ARGS__)
