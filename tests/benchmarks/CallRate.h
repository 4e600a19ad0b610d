// How often a call can be made per second: the benchmarks' shared measure.
#pragma once

#include <chrono>
#include <functional>

namespace bench {

// Calls once() again and again for at least the given seconds; the calls per
// second, or 0 as soon as a call fails.
inline double PerSecond(double seconds, const std::function<bool()>& once)
{
    using Clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        if (!once())
            return 0;
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return double(calls) / elapsed;
}

} // namespace bench
