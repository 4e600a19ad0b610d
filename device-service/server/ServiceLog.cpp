/*
 * Writes timestamped lines to standard error, with Info lines dropped unless verbose is set.
 */
#include "ServiceLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace devsvc {

namespace {

// Atomic because one thread may set it while others read it.
std::atomic<bool> g_verbose{false};
std::mutex g_mutex;

void Print(const std::string& line)
{
    timeval now {};
    ::gettimeofday(&now, nullptr);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // Only the write is serialized, so lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "device-service %s.%03ld %s\n", stamp, static_cast<long>(now.tv_usec / 1000), line.c_str());
    std::fflush(stderr);
}

} // namespace

void ServiceLog::SetVerbose(bool verbose)
{
    g_verbose = verbose;
}

bool ServiceLog::Verbose()
{
    return g_verbose;
}

void ServiceLog::Info(const std::string& line)
{
    if (g_verbose)
        Print(line);
}

void ServiceLog::Problem(const std::string& line)
{
    Print(line);
}

} // namespace devsvc
