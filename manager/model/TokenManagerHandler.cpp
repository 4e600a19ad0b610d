// The loop of the manager's watcher thread.
#include "TokenManagerHandler.h"

#include "DeviceEvents.h"
#include "KavixToken.h"

#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

namespace {
// Parameter codes passed to KavixT_ManTokenParam in pollStatusTimes. The first fills a value whose
// nonzero result causes a report. The second is sent afterwards with no output.
constexpr uint32_t kParamStatusChanged = 413;
constexpr uint32_t kParamStatusSeen = 414;
// This is the size of the slot array in pollStatusTimes. At most this many slots are examined per
// poll, whatever count the core returns.
constexpr uint32_t kSlotRoom = 10;
} // namespace

void TokenManagerHandler::setEventOffset(uint32_t offset)
{
    // The setters run on other threads while onLocalEvent reads these fields on the watcher
    // thread, so each access takes the mutex.
    QMutexLocker lock(&m_mutex);
    m_eventOffset = offset;
}

void TokenManagerHandler::setServiceAvailable(bool available)
{
    QMutexLocker lock(&m_mutex);
    m_serviceAvailable = available;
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

void TokenManagerHandler::pollStatusTimes()
{
    // count goes in as the array's capacity and comes back as the number of slots found. The loop
    // below also caps at kSlotRoom. If the list call fails, the poll returns with m_knownSlots
    // unchanged.
    uint32_t slotIds[kSlotRoom] = {0};
    uint32_t count = kSlotRoom;
    if (KavixT_GetSlotList(1, slotIds, &count) != 0)
        return;
    QSet<uint32_t> present;
    for (uint32_t i = 0; i < count && i < kSlotRoom; ++i) {
        const uint32_t slot = slotIds[i];
        // A slot is recorded as present before its query, so a query that fails or throws still
        // keeps it among the known slots.
        present.insert(slot);
        uint32_t changed = 0;
        try {
            if (KavixT_ManTokenParam(slot, kParamStatusChanged, &changed) != 0)
                continue;
        } catch (...) {
            continue; // a token going away: its removal event follows
        }
        if (changed == 0)
            continue;
        try {
            // Sent only after a nonzero result. An exception is swallowed so one slot cannot end
            // the scan.
            KavixT_ManTokenParam(slot, kParamStatusSeen, nullptr);
        } catch (...) {
        }
        // A token seen for the first time is shown by its arrival, not as a change.
        if (m_knownSlots.contains(slot)) {
            // Only slots seen at the previous poll are reported. For example, slot 3 appears
            // between polls and its first nonzero result is acknowledged but not emitted, because
            // m_knownSlots lacks 3.
            std::printf("Token状态改变，更新证书列表 slot=%u\n", slot);
            std::fflush(stdout);
            emit certStatusChange(static_cast<int>(slot));
        }
    }
    // This poll's set replaces the old one, so a removed slot drops out and a returning token
    // counts as first seen again.
    m_knownSlots = present;
}

void TokenManagerHandler::onLocalEvent()
{
    // sinceRetry paces context retries and sinceStatus paces status polls, each at 500 ms, while
    // the loop itself turns every 50 ms.
    QElapsedTimer sinceRetry;
    QElapsedTimer sinceStatus;
    sinceRetry.start();
    sinceStatus.start();
    // Makes the first turn try for a context at once instead of after 500 ms.
    bool first = true;
    for (;;) {
        uint32_t offset = 0;
        bool available = false;
        {
            // Shared state is copied under the lock, and the core is called without it, so the
            // setters never wait on a core call.
            QMutexLocker lock(&m_mutex);
            if (m_exit)
                return;
            offset = m_eventOffset;
            available = m_serviceAvailable;
        }
        if (!available) {
            // The service is away: ask for a context again every half second.
            if (first || sinceRetry.elapsed() >= kServiceRetryMs) {
                sinceRetry.restart();
                uint32_t cursor = 0;
                bool answered = false;
                try {
                    // A new context's cursor becomes the event offset. An exception counts as no
                    // answer.
                    answered = KavixT_ContextInit(&cursor) == 0;
                } catch (...) {
                }
                if (answered) {
                    {
                        QMutexLocker lock(&m_mutex);
                        m_eventOffset = cursor;
                        m_serviceAvailable = true;
                    }
                    // Cleared so tokens found after reconnecting are recorded as new, not reported
                    // as changes.
                    m_knownSlots.clear();
                    std::printf("Token服务已连接\n");
                    std::fflush(stdout);
                    emit serviceStatusChange(true);
                }
            }
            first = false;
            QThread::msleep(kPollMs);
            continue;
        }
        first = false;

        _KAVIX_EVENT_INFO event{};
        int64_t result = -1;
        bool lost = false;
        try {
            // Answers at once: the loop itself paces the polling.
            result = KavixT_WaitForEvent(Kavix::EVENT_WAIT_DONT_BLOCK, 0, &event, &offset);
        } catch (...) {
            lost = true; // no answer from the service at all
        }
        // After a throw, later turns take the retry branch. Restarting sinceRetry puts the first
        // retry 500 ms later, since first is already false.
        if (lost) {
            {
                QMutexLocker lock(&m_mutex);
                m_serviceAvailable = false;
            }
            std::printf("Token服务连接中断\n");
            std::fflush(stdout);
            emit serviceStatusChange(false);
            sinceRetry.restart();
            QThread::msleep(kPollMs);
            continue;
        }
        // The offset is stored back only for result 0. Any other result leaves m_eventOffset as it
        // was.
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
        // Reached only while the service is available, because the unavailable branch continues
        // earlier.
        if (sinceStatus.elapsed() >= kStatusPollMs) {
            sinceStatus.restart();
            try {
                pollStatusTimes();
            } catch (...) {
            }
        }
        QThread::msleep(kPollMs);
    }
}
