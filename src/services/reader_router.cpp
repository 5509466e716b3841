/*
 * Opens a book by logging the event, choosing a reader from the format and, for a PDF, following
 * the choice remembered in two preferences per book. A PDF without a usable choice leads to a
 * dialog, then to the PDF reader or to a conversion whose EPUB path is stored for later openings.
 * The work is done in coroutines that can outlast the calling screen, so the host is asked whether
 * it is still mounted before a reader, dialog or notice is shown after a wait. The stored mode and
 * path belong together and are removed together.
 */
#include "services/reader_router.h"

#include "l10n/app_localizations.h"
#include "services/event_log.h"
#include "storage/preference_store.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QFileInfo>
#include <QJsonValue>

namespace {

// These strings are the values written to the preferences. Changing one makes choices stored
// earlier unrecognised, and openPdfBook() would then ask again.
const QString kModePdf = QStringLiteral("pdf");
const QString kModeEpubText = QStringLiteral("epubText");
const QString kModeEpubImages = QStringLiteral("epubImages");

// An unset or unknown mode counts as not EPUB. Text and page-image conversions open the same way,
// so callers need no finer distinction.
bool isEpubMode(const std::optional<QString> &mode)
{
    return mode && (*mode == kModeEpubText || *mode == kModeEpubImages);
}

QString modeName(PdfToEpubMode mode)
{
    return mode == PdfToEpubMode::pageImages ? kModeEpubImages : kModeEpubText;
}

// A named request: GCC mis-destroys brace-initialised temporaries inside
// co_await expressions.
QCoro::Task<void> pushEpub(ReaderRouterHost &host, const Book &book,
                           const std::optional<QString> &jumpToCfi,
                           const std::optional<double> &jumpToProgress,
                           std::optional<QString> override)
{
    ReaderRouterHost::EpubOpenRequest request;
    request.book = book;
    request.jumpToCfi = jumpToCfi;
    request.jumpToProgress = jumpToProgress;
    // The request still carries the original book. For a converted PDF only this override names
    // the EPUB to read; for a real EPUB it stays empty.
    request.bookFilePathOverride = std::move(override);
    co_await host.pushEpubReader(std::move(request));
}

} // namespace

ReaderRouter::ReaderRouter(PreferenceStore &preferences, EventLog &events, PdfCompiler compiler)
    : m_preferences(preferences), m_events(events), m_compiler(std::move(compiler))
{
    // An empty std::function would throw when called, so the default is filled in here and
    // convertPdfBookToEpub() can call `m_compiler` without a check.
    if (!m_compiler) {
        m_compiler = [](QString path, QString title, QString author, PdfToEpubMode mode) {
            return UnifiedEpubCompiler::compilePdf(std::move(path), std::move(title),
                                                   std::move(author), mode);
        };
    }
}

