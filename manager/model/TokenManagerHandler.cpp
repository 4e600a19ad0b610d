// The event loop of the manager's watcher thread.
#include "TokenManagerHandler.h"

#include "DeviceEvents.h"
#include "KavixToken.h"

#include <QThread>

#include <cstdio>

void TokenManagerHandler::setEventOffset(uint32_t offset)
{
    QMutexLocker lock(&m_mutex);
    m_eventOffset = offset;
}

void TokenManagerHandler::exitThread()
{
    QMutexLocker lock(&m_mutex);
    m_exit = true;
}

bool TokenManagerHandler::exitRequested()
{
    QMutexLocker lock(&m_mutex);
    return m_exit;
}

void TokenManagerHandler::onLocalEvent()
{
    for (;;) {
        uint32_t offset = 0;
        {
            QMutexLocker lock(&m_mutex);
            if (m_exit)
                return;
            offset = m_eventOffset;
        }
        _KAVIX_EVENT_INFO event{};
        int64_t result = -1;
        try {
            // Answers at once: the loop itself paces the polling.
            result = KavixT_WaitForEvent(Kavix::EVENT_WAIT_DONT_BLOCK, 0, &event, &offset);
        } catch (...) {
            result = -1;
        }
        if (result == 0) {
            {
                QMutexLocker lock(&m_mutex);
                m_eventOffset = offset;
            }
            try {
                const int slot = static_cast<int>(event.slotId);
                if (event.type == Kavix::EVENT_TOKEN_ARRIVED || event.type == Kavix::EVENT_TOKEN_LEFT) {
                    std::printf("检测到插拔事件\n");
                    emit deviceStatusChange(slot);
                } else if (event.type == Kavix::EVENT_CERTIFICATES_ADDED ||
                           event.type == Kavix::EVENT_CERTIFICATES_REMOVED) {
                    std::printf("证书更新\n");
                    emit certStatusChange(slot);
                } else {
                    std::printf("检测到其他事件,类型为%u\n", event.type);
                }
                std::fflush(stdout);
            } catch (...) {
            }
        }
        QThread::msleep(50);
    }
}
