// GIF89a encoding with a variable-width LZW coder.
#include "GifWriter.h"

#include <unordered_map>

namespace Artwork {

namespace {

// Packs codes least significant bit first into bytes and groups the bytes into sub-blocks of at
// most 255, each preceded by its length byte, the layout GIF image data uses.
class BitWriter {
public:
    explicit BitWriter(QByteArray& out) : m_out(out) {}
    void Write(int code, int width)
    {
        // Fewer than 8 bits are pending before each call, so a code of up to 12 bits always fits
        // in the 32-bit buffer.
        m_bits |= uint32_t(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            Push(char(m_bits & 0xFF));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    // Pads the last partial byte with zero bits, emits what is left of the sub-block, then the
    // zero-length terminator; Flush skips an empty block, so no stray zero length comes before it.
    void Finish()
    {
        if (m_count > 0)
            Push(char(m_bits & 0xFF));
        m_bits = 0;
        m_count = 0;
        Flush();
        m_out.append('\0'); // block terminator
    }

private:
    void Push(char byte)
    {
        m_block.append(byte);
        if (m_block.size() == 255)
            Flush();
    }
    void Flush()
    {
        if (m_block.isEmpty())
            return;
        m_out.append(char(m_block.size()));
        m_out.append(m_block);
        m_block.clear();
    }
    QByteArray& m_out;
    QByteArray m_block;
    uint32_t m_bits = 0;
    int m_count = 0;
};

void Le16(QByteArray& out, int value)
{
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

// LZW over 8-bit indexes: codes 0 to 255 are single pixels, 256 clears the table, 257 ends the
// data, and new strings get codes from 258 upward, written 9 bits wide at first.
void EncodePixels(QByteArray& out, const QImage& frame)
{
    constexpr int kMinCodeSize = 8;
    constexpr int kClear = 1 << kMinCodeSize;
    constexpr int kEnd = kClear + 1;
    out.append(char(kMinCodeSize));
    BitWriter bits(out);
    std::unordered_map<uint32_t, int> table;
    int codeSize = kMinCodeSize + 1;
    int maxCode = kEnd;
    bits.Write(kClear, codeSize);
    int current = -1;
    for (int y = 0; y < frame.height(); ++y) {
        const uchar* row = frame.constScanLine(y);
        for (int x = 0; x < frame.width(); ++x) {
            const int pixel = row[x];
            if (current < 0) {
                current = pixel;
                continue;
            }
            // A string is keyed by its code shifted up 8 bits plus the next pixel; codes stay
            // below 4096, so a key needs at most 20 bits.
            const uint32_t key = uint32_t(current) << 8 | uint32_t(pixel);
            auto found = table.find(key);
            if (found != table.end()) {
                current = found->second;
                continue;
            }
            bits.Write(current, codeSize);
            table[key] = ++maxCode;
            // The width grows once the newest code no longer fits: adding code 512 moves writing
            // from 9 to 10 bits.
            if (maxCode >= (1 << codeSize))
                ++codeSize;
            // At code 4095, the 12-bit limit, a clear code is written and the table starts over at
            // 258 and 9 bits.
            if (maxCode == 4095) {
                bits.Write(kClear, codeSize);
                table.clear();
                codeSize = kMinCodeSize + 1;
                maxCode = kEnd;
            }
            current = pixel;
        }
    }
    if (current >= 0)
        bits.Write(current, codeSize);
    bits.Write(kEnd, codeSize);
    bits.Finish();
}

} // namespace

// An empty frame list gives an empty array; otherwise the size comes from the first frame, and a
// palette shorter than 256 is padded with black.
QByteArray EncodeGif(const QVector<QImage>& frames, const QVector<QRgb>& palette, int delayCs)
{
    QByteArray out("GIF89a");
    if (frames.isEmpty())
        return QByteArray();
    const int width = frames.first().width();
    const int height = frames.first().height();
    Le16(out, width);
    Le16(out, height);
    out.append(char(0xF7)); // global palette of 256 entries
    out.append('\0');
    out.append('\0');
    for (int i = 0; i < 256; ++i) {
        const QRgb colour = i < palette.size() ? palette[i] : qRgb(0, 0, 0);
        out.append(char(qRed(colour)));
        out.append(char(qGreen(colour)));
        out.append(char(qBlue(colour)));
    }
    // Loop forever.
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
    out.append('\0');
    out.append('\0');
    out.append('\0');
    for (const QImage& frame : frames) {
        out.append("\x21\xF9\x04", 3);
        out.append(char(0x04)); // keep the frame
        Le16(out, delayCs);
        out.append('\0');
        out.append('\0');
        out.append(',');
        Le16(out, 0);
        Le16(out, 0);
        Le16(out, width);
        Le16(out, height);
        out.append('\0');
        EncodePixels(out, frame);
    }
    out.append(';');
    return out;
}

} // namespace Artwork
