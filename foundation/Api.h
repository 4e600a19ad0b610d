// Small platform helpers: memory, text length, result codes, time, process and
// thread ids, and the locked counters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZEL {

struct _SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth; // 1 to 12
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

namespace API {

void* memcpy(void* destination, const void* source, size_t size);
void* memmove(void* destination, const void* source, size_t size);
void* memset(void* destination, int value, size_t size);
int memcmp(const void* a, const void* b, size_t size);
// Fills with zero in a way the compiler may not drop (used to wipe secrets).
void memzero(void* destination, size_t size);

// Length of a zero-terminated text; 0 for a null pointer.
int SafeStringLength(const char* text);

// A positive C library error number becomes 0x80000000 | error; zero and
// negative values pass unchanged.
int64_t HResultFromError(int64_t error);

void GetLocalTime(_SYSTEMTIME* time);
int GetCurrentProcessId();
int GetCurrentThreadId();
// Closes a file descriptor; returns true on success.
bool CloseHandle(int handle);

// Change a counter under the library-wide lock and return its new value.
int32_t SafeIncrement(volatile int32_t* counter);
int32_t SafeDecrement(volatile int32_t* counter);

} // namespace API
} // namespace ZEL
