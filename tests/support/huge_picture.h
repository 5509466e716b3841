#pragma once

#include <QByteArray>
#include <QtEndian>

namespace HugePicture {

inline quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    QByteArray body = QByteArray(type) + data;
    QByteArray crc(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(crc32(body)), crc.data());
    return chunk + body + crc;
}

// A complete 30,000 x 30,000 pixel picture, black and white: about 110 KB
// on disk, 3.4 GB once decoded to colour, far above what the decoder may use.
inline QByteArray png()
{
    constexpr int side = 30000;
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(side, header.data());
    qToBigEndian<quint32>(side, header.data() + 4);
    header[8] = 1; // one bit per pixel
    header[9] = 0; // grey
    // Every row: the filter byte and 3,750 zero bytes.
    const QByteArray raw(qsizetype(side) * (1 + side / 8), '\0');
    const QByteArray zlibStream = qCompress(raw, 9).mid(4); // without Qt's size prefix
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header)
        + pngChunk("IDAT", zlibStream) + pngChunk("IEND", QByteArray());
}

} // namespace HugePicture
