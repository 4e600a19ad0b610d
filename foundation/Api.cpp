#include "Api.h"

#include "CriticalSection.h"

#include <atomic>
#include <climits>
#include <pthread.h>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace ZEL::API {

void* memcpy(void* destination, const void* source, size_t size)
{
    return size ? std::memcpy(destination, source, size) : destination;
}

void* memmove(void* destination, const void* source, size_t size)
{
    return size ? std::memmove(destination, source, size) : destination;
}

void* memset(void* destination, int value, size_t size)
{
    return size ? std::memset(destination, value, size) : destination;
}

int memcmp(const void* a, const void* b, size_t size) { return size ? std::memcmp(a, b, size) : 0; }

void memzero(void* destination, size_t size)
{
    if (destination != nullptr && size != 0)
        explicit_bzero(destination, size);
}

int SafeStringLength(const char* text)
{
    if (text == nullptr)
        return 0;
    size_t length = std::strlen(text);
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

int64_t HResultFromError(int64_t error)
{
    if (error <= 0)
        return error;
    return static_cast<int64_t>(0x80000000u | static_cast<uint32_t>(error));
}

void GetLocalTime(_SYSTEMTIME* time)
{
    if (time == nullptr)
        return;
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    time->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time->wDay = static_cast<uint16_t>(local.tm_mday);
    time->wHour = static_cast<uint16_t>(local.tm_hour);
    time->wMinute = static_cast<uint16_t>(local.tm_min);
    time->wSecond = static_cast<uint16_t>(local.tm_sec);
    time->wMilliseconds = static_cast<uint16_t>(now.tv_usec / 1000);
}

namespace {
// Process and thread ids for the trace head, asked once; a fork gives the
// child (and its one thread) new ones.
std::atomic<int> g_processId{0};
thread_local int t_threadId = 0;
void ForgetIdsInChild()
{
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
}
const bool g_idsForkHandler = (pthread_atfork(nullptr, nullptr, &ForgetIdsInChild), true);
} // namespace

int GetCurrentProcessId()
{
    int id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<int>(getpid());
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

int GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<int>(syscall(SYS_gettid));
    return t_threadId;
}

bool CloseHandle(int handle) { return handle >= 0 && close(handle) == 0; }

int32_t SafeIncrement(volatile int32_t* counter)
{
    ZelTheadSafe_Enter();
    int32_t value = ++*counter;
    ZelTheadSafe_Leave();
    return value;
}

int32_t SafeDecrement(volatile int32_t* counter)
{
    ZelTheadSafe_Enter();
    int32_t value = --*counter;
    ZelTheadSafe_Leave();
    return value;
}

} // namespace ZEL::API
