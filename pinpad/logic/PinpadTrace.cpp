// The trace category, created when the library is loaded.
#include "PinpadTrace.h"

#include "SystemPaths.h"

namespace Pinpad {

const ZEL::CTraceCategory* PinpadTrace()
{
    static const ZEL::CTraceCategory category(0x34, 7, "PINPAD", ZEL::Paths::kPinpadLog);
    return &category;
}

namespace {
[[maybe_unused]] const bool g_created = (PinpadTrace(), true);
}

} // namespace Pinpad
