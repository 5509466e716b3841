/*
 * Recognises the text on the pictures of image books and stores one ImageOcrPage per picture.
 * recognizeBook is the core: it claims the program-wide job flag, asks the platform for its
 * capability, then takes picture after picture from a "processing" row to a "succeeded" or
 * "failed" one. A content key per page lets a repeated job skip finished work.
 * recognizeBookBestEffort drives that generator to its end for callers who don't follow progress,
 * and the load methods read back what was stored.
 */
#include "services/image_ocr_service.h"

#include "storage/data_repository.h"
#include "utils/file_fingerprint.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

namespace {

// One job at a time in the whole program, whichever service instance runs it.
bool g_jobRunning = false;

// Holds the program-wide flag for as long as it lives, so returning, throwing or destroying the
// coroutine releases it. Copying is forbidden because the copy's destructor would clear the flag
// while the job still runs. The flag is a plain bool without locking, so jobs have to run on one
// thread.
struct JobFlag
{
    JobFlag() { g_jobRunning = true; }
    ~JobFlag() { g_jobRunning = false; }
    JobFlag(const JobFlag &) = delete;
    JobFlag &operator=(const JobFlag &) = delete;
};

const QStringList kDefaultHints = {QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"),
                                   QStringLiteral("en-US")};

QString orDashes(const std::optional<QString> &text)
{
    return text ? *text : QStringLiteral("--");
}

QString hintsJson(const QStringList &hints)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(hints)).toJson(QJsonDocument::Compact));
}

// Needs a non-null pointer, since rethrowing a null one is undefined; both callers test it first.
// A thrown QString is not a std::exception and needs its own handler to keep its text.
QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (const QString &text) {
        return text;
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace

ImageOcrService::ImageOcrService(DataRepository &repository, NativeOcrPlatform &platform)
    : m_repository(repository)
    , m_platform(platform)
{
}

bool ImageOcrService::isJobRunning()
{
    return g_jobRunning;
}

bool ImageOcrService::isImagePath(const QString &path)
{
    static const QStringList extensions = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                           QStringLiteral(".jpeg"), QStringLiteral(".webp"),
                                           QStringLiteral(".bmp"), QStringLiteral(".gif")};
    // Judges by the name alone: "scan.JPG" passes through its lower-cased ending ".jpg", and a
    // name without a dot is no image.
    const int dot = int(path.lastIndexOf(u'.'));
    if (dot < 0)
        return false;
    return extensions.contains(path.mid(dot).toLower());
}

bool ImageOcrService::isImageBook(const Book &book)
{
    // An empty list has to be refused here, because the loop below would accept it. A book of
    // format "gallery" is refused too, until compileBookAsEpub has turned it into an EPUB that
    // keeps its pictures as file paths.
    if (book.format.toLower() != u"epub" || book.filePaths.isEmpty())
        return false;
    for (const QString &path : book.filePaths) {
        if (!isImagePath(path))
            return false;
    }
    return true;
}

QStringList ImageOcrService::defaultLanguageHints(const NativeOcrAvailability &availability)
{
    const QStringList &supported = availability.supportedLanguages;
    if (supported.isEmpty())
        return kDefaultHints;
    // Keeps the order of kDefaultHints: for supported "en-US", "fr-FR" and "zh-Hans" the result is
    // "zh-Hans", "en-US". If none of the defaults is supported, the platform's own list is used
    // whole.
    QStringList hints;
    for (const QString &hint : kDefaultHints) {
        if (supported.contains(hint))
            hints << hint;
    }
    return hints.isEmpty() ? supported : hints;
}

QCoro::Task<NativeOcrAvailability> ImageOcrService::getCapability()
{
    // A copy on purpose: QCoro's co_return moves from a non-const lvalue,
    // which would empty the cached answer.
    if (m_availability)
        co_return NativeOcrAvailability(*m_availability);
    QCoro::Task<NativeOcrAvailability> ask = m_platform.getAvailability();
    const NativeOcrAvailability availability = co_await ask;
    // Remembered for the life of this service, a negative answer included. If the platform call
    // throws, nothing is stored and the next call asks again.
    m_availability = availability;
    Logger::log(QStringLiteral("[ImageOCR][Capability] available=%1, engine=%2, reason=%3")
                    .arg(availability.available ? QStringLiteral("true") : QStringLiteral("false"),
                         orDashes(availability.engine), orDashes(availability.unavailableReason)));
    co_return availability;
}

