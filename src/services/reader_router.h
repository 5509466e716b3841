#pragma once

#include "models/book.h"
#include "utils/unified_epub_compiler.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppLocalizations;
class EventLog;
class PreferenceStore;

// What the router asks of the screen it was called from. The widget side
// (screens/readers/reader_router_host) shows the dialogs and pushes the
// reading screens onto the caller's Navigator; tests use a fake.
class ReaderRouterHost
{
public:
    enum class PdfOpenChoice { keepPdf, convertToEpub };

    struct EpubOpenRequest
    {
        Book book;
        std::optional<QString> jumpToCfi;
        std::optional<double> jumpToProgress;
        std::optional<QString> bookFilePathOverride;
    };

    virtual ~ReaderRouterHost() = default;

    // False once the calling screen has gone away; checked after every await.
    virtual bool isMounted() const = 0;
    virtual const AppLocalizations &localizations() const = 0;

    // None: dismissed or "Cancel".
    virtual QCoro::Task<std::optional<PdfOpenChoice>> showPdfOpenChoiceDialog() = 0;
    // None: dismissed.
    virtual QCoro::Task<std::optional<PdfToEpubMode>> showPdfEpubModeDialog() = 0;
    // A progress dialog the user cannot dismiss; stays until closed.
    virtual void showBlockingLoadingDialog(const QString &message) = 0;
    virtual void closeBlockingLoadingDialog() = 0;
    virtual void showNotice(const QString &text) = 0;

    // Each push completes when the pushed screen has been closed.
    virtual QCoro::Task<void> pushEpubReader(EpubOpenRequest request) = 0;
    virtual QCoro::Task<void> pushPdfReader(Book book, std::optional<double> jumpToProgress) = 0;
    virtual QCoro::Task<void> pushImageReader(Book book, std::optional<double> jumpToProgress) = 0;
};

// The one way to open a book: records "book.opened", then picks the reading
// screen by format and runs the PDF open-mode flow (read as PDF, or convert
// once to EPUB and read that from then on). What it remembers per PDF book
// lives in two preferences, "pdf_open_mode_" and "pdf_converted_epub_" plus
// the book's suffix.
class ReaderRouter
{
public:
    using PdfCompiler = std::function<QCoro::Task<CompiledPublication>(
        QString absolutePath, QString title, QString author, PdfToEpubMode mode)>;

    static inline const QString kPdfOpenModePrefix = QStringLiteral("pdf_open_mode_");
    static inline const QString kPdfConvertedEpubPrefix = QStringLiteral("pdf_converted_epub_");

    // `compiler` defaults to UnifiedEpubCompiler::compilePdf.
    ReaderRouter(PreferenceStore &preferences, EventLog &events, PdfCompiler compiler = {});

    QCoro::Task<void> openBook(ReaderRouterHost &host, Book book,
                               std::optional<QString> jumpToCfi = std::nullopt,
                               std::optional<double> jumpToProgress = std::nullopt);

    // True when a converted EPUB exists afterwards (reused or new); false when
    // the user cancelled or the conversion failed, or when the caller went
    // away before anything was converted.
    QCoro::Task<bool> convertPdfBookToEpub(ReaderRouterHost &host, Book book,
                                           std::optional<QString> jumpToCfi = std::nullopt,
                                           std::optional<double> jumpToProgress = std::nullopt,
                                           bool openAfterConvert = false);

    bool hasConvertedPdfEpub(const Book &book);

    // "id_<id>" for a stored book, else the padded URL-safe Base64 of its path.
    static QString pdfPreferenceSuffix(const Book &book);
    static bool libraryFileExists(const QString &storedPath);

private:
    QCoro::Task<void> openPdfBook(ReaderRouterHost &host, Book book,
                                  std::optional<QString> jumpToCfi,
                                  std::optional<double> jumpToProgress);
    QCoro::Task<void> logEvent(const QString &type, QJsonObject metadata, const Book &book);
    void removePdfKeys(const QString &suffix);

    PreferenceStore &m_preferences;
    EventLog &m_events;
    PdfCompiler m_compiler;
};
