/*
 * Compiles texts and image sets into EPUB files in the library folder, as coroutines that hand
 * heavy work to a worker and resume when its outcome is back. A text is measured first: a large
 * one goes whole to the background task, while a smaller one is decoded and split in one job,
 * written chapter by chapter into a work folder, zipped in a second job and then moved into the
 * library. An image set is read, packed and stored within a single job. Outcomes are unpacked with
 * take(), so a worker's failure surfaces in the awaiting coroutine.
 */
#include "utils/unified_epub_compiler.h"

#include "utils/app_paths.h"
#include "utils/epub_compiler_support.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "utils/txt_compile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <optional>

namespace {

using EpubCompilerSupport::readWholeFile;
using EpubCompilerSupport::StoredBook;
using EpubCompilerSupport::WorkerOutcome;

const QString kTxtTag = QStringLiteral("[Compiler][TXT->EPUB]");
// A sleep of zero still goes through the event loop, so pending events get their turn before the
// coroutine resumes.
constexpr std::chrono::milliseconds kYield {0};

QString msText(const QElapsedTimer &timer)
{
    return QString::number(timer.elapsed()) + QStringLiteral("ms");
}

// The callback is optional: compileTxt defaults it to an empty std::function, and calling an empty
// one would throw std::bad_function_call.
void report(const CompileProgress &onProgress, const QString &english, const QString &chinese)
{
    if (onProgress)
        onProgress(english, chinese);
}

// The selectors depend on names set elsewhere in this file: compileImageCollection passes the body
// class "image-book", and collectImagePages picks image-portrait or image-landscape. A landscape
// picture fills the width and a portrait one the height, each capped in the other direction so
// that it stays on its page.
QString imageCollectionCss()
{
    using EpubPackage::cssRule;
    return cssRule(QStringLiteral("body.image-book"),
                   {QStringLiteral("margin: 0"), QStringLiteral("padding: 0 !important"),
                    QStringLiteral("background: #111"), QStringLiteral("overflow: hidden")})
        + cssRule(QStringLiteral("body.image-book h1"), {QStringLiteral("display: none")})
        + cssRule(QStringLiteral(".image-page"),
                  {QStringLiteral("margin: 0"), QStringLiteral("padding: 0"),
                   QStringLiteral("height: 100vh"), QStringLiteral("min-height: 100vh"),
                   QStringLiteral("display: flex"), QStringLiteral("align-items: center"),
                   QStringLiteral("justify-content: center"), QStringLiteral("overflow: hidden")})
        + cssRule(QStringLiteral(".image-page img"),
                  {QStringLiteral("display: block"), QStringLiteral("object-fit: contain")})
        + cssRule(QStringLiteral(".image-page img.image-landscape"),
                  {QStringLiteral("width: 100%"), QStringLiteral("height: auto"),
                   QStringLiteral("max-height: 100vh")})
        + cssRule(QStringLiteral(".image-page img.image-portrait"),
                  {QStringLiteral("width: auto"), QStringLiteral("height: 100vh"),
                   QStringLiteral("max-width: 100%")});
}

// What the decoding job hands back to compileTxt. The text itself stays behind in the worker; only
// its length travels, for the log.
struct DecodedText
{
    qsizetype length = 0;
    QString encoding;
    qsizetype damagedBytes = 0;
    QList<EpubChapter> chapters;
};

// Tells the reader, and the log, that a text was read with damaged bytes.
void reportDamage(const CompileProgress &onProgress, const QString &encoding, qsizetype damaged)
{
    if (damaged == 0)
        return;
    const QString count = QString::number(damaged);
    Logger::log(kTxtTag
                + QStringLiteral(" Read as %1; %2 damaged bytes replaced with U+FFFD")
                      .arg(encoding, count));
    // English needs its own singular wording, and the count is then spelled out in the text; the
    // Chinese sentence serves every number. Encoding and count go into one arg() call, so a
    // percent sign within the first value cannot be taken for a placeholder.
    const QString english = damaged == 1
        ? QStringLiteral("Read as %1: 1 damaged byte could not be read and shows as “\uFFFD”")
              .arg(encoding)
        : QStringLiteral("Read as %1: %2 damaged bytes could not be read and show as “\uFFFD”")
              .arg(encoding, count);
    report(onProgress, english,
           QStringLiteral("已按 %1 读取：%2 个损坏的字节无法识别，显示为“\uFFFD”")
               .arg(encoding, count));
}

// Both lists grow together: chapters[i] is the page that shows assets[i].
struct ImageBookParts
{
    QList<EpubChapter> chapters;
    EpubAssets assets;
};

// Runs on the thread pool: reads and classes every picture that exists.
ImageBookParts collectImagePages(const QStringList &absolutePaths, const QStringList &inputPaths)
{
    ImageBookParts parts;
    for (qsizetype i = 0; i < absolutePaths.size(); ++i) {
        const QString &path = absolutePaths[i];
        // Skipping leaves a gap because the page number comes from the position in the input, not
        // from the pages made so far: with the second of three pictures missing, the book has
        // pages 1 and 3.
        if (!QFileInfo(path).isFile())
            continue;
        const int page = static_cast<int>(i + 1);
        const QString number = EpubText::padded(page);
        // The extension comes from the path as passed in, so inputPaths must run parallel to
        // absolutePaths. The same assetPath names the stored picture and is handed to the page
        // body; the two must stay equal or the page shows nothing.
        const QString assetPath
            = QStringLiteral("images/page_") + number + EpubPackage::lowerExtension(inputPaths[i]);
        const QByteArray bytes = readWholeFile(path);
        // A broken picture stops the compile here.
        const bool portrait = ImagePageProbe::isPortrait(bytes, QFileInfo(path).fileName());

        parts.assets.append({assetPath, bytes});
        parts.chapters.append(
            {QStringLiteral("第 ") + QString::number(page) + QStringLiteral(" 页"),
             QStringLiteral("page_") + number + QStringLiteral(".xhtml"),
             EpubCompilerSupport::imagePageBody(portrait ? QStringLiteral("image-portrait")
                                                         : QStringLiteral("image-landscape"),
                                                assetPath, page)});
    }
    return parts;
}

} // namespace

