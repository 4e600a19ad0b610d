#include "TokenTrace.h"

#include "Export.h"
#include "SystemPaths.h"

namespace Kavix {

const ZEL::CTraceCategory* TokenTrace()
{
    static const ZEL::CTraceCategory token(0x34, 5, "TOKEN", ZEL::Paths::kTokenLog);
    return &token;
}

const ZEL::CTraceCategory* PinpadTrace()
{
    static const ZEL::CTraceCategory pinpad(0x14, 7, "PINPAD", nullptr);
    return &pinpad;
}

namespace {
// Categories exist from the moment the library is loaded.
[[maybe_unused]] const bool g_categoriesCreated = (TokenTrace(), PinpadTrace(), ZEL::GetGeneralTraceCategory(), true);
} // namespace

} // namespace Kavix

// Written when the library is unloaded.
extern "C" __attribute__((destructor)) void Token_unload()
{
    ZEL::CTrace trace(__FILE__, __LINE__, Kavix::TokenTrace());
    trace.Entry(ZEL::TRACE_LEVEL_INFO, "Token_unload");
}
