// The daemon's listening socket at the fixed path, private to this user.
#pragma once

namespace PinpadDaemon {

// Removes a stale socket of this user left at the path, binds (mode 0600)
// and listens. Anything else in the socket's place (a link, a file, another
// user's socket) is refused and left alone. Returns the descriptor or -1.
int initSocket(const char* path);

} // namespace PinpadDaemon
