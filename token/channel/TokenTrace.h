// The token core's trace categories.
#pragma once

#include "Trace.h"

namespace Kavix {

// "TOKEN": the token core's log file.
const ZEL::CTraceCategory* TokenTrace();
// "PINPAD": PIN pad client lines, to the diagnostic stream.
const ZEL::CTraceCategory* PinpadTrace();

} // namespace Kavix
