// The one numbered stream of device events for all tokens. Each event record
// is 332 bytes in host byte order: type at 0 (1 token arrived, 2 token left,
// others posted by processes), event number at 8, slot id at 12, data at 16.
// Numbers grow by one per event and carry on across restarts (the caller
// keeps the last one given out); the stream keeps the latest kHistory events.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace devsvc {

class EventStream {
public:
    static constexpr size_t kRecordSize = 332;
    static constexpr size_t kHistory = 256;
    // How long a blocking wait lasts before it answers "no event".
    static constexpr std::chrono::milliseconds kWaitLimit{2000};

    static constexpr uint32_t kTokenArrived = 1;
    static constexpr uint32_t kTokenLeft = 2;

    using Record = std::array<unsigned char, kRecordSize>;

    // lastNumber: the last number given out before; numbered is told each new
    // number (to keep it for the next run).
    explicit EventStream(uint32_t lastNumber = 0, std::function<void(uint32_t)> numbered = {});

    uint32_t Current() const;
    // Numbers the record (offset 8), keeps it, wakes the waiters; returns the number.
    uint32_t Append(Record record);
    uint32_t Raise(uint32_t type, uint32_t slot);

    // The first event numbered above offset. An offset beyond the current
    // number (kept from an earlier run) counts as the current number. With
    // block, waits up to limit for one; nothing when none came.
    std::optional<Record> Next(uint32_t offset, bool block, std::chrono::milliseconds limit = kWaitLimit);

    // Wakes every waiter; later waits return at once.
    void Shutdown();

private:
    std::optional<Record> FindLocked(uint32_t offset) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Record> m_history;
    uint32_t m_current;
    bool m_shutdown = false;
    std::function<void(uint32_t)> m_numbered;
};

} // namespace devsvc
