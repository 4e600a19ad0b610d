// The provider's per-process state around the device service and fork():
// whether the token context is open (a module loaded before the service
// opens it once the service answers), whether the service answers at all,
// and the reset of a forked child.
#pragma once

#include "Trace.h"

namespace p11 {

// Whether the device service accepts a connection on its socket.
bool ServiceAnswers();

// Opens the token context when it is not open yet and the service answers
// (the context gives the event number slot-event waits start from).
// Call with Lock() held.
void OpenContext(const ZEL::CTrace& trace);
// C_Finalize: the context is closed.
void CloseContext(const ZEL::CTrace& trace);

// Counts C_Finalize calls that ended the library: a slot-event wait started
// before one of them ends with CKR_CRYPTOKI_NOT_INITIALIZED.
extern unsigned g_finalizations;

// Registers the fork handlers once: the forking thread holds Lock() across
// fork(), so no thread of the provider is half-way through the token core's
// state; the child starts uninitialised, without sessions, kept PINs or a
// held lock, and needs its own C_Initialize.
void RegisterForkHandlers();

} // namespace p11
