// The PIN pad library's trace category "PINPAD" (its own log file, level 7).
// No PIN ever goes into a trace line.
#pragma once

#include "Trace.h"
#include "TraceCategory.h"
#include "TraceFileAndLineInfo.h"

namespace Pinpad {
const ZEL::CTraceCategory* PinpadTrace();
}

#define PINPAD_TRACE(level, ...) ZEL_TRACE(Pinpad::PinpadTrace(), (level), __VA_ARGS__)
