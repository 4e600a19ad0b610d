// SaveLog: lets the user save a text into a file of their choice.
#include "PinpadApi.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTextStream>

#include <cstring>

extern "C" bool SaveLog(void* text)
{
    if (text == nullptr || !Pinpad::OnGuiThread())
        return false;
    const QString name = QFileDialog::getSaveFileName(nullptr, QObject::tr("保存文件"), QDir::currentPath());
    if (name.isEmpty())
        return false;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    // text is read as a NUL-terminated Latin-1 string, and Text mode converts line endings to the
    // platform's form on write.
    stream << QString::fromLatin1(static_cast<const char*>(text));
    stream.flush();
    // Returns true only when both the stream and the file report no error after the flush.
    return stream.status() == QTextStream::Ok && file.error() == QFile::NoError;
}
