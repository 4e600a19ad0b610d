// The error lines of the P11_TOKEN_ guard.
#include "P11TokenGuard.h"

#include "TraceFileAndLineInfo.h"

namespace Kavix {

namespace {
// Source tag written on both kinds of error line.
constexpr const char* kSource = "P11_Token";
}

// The code is printed as eight hex digits, e.g. 0xE011FFFF as E011FFFF.
void P11LogError(const char* name, CK_RV code, int line)
{
    ZEL::CTraceFileAndLineInfo(kSource, line)(TokenTrace(), ZEL::TRACE_LEVEL_ERROR, "%s Error=%08X\n", name,
                                              unsigned(code));
}

void P11LogUnknown(const char* name, int line)
{
    ZEL::CTraceFileAndLineInfo(kSource, line)(TokenTrace(), ZEL::TRACE_LEVEL_ERROR, "%s Error!!!\n", name);
}

} // namespace Kavix
