// Token label conversion through the GB18030 codec.
#include "LabelName.h"

#include <QRegularExpression>
#include <QTextCodec>

#include <cstring>

namespace Pinpad {

namespace {
QTextCodec* Gb18030()
{
    return QTextCodec::codecForName("GB18030");
}
} // namespace

QByteArray ToGb18030(const QString& text)
{
    QTextCodec* codec = Gb18030();
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

} // namespace Pinpad

QString labelTrimmedRight(const QString& text)
{
    // Strips a run of whitespace that ends in at least one space. For example, "ab \t " becomes
    // "ab", while "ab\t" stays as it is.
    static const QRegularExpression trailing(QStringLiteral("\\s* +$"));
    QString trimmed = text;
    trimmed.remove(trailing);
    return trimmed;
}

void labelNameStringToQString(const char* label, QString& out)
{
    out.clear();
    if (label == nullptr)
        return;
    QTextCodec* codec = QTextCodec::codecForName("GB18030");
    // Always reads exactly 32 bytes, so label must point to at least that many even when it holds
    // a NUL. The cut at the first NUL happens after decoding.
    const QByteArray bytes(label, Pinpad::kLabelBytes);
    QString text = codec ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    out = labelTrimmedRight(text);
}

void labelNameQStringToString(const QString& text, char* label)
{
    if (label == nullptr)
        return;
    char field[Pinpad::kLabelBytes];
    std::memset(field, ' ', sizeof(field));
    QString fitting = text;
    QByteArray encoded = Pinpad::ToGb18030(fitting);
    // Drops whole characters from the end, two code units for a surrogate pair, until the encoding
    // fits. For example, 17 two-byte characters (34 bytes) lose one to fit in 32.
    while (encoded.size() > Pinpad::kLabelBytes && !fitting.isEmpty()) {
        fitting.chop(fitting.size() >= 2 && fitting.at(fitting.size() - 1).isLowSurrogate() ? 2 : 1);
        encoded = Pinpad::ToGb18030(fitting);
    }
    // Bytes past the encoding stay spaces; no terminator is written.
    std::memcpy(field, encoded.constData(), size_t(encoded.size()));
    std::memcpy(label, field, sizeof(field));
}
