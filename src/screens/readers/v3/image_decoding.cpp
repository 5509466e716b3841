#include "screens/readers/v3/image_decoding.h"

#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/manifest_index.h"
#include "screens/readers/v3/svg_drawing.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "utils/owned_wait.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace ImageDecoding {

namespace {

// The files of a book's manifest by their archive paths, and by every end
// of those paths that follows a "/" (a reference that climbs out of the
// book's folder finds the file below it): what EpubAssetResolver::findRecord()
// finds for a path, looked up at once however many pictures a page names.
// The book's own index of its manifest serves, made for it when it has none.
class ManifestPaths
{
public:
    explicit ManifestPaths(const ParsedEpub &book)
        : m_index(book.currentIndex() ? book.manifestIndex
                                      : std::make_shared<const ManifestIndex>(book.manifest))
    {
        s_made.fetch_add(1);
    }

    const EpubAssetRef *find(const QString &path) const
    {
        if (const EpubAssetRef *found = findAsWritten(path))
            return found;
        // A reference written as an address ("a%20b.png") names "a b.png".
        const QString decoded = EpubXml::percentDecoded(path);
        return decoded != path ? findAsWritten(decoded) : nullptr;
    }

private:
    const EpubAssetRef *findAsWritten(const QString &path) const
    {
        // A path climbing above the book, or from its root ("../../a.png",
        // "/a.png"), names the file below it there, as the chapters' own
        // references do.
        QStringView below(path);
        for (;;) {
            if (below.startsWith(QLatin1Char('/')))
                below = below.sliced(1);
            else if (below.startsWith(QLatin1String("../")))
                below = below.sliced(3);
            else
                break;
        }
        // The first record of a path is the one found, as in the manifest's
        // order.
        qsizetype found = m_index->withPath(below);
        if (found < 0)
            found = m_index->endingWith(QString(QLatin1Char('/') + below.toString()));
        return m_index->recordAt(found);
    }

    std::shared_ptr<const ManifestIndex> m_index;

public:
    static inline std::atomic<int> s_made {0};
};

// `bytes` start as a picture of a kind read does (PNG, JPEG, GIF, WebP):
// when the image reader cannot tell its kind, it is damaged.
bool ofKindRead(const QByteArray &bytes)
{
    return bytes.startsWith("\x89PNG") || bytes.startsWith("\xff\xd8\xff")
        || bytes.startsWith("GIF8") || (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP");
}

bool allTransparent(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 0)
                return false;
        }
    }
    return true;
}

// Freed on a worker thread, memory stays in that thread's arena: the pages
// of a closed book (prepared SVG pages, pictures) would keep tens of
// megabytes.
void giveBackFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Picture pages and the viewer draw at most this many SVG pages at once:
// each drawing is a process of its own, bounded in memory, and waiting for
// it keeps a thread of this pool (not the layout's).
QThreadPool &drawingPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

// Set once the program quits: SVG pictures still waiting for a thread of the
// drawing pool are not drawn.
std::atomic_bool &drawingStopped()
{
    static std::atomic_bool stopped {false};
    return stopped;
}

Decoded decodeSvg(const QByteArray &svg, int targetWidth, const Cancelled &cancelled,
                  const QList<PicturePage::PictureFile> &pictures)
{
    // Whatever the caller prepared, the renderer gets only a page within
    // the bounds, read the way it was checked, sized here.
    QString refusal;
    PicturePage::PageRefusal why = PicturePage::PageRefusal::None;
    const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedForDrawing(
        svg, targetWidth, &refusal, pictures, cancelled.get(), &why);
    if (!prepared) {
        Decoded refused;
        refused.error = QStringLiteral("the SVG is not drawn: ") + refusal;
        refused.failure = why == PicturePage::PageRefusal::NotWanted
            ? SvgDrawing::Failure::NotWanted
            : SvgDrawing::Failure::Failed;
        refused.refusal = why;
        return refused;
    }
    Decoded result;
    if (prepared->blank) {
        result.image = QImage(prepared->pixels, QImage::Format_ARGB32_Premultiplied);
        if (result.image.isNull()) {
            result.error = QStringLiteral("no memory for the picture");
            return result;
        }
        result.image.fill(Qt::transparent);
        result.blank = true;
        return result;
    }
    const SvgDrawing::Result drawn
        = SvgDrawing::draw(prepared->bytes, prepared->pixels, prepared->pictures, cancelled);
    if (drawn.image.isNull()) {
        result.error = QStringLiteral("the SVG is not drawn: ") + drawn.error;
        result.helper = drawn.helper;
        result.failure = drawn.failure;
        return result;
    }
    if (allTransparent(drawn.image)) {
        result.error = QStringLiteral("the SVG draws nothing");
        result.failure = SvgDrawing::Failure::Failed;
        return result;
    }
    result.image = drawn.image;
    return result;
}

} // namespace

