// Building blocks of the PIN dialogs' forms: the banner, a labelled field row
// and the OK/Cancel button box, with the object names the style sheets and
// lookups use.
#pragma once

#include <QString>

class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace Pinpad {

// Registers the compiled-in pictures (once).
void EnsurePictures();

// The dialog's outer column: banner on top, then a padded inner column that
// the caller fills (returned).
QVBoxLayout* MakeDialogColumns(QWidget* dialog, QLabel** banner);
QLabel* MakeBanner(QWidget* parent);
QHBoxLayout* MakeFieldRow(QWidget* parent, const QString& labelText, const char* labelName, const char* editName,
                          bool password, QLabel** label, QLineEdit** edit);
QDialogButtonBox* MakeButtonBox(QWidget* parent);
// Clears a field so that its old text is not left in the widget's buffer.
void WipeField(QLineEdit* edit);
// Copies the text as Latin-1 bytes into out (room bytes; cleared over the
// text's length first) and sets *length. False when it does not fit.
bool CopyLatin1(const QString& text, unsigned char* out, unsigned char* length, int room);

} // namespace Pinpad
