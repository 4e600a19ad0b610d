// The rules a new password must pass: printable letters and digits only, not
// the default PIN, not a listed common word, and, for short passwords, no
// runs of consecutive or identical characters without the user's consent.
// Plain logic: the dialogs turn the verdict into message boxes.
#pragma once

#include "Export.h"

#include <string>

extern "C" {
// The words the rules refuse as passwords (8 entries).
ZEL_EXPORT extern const char* const banPinList[8];
}

namespace Pinpad {

constexpr const char kDefaultUserPin[] = "60913520";
constexpr int kPasswordMinBytes = 6;
constexpr int kPasswordMaxBytes = 20;

enum class PasswordVerdict {
    Accepted,
    SpecialCharacter,    // refused: a byte that is neither letter nor digit
    DefaultPin,          // refused: the factory PIN
    TooSimple,           // refused: a listed word, or six characters forming a run
    ConsecutiveRun,      // question: six consecutive characters
    IdenticalRun,        // question: six identical characters
    ConsecutiveRepeated, // question: pairs or repeats of a consecutive run
    Short,               // question: fewer than 8 characters
};

// Checks one password given as its UTF-8 bytes.
PasswordVerdict CheckPassword(const std::string& utf8);

// True for the verdicts that ask the user instead of refusing outright.
inline bool IsQuestion(PasswordVerdict verdict)
{
    return verdict == PasswordVerdict::ConsecutiveRun || verdict == PasswordVerdict::IdenticalRun ||
           verdict == PasswordVerdict::ConsecutiveRepeated || verdict == PasswordVerdict::Short;
}

} // namespace Pinpad