QString pdfToEpubModeName(PdfToEpubMode mode)
{
    return mode == PdfToEpubMode::pageImages ? QStringLiteral("PdfToEpubMode.pageImages")
                                             : QStringLiteral("PdfToEpubMode.reflowableText");
}

// The parameters are taken by value because the coroutine outlives the call expression: references
// to the caller's temporaries could dangle after the first suspension. Each step records an
// AppError in `failure` instead of throwing at once, so that one place at the end logs it and
// removes the work folder.
QCoro::Task<QString> UnifiedEpubCompiler::buildReflowableEpubFile(QString title, QString author,
                                                                  QList<EpubChapter> chapters)
{
    QElapsedTimer timer;
    timer.start();
    // Stays empty when the constructor throws, which tells the failure branch below whether there
    // is a writer to clean up after.
    std::optional<EpubDirectoryWriter> writer;
    QString failure;
    try {
        writer.emplace(AppPaths::temporaryDir(), title, author);
    } catch (const AppError &error) {
        failure = error.message();
    }
    if (failure.isEmpty()) {
        const qsizetype count = chapters.size();
        for (qsizetype i = 0; i < count && failure.isEmpty(); ++i) {
            try {
                writer->addChapter(chapters[i]);
            } catch (const AppError &error) {
                failure = error.message();
                break;
            }
            // The last chapter counts too, whatever its number: 120 chapters log and yield after
            // 50, 100 and 120.
            if ((i + 1) % 50 == 0 || i + 1 == count) {
                Logger::log(kTxtTag + QStringLiteral(" Prepared chapters ") + QString::number(i + 1)
                            + u'/' + QString::number(count) + QStringLiteral(" in ")
                            + msText(timer));
                co_await QCoro::sleepFor(kYield);
            }
        }
    }
    QString output;
    if (failure.isEmpty()) {
        // Zipping is the slow part; the writer stays in this frame, which
        // waits for the job, so the worker may use it meanwhile.
        EpubDirectoryWriter *const finishing = &*writer;
        // The lambda holds a bare pointer, so nothing may touch or reset the writer until the
        // future has been awaited.
        QFuture<WorkerOutcome<QString>> future
            = EpubCompilerSupport::startWorker([finishing] { return finishing->finish(); });
        WorkerOutcome<QString> outcome = co_await future;
        // A failure inside finish() comes out of take(), not out of the co_await, so take() is
        // what the try must enclose.
        try {
            output = outcome.take();
        } catch (const AppError &error) {
            failure = error.message();
        }
    }
    // Removal comes before the throw, since the caller gets no path on failure and could not find
    // the folder itself.
    if (!failure.isEmpty()) {
        Logger::log(kTxtTag + QStringLiteral(" Build failed: ") + failure);
        if (writer)
            writer->removeWorkDir();
        throw EpubCompileError(failure);
    }
    Logger::log(kTxtTag + QStringLiteral(" Stream-zipped EPUB in ") + msText(timer));
    co_return output;
}

