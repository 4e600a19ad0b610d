// One daemon per user: an fcntl write lock on a lock file in the user's own
// lock folder, the one the token core keeps its locks in.
#pragma once

#include <string>

namespace PinpadDaemon {

// kPinpadLockFormat applied to the user's lock folder (a folder of the
// user's own that nobody else can plant anything in) and the user id. Empty
// when the folder cannot be had.
std::string LockFilePath();

// Takes the lock without waiting and keeps the file open for the life of the
// process. False when another instance holds it, or when no lock can be
// had (said in the daemon's log).
bool checkSingleProcess();

} // namespace PinpadDaemon
