// The PIN dialogs' shared form parts.
#include "DialogParts.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

// The pictures are compiled into the static core; registering them here
// pulls them into every program and library that shows a dialog.
static void RegisterPictures()
{
    // Q_INIT_RESOURCE has to be used outside any namespace, so it lives in this file-level helper.
    Q_INIT_RESOURCE(pinpad);
}

namespace Pinpad {

void EnsurePictures()
{
    // The static's initializer runs once, so repeated calls do not register again.
    static const bool registered = (RegisterPictures(), true);
    (void)registered;
}

QLabel* MakeBanner(QWidget* parent)
{
    // The pictures are registered before the style sheet below names one of them.
    EnsurePictures();
    auto* banner = new QLabel(parent);
    banner->setObjectName(QStringLiteral("labelPic"));
    banner->setFixedHeight(93);
    banner->setStyleSheet(QStringLiteral("border-image: url(:/resources/ManagerTool.bmp);"));
    return banner;
}

QVBoxLayout* MakeDialogColumns(QWidget* dialog, QLabel** banner)
{
    // There are 30 px above the banner; the returned inner column is owned by this outer layout.
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(1, 30, 1, 14);
    outer->setSpacing(0);
    QLabel* picture = MakeBanner(dialog);
    outer->addWidget(picture);
    if (banner != nullptr)
        *banner = picture;
    auto* inner = new QVBoxLayout;
    inner->setContentsMargins(24, 14, 24, 0);
    inner->setSpacing(10);
    outer->addLayout(inner);
    return inner;
}

QHBoxLayout* MakeFieldRow(QWidget* parent, const QString& labelText, const char* labelName, const char* editName,
                          bool password, QLabel** label, QLineEdit** edit)
{
    // The caption and field are parented to parent; the row has no parent until the caller adds it
    // to a layout. Both out-pointers are optional.
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* caption = new QLabel(labelText, parent);
    caption->setObjectName(QString::fromLatin1(labelName));
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(editName));
    field->setMinimumHeight(26);
    if (password)
        field->setEchoMode(QLineEdit::Password);
    row->addWidget(caption);
    // Stretch 1 gives the field all the spare width.
    row->addWidget(field, 1);
    if (label != nullptr)
        *label = caption;
    if (edit != nullptr)
        *edit = field;
    return row;
}

QDialogButtonBox* MakeButtonBox(QWidget* parent)
{
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, parent);
    box->setObjectName(QStringLiteral("buttonBox"));
    box->setCenterButtons(true);
    // Translated under the "PinDialogs" context, because this free function has no tr() of its
    // own.
    box->button(QDialogButtonBox::Ok)->setText(QCoreApplication::translate("PinDialogs", "确 定"));
    box->button(QDialogButtonBox::Cancel)->setText(QCoreApplication::translate("PinDialogs", "取 消"));
    return box;
}

void WipeField(QLineEdit* edit)
{
    if (edit == nullptr)
        return;
    // Blocking signals keeps the overwrite and the clear from emitting textChanged, so counters
    // and OK buttons do not react. The earlier blocked state is restored afterwards.
    const bool blocked = edit->blockSignals(true);
    edit->setText(QString(edit->text().size(), QLatin1Char('\0')));
    edit->clear();
    edit->blockSignals(blocked);
}

bool CopyLatin1(const QString& text, unsigned char* out, unsigned char* length, int room)
{
    if (out == nullptr || length == nullptr)
        return false;
    QByteArray bytes = text.toLatin1();
    // 255 is the most that the one-byte *length can hold. On refusal the temporary bytes are wiped
    // and out is left untouched.
    if (bytes.size() > room || bytes.size() > 255) {
        bytes.fill('\0');
        return false;
    }
    std::memset(out, 0, size_t(bytes.size()));
    std::memcpy(out, bytes.constData(), size_t(bytes.size()));
    *length = static_cast<unsigned char>(bytes.size());
    bytes.fill('\0');
    return true;
}

} // namespace Pinpad
