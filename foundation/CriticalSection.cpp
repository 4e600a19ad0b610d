#include "CriticalSection.h"

#include "Api.h"
#include "Immortal.h"
#include "ZelException.h"

namespace ZEL {

CCriticalSection::CCriticalSection()
{
    int error = pthread_mutex_init(&m_mutex, nullptr);
    if (error != 0)
        ZelThrow(API::HResultFromError(error));
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }

void CCriticalSection::Enter() { pthread_mutex_lock(&m_mutex); }

void CCriticalSection::Leave() { pthread_mutex_unlock(&m_mutex); }

namespace {
// Never destroyed, so that objects released during process exit can still take it.
struct LibraryLockTag {};
CCriticalSection& LibraryLock() { return Immortal<CCriticalSection, LibraryLockTag>(); }
// Make sure it exists when the library is loaded, before threads start.
[[maybe_unused]] const bool g_libraryLockCreated = (LibraryLock(), true);
} // namespace

} // namespace ZEL

void ZelTheadSafe_Enter() { ZEL::LibraryLock().Enter(); }

void ZelTheadSafe_Leave() { ZEL::LibraryLock().Leave(); }
