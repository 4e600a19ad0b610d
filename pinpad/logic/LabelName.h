// Token labels: 32 bytes of GB18030 text padded with spaces, converted to and
// from text.
#pragma once

#include "Export.h"

#include <QString>

namespace Pinpad {
constexpr int kLabelBytes = 32;
constexpr int kRenameMaxBytes = 16; // what the rename dialog lets a user type
// The GB18030 encoding of a text.
QByteArray ToGb18030(const QString& text);
} // namespace Pinpad

// Decodes the 32 bytes, cuts at the first NUL and drops trailing blanks.
ZEL_EXPORT void labelNameStringToQString(const char* label, QString& out);
// Fills 32 bytes with spaces and copies the text's encoding over their start,
// whole characters only, at most 32 bytes; no terminator.
ZEL_EXPORT void labelNameQStringToString(const QString& text, char* label);
// The text without trailing spaces (and blanks before them).
ZEL_EXPORT QString labelTrimmedRight(const QString& text);
