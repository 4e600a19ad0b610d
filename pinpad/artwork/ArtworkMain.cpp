// pinpad-artwork OUTDIR: draws the PIN pad library's pictures at build time:
// the banner of the dialogs (ManagerTool.bmp) and the animation of the
// confirmation dialogs (PlayAviCNBle.gif), a token whose OK key is pressed.
#include "GifWriter.h"

#include <QFile>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>

namespace {

// Builds the 256-entry table that every animation frame is reduced to: a 6×6×6 colour cube in
// steps of 51 (216 entries), then one exact background entry (217), then greys until the size
// reaches 256.
QVector<QRgb> Palette()
{
    QVector<QRgb> palette;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette.append(qRgb(r * 51, g * 51, b * 51));
    palette.append(qRgb(248, 248, 248)); // the dialogs' background, exactly
    // This adds 39 greys, i from 0 to 38, running 8, 14, 20 up to 236, so greys that fall between
    // the cube's 51-step levels still find a close entry.
    for (int i = 0; palette.size() < 256; ++i)
        palette.append(qRgb(8 + i * 6, 8 + i * 6, 8 + i * 6)); // greys between the cube's
    return palette;
}

// Every coordinate is a fraction of box, so the same shield and key scale to any box; the
// painter's pen and brush are left as this sets them.
void DrawShieldKey(QPainter& p, const QRectF& box, const QColor& colour)
{
    QPainterPath shield;
    const qreal w = box.width();
    const qreal h = box.height();
    shield.moveTo(box.left() + w / 2, box.top());
    shield.lineTo(box.right(), box.top() + h * 0.18);
    shield.cubicTo(box.right(), box.top() + h * 0.65, box.left() + w * 0.75, box.top() + h * 0.88,
                   box.left() + w / 2, box.bottom());
    shield.cubicTo(box.left() + w * 0.25, box.top() + h * 0.88, box.left(), box.top() + h * 0.65, box.left(),
                   box.top() + h * 0.18);
    shield.closeSubpath();
    p.setPen(QPen(colour, 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);
    // A key inside.
    const QPointF ring(box.left() + w / 2, box.top() + h * 0.38);
    p.setPen(QPen(colour, 3.5));
    p.drawEllipse(ring, w * 0.13, w * 0.13);
    p.drawLine(QPointF(ring.x(), ring.y() + w * 0.13), QPointF(ring.x(), box.top() + h * 0.78));
    p.drawLine(QPointF(ring.x(), box.top() + h * 0.66), QPointF(ring.x() + w * 0.12, box.top() + h * 0.66));
    p.drawLine(QPointF(ring.x(), box.top() + h * 0.75), QPointF(ring.x() + w * 0.09, box.top() + h * 0.75));
}

// The banner is always 93 pixels high: a diagonal blue gradient, two faint arcs placed from the
// right edge so they follow the width, the shield at a fixed spot on the left, and the two lines
// of text from x 100.
QImage Banner(int width)
{
    QImage image(width, 93, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, width, 93);
    sky.setColorAt(0, QColor(18, 72, 150));
    sky.setColorAt(1, QColor(44, 132, 214));
    p.fillRect(image.rect(), sky);
    // Soft arcs in the background.
    p.setPen(QPen(QColor(255, 255, 255, 28), 14));
    p.drawEllipse(QPointF(width - 61, 110), 120, 90);
    p.drawEllipse(QPointF(width - 21, -20), 80, 60);
    DrawShieldKey(p, QRectF(26, 12, 56, 69), QColor(255, 255, 255));
    QFont title(QStringLiteral("WenQuanYi Zen Hei"));
    title.setPixelSize(30);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(100, 14, 370, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Orvane"));
    QFont subtitle(QStringLiteral("WenQuanYi Zen Hei"));
    subtitle.setPixelSize(15);
    p.setFont(subtitle);
    p.setPen(QColor(214, 232, 255));
    // Widths of 400 or more get the long subtitle, narrower ones the short one: of the two banners
    // main draws, 491 gets the long one and 306 the short.
    p.drawText(QRectF(102, 52, width - 110, 26), Qt::AlignLeft | Qt::AlignVCenter,
               width >= 400 ? QString::fromUtf8("安全认证 · 保护您的每一次签名") : QString::fromUtf8("安全认证"));
    return image;
}

// One frame: the token, its display, and the OK key pressed as t goes 0..1.
QImage TokenFrame(int frame, int frames)
{
    QImage image(194, 138, QImage::Format_RGB32);
    image.fill(QColor(248, 248, 248));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Token body.
    QRectF body(22, 20, 150, 100);
    QLinearGradient shell(body.topLeft(), body.bottomLeft());
    shell.setColorAt(0, QColor(70, 80, 96));
    shell.setColorAt(1, QColor(36, 42, 54));
    p.setPen(QPen(QColor(20, 24, 30), 2));
    p.setBrush(shell);
    p.drawRoundedRect(body, 16, 16);
    // USB plug.
    p.setBrush(QColor(190, 196, 204));
    p.drawRect(QRectF(2, 52, 22, 36));
    // Display.
    QRectF display(38, 32, 118, 38);
    p.setBrush(QColor(150, 200, 120));
    p.setPen(QPen(QColor(20, 24, 30), 1.5));
    p.drawRoundedRect(display, 4, 4);
    // With 12 frames, phase equals frame; the display shows phase % 4 + 1 dots, capped at three,
    // so phases 0, 1, 2, 3 show 1, 2, 3, 3 dots and then repeat.
    const int phase = frame % frames;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 60, 30));
    for (int i = 0; i < 3; ++i)
        if (i <= phase % 4)
            p.drawEllipse(QPointF(80 + i * 16, 51), 4, 4);
    // Keys: C on the left, OK on the right; OK goes down in the middle frames.
    const bool pressed = phase >= frames / 2 && phase < frames / 2 + 3;
    QFont keys(QStringLiteral("WenQuanYi Zen Hei"));
    keys.setPixelSize(13);
    keys.setBold(true);
    p.setFont(keys);
    p.setBrush(QColor(200, 60, 50));
    p.setPen(QPen(QColor(20, 24, 30), 1.5));
    p.drawRoundedRect(QRectF(48, 82, 34, 24), 6, 6);
    p.setPen(Qt::white);
    p.drawText(QRectF(48, 82, 34, 24), Qt::AlignCenter, QStringLiteral("C"));
    // The OK key counts as pressed for three frames from frames / 2; with 12 frames that is phases
    // 6, 7 and 8, where it sinks 3 pixels and turns a darker green.
    const qreal sink = pressed ? 3 : 0;
    p.setBrush(pressed ? QColor(40, 150, 70) : QColor(60, 190, 90));
    p.setPen(QPen(QColor(20, 24, 30), 1.5));
    p.drawRoundedRect(QRectF(112, 82 + sink, 34, 24), 6, 6);
    p.setPen(Qt::white);
    p.drawText(QRectF(112, 82 + sink, 34, 24), Qt::AlignCenter, QStringLiteral("OK"));
    // A ring around OK pulses until the key goes down.
    if (!pressed) {
        // The ring's margin runs from 2 pixels at phase 0 to 5 at phase 3 and back to 2 at phase
        // 6, since |sin| repeats every 6 phases; in pressed frames three short strokes beside the
        // key take its place.
        const qreal grow = 2 + 3 * std::abs(std::sin(phase * 3.14159 / 6));
        p.setPen(QPen(QColor(255, 170, 0), 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(112 - grow, 82 - grow, 34 + 2 * grow, 24 + 2 * grow), 8 + grow, 8 + grow);
    } else {
        p.setPen(QPen(QColor(255, 170, 0), 2.5));
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(152 + i * 3, 84 + i * 8), QPointF(162 + i * 3, 80 + i * 8));
    }
    return image;
}

// False when the file cannot be opened for writing or fewer bytes than data holds were written.
bool Write(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; anything else exits with 2 before any
    // Qt object is made.
    if (argc != 2) {
        std::fprintf(stderr, "usage: pinpad-artwork OUTDIR\n");
        return 2;
    }
    // The QFont and text drawing in Banner and TokenFrame need this application object to exist.
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The dialogs' banner, and a narrower one for the signing dialog (a
    // stretched banner would squeeze its lettering).
    if (!Banner(491).save(out + QStringLiteral("/ManagerTool.bmp"), "BMP") ||
        !Banner(306).save(out + QStringLiteral("/ManagerToolNarrow.bmp"), "BMP")) {
        std::fprintf(stderr, "cannot write the banner\n");
        return 1;
    }
    const QVector<QRgb> palette = Palette();
    constexpr int kFrames = 12;
    QVector<QImage> frames;
    // Each frame is painted in 32-bit colour and then mapped onto palette as Format_Indexed8, the
    // form EncodeGif expects; the exact 248 grey entry keeps the background colour unchanged
    // through the mapping.
    for (int i = 0; i < kFrames; ++i)
        frames.append(TokenFrame(i, kFrames).convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither));
    // Twelve frames at 15 hundredths of a second each make a 1.8 second loop; a failed write exits
    // with 1, as a failed banner does.
    if (!Write(out + QStringLiteral("/PlayAviCNBle.gif"), Artwork::EncodeGif(frames, palette, 15))) {
        std::fprintf(stderr, "cannot write the animation\n");
        return 1;
    }
    return 0;
}