// Writes a row for each picture, so that readers find a reason instead of no result. The status
// "unsupported" is not one that recognizeBook skips, so a later job with a working engine still
// processes these pages.
QCoro::Task<> ImageOcrService::markUnsupported(Book book, NativeOcrAvailability availability)
{
    QList<ImageOcrPage> pages;
    for (int i = 0; i < book.filePaths.size(); ++i) {
        ImageOcrPage page;
        page.id = -1;
        page.bookId = book.id;
        page.pageIndex = i;
        page.contentKey = QStringLiteral("ocr:%1:%2:unsupported").arg(book.id).arg(i);
        page.imageRelativePath = book.filePaths[i];
        page.imageFingerprint = QString();
        page.status = QStringLiteral("unsupported");
        page.engine = availability.engine.value_or(QString());
        page.engineVersion = availability.engineVersion.value_or(QString());
        page.languageHintsJson = QStringLiteral("[]");
        page.errorCode = availability.unavailableReason.value_or(QStringLiteral("unsupported"));
        page.errorMessage = availability.unavailableReason;
        page.createdAt = Timestamp::now();
        pages << page;
    }
    QCoro::Task<> save = m_repository.saveImageOcrPages(pages);
    co_await save;
    Logger::log(QStringLiteral("[ImageOCR][Capability] Marked unsupported: bookId=%1, reason=%2")
                    .arg(book.id)
                    .arg(orDashes(availability.unavailableReason)));
}

// As a generator it advances only while the listener asks for the next value, and it holds the job
// flag while paused at a yield. The yielded values are default-constructed signals without page
// data; the stored pages carry the results. A book with 2 pictures gives 4 signals on an available
// engine: one at the start, one for each page and one at the end.
QCoro::AsyncGenerator<ImageOcrProgress> ImageOcrService::recognizeBook(Book book, bool force)
{
    if (!isImageBook(book)) {
        Logger::log(QStringLiteral("[ImageOCR][Job] Skip non-image book: bookId=%1, format=%2")
                        .arg(book.id)
                        .arg(book.format));
        co_return;
    }
    // No wait lies between this test and taking the flag below, so two jobs started on the same
    // thread cannot both get past it.
    if (g_jobRunning) {
        Logger::log(
            QStringLiteral("[ImageOCR][Job] Skip because another OCR job is active: bookId=%1")
                .arg(book.id));
        co_return;
    }
    // Taken before the first wait; released however the job ends, also when
    // the listener drops the stream.
    const JobFlag job;

    QCoro::Task<NativeOcrAvailability> capability = getCapability();
    const NativeOcrAvailability availability = co_await capability;
    if (!availability.available) {
        QCoro::Task<> mark = markUnsupported(book, availability);
        co_await mark;
        co_yield ImageOcrProgress{};
        co_return;
    }

    const qsizetype total = book.filePaths.size();
    co_yield ImageOcrProgress{};
    const QString engine = availability.engine.value_or(QStringLiteral("native_ocr"));
    const QString engineVersion = availability.engineVersion.value_or(QString());
    const QStringList hints = defaultLanguageHints(availability);

    for (qsizetype i = 0; i < book.filePaths.size(); ++i) {
        const QString path = book.filePaths[i];
        if (!isImagePath(path))
            continue;
        const QString absolute = StorageHelper::getAbsolutePath(path);
        // This step, the lookup and the "processing" save lie outside the try below: an error in
        // them ends the whole job, while pages already stored stay.
        QCoro::Task<QString> fingerprintTask = FileFingerprint::generate(absolute);
        const QString fingerprint = co_await fingerprintTask;
        // Names everything the result depends on, for example "ocr:7:0:f:e:1:zh-Hans,en-US" for
        // book 7, picture 0. A changed picture, engine, version or hint list gives another key,
        // and the page is recognised again. The four strings go into one arg call, so a percent
        // sequence inside one of them is not taken for a placeholder.
        const QString contentKey = QStringLiteral("ocr:%1:%2:%3:%4:%5:%6")
                                       .arg(book.id)
                                       .arg(i)
                                       .arg(fingerprint, engine, engineVersion,
                                            hints.join(u','));

        QCoro::Task<std::optional<ImageOcrPage>> lookup = m_repository.getImageOcrPage(book.id, i);
        const std::optional<ImageOcrPage> existing = co_await lookup;
        // Failed pages are skipped as well, so trying them again with the same key takes force. A
        // row left at "processing" by an interrupted job is not skipped.
        if (!force && existing && existing->contentKey == contentKey
            && (existing->status == u"succeeded" || existing->status == u"failed")) {
            co_yield ImageOcrProgress{};
            continue;
        }

        ImageOcrPage page;
        // A page recognised again keeps its id and, below, its creation time; -1 marks a page that
        // has no row yet.
        page.id = existing ? existing->id : -1;
        page.bookId = book.id;
        page.pageIndex = i;
        page.contentKey = contentKey;
        page.imageRelativePath = path;
        page.imageFingerprint = fingerprint;
        page.status = QStringLiteral("processing");
        page.engine = engine;
        page.engineVersion = engineVersion;
        page.languageHintsJson = hintsJson(hints);
        page.text = QString();
        page.blocksJson = QStringLiteral("[]");
        page.averageConfidence = 0;
        page.lowConfidenceLineCount = 0;
        page.errorCode.reset();
        page.errorMessage.reset();
        page.createdAt = existing ? existing->createdAt : Timestamp::now();
        // Stored before recognition starts, with text and blocks emptied, so results of an earlier
        // run do not stand beside the new content key.
        QCoro::Task<> saveProcessing = m_repository.saveImageOcrPage(page);
        co_await saveProcessing;

        // co_await is not allowed inside a catch handler, so the error is kept here and the failed
        // row is saved after the handler has ended.
        std::exception_ptr failure;
        try {
            QCoro::Task<NativeOcrPageResult> recognition = m_platform.recognizeImage(absolute, hints);
            const NativeOcrPageResult result = co_await recognition;
            page.status = QStringLiteral("succeeded");
            page.text = result.text;
            page.blocksJson = NativeOcrTextBlock::listToJson(result.blocks);
            page.averageConfidence = result.averageConfidence;
            page.lowConfidenceLineCount = result.lowConfidenceLineCount;
            page.errorCode.reset();
            page.errorMessage.reset();
            // An error in this save is caught like a recognition error: the page is then stored as
            // "failed" and the job goes on with the next picture.
            QCoro::Task<> saveSuccess = m_repository.saveImageOcrPage(page);
            co_await saveSuccess;
            Logger::log(QStringLiteral("[ImageOCR][Page] Succeeded: bookId=%1, page=%2/%3, "
                                       "chars=%4, confidence=%5")
                            .arg(book.id)
                            .arg(i + 1)
                            .arg(total)
                            .arg(result.text.size())
                            .arg(QString::number(result.averageConfidence, 'f', 2)));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const QString message = failureText(failure);
            page.status = QStringLiteral("failed");
            page.errorCode = QStringLiteral("recognition_failed");
            page.errorMessage = message;
            QCoro::Task<> saveFailure = m_repository.saveImageOcrPage(page);
            co_await saveFailure;
            Logger::log(QStringLiteral("[ImageOCR][Error] Page failed: bookId=%1, page=%2/%3, "
                                       "error=%4")
                            .arg(book.id)
                            .arg(i + 1)
                            .arg(total)
                            .arg(message));
        }
        co_yield ImageOcrProgress{};
    }

    // The completion line below is logged only if the listener asks once more after this signal.
    co_yield ImageOcrProgress{};
    Logger::log(QStringLiteral("[ImageOCR][Job] Completed: bookId=%1, pages=%2")
                    .arg(book.id)
                    .arg(total));
}

