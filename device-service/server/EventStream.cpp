/*
 * Keeps one numbered stream of event records. Append numbers each record under the mutex, keeps it
 * in a deque capped at kHistory and wakes waiters on the condition variable. Next finds the first
 * kept event above an offset and can wait for one. FindLocked relies on the kept records carrying
 * consecutive numbers that end at m_current, which Append preserves.
 */
#include "EventStream.h"

#include <ByteOrder.h>

namespace devsvc {

namespace {

uint32_t NumberOf(const EventStream::Record& record)
{
    return ZEL::Helper::LittleEndian::UInt32FromBytes(record.data() + 8);
}

} // namespace

EventStream::EventStream(uint32_t lastNumber, std::function<void(uint32_t)> numbered)
    : m_current(lastNumber), m_numbered(std::move(numbered))
{
}

uint32_t EventStream::Current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

uint32_t EventStream::Append(Record record)
{
    uint32_t number;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        number = ++m_current;
        // Clearing the history on wrap keeps the kept numbers consecutive; old records numbered
        // near 2^32 would break FindLocked's index arithmetic.
        if (number == 0) // after 2^32 events the numbers start again at 1
            number = m_current = 1, m_history.clear();
        ZEL::Helper::LittleEndian::UInt32ToBytes(number, record.data() + 8);
        m_history.push_back(record);
        if (m_history.size() > kHistory)
            m_history.pop_front();
        // The callback runs under the mutex, so the numbers it receives arrive in order.
        if (m_numbered)
            m_numbered(number);
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    m_changed.notify_all();
    return number;
}

uint32_t EventStream::Raise(uint32_t type, uint32_t slot)
{
    Record record{};
    ZEL::Helper::LittleEndian::UInt32ToBytes(type, record.data());
    ZEL::Helper::LittleEndian::UInt32ToBytes(slot, record.data() + 12);
    return Append(record);
}

std::optional<EventStream::Record> EventStream::FindLocked(uint32_t offset) const
{
    if (offset > m_current)
        offset = m_current;
    if (m_history.empty() || offset >= m_current)
        return std::nullopt;
    uint32_t oldest = NumberOf(m_history.front());
    // Events between offset and the oldest kept one are gone, so the oldest kept one is the
    // answer: with 5..260 kept, offset 3 gives event 5.
    if (offset < oldest)
        return m_history.front();
    // The front holds number oldest, so the event numbered offset+1 sits at offset-oldest+1: with
    // 5..260 kept, offset 10 gives index 6, event 11.
    return m_history[offset - oldest + 1];
}

std::optional<EventStream::Record> EventStream::Next(uint32_t offset, bool block, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An offset from an earlier run, or one whose events are no longer kept
    // when nothing is kept at all, waits for the next new event.
    if (offset > m_current || m_history.empty())
        offset = m_current;
    if (auto found = FindLocked(offset))
        return found;
    if (!block || m_shutdown)
        return std::nullopt;
    // A timeout leaves m_current at offset, so the FindLocked below returns nothing.
    m_changed.wait_for(lock, limit, [&] { return m_shutdown || m_current > offset; });
    if (m_shutdown)
        return std::nullopt;
    return FindLocked(offset);
}

void EventStream::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set under the mutex so that a waiter cannot check its predicate in between
        // and miss the wake-up.
        m_shutdown = true;
    }
    m_changed.notify_all();
}

} // namespace devsvc
