// The daemon's log lines.
#include "DaemonLog.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace PinpadDaemon {

void DaemonLog(const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "pinpad-daemon: %s\n", line);
    std::fflush(stderr);
    ::openlog("pinpad-daemon", LOG_PID, LOG_USER);
    ::syslog(LOG_WARNING, "%s", line);
    ::closelog();
}

} // namespace PinpadDaemon
