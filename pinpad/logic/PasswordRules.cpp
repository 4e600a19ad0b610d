// The password rule check.
#include "PasswordRules.h"

#include <cstddef>

extern "C" {
const char* const banPinList[8] = {"admin",    "administrator", "password", "Password",
                                   "PassWord", "passw0rd",      "passwOrd", "p@ssword"};
}

namespace Pinpad {

namespace {

// This is a plain ASCII test, so every byte of a multi-byte UTF-8 character (0x80 or above) counts
// as neither letter nor digit.
bool IsLetterOrDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One window of six bytes: which question it raises, or Accepted.
PasswordVerdict CheckWindow(const unsigned char* c)
{
    // Each flag starts true and compares every later byte with the first as an int, so c[0] + j
    // past 255 matches nothing. "abcdef" keeps only ascending, "fedcba" only descending, and
    // "aaaaaa" only identical.
    bool ascending = true;
    bool descending = true;
    bool identical = true;
    for (int j = 1; j < 6; ++j) {
        ascending = ascending && c[j] == c[0] + j;
        descending = descending && c[j] == c[0] - j;
        identical = identical && c[j] == c[0];
    }
    if (ascending || descending)
        return PasswordVerdict::ConsecutiveRun;
    if (identical)
        return PasswordVerdict::IdenticalRun;
    // Three equal pairs stepping by one, as in "112233" or "ccbbaa", or a three-character run
    // written twice, as in "abcabc".
    const bool pairs = c[0] == c[1] && c[2] == c[3] && c[4] == c[5] &&
                       ((c[2] == c[0] + 1 && c[4] == c[2] + 1) || (c[2] == c[0] - 1 && c[4] == c[2] - 1));
    const bool repeated = c[0] == c[3] && c[1] == c[4] && c[2] == c[5] &&
                          ((c[1] == c[0] + 1 && c[2] == c[1] + 1) || (c[1] == c[0] - 1 && c[2] == c[1] - 1));
    if (pairs || repeated)
        return PasswordVerdict::ConsecutiveRepeated;
    return PasswordVerdict::Accepted;
}

} // namespace

PasswordVerdict CheckPassword(const std::string& utf8)
{
    const size_t n = utf8.size();
    // Lengths outside the allowed range, empty included, are not judged here and come back
    // Accepted.
    if (n == 0 || n > size_t(kPasswordMaxBytes) || n < size_t(kPasswordMinBytes))
        return PasswordVerdict::Accepted;
    const auto* t = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < n; ++i)
        if (!IsLetterOrDigit(t[i]))
            return PasswordVerdict::SpecialCharacter;
    if (utf8 == kDefaultUserPin)
        return PasswordVerdict::DefaultPin;
    for (const char* banned : banPinList)
        if (utf8 == banned)
            return PasswordVerdict::TooSimple;
    // Over ten bytes only the character, default-PIN and word checks apply. From 8 to 10 bytes a
    // six-byte window slides over every offset, so "xabcdefy" stops at offset 1 with
    // ConsecutiveRun.
    if (n > 10)
        return PasswordVerdict::Accepted;
    if (n >= 8) {
        for (size_t offset = 0; offset + 6 <= n; ++offset) {
            PasswordVerdict verdict = CheckWindow(t + offset);
            if (verdict != PasswordVerdict::Accepted)
                return verdict;
        }
        return PasswordVerdict::Accepted;
    }
    // Six bytes form exactly one window, and any run there refuses the password outright. Seven
    // bytes are never window-checked and only ask as Short.
    if (n == 6)
        return CheckWindow(t) != PasswordVerdict::Accepted ? PasswordVerdict::TooSimple : PasswordVerdict::Short;
    return PasswordVerdict::Short;
}

} // namespace Pinpad