// Finishes normally even if the job was skipped or broke off, so callers learn of a failure only
// through the log or the stored pages.
QCoro::Task<> ImageOcrService::recognizeBookBestEffort(Book book, bool force)
{
    // Copied first because the book is moved into the job and can't be asked for its id
    // afterwards.
    const qint64 bookId = book.id;
    std::exception_ptr failure;
    try {
        QCoro::AsyncGenerator<ImageOcrProgress> job = recognizeBook(std::move(book), force);
        auto it = co_await job.begin();
        while (it != job.end()) {
            // Incrementing gives an awaitable; waiting for it lets the job run to its next signal,
            // or to its end, where the iterator equals end(). Errors of the job come out of these
            // waits.
            auto next = ++it;
            co_await next;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        Logger::log(QStringLiteral("[ImageOCR][Error] Job failed: bookId=%1, error=%2")
                        .arg(bookId)
                        .arg(failureText(failure)));
}

// Hands back the row whatever its status, so look at the status before using the text.
QCoro::Task<std::optional<ImageOcrPage>> ImageOcrService::loadPageOcr(Book book, qint64 pageIndex)
{
    QCoro::Task<std::optional<ImageOcrPage>> lookup = m_repository.getImageOcrPage(book.id, pageIndex);
    co_return co_await lookup;
}

// Returns rows of every status; ImageOcrSearchService::search can take the list as it is, since it
// filters and sorts by itself.
QCoro::Task<QList<ImageOcrPage>> ImageOcrService::loadBookOcrPages(qint64 bookId)
{
    QCoro::Task<QList<ImageOcrPage>> pages = m_repository.getImageOcrPagesByBook(bookId);
    co_return co_await pages;
}
