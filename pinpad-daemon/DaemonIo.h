// Bounded socket reads and writes of the daemon's side of a connection: a
// client that sends nothing, or only part of its request, gives up its
// connection after a deadline instead of holding a worker forever.
#pragma once

#include <cstddef>

namespace PinpadDaemon {

// Reads exactly count bytes before timeoutMs pass. Returns count; 0 when the
// peer closed before sending anything; -1 on a partial read, an error or the
// deadline.
long ReadWithin(int fd, void* buffer, size_t count, int timeoutMs);
// Writes all bytes (no SIGPIPE); false on any failure or after timeoutMs.
bool WriteWithin(int fd, const void* buffer, size_t count, int timeoutMs);
// Receives the device socket that follows a request; -1 when none arrives in
// time or what arrived is not a Unix stream socket (it is closed).
int ReceiveDeviceSocket(int fd, int timeoutMs);

} // namespace PinpadDaemon
