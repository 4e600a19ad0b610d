// keymanager-artwork OUTDIR: draws the manager's icon at build time
// (BankLogo.ico for the window, keymanager.png for the desktop entry) and
// writes its Simplified Chinese translation file main_widget_zh_CN.qm. The
// window's texts are written in that language already, so each message
// translates to itself; the file is what the language tool loads.
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVector>

#include <algorithm>
#include <cstdio>

namespace {

QImage Icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QLinearGradient fill(0, 0, s, s);
    fill.setColorAt(0, QColor(18, 72, 150));
    fill.setColorAt(1, QColor(44, 132, 214));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
    // A token: body with a small screen and two keys.
    p.setBrush(Qt::white);
    QRectF body(s * 0.3, s * 0.14, s * 0.4, s * 0.72);
    p.drawRoundedRect(body, s * 0.08, s * 0.08);
    p.setBrush(QColor(30, 90, 170));
    p.drawRect(QRectF(s * 0.36, s * 0.24, s * 0.28, s * 0.18));
    p.setBrush(QColor(46, 160, 80));
    p.drawEllipse(QPointF(s * 0.42, s * 0.58), s * 0.055, s * 0.055);
    p.setBrush(QColor(200, 60, 50));
    p.drawEllipse(QPointF(s * 0.58, s * 0.58), s * 0.055, s * 0.055);
    return image;
}

uint QmHash(const QByteArray& text)
{
    uint h = 0;
    for (unsigned char c : text) {
        h = (h << 4) + c;
        const uint g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h == 0 ? 1 : h;
}

void Append32(QByteArray& out, uint value)
{
    out.append(char(value >> 24));
    out.append(char(value >> 16));
    out.append(char(value >> 8));
    out.append(char(value));
}

// The texts of the window (context MainWidget), each its own translation.
const char* const kTexts[] = {
    "二代Vantel管理工具（Zandoria科技股份有限公司）",
    "选择Vantel",
    "选择语言",
    "Vantel操作",
    "校验Vantel密码",
    "修改Vantel密码",
    "更改Vantel名称",
    "查看Vantel信息",
    "持有者",
    "颁发者",
    "起始日期",
    "结束日期",
    "查看证书",
    "删除证书",
    "清理Vantel信息",
    "关于",
    "Zandoria科技股份有限公司",
    "管理工具版本 9.0.2",
    "证书列表",
    "Vantel管理",
};

bool WriteQm(const QString& path)
{
    QByteArray body;
    QVector<QPair<uint, uint>> hashes;
    for (const char* text : kTexts) {
        const QByteArray source(text);
        const QString translation = QString::fromUtf8(source);
        const QByteArray context("MainWidget");
        hashes.append({QmHash(source), uint(body.size())});
        body.append(char(3));
        Append32(body, uint(translation.size() * 2));
        for (QChar c : translation) {
            body.append(char(c.unicode() >> 8));
            body.append(char(c.unicode() & 0xFF));
        }
        body.append(char(6));
        Append32(body, uint(source.size()));
        body.append(source);
        body.append(char(7));
        Append32(body, uint(context.size()));
        body.append(context);
        body.append(char(1));
    }
    std::sort(hashes.begin(), hashes.end());
    QByteArray table;
    for (const auto& entry : hashes) {
        Append32(table, entry.first);
        Append32(table, entry.second);
    }
    static const unsigned char magic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                            0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    QByteArray file(reinterpret_cast<const char*>(magic), 16);
    file.append(char(0x42));
    Append32(file, uint(table.size()));
    file.append(table);
    file.append(char(0x69));
    Append32(file, uint(body.size()));
    file.append(body);
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(file) == file.size();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: keymanager-artwork OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!Icon(48).save(out + QStringLiteral("/BankLogo.ico"), "ICO") ||
        !Icon(128).save(out + QStringLiteral("/keymanager.png"), "PNG") ||
        !WriteQm(out + QStringLiteral("/main_widget_zh_CN.qm"))) {
        std::fprintf(stderr, "keymanager-artwork: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
