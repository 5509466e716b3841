#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>

// Covers of the shelf, read lazily on the thread pool and scaled to the size
// they are shown at, so a shelf of thousands of books keeps only small images
// in memory. UI thread only; the readers hand their results back queued.
class BookCoverCache : public QObject
{
    Q_OBJECT
public:
    explicit BookCoverCache(QObject *parent = nullptr);

    // The cover scaled to cover `size` (cropped to it), or a null image while
    // it loads or when it cannot be read (the caller draws a placeholder).
    QImage cover(const QString &storedPath, const QSize &size);

signals:
    void coverReady(const QString &storedPath);

private:
    struct Key
    {
        QString path;
        QSize size;
        bool operator==(const Key &) const = default;
    };
    friend size_t qHash(const Key &key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.path, key.size.width(), key.size.height());
    }

    QCache<Key, QImage> m_images;
    QSet<Key> m_loading;
    QSet<Key> m_failed;
};
