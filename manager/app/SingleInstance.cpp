// The manager's single-instance lock.
#include "SingleInstance.h"

#include "SystemPaths.h"

#include <unistd.h>

QString SingleInstance::LockPath()
{
    return QString::fromLatin1(ZEL::Paths::kManagerLock) + QStringLiteral("_") + QString::number(getuid());
}

bool SingleInstance::tryLock()
{
    m_lock = std::make_unique<QLockFile>(LockPath());
    // A lock left by a crashed instance is taken over at once.
    m_lock->setStaleLockTime(0);
    return m_lock->tryLock(0);
}