bool looksLikeSvg(const QByteArray &bytes, const QString &src)
{
    const QString lower = src.toLower();
    if (lower.endsWith(QLatin1String(".svg")) || lower.endsWith(QLatin1String(".svgz")))
        return true;
    const QByteArray head = bytes.left(160).toLower();
    return head.contains("<svg") || head.contains("<?xml");
}

int decodeWidth(double logicalWidth, double devicePixelRatio)
{
    const double pixels = std::round(logicalWidth * devicePixelRatio);
    if (!std::isfinite(pixels))
        return kMinDecodeWidth;
    return int(std::clamp(pixels, double(kMinDecodeWidth), double(kMaxDecodeWidth)));
}

Decoded decode(const QByteArray &bytes, bool isSvg, int targetWidth, const Cancelled &cancelled,
               const QList<PicturePage::PictureFile> &pictures)
{
    Decoded result;
    if (isSvg)
        return decodeSvg(bytes, targetWidth, cancelled, pictures);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (targetWidth > 0 && original.isValid() && original.width() > targetWidth) {
        const int height = std::max(1, int(std::round(double(original.height()) * targetWidth
                                                      / original.width())));
        reader.setScaledSize(QSize(targetWidth, height));
    }
    if (!reader.read(&result.image)) {
        result.error = reader.errorString();
        // What the reader made before it failed is no picture (a black box
        // for a picture whose data ends early): none is shown, and why is
        // said as for the pictures of an SVG page.
        result.image = QImage();
        result.pictureRefusal = reader.format().isEmpty() && !ofKindRead(bytes)
            ? PicturePage::Picture::Refusal::KindNotDrawn
            : original.isValid()
                && qint64(original.width()) * original.height() > PicturePage::kMaxPicturePixels
            ? PicturePage::Picture::Refusal::TooLarge
            : PicturePage::Picture::Refusal::Damaged;
    }
    return result;
}

QCoro::Task<std::optional<Decoded>> decodeInBackground(QObject *owner, QByteArray bytes,
                                                       bool isSvg, int targetWidth,
                                                       Cancelled cancelled,
                                                       QList<PicturePage::PictureFile> pictures)
{
    const ClosedBooks::Work counted;
    // Waiting for a drawing process takes a thread but no core: it waits on
    // a pool of its own.
    QThreadPool *pool = isSvg ? &drawingPool() : QThreadPool::globalInstance();
    QFuture<Decoded> work = QtConcurrent::run(
        pool, [bytes = std::move(bytes), isSvg, targetWidth, cancelled = std::move(cancelled),
               pictures = std::move(pictures)]() {
            if ((cancelled && cancelled->load()) || (isSvg && drawingStopped().load()))
                return Decoded();
            return decode(bytes, isSvg, targetWidth, cancelled, pictures);
        });
    OwnedWait::Finished<Decoded> finished(owner, work);
    const bool wentOn = co_await finished;
    if (!wentOn)
        co_return std::nullopt;
    co_return work.result();
}

