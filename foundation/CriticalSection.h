// A plain (non-recursive) mutex with Enter/Leave, and the library-wide lock.
#pragma once

#include <pthread.h>

namespace ZEL {

class CCriticalSection {
public:
    CCriticalSection(); // throws CZelException with the mutex error on failure
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter();
    void Leave();

private:
    pthread_mutex_t m_mutex;
};

// RAII guard for a critical section.
class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CCriticalSectionLock() { m_cs.Leave(); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CCriticalSection& m_cs;
};

} // namespace ZEL

// The library-wide lock (used by API::SafeIncrement and API::SafeDecrement).
void ZelTheadSafe_Enter();
void ZelTheadSafe_Leave();
