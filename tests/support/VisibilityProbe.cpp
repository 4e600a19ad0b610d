// A shared library built exactly like the system's deliverables (hidden
// visibility, the foundation linked in), used to check what crosses its
// boundary: the exported C function and the foundation's exception.
#include "Export.h"
#include "ZelException.h"

#include <cstdint>

int ProbeInternalHelper(int value) { return value + 1; }

extern "C" ZEL_EXPORT int ProbeThrow(int64_t code)
{
    if (code != 0)
        ZEL::ZelThrow(code);
    return ProbeInternalHelper(0);
}
