// CPinStrength: the rules a new PIN must pass before it reaches the token.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavix {

class CPinStrength {
public:
    enum Result : uint32_t {
        EMPTY = 0,
        STRONG = 1,
        MEDIUM = 3,           // 6 or 7 characters
        BAD_CHARACTER = 10,   // refused
        FACTORY_PIN = 11,     // refused
        WEAK_PATTERN = 12,    // refused: a common password or a six-character pattern
        TOO_SHORT = 13,
        TOO_LONG = 14,
        NO_PATTERN = 15,
        RUN = 16,             // six consecutive ascending or descending characters
        SAME = 17,            // six equal characters
        PAIRS = 18,           // stepping pairs, or a stepping run of three written twice
    };

    static Result GetStrength(const char* pin, size_t length);
    // The pattern check on six characters: RUN, SAME, PAIRS or NO_PATTERN.
    static Result BanCheck(const char* six);
    // Only results 10, 11 and 12 refuse a PIN.
    static bool Refuses(Result result) { return result == BAD_CHARACTER || result == FACTORY_PIN || result == WEAK_PATTERN; }
};

} // namespace Kavix