QCoro::Task<CompiledPublication> UnifiedEpubCompiler::compileTxt(QString path, QString title,
                                                                 QString author,
                                                                 CompileProgress onProgress)
{
    QElapsedTimer timer;
    timer.start();
    Logger::log(kTxtTag + QStringLiteral(" Start: path=") + path);
    // QFileInfo gives 0 for a file that does not exist, so a missing file takes the small path and
    // is met by readWholeFile.
    const qint64 size = QFileInfo(path).size();
    report(onProgress, QStringLiteral("Reading the text…"), QStringLiteral("正在读取文本…"));

    if (size >= TxtCompile::kBackgroundThreshold) {
        report(
            onProgress,
            QStringLiteral("Compiling a large text in the background; this takes a little longer…"),
            QStringLiteral("正在后台编译大文本，时间会稍长…"));
        // The folders are looked up here and handed over as plain strings; the lambda takes its
        // own copy of the map, so the task shares no variable with this frame.
        QMap<QString, QString> input;
        input.insert(QStringLiteral("sourcePath"), path);
        input.insert(QStringLiteral("title"), title);
        input.insert(QStringLiteral("author"), author);
        input.insert(QStringLiteral("tempDirPath"), AppPaths::temporaryDir());
        input.insert(QStringLiteral("libraryPath"), StorageHelper::getLibraryPath());
        QFuture<WorkerOutcome<TxtCompile::LargeTxtBuild>> future = EpubCompilerSupport::startWorker(
            [input] { return TxtCompile::compileLargeTxtTask(input); });
        WorkerOutcome<TxtCompile::LargeTxtBuild> outcome = co_await future;
        // If the task failed, take() throws here and neither the damage report nor the result
        // below is reached.
        const TxtCompile::LargeTxtBuild built = outcome.take();
        reportDamage(onProgress, built.encoding, built.damagedBytes);
        Logger::log(kTxtTag + QStringLiteral(" Built ") + built.name
                    + QStringLiteral(" via background task in ") + msText(timer));
        CompiledPublication compiled;
        compiled.epubPath = built.name;
        compiled.damagedBytes = built.damagedBytes;
        co_return compiled;
    }

    QByteArray bytes = readWholeFile(path);
    Logger::log(kTxtTag + QStringLiteral(" Read source bytes=") + QString::number(bytes.size())
                + QStringLiteral(" in ") + msText(timer));
    report(onProgress, QStringLiteral("Finding the chapters…"), QStringLiteral("正在解析章节…"));
    // Decoding and splitting a megabyte still takes a visible moment.
    QFuture<WorkerOutcome<DecodedText>> decoding = EpubCompilerSupport::startWorker([bytes] {
        const TxtCompile::TextDecoding read = TxtCompile::readText(bytes);
        // The values follow the declaration order of DecodedText. The length counts UTF-16 units,
        // so a character outside the basic plane counts as two.
        return DecodedText {read.text.size(), read.encoding, read.damagedBytes,
                            TxtCompile::splitTxtIntoChapters(read.text)};
    });
    // The lambda has its own reference to the same buffer. Dropping this one lets the source bytes
    // go with the job instead of staying in the frame until the book is built.
    bytes.clear();
    WorkerOutcome<DecodedText> decoded = co_await decoding;
    DecodedText result = decoded.take();
    // Only the chapters are moved out; the length, encoding and damage count in `result` are still
    // read below.
    QList<EpubChapter> chapters = std::move(result.chapters);
    // Taken now because the list is cleared before the final log line needs the number.
    const qsizetype chapterCount = chapters.size();
    Logger::log(kTxtTag + QStringLiteral(" Decoded text chars=") + QString::number(result.length)
                + QStringLiteral(", chapters=") + QString::number(chapterCount)
                + QStringLiteral(" in ") + msText(timer));
    const qsizetype damagedBytes = result.damagedBytes;
    reportDamage(onProgress, result.encoding, damagedBytes);

    report(onProgress, QStringLiteral("Making the EPUB…"), QStringLiteral("正在生成 EPUB…"));
    const QString archive = co_await buildReflowableEpubFile(title, author, chapters);
    // The chapters are in the archive by now, so their text need not be held during the move.
    chapters.clear();
    // The archive lies directly in the work folder, so its parent is the folder to remove. The
    // path is worked out before the move, while `archive` still names the file.
    const QString workDir = QFileInfo(archive).absolutePath();
    QString name;
    QString failure;
    // A failed move is only noted here, because the work folder has to go in either case; the
    // throw follows after the removal.
    try {
        // A rename within one file system; not worth a trip to the pool.
        name = StorageHelper::moveFileToLibrarySync(archive, EpubPackage::titleBaseName(title));
    } catch (const AppError &error) {
        failure = error.message();
    }
    QDir(workDir).removeRecursively();
    if (!failure.isEmpty())
        throw EpubCompileError(failure);
    Logger::log(kTxtTag + QStringLiteral(" Built ") + name + QStringLiteral(" with ")
                + QString::number(chapterCount) + QStringLiteral(" chapters in ") + msText(timer));
    CompiledPublication compiled;
    compiled.epubPath = name;
    compiled.damagedBytes = damagedBytes;
    co_return compiled;
}

