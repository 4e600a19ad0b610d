// The descriptors a new daemon inherits from whoever started it.
#pragma once

namespace PinpadDaemon {

// Closes every descriptor above standard error. The daemon is started from
// inside other programs (a browser through the token core, the bank's
// software): whatever they left open without close-on-exec (pipes, sockets)
// would otherwise stay open for the daemon's whole life, and whoever waits
// for the other end to close would wait as long.
void closeInheritedDescriptors();

} // namespace PinpadDaemon
