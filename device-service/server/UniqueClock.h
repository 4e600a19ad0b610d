// Time stamps for the arrival and status times: microseconds since 1970,
// strictly increasing within the process, so that two changes in the same
// microsecond still get different values.
#pragma once

#include <cstdint>

namespace devsvc {

class UniqueClock {
public:
    static uint64_t Next();
    // Makes every later value larger than floor (a value read back from disk).
    static void Observe(uint64_t floor);
};

} // namespace devsvc
