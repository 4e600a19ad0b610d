// Writes a small Qt translation file (.qm) for tests: context, source text
// and translation per message, with the hash table QTranslator searches.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

#include <algorithm>

// One message to write: the context and source text are stored as raw bytes, the translation as
// UTF-16.
struct QmMessage {
    QByteArray context;
    QByteArray source;
    QString translation;
};

// Shifts in four bits per byte and folds any bits that reach the top nibble back into bits 4–7
// before clearing them, so the hash stays within 28 bits; a zero result becomes 1. For "ab": 0x61,
// then (0x61 << 4) + 0x62 = 0x672.
inline uint QmHash(const QByteArray& text)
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

// Writes the most significant byte first.
inline void QmAppend32(QByteArray& out, uint value)
{
    out.append(char(value >> 24));
    out.append(char(value >> 16));
    out.append(char(value >> 8));
    out.append(char(value));
}

inline bool WriteQmFile(const QString& path, const QVector<QmMessage>& messages)
{
    QByteArray body;
    QVector<QPair<uint, uint>> hashes;
    for (const QmMessage& m : messages) {
        // The offset is taken before the record is appended, so it points at the record's first
        // tag byte within the message section.
        hashes.append({QmHash(m.source), uint(body.size())});
        body.append(char(3)); // translation, UTF-16 big-endian
        // The length is in bytes, two for each UTF-16 code unit.
        QmAppend32(body, uint(m.translation.size() * 2));
        for (QChar c : m.translation) {
            body.append(char(c.unicode() >> 8));
            body.append(char(c.unicode() & 0xFF));
        }
        body.append(char(6)); // source text
        QmAppend32(body, uint(m.source.size()));
        body.append(m.source);
        body.append(char(7)); // context
        QmAppend32(body, uint(m.context.size()));
        body.append(m.context);
        body.append(char(1)); // end
    }
    // Orders the entries by hash, and by offset where hashes are equal, before the table is
    // written.
    std::sort(hashes.begin(), hashes.end());
    QByteArray table;
    for (const auto& entry : hashes) {
        QmAppend32(table, entry.first);
        QmAppend32(table, entry.second);
    }
    static const unsigned char magic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                            0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    QByteArray file(reinterpret_cast<const char*>(magic), 16);
    // Each section is a tag byte, its length as a big-endian 32-bit value, then its bytes; the
    // hash table comes first and the messages follow.
    file.append(char(0x42));
    QmAppend32(file, uint(table.size()));
    file.append(table);
    file.append(char(0x69));
    QmAppend32(file, uint(body.size()));
    file.append(body);
    QFile out(path);
    // Returns false when the file cannot be opened or when fewer bytes are written than were
    // built.
    return out.open(QIODevice::WriteOnly) && out.write(file) == file.size();
}
