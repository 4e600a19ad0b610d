// The manager runs once per user: a lock file under /tmp whose name carries
// the user id, so that another user's manager does not keep this one out.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

class SingleInstance {
public:
    // "/tmp/KeyManager_MPHVX_<uid>".
    static QString LockPath();
    // Takes the lock without waiting; false when another instance holds it.
    bool tryLock();

private:
    std::unique_ptr<QLockFile> m_lock;
};