std::optional<PicturePage::Picture> pagePicture(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    QSize size = reader.size();
    const auto refused = [](PicturePage::Picture::Refusal why) {
        PicturePage::Picture picture;
        picture.refusal = why;
        return picture;
    };
    if (format.startsWith("svg") || (format.isEmpty() && !ofKindRead(bytes)))
        return refused(PicturePage::Picture::Refusal::KindNotDrawn);
    // Of a kind read, but its header cannot be.
    if (format.isEmpty() || !size.isValid())
        return refused(PicturePage::Picture::Refusal::Damaged);
    if (qint64(size.width()) * size.height() > PicturePage::kMaxPicturePixels
        || qint64(size.width()) * size.height() * 4
            > qint64(QImageReader::allocationLimit()) * 1024 * 1024)
        return refused(PicturePage::Picture::Refusal::TooLarge);
    QString suffix = QStringLiteral("png");
    QByteArray data = bytes;
    if (format == "jpeg") {
        suffix = QStringLiteral("jpg");
    } else if (format != "png") {
        reader.setAutoTransform(true);
        QImage image;
        if (!reader.read(&image))
            return refused(PicturePage::Picture::Refusal::Damaged);
        size = image.size();
        data.clear();
        QBuffer png(&data);
        png.open(QIODevice::WriteOnly);
        if (!image.save(&png, "PNG"))
            return refused(PicturePage::Picture::Refusal::Damaged);
    }
    return PicturePage::Picture {data, size, suffix};
}

namespace {

// A picture of the book a page names, as it is handed over beside the page:
// an SVG made ready as a page of its own that names no picture (the helper
// draws it inside the page as it would draw it alone), any other as
// pagePicture() gives it. An SVG that names pictures is of a kind not drawn
// inside a page; one beyond the bounds of a page is too large.
std::optional<PicturePage::Picture> namedPicture(const QByteArray &bytes, const QString &path,
                                                 const Cancelled &cancelled)
{
    if (!looksLikeSvg(bytes, path))
        return pagePicture(bytes);
    PicturePage::PageRefusal why = PicturePage::PageRefusal::None;
    const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
        bytes, path, [](const QString &) { return std::optional<PicturePage::Picture>(); },
        nullptr, cancelled.get(), {}, &why);
    PicturePage::Picture picture;
    if (!prepared)
        picture.refusal = why == PicturePage::PageRefusal::Unreadable
            ? PicturePage::Picture::Refusal::Damaged
            : PicturePage::Picture::Refusal::TooLarge;
    else if (prepared->missingPictures > 0)
        picture.refusal = PicturePage::Picture::Refusal::KindNotDrawn;
    else
        picture.bytes = prepared->bytes;
    picture.suffix = QStringLiteral("svg");
    return picture;
}

// preparedBookSvg() with the pictures looked up in `paths`, which gives the
// index of the book's manifest when first asked.
PicturePage::PreparedSvg preparedWithIndex(const ParsedEpub &book, const QString &src,
                                           const QByteArray &svg, const Cancelled &cancelled,
                                           const std::function<const ManifestPaths &()> &paths)
{
    const EpubAssetRef *record = EpubAssetResolver::findRecord(book, src);
    const QString path = record ? record->fullPath : src;
    QString error;
    PicturePage::PageRefusal refusal = PicturePage::PageRefusal::Unreadable;
    std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
        svg, path,
        [&book, &paths, &cancelled](const QString &picture) {
            const EpubAssetRef *file = paths().find(picture);
            if (!file)
                return std::optional<PicturePage::Picture>();
            std::optional<QByteArray> bytes;
            try {
                bytes = EpubAssetResolver::readFileSync(book, file->fullPath);
            } catch (const std::exception &) {
                return std::optional<PicturePage::Picture>();
            }
            return bytes ? namedPicture(*bytes, file->fullPath, cancelled) : std::nullopt;
        },
        &error, cancelled.get(), pagePicture, &refusal);
    if (prepared)
        return *prepared;
    // Never drawn: it comes back as it was, saying why.
    PicturePage::PreparedSvg unprepared;
    unprepared.bytes = svg;
    unprepared.refusal = refusal;
    if (refusal != PicturePage::PageRefusal::NotWanted)
        Logger::log(QStringLiteral("[EpubV3][Image][Error] Not drawn: href=") + src
                    + QStringLiteral(", error=the SVG is not drawn: ") + error);
    return unprepared;
}

