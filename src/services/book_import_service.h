#pragma once

#include "models/book.h"
#include "utils/app_error.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

#include <pugixml.hpp>

class EpubArchive;

// A cover reference found in an EPUB package.
struct ResolvedEpubCoverRef
{
    QString href; // as written in the document, trimmed
    QString archivePath; // the archive entry, POSIX-normalised
    std::optional<QString> mediaType;

    bool operator==(const ResolvedEpubCoverRef &) const = default;
};

class AppLocalizations;

// The optional arguments of buildImportedBook; name the ones you set:
// buildImportedBook(ext, path, title, {.author = ..., .onProgress = ...}).
struct BookImportOptions
{
    QString author = QStringLiteral("未知");
    QString importSourceType = QStringLiteral("manual"); // "auto_scan", "remote_catalog"
    // Receives a status text before each step (and the TXT compiler's own),
    // in the language of `l10n` (Chinese where none is given).
    std::function<void(const QString &)> onProgress = {};
    // Receives, in the same language, what the reader should know of an
    // import that went through: a text read with damaged bytes.
    std::function<void(const QString &)> onNote = {};
    const AppLocalizations *l10n = nullptr;
    std::optional<QString> sourceFingerprint = std::nullopt;
    std::optional<QString> sourceOriginalPath = std::nullopt; // path or address before import
};

// A file that the reader could not open (an EPUB whose package does not
// open or that has no chapter to show, a file named .pdf that is no PDF, a
// folder named like a book, an empty or absent file); nothing of it was
// stored.
class UnreadableBookError : public AppError
{
public:
    // Also (english, chinese): a refusal said in both interface languages.
    using AppError::AppError;

    // The refusal in the interface language (the English where it has no
    // Chinese).
    QString messageIn(const AppLocalizations &l10n) const;
};

// The text a user is shown for a failed import: a refusal, or any failure
// worded in both languages (a compiler's, the picture check's), in the
// interface language; any other failure's own text.
QString importFailureText(const std::exception &error, const AppLocalizations &l10n);

// Turns a file from outside into a new, unsaved Book whose content lies in the
// library folder and whose cover lies in the covers folder. TXT and DOCX are
// compiled to EPUB (only the EPUB is stored); EPUB, PDF and anything else are
// copied. An EPUB is opened with the reader's package parser first and
// refused (UnreadableBookError) when its package does not open, it has no
// chapter to show or none of its chapters is in the archive (one that is
// missing while others are there reads as a page saying so); a PDF is
// opened with the PDF engine and refused when it is none. It
// stores nothing, checks no duplicates and raises no signal: the callers do
// what they need of that.
//
// Runs on the UI thread; file work and the EPUB cover search go to the thread
// pool. Failures of compiling, copying or cover generation reach the caller
// as exceptions (AppError and its kin); a failed cover extraction only falls
// back to a generated cover.
class BookImportService
{
public:
    // extension: without the dot, any case. path: absolute source path, read
    // or copied, never changed. title: stored as given.
    static QCoro::Task<Book> buildImportedBook(QString extension, QString path, QString title,
                                               BookImportOptions options = {});

    // Extraction of an EPUB's own cover image into the covers folder: the
    // stored path ("covers/cover_<ms><ext>") or none. Never throws; failures
    // are logged as "[Import][Cover] Cover extraction failed: ...".
    static QCoro::Task<std::optional<QString>> tryExtractEpubCover(QString epubPath);

    // The cover found in an EPUB file, read synchronously (any thread).
    struct FoundEpubCover
    {
        QString archivePath;
        QByteArray bytes;
        QString extension; // ".jpg", ".png", ...
    };
    // None when the package names no usable cover; throws EpubError when the
    // file is unreadable, not a ZIP archive or its XML is malformed.
    static std::optional<FoundEpubCover> findEpubCover(const QString &epubPath);

    // The cover search, in order: EPUB 2 metadata, EPUB 3 "cover-image",
    // the guide's cover page, then a heuristic on manifest items.
    static std::optional<ResolvedEpubCoverRef> resolveEpubCoverRef(const EpubArchive &archive);
    static std::optional<QString> findOpfPath(const EpubArchive &archive);
    static std::optional<ResolvedEpubCoverRef> findEpub2CoverRef(const pugi::xml_document &opf,
                                                                 const QString &packageDir);
    static std::optional<ResolvedEpubCoverRef> findEpub3CoverRef(const pugi::xml_document &opf,
                                                                 const QString &packageDir);
    static std::optional<ResolvedEpubCoverRef> findGuideCoverPageRef(const pugi::xml_document &opf,
                                                                     const QString &packageDir);
    static std::optional<ResolvedEpubCoverRef> findHeuristicCoverRef(const pugi::xml_document &opf,
                                                                     const QString &packageDir);
    static std::optional<ResolvedEpubCoverRef>
    resolveCoverImageFromDocument(const EpubArchive &archive, const QString &pagePath,
                                  const std::optional<QString> &mediaType);
    static std::optional<ResolvedEpubCoverRef>
    locateExistingCoverRef(const EpubArchive &archive, const ResolvedEpubCoverRef &ref);
    // Tolerant lookup: the first file entry whose normalised name equals the
    // wanted path, equals it ignoring case, or ends with "/" + it.
    static std::optional<int> findArchiveFile(const EpubArchive &archive, const QString &wanted);
    static QString resolveArchivePath(const QString &baseDir, const QString &href);
    // Elements of the whole document whose local name matches, ignoring case,
    // in document order.
    static std::vector<pugi::xml_node> findElementsByLocalName(const pugi::xml_document &doc,
                                                               const QString &localName);
    static QString coverExtensionFrom(const QString &href, const std::optional<QString> &mediaType);
};
