// A small GIF89a writer for our own animation: 8-bit frames over one global
// palette, LZW-compressed, looping forever.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QVector>

namespace Artwork {

// Frames must be Format_Indexed8 over the given palette (at most 256 colours),
// all of the same size. delayCs is the pause after each frame in 1/100 s.
QByteArray EncodeGif(const QVector<QImage>& frames, const QVector<QRgb>& palette, int delayCs);

} // namespace Artwork