// The indexes of the manifests of the books whose pages are made ready, one
// per book (its manifest does not change once read): made when a page of it
// first names a picture, dropped with the book or when its screen closes.
class ManifestIndexes
{
public:
    std::shared_ptr<const ManifestPaths> of(const std::shared_ptr<const ParsedEpub> &book)
    {
        {
            QMutexLocker locker(&m_mutex);
            if (std::shared_ptr<const ManifestPaths> found = foundLocked(book))
                return found;
        }
        // Made unlocked: pages of other books need not wait for it.
        auto made = std::make_shared<const ManifestPaths>(*book);
        QMutexLocker locker(&m_mutex);
        if (std::shared_ptr<const ManifestPaths> found = foundLocked(book))
            return found;
        m_indexes.push_back({book, book->filePath, made});
        return made;
    }

    void forget(const QString &filePath)
    {
        QMutexLocker locker(&m_mutex);
        std::erase_if(m_indexes, [&filePath](const Indexed &indexed) {
            return indexed.filePath == filePath || indexed.book.expired();
        });
    }

private:
    struct Indexed
    {
        std::weak_ptr<const ParsedEpub> book;
        QString filePath;
        std::shared_ptr<const ManifestPaths> paths;
    };

    std::shared_ptr<const ManifestPaths> foundLocked(const std::shared_ptr<const ParsedEpub> &book)
    {
        std::erase_if(m_indexes, [](const Indexed &indexed) { return indexed.book.expired(); });
        for (const Indexed &indexed : m_indexes) {
            if (indexed.book.lock() == book)
                return indexed.paths;
        }
        return nullptr;
    }

    QMutex m_mutex;
    std::vector<Indexed> m_indexes;
};

ManifestIndexes &manifestIndexes()
{
    static ManifestIndexes indexes;
    return indexes;
}

} // namespace

PicturePage::PreparedSvg preparedBookSvg(const ParsedEpub &book, const QString &src,
                                         const QByteArray &svg, const Cancelled &cancelled)
{
    // Made when the page names a picture of the book, and then only once.
    std::optional<ManifestPaths> paths;
    return preparedWithIndex(book, src, svg, cancelled, [&book, &paths]() -> const ManifestPaths & {
        if (!paths)
            paths.emplace(book);
        return *paths;
    });
}

PicturePage::PreparedSvg preparedBookSvg(const std::shared_ptr<const ParsedEpub> &book,
                                         const QString &src, const QByteArray &svg,
                                         const Cancelled &cancelled)
{
    std::shared_ptr<const ManifestPaths> paths;
    return preparedWithIndex(*book, src, svg, cancelled,
                             [&book, &paths]() -> const ManifestPaths & {
                                 if (!paths)
                                     paths = manifestIndexes().of(book);
                                 return *paths;
                             });
}

int manifestIndexesMade()
{
    return ManifestPaths::s_made.load();
}

QCoro::Task<std::optional<PicturePage::PreparedSvg>>
preparedBookSvgInBackground(QObject *owner, std::shared_ptr<const ParsedEpub> book, QString src,
                            QByteArray svg, Cancelled cancelled)
{
    const ClosedBooks::Work counted;
    QFuture<PicturePage::PreparedSvg> work
        = QtConcurrent::run([book = std::move(book), src = std::move(src), svg = std::move(svg),
                             cancelled = std::move(cancelled)]() {
              if (cancelled && cancelled->load())
                  return PicturePage::PreparedSvg();
              PicturePage::PreparedSvg prepared = preparedBookSvg(book, src, svg, cancelled);
              // Gone meanwhile: its preparation stopped, and no page is given.
              if (cancelled && cancelled->load())
                  return PicturePage::PreparedSvg();
              if (prepared.missingPictures > 0
                  || prepared.refusal != PicturePage::PageRefusal::None)
                  picturesNotShown()->report(book->filePath, src);
              return prepared;
          });
    OwnedWait::Finished<PicturePage::PreparedSvg> finished(owner, work);
    const bool wentOn = co_await finished;
    if (!wentOn)
        co_return std::nullopt;
    co_return work.result();
}

