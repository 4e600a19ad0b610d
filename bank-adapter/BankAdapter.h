/* libMPHVX: the bank adapter, a flat C interface for the bank's own software
 * over the one token that is plugged in. Every function returns the code
 * listed and never lets an exception out; the code is also kept for
 * GetLastErrCode. */
#pragma once

#include "Export.h"

extern "C" {

/* 0: writes "9.0.5-8" (terminated) into buffer (at least 8 bytes) and 7 into
 * *length; -4 for a null argument. */
ZEL_EXPORT int GetVersion(char* buffer, int* length);
/* 0 or -2 (no token), -3 (two or more), -4 (token core error, null
 * argument). Writes the serial number, terminated, into buffer (at least 17
 * bytes) and its length; the length is 0 after an error. */
ZEL_EXPORT int GetKeySN(char* buffer, int* length);
/* mode 1: initialise with the default user PIN through the PIN pad; other
 * modes: the user enters the PIN, and the token is initialised keeping it.
 * 0 or -2, -3, -4, -6. */
ZEL_EXPORT int InitKey(int mode);
/* The user enters the PIN in the PIN pad daemon's dialog. 0 or -2, -3, -4. */
ZEL_EXPORT int VerifyPIN(void);
/* 0 changed, 1 failed, 2 cancelled, or -2, -3, -4. */
ZEL_EXPORT int ChangePIN(void);
/* Forgets the PIN this process cached for the token with the serial number:
 * 1 done, 0 failed, -106 for an empty (or null) serial number. */
ZEL_EXPORT int clearPIN(char* serialNumber);
ZEL_EXPORT int GetLastErrCode(void);

} /* extern "C" */
