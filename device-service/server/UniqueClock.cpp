/*
 * Hands out microsecond time stamps from one process-wide atomic holding the last value given or
 * observed, which Next and Observe raise only by compare-and-swap.
 */
#include "UniqueClock.h"

#include <atomic>
#include <chrono>

namespace devsvc {

namespace {
std::atomic<uint64_t> g_last{0};
}

uint64_t UniqueClock::Next()
{
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    uint64_t last = g_last.load();
    for (;;) {
        // Same microsecond or the clock set back: last + 1 is used, e.g. last 500 gives 501.
        uint64_t next = now > last ? now : last + 1;
        if (g_last.compare_exchange_weak(last, next))
            return next;
    }
}

void UniqueClock::Observe(uint64_t floor)
{
    uint64_t last = g_last.load();
    while (last < floor && !g_last.compare_exchange_weak(last, floor)) {
    }
}

} // namespace devsvc