// Ids from 1 up count as stored: id 7 gives "id_7" and the key "pdf_open_mode_id_7". A book with
// id 0 is keyed by its path, so the same file under another path has separate preferences.
QString ReaderRouter::pdfPreferenceSuffix(const Book &book)
{
    if (book.id >= 1)
        return QStringLiteral("id_") + QString::number(book.id);
    return QString::fromLatin1(book.filePath.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

bool ReaderRouter::libraryFileExists(const QString &storedPath)
{
    if (storedPath.isEmpty())
        return false;
    // The stored path is resolved through StorageHelper before the test. A directory does not
    // count, because isFile() is required.
    return QFileInfo(StorageHelper::getAbsolutePath(storedPath)).isFile();
}

void ReaderRouter::removePdfKeys(const QString &suffix)
{
    m_preferences.remove(kPdfOpenModePrefix + suffix);
    m_preferences.remove(kPdfConvertedEpubPrefix + suffix);
}

QCoro::Task<void> ReaderRouter::logEvent(const QString &type, QJsonObject metadata, const Book &book)
{
    // Uses the same threshold as pdfPreferenceSuffix(): a book with an id below 1 is logged
    // without an id.
    const std::optional<qint64> bookId = book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt;
    co_await m_events.log(type, std::move(metadata), bookId);
}

QCoro::Task<void> ReaderRouter::openBook(ReaderRouterHost &host, Book book,
                                         std::optional<QString> jumpToCfi,
                                         std::optional<double> jumpToProgress)
{
    const QString format = book.format.toLower();
    QJsonObject metadata;
    metadata.insert(QStringLiteral("title"), book.title);
    metadata.insert(QStringLiteral("format"), book.format);
    // An absent progress is written as an explicit null, so the key is present in every
    // "book.opened" event.
    metadata.insert(QStringLiteral("jump_to_progress"),
                    jumpToProgress ? QJsonValue(*jumpToProgress) : QJsonValue(QJsonValue::Null));
    metadata.insert(QStringLiteral("has_jump_to_cfi"), jumpToCfi.has_value() && !jumpToCfi->isEmpty());
    // Logged before the format is examined, so a book whose format matches no branch below is
    // recorded too, although no reader opens. The screen may close during this wait, hence the
    // mounted checks that follow.
    co_await logEvent(QStringLiteral("book.opened"), metadata, book);

    if (format == QLatin1String("epub")) {
        if (host.isMounted())
            co_await pushEpub(host, book, jumpToCfi, jumpToProgress, std::nullopt);
    } else if (format == QLatin1String("pdf")) {
        co_await openPdfBook(host, book, jumpToCfi, jumpToProgress);
    } else if (format == QLatin1String("png") || format == QLatin1String("jpg")
               || format == QLatin1String("jpeg") || format == QLatin1String("gallery")) {
        if (host.isMounted())
            co_await host.pushImageReader(book, jumpToProgress);
    }
}

QCoro::Task<void> ReaderRouter::openPdfBook(ReaderRouterHost &host, Book book,
                                            std::optional<QString> jumpToCfi,
                                            std::optional<double> jumpToProgress)
{
    if (!host.isMounted())
        co_return;
    const QString suffix = pdfPreferenceSuffix(book);
    const std::optional<QString> mode = m_preferences.getString(kPdfOpenModePrefix + suffix);
    const std::optional<QString> converted = m_preferences.getString(kPdfConvertedEpubPrefix + suffix);

    // An unset mode compares unequal to any string, so a first opening passes both mode tests and
    // reaches the dialog.
    if (mode == kModePdf) {
        co_await host.pushPdfReader(book, jumpToProgress);
        co_return;
    }
    if (isEpubMode(mode)) {
        if (converted && libraryFileExists(*converted)) {
            if (host.isMounted())
                co_await pushEpub(host, book, jumpToCfi, jumpToProgress, *converted);
            co_return;
        }
        // The mode promises an EPUB that is missing or has no stored path. Dropping both keys
        // makes the book count as undecided, and the dialog below asks again.
        removePdfKeys(suffix);
    }

    if (!host.isMounted())
        co_return;
    const std::optional<ReaderRouterHost::PdfOpenChoice> choice = co_await host.showPdfOpenChoiceDialog();
    // Dismissing the dialog stores nothing, so the next opening asks again.
    if (!choice)
        co_return;
    if (*choice == ReaderRouterHost::PdfOpenChoice::keepPdf) {
        // Stored before the awaited log call and the mounted check, so the choice holds even if
        // the screen closes in between.
        m_preferences.setString(kPdfOpenModePrefix + suffix, kModePdf);
        QJsonObject metadata;
        metadata.insert(QStringLiteral("mode"), kModePdf);
        metadata.insert(QStringLiteral("title"), book.title);
        co_await logEvent(QStringLiteral("pdf.open_mode_selected"), metadata, book);
        if (host.isMounted())
            co_await host.pushPdfReader(book, jumpToProgress);
        co_return;
    }
    if (host.isMounted())
        co_await convertPdfBookToEpub(host, book, jumpToCfi, jumpToProgress, true);
}

QCoro::Task<bool> ReaderRouter::convertPdfBookToEpub(ReaderRouterHost &host, Book book,
                                                     std::optional<QString> jumpToCfi,
                                                     std::optional<double> jumpToProgress,
                                                     bool openAfterConvert)
{
    const AppLocalizations &l10n = host.localizations();
    const QString switchedNotice = l10n.pick(u"Will open as EPUB from now on", u"已切换为 EPUB 打开");
    const QString suffix = pdfPreferenceSuffix(book);
    const std::optional<QString> mode = m_preferences.getString(kPdfOpenModePrefix + suffix);
    const std::optional<QString> converted = m_preferences.getString(kPdfConvertedEpubPrefix + suffix);
    const bool convertedExists = converted && libraryFileExists(*converted);

    // No dialog or compiler runs in this branch. A book set to "pdf" is switched to "epubText"
    // whichever kind of conversion produced the file; both EPUB modes open alike.
    if (convertedExists) {
        // Reuse an earlier conversion; a mode that lost track of it is repaired.
        if (!isEpubMode(mode))
            m_preferences.setString(kPdfOpenModePrefix + suffix, kModeEpubText);
        if (openAfterConvert && host.isMounted())
            co_await pushEpub(host, book, jumpToCfi, jumpToProgress, *converted);
        else if (host.isMounted())
            host.showNotice(switchedNotice);
        co_return true;
    }

    if (!host.isMounted())
        co_return false;
    const std::optional<PdfToEpubMode> chosen = co_await host.showPdfEpubModeDialog();
    if (!chosen)
        co_return false;
    if (!host.isMounted())
        co_return false;

    // From here both the catch block and the normal path must close this dialog, since the user
    // cannot.
    host.showBlockingLoadingDialog(l10n.pick(u"Converting PDF to EPUB…", u"正在转换 PDF 为 EPUB…"));
    QString generated;
    try {
        const CompiledPublication publication =
            co_await m_compiler(StorageHelper::getAbsolutePath(book.filePath), book.title,
                                book.author, *chosen);
        generated = publication.epubPath;
        // Both keys are written only after the compiler has returned, so a failed compilation
        // leaves the earlier choice untouched.
        m_preferences.setString(kPdfOpenModePrefix + suffix, modeName(*chosen));
        m_preferences.setString(kPdfConvertedEpubPrefix + suffix, generated);
        QJsonObject metadata;
        metadata.insert(QStringLiteral("title"), book.title);
        metadata.insert(QStringLiteral("mode"), modeName(*chosen));
        metadata.insert(QStringLiteral("generated_epub_path"), generated);
        // C++ forbids co_await inside a handler, so the catch block below uses plain calls only.
        co_await logEvent(QStringLiteral("pdf.converted"), metadata, book);
    } catch (const std::exception &error) {
        // The dialog is the router's own: it goes whether or not the caller
        // is still there.
        host.closeBlockingLoadingDialog();
        Logger::log(QStringLiteral("[Reader][PDF][Error] Convert to EPUB failed: ") + errorText(error));
        if (host.isMounted())
            host.showNotice(l10n.pick(u"Failed to convert PDF to EPUB: ", u"PDF 转 EPUB 失败：")
                            + errorText(error));
        co_return false;
    }
    host.closeBlockingLoadingDialog();
    Logger::log(QStringLiteral("[Reader][PDF] Converted to EPUB: path=") + generated);
    // The conversion is stored: report it even when the caller went away.
    if (!host.isMounted())
        co_return true;
    if (openAfterConvert)
        co_await pushEpub(host, book, jumpToCfi, jumpToProgress, generated);
    else
        host.showNotice(switchedNotice);
    co_return true;
}

// More than a query: when a path is stored but its file is gone, both keys are removed, including
// a remembered "pdf" mode, and the next opening asks again. With no stored path nothing is
// changed.
bool ReaderRouter::hasConvertedPdfEpub(const Book &book)
{
    if (book.format.toLower() != QLatin1String("pdf"))
        return false;
    const QString suffix = pdfPreferenceSuffix(book);
    const std::optional<QString> converted = m_preferences.getString(kPdfConvertedEpubPrefix + suffix);
    if (!converted || converted->isEmpty())
        return false;
    if (libraryFileExists(*converted))
        return true;
    removePdfKeys(suffix);
    return false;
}
