/*
 * Identifies a file by hashing its size together with a bounded piece from each end, so the cost
 * stays the same however large the file is. generateSync() does all the work and reports each
 * failure by throwing; generate() runs it inside a coroutine without suspending.
 */
#include "utils/file_fingerprint.h"

#include "utils/app_error.h"
#include "utils/special_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

QString FileFingerprint::generateSync(const QString &path)
{
    // A named pipe would hold the open until something writes to it.
    if (const std::optional<SpecialFile::Refusal> refusal = SpecialFile::refusalFor(path))
        throw StorageError(refusal->english, refusal->chinese);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const qint64 size = file.size();

    // A short read counts as a failure, so a file that shrinks after size() was taken throws
    // instead of yielding a hash of partial data.
    const auto readAt = [&](qint64 offset, qint64 length) {
        if (!file.seek(offset))
            throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        QByteArray bytes = file.read(length);
        if (bytes.size() != length)
            throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        return bytes;
    };

    const QByteArray head = readAt(0, qMin(size, headSize));
    QByteArray tail;
    // Here size exceeds 65536, so the tail offset cannot be negative. The pieces may overlap: at
    // 70000 bytes the tail starts at 53616, inside the head.
    if (size > head.size())
        tail = readAt(size - tailSize, tailSize);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(size) + ':');
    hash.addData(head);
    hash.addData(QByteArrayView(":tail:"));
    hash.addData(tail);
    return QString::fromLatin1(hash.result().toHex());
}

QCoro::Task<QString> FileFingerprint::generate(QString path)
{
    // At most 80 KiB are read: cheap enough for the UI thread.
    co_return generateSync(path);
}
