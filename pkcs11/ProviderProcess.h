// The provider's per-process state around the device service and fork():
// whether the token context is open (a module loaded before the service
// opens it once the service answers), whether the service answers at all,
// and the reset of a forked child.
#pragma once

#include "Trace.h"

#include <p11-kit/pkcs11.h>

namespace p11 {

// Whether the device service accepts a connection on its socket.
bool ServiceAnswers();

// Opens the token context when it is not open yet and the service answers
// (the context gives the event number slot-event waits start from).
// Call with Lock() held.
void OpenContext(const ZEL::CTrace& trace);
// C_Finalize: the context is closed.
void CloseContext(const ZEL::CTrace& trace);

// What the provider knows of a slot id: its token is there, the slot was
// listed before and its token is gone (pulled), or it was never listed.
enum class SlotStatus { Present, TokenAbsent, Unknown };
SlotStatus StatusOfSlot(CK_SLOT_ID slot);
// Notes slots the service listed, so that a pulled token's slot stays known.
void NoteListedSlots(const CK_SLOT_ID* slots, CK_ULONG count);
// CKR_OK for a slot with its token; CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID.
CK_RV RequireToken(CK_SLOT_ID slot);

// Counts C_Finalize calls that ended the library: a slot-event wait started
// before one of them ends with CKR_CRYPTOKI_NOT_INITIALIZED.
extern unsigned g_finalizations;

// Registers the fork handlers once: the forking thread holds Lock() across
// fork(), so no thread of the provider is half-way through the token core's
// state; the child starts uninitialised, without sessions, kept PINs or a
// held lock, and needs its own C_Initialize.
void RegisterForkHandlers();

} // namespace p11
