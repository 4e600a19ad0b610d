// libQ7Pinpad_MPHVX: everything lives in pinpad_core; this file only marks
// the library's unloading in its trace.
#include "PinpadTrace.h"

extern "C" __attribute__((destructor)) void Pinpad_unload()
{
    PINPAD_TRACE(5, "Pinpad_unload\n");
}
