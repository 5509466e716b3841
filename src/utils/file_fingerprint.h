#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// Recognises a file imported before without reading all of it: SHA-256 over
// the size in decimal + ":", the first 64 KiB (all of a smaller file),
// ":tail:" and, for files larger than 64 KiB, the last 16 KiB. 64 lower-case
// hex digits. A missing or unreadable file throws StorageError.
class FileFingerprint
{
public:
    static constexpr qint64 headSize = 65536;
    static constexpr qint64 tailSize = 16384;

    static QCoro::Task<QString> generate(QString path);
    static QString generateSync(const QString &path);
};
