/*
 * Rates a candidate PIN with a chain of checks whose order decides the result: emptiness first,
 * then length, then allowed characters, then exact matches against the factory PIN and a list of
 * common passwords, and finally six-character pattern checks that depend on the length. BanCheck,
 * the pattern test, always looks at exactly six characters starting at the pointer it is given.
 */
#include "PinStrength.h"

#include <cstring>

namespace Kavix {

namespace {
constexpr const char kFactoryPin[] = "60913520";
const char* const kCommonPasswords[] = {"admin",    "administrator", "password", "Password",
                                        "PassWord", "passw0rd",      "passwOrd", "p@ssword"};

// Only ASCII letters and digits pass, so every accented or other non-ASCII byte is rejected.
bool IsLetterOrDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Each character is the previous one plus step, from first to last.
bool Steps(const char* c, size_t count, int step)
{
    // Compares raw char differences, so "abcdef" and "654321" count as steps. A count below 2
    // always returns true.
    for (size_t i = 1; i < count; ++i)
        if (c[i] - c[i - 1] != step)
            return false;
    return true;
}
} // namespace

CPinStrength::Result CPinStrength::BanCheck(const char* c)
{
    if (Steps(c, 6, 1) || Steps(c, 6, -1))
        return RUN;
    if (Steps(c, 6, 0))
        return SAME;
    // Example: "113355" gives pairs 1,3,5, which do not step by one, so it is not PAIRS. "112233"
    // is PAIRS.
    const char pairs[3] = {c[0], c[2], c[4]};
    if (c[0] == c[1] && c[2] == c[3] && c[4] == c[5] && (Steps(pairs, 3, 1) || Steps(pairs, 3, -1)))
        return PAIRS;
    // Catches a three-character run written twice, such as "123123" or "cbacba".
    if (std::memcmp(c, c + 3, 3) == 0 && (Steps(c, 3, 1) || Steps(c, 3, -1)))
        return PAIRS;
    return NO_PATTERN;
}

CPinStrength::Result CPinStrength::GetStrength(const char* pin, size_t length)
{
    if (pin == nullptr || length == 0)
        return EMPTY;
    if (length > 20)
        return TOO_LONG;
    if (length <= 5)
        return TOO_SHORT;
    for (size_t i = 0; i < length; ++i)
        if (!IsLetterOrDigit(pin[i]))
            return BAD_CHARACTER;
    // The common-password match is exact and case-sensitive, so only the listed spellings match.
    if (length == 8 && std::memcmp(pin, kFactoryPin, 8) == 0)
        return FACTORY_PIN;
    for (const char* common : kCommonPasswords)
        if (std::strlen(common) == length && std::memcmp(pin, common, length) == 0)
            return WEAK_PATTERN;
    // Lengths 11 to 20 skip the pattern checks entirely.
    if (length > 10)
        return STRONG;
    if (length == 6 && BanCheck(pin) != NO_PATTERN)
        return WEAK_PATTERN;
    // A length of 7 gets no pattern check.
    if (length <= 7)
        return MEDIUM;
    // For lengths 8 to 10, every six-character window is checked, and the pattern's own result
    // (RUN, SAME or PAIRS) is returned rather than WEAK_PATTERN. For example, "12345678" returns
    // RUN at window 0.
    for (size_t start = 0; start + 6 <= length; ++start) {
        Result found = BanCheck(pin + start);
        if (found != NO_PATTERN)
            return found;
    }
    return STRONG;
}

} // namespace Kavix
