#pragma once

#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_package.h"

#include <QFuture>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// Reads an EPUB package: container, package document (metadata, manifest,
// spine), table of contents (navigation document, else NCX), chapter titles
// and fixed-layout detection. Stateless; every call reads the file anew.
// Failures throw EpubError with the message a user may see.
class EpubParser
{
public:
    // Logs "Parse start"/"Parse done" on the calling (UI) thread and reads and
    // parses the file on a worker thread. `bookId` only serves the log;
    // `fallbackTitle` is used when the package has no title. Fails with
    // EpubError. (Inside a coroutine, keep closures and other temporaries out
    // of the co_await operand: GCC 12 destroys them twice.)
    static QCoro::Task<ParsedEpub> parse(QString bookId, QString filePath, QString fallbackTitle);

    // The same, reporting a failure as the result's error instead of
    // throwing.
    static QCoro::Task<EpubResult<ParsedEpub>> tryParse(QString bookId, QString filePath,
                                                        QString fallbackTitle);

    // parse() over the archive `open` gives for the file (on the worker), so
    // a caller that keeps archives open reads a big book's file only once, in
    // two halves for a caller that waits for the worker on terms of its own (a
    // screen whose wait ends when it goes): startParse() logs "Parse start"
    // and reads the file on a worker; finishParse(), on the calling thread
    // once `parsing` has finished, logs "Parse done" and gives the book, or
    // fails with EpubError.
    using ArchiveOpener = std::function<std::shared_ptr<EpubArchive>(const QString &filePath)>;
    static QFuture<EpubResult<ParsedEpub>> startParse(const QString &bookId,
                                                       const QString &filePath,
                                                       const QString &fallbackTitle,
                                                       ArchiveOpener open);
    static ParsedEpub finishParse(QFuture<EpubResult<ParsedEpub>> parsing);

    // The same, entirely on the calling thread; throws EpubError.
    static ParsedEpub parseSync(const QString &bookId, const QString &filePath,
                                const QString &fallbackTitle);

    // The archive paths of a book's manifest records hold at most this many
    // characters in all; the records past it are not read. Each path repeats
    // the package's folder, which may be tens of thousands of characters
    // long: a package of a few megabytes listing many short names under a
    // deep folder asked for gigabytes. A real manifest holds a few million.
    static constexpr qint64 kMaxManifestPathCharacters = qint64(32) * 1024 * 1024;

    // The parse itself over an archive already open, without log lines;
    // `filePath` is recorded in the result.
    static ParsedEpub parseArchive(const EpubArchive &archive, const QString &filePath,
                                   const QString &fallbackTitle);

    // The first file entry, in archive order, whose normalised name equals the
    // normalised `path`.
    static std::optional<int> findArchiveFile(const EpubArchive &archive, const QString &path);

private:
    static QCoro::Task<EpubResult<ParsedEpub>> tryParseWith(QString bookId, QString filePath,
                                                            QString fallbackTitle,
                                                            ArchiveOpener open);
};
