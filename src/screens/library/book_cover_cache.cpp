/*
 * Answers cover requests from memory and starts a background read on a miss. A key is a path plus
 * a size, so one cover shown at two sizes is read and kept twice. A missing key goes into the
 * loading set, then ends up either in the image cache, followed by a signal, or in the failed set.
 */
#include "screens/library/book_cover_cache.h"

#include "utils/storage_helper.h"

#include <QImageReader>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace {

// Thread pool: reads only as many pixels as the box needs.
QImage readScaled(const QString &absolutePath, QSize box)
{
    QImageReader reader(absolutePath);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (original.isValid() && !original.isEmpty()) {
        // A 600x900 picture for a 96x128 box is decoded at 96x144: the width fits and the extra
        // height is cropped later.
        const QSize covering = original.scaled(box, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(covering);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.size() != box) {
        // Also catches pictures whose size was unknown before decoding. At 96x144 the crop starts
        // 8 pixels down and keeps 128 rows.
        image = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QRect crop((image.width() - box.width()) / 2, (image.height() - box.height()) / 2,
                         box.width(), box.height());
        image = image.copy(crop);
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

BookCoverCache::BookCoverCache(QObject *parent)
    : QObject(parent)
{
    // In kilobytes of pixels: a few hundred shown covers at a time.
    m_images.setMaxCost(64 * 1024);
}

QImage BookCoverCache::cover(const QString &storedPath, const QSize &size)
{
    if (storedPath.isEmpty() || size.isEmpty())
        return {};
    const Key key{storedPath, size};
    if (const QImage *image = m_images.object(key))
        return *image;
    // A failed key is not read again while this cache lives, and a key being read is not started
    // twice.
    if (m_failed.contains(key) || m_loading.contains(key))
        return {};
    m_loading.insert(key);
    const QString absolute = StorageHelper::getAbsolutePath(storedPath);
    QPointer<BookCoverCache> self(this);
    auto future = QtConcurrent::run(readScaled, absolute, size);
    // The values are passed as parameters because the coroutine keeps those in its frame, while
    // the lambda object with any captures is gone after this statement.
    [](QPointer<BookCoverCache> self, QFuture<QImage> future, Key key) -> QCoro::Task<void> {
        const QImage image = co_await future;
        if (!self)
            co_return;
        self->m_loading.remove(key);
        if (image.isNull()) {
            self->m_failed.insert(key);
            co_return;
        }
        // The cache owns the copy. A 96x128 cover takes 49152 bytes and so costs 48; the minimum
        // of 1 keeps tiny images from counting as free.
        self->m_images.insert(key, new QImage(image),
                              qMax<qsizetype>(1, image.sizeInBytes() / 1024));
        // Sent after the insert, so a listener that calls cover() at once can find the image.
        emit self->coverReady(key.path);
    }(self, future, key);
    return {};
}
