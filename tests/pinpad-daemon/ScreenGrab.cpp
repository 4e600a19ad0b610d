// screen-grab OUT.png: writes a picture of the whole X screen (DISPLAY).
// screen-grab --beside LEFT.png RIGHT.png OUT.png: writes the two pictures
// side by side, so that one picture shows two screens of one moment.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cstring>

namespace {

int Beside(const char* left, const char* right, const char* out)
{
    const QImage a(QString::fromLocal8Bit(left));
    const QImage b(QString::fromLocal8Bit(right));
    if (a.isNull() || b.isNull())
        return 1;
    QImage joined(a.width() + b.width(), std::max(a.height(), b.height()), QImage::Format_RGB32);
    joined.fill(Qt::black);
    QPainter painter(&joined);
    painter.drawImage(0, 0, a);
    painter.drawImage(a.width(), 0, b);
    painter.end();
    return joined.save(QString::fromLocal8Bit(out), "PNG") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--beside") == 0)
        return Beside(argv[2], argv[3], argv[4]);
    if (argc != 2)
        return 2;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 1;
    return screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