void stopDrawing()
{
    drawingStopped().store(true);
    SvgDrawing::stopAll();
    // Those running end at once, and those queued return as soon as they
    // start: each reports that it has finished, as a task taken off the
    // queue (QThreadPool::clear()) never does, which would leave whoever
    // waits for it waiting.
    drawingPool().waitForDone();
}

void PicturesNotShown::report(const QString &bookFilePath, const QString &src)
{
    QMetaObject::invokeMethod(
        this, [this, bookFilePath, src] { emit notShown(bookFilePath, src); },
        Qt::QueuedConnection);
}

PicturesNotShown *picturesNotShown()
{
    static PicturesNotShown *instance = [] {
        auto *pictures = new PicturesNotShown;
        if (QCoreApplication *app = QCoreApplication::instance())
            pictures->moveToThread(app->thread());
        return pictures;
    }();
    return instance;
}

QColor transparencyBacking(const QImage &image)
{
    if (!image.hasAlphaChannel() || !ActiveTheme::scheme().isDark())
        return {};
    // A soft white: black lines on it read as on paper, without the glare
    // of pure white on a dark screen.
    return QColor(0xF2, 0xF2, 0xEF);
}

void drawPicture(QPainter &painter, const QRectF &target, const QImage &image)
{
    const QColor backing = transparencyBacking(image);
    if (backing.isValid())
        painter.fillRect(target, backing);
    painter.drawImage(target, image);
}

ClosedBooks::Work::Work()
{
    closedBooks()->m_running.fetch_add(1);
}

ClosedBooks::Work::~Work()
{
    closedBooks()->workEnded();
}

void ClosedBooks::workEnded()
{
    if (m_running.fetch_sub(1) == 1 && m_pending.load()) {
        // On the UI thread, after whoever waited for this work has dropped
        // its result.
        QMetaObject::invokeMethod(this, &ClosedBooks::giveBackIfIdle, Qt::QueuedConnection);
    }
}

void ClosedBooks::bookClosed(const QString &filePath)
{
    if (!filePath.isEmpty() && !m_closedFiles.contains(filePath))
        m_closedFiles.append(filePath);
    m_pending.store(true);
    QMetaObject::invokeMethod(this, &ClosedBooks::giveBackIfIdle, Qt::QueuedConnection);
}

void ClosedBooks::giveBackIfIdle()
{
    if (m_running.load() > 0 || !m_pending.exchange(false))
        return; // the last work to end comes back here
    // Work that ran on after its screen closed may have read the book again.
    for (const QString &file : std::as_const(m_closedFiles)) {
        EpubAssetResolver::clearBook(file);
        manifestIndexes().forget(file);
    }
    m_closedFiles.clear();
    // The helpers kept ready for its SVG pages hold memory of their own.
    SvgDrawing::endReadyHelpers();
    // Pages of the closed book may still be laid out on the shared pool:
    // their memory is freed once that work has ended too, so the memory goes
    // back after it, from a thread of its own that waits for it.
    static QThreadPool giving;
    giving.setMaxThreadCount(1);
    QPointer<ClosedBooks> self(this);
    giving.start([self] {
        QThreadPool::globalInstance()->waitForDone();
        giveBackFreedMemory();
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self)
                emit self->memoryGivenBack();
        }, Qt::QueuedConnection);
    });
}

ClosedBooks *closedBooks()
{
    static ClosedBooks *instance = [] {
#if defined(__GLIBC__)
        // Pictures, prepared pages and the drawings read back are large
        // blocks, made and freed on worker threads. Taken from the system
        // each on its own, they go back to it when freed; left to the
        // allocator's adaptive threshold they end up in the workers' arenas,
        // whose free tops no trim gives back.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
        auto *books = new ClosedBooks;
        // Its calls are queued to the UI thread, whichever thread made it.
        if (QCoreApplication *app = QCoreApplication::instance())
            books->moveToThread(app->thread());
        return books;
    }();
    return instance;
}

} // namespace ImageDecoding
