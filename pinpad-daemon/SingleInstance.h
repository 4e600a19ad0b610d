// One daemon per user: an fcntl write lock on a lock file of the user's own.
#pragma once

#include <string>

namespace PinpadDaemon {

// "/tmp/.KavixPinPad_MPHVX.<uid>.lock": the user id keeps users from
// colliding over one file that only its creator could open.
std::string LockFilePath();

// Takes the lock without waiting and keeps the file open for the life of the
// process. False when another instance holds it, or when the path is a link
// or a file of another user (which is left alone).
bool checkSingleProcess();

} // namespace PinpadDaemon
