// The daemon's log: its standard error (kept when started by hand) and the
// system log under the name "pinpad-daemon" (where it goes when started by
// the start script, whose streams lead nowhere). No PIN ever passes here.
#pragma once

namespace PinpadDaemon {

void DaemonLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace PinpadDaemon