QCoro::Task<CompiledPublication>
UnifiedEpubCompiler::compileImageCollection(QStringList imagePaths, QString title, QString author)
{
    // Thrown inside a coroutine, the exception is kept in the task and reaches the caller when it
    // awaits it.
    if (imagePaths.isEmpty())
        throw EpubCompileError(QStringLiteral("图片集为空，无法生成 EPUB"));
    // Every path gets an entry, even if its file is missing, which keeps the indexes equal to
    // those of imagePaths as collectImagePages requires.
    QStringList absolutePaths;
    for (const QString &path : std::as_const(imagePaths))
        absolutePaths.append(StorageHelper::getAbsolutePath(path));

    const QString baseName = EpubPackage::titleBaseName(title);
    QFuture<WorkerOutcome<StoredBook>> future
        = EpubCompilerSupport::startWorker([absolutePaths, imagePaths, title, author, baseName] {
              const ImageBookParts parts = collectImagePages(absolutePaths, imagePaths);
              // Reached when none of the paths is an existing file. Throwing before the build
              // keeps an empty book out of the library.
              if (parts.chapters.isEmpty())
                  throw EpubCompileError(QStringLiteral("没有可用图片，无法生成 EPUB"));
              const QByteArray epub = EpubPackage::buildReflowableEpub(
                  title, author, parts.chapters, QStringLiteral("image-book"), parts.assets,
                  imageCollectionCss());
              // The pictures and the finished archive are released in the worker; only the stored
              // name and the page count go back.
              return StoredBook {StorageHelper::writeBytesToLibrarySync(epub, baseName),
                                 parts.chapters.size()};
          });
    WorkerOutcome<StoredBook> outcome = co_await future;
    const StoredBook book = outcome.take();
    const QString name = book.name;
    Logger::log(QStringLiteral("[Compiler][Images->EPUB] Built ") + name + QStringLiteral(" with ")
                + QString::number(book.count) + QStringLiteral(" pages"));
    // imagePaths is returned unfiltered, skipped files included, and damagedBytes keeps its
    // default of 0.
    co_return CompiledPublication {name, imagePaths};
}
