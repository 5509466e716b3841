#pragma once

#include "utils/epub_package.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

// The two ways a PDF becomes an EPUB.
enum class PdfToEpubMode { reflowableText, pageImages };

// "PdfToEpubMode.reflowableText" / "PdfToEpubMode.pageImages"; diagnostics only.
QString pdfToEpubModeName(PdfToEpubMode mode);

// The result of every compile.
struct CompiledPublication
{
    // The new EPUB's stored name in the library folder (Book::filePath).
    QString epubPath;
    // For an image set, the image paths exactly as passed in; else empty.
    QStringList sourceImagePaths;
    // For a text: bytes that fit no character of the encoding it was read
    // in, each shown as U+FFFD in the book.
    qsizetype damagedBytes = 0;
};

// Progress texts for an import overlay, in English and in Chinese; the
// receiver shows the one of the interface language.
using CompileProgress = std::function<void(const QString &english, const QString &chinese)>;

// Turns plain text, word-processor documents, PDF files and image sets into
// reflowable EPUB 3 books in the library folder.
//
// Every operation is started and awaited on the UI thread; the heavy work
// (decoding and zipping large texts, reading documents, rendering PDF pages,
// decoding pictures) runs on Qt's thread pool, so the UI never waits on it.
// Failures throw EpubCompileError (or StorageError for the library folder);
// message() is the text to show, or, where the failure is worded in both
// languages (a file that cannot be read or compiled), the English beside
// chinese(). A failed compile leaves nothing in the
// library folder.
class UnifiedEpubCompiler
{
public:
    // Files of TxtCompile::kBackgroundThreshold bytes or more are compiled
    // whole by the background task; smaller ones are split here and written
    // through buildReflowableEpubFile. A text read with damaged bytes says
    // how many through `onProgress` and the log.
    static QCoro::Task<CompiledPublication> compileTxt(QString path, QString title, QString author,
                                                       CompileProgress onProgress = {});

    // One chapter titled after the book: paragraphs, table rows and pictures
    // of the main document part, in document order.
    static QCoro::Task<CompiledPublication> compileDocx(QString path, QString title,
                                                        QString author);

    // `path` is absolute.
    static QCoro::Task<CompiledPublication> compilePdf(QString path, QString title, QString author,
                                                       PdfToEpubMode mode);
    static QCoro::Task<CompiledPublication> compilePdfAsText(QString path, QString title,
                                                             QString author);
    static QCoro::Task<CompiledPublication> compilePdfAsImageBook(QString path, QString title,
                                                                  QString author);

    // One full-screen page per existing picture, in the order given; paths
    // are stored names or absolute paths. Missing files are skipped (page
    // numbers keep their gaps) but stay in sourceImagePaths.
    static QCoro::Task<CompiledPublication> compileImageCollection(QStringList imagePaths,
                                                                   QString title, QString author);

    // The streaming writer: writes every document into a fresh work folder in
    // the temporary folder, yielding to the event loop every 50 chapters, and
    // zips it there on the thread pool. Returns the path of "output.epub"; the
    // caller moves it
    // and removes its folder. On failure the folder is removed.
    static QCoro::Task<QString> buildReflowableEpubFile(QString title, QString author,
                                                        QList<EpubChapter> chapters);
};
