/*
 * Turns a PDF into an EPUB stored in the library, either as reflowable text or as one picture per
 * page. compilePdf() picks the mode; each mode hands a worker the whole job of opening the PDF,
 * reading its pages, building the archive and storing it, then awaits the outcome, logs it and
 * returns the stored name. In text mode the pages become cleaned sections that are gathered into
 * chapters, while in image mode each page becomes a PNG and a chapter of its own. Failures found
 * on the way are thrown as EpubCompileError with a message in Chinese.
 */
#include "utils/pdf_compile.h"

#include "utils/epub_compiler_support.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "utils/text_utils.h"
#include "utils/txt_compile.h"
#include "utils/unified_epub_compiler.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace PdfCompile {

namespace {

// Opens a PDF for the life of one compile and closes it however the compile
// ends. Lives on the worker thread that made it.
class OpenPdf
{
public:
    explicit OpenPdf(const QString &path)
    {
        const QPdfDocument::Error error = m_document.load(path);
        if (error != QPdfDocument::Error::None) {
            // The destructor does not run for an object whose constructor throws, so the document
            // is closed here before the error leaves.
            m_document.close();
            throw EpubCompileError(messageFor(error));
        }
    }
    ~OpenPdf() { m_document.close(); }
    OpenPdf(const OpenPdf &) = delete;
    OpenPdf &operator=(const OpenPdf &) = delete;

    QPdfDocument &operator*() { return m_document; }
    QPdfDocument *operator->() { return &m_document; }

private:
    static QString messageFor(QPdfDocument::Error error)
    {
        switch (error) {
        case QPdfDocument::Error::FileNotFound:
            return QStringLiteral("PDF 文件不存在");
        case QPdfDocument::Error::InvalidFileFormat:
            return QStringLiteral("PDF 文件已损坏或格式无效");
        case QPdfDocument::Error::IncorrectPassword:
            return QStringLiteral("PDF 文件受密码保护，无法转换");
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return QStringLiteral("PDF 文件的加密方式不受支持");
        default:
            return QStringLiteral("PDF 文件无法打开");
        }
    }

    QPdfDocument m_document;
};

int roundHalfAwayFromZero(double value)
{
    // lround takes halves away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5
    // gives -3.
    return static_cast<int>(std::lround(value));
}

} // namespace

// Cleans the raw text of one page. The order matters: line ends come first because both patterns
// know only "\n", and trailing blanks go before runs of line feeds are cut. "a\n \n \nb" first
// becomes "a\n\n\nb" and then "a\n\nb"; the other way round, the blanks would hide the run. A page
// of nothing but white space ends up empty, which extractTextSections() relies on to skip it.
QString normalizePdfText(QString text)
{
    text.remove(QChar(u'\0'));
    TxtCompile::normalizeLineEnds(text);
    static const QRegularExpression trailingBlanks(QStringLiteral("[ \\t]+\\n"));
    static const QRegularExpression manyLineFeeds(QStringLiteral("\\n{3,}"));
    text.replace(trailingBlanks, QStringLiteral("\n"));
    text.replace(manyLineFeeds, QStringLiteral("\n\n"));
    return TextUtils::trimmed(text);
}

// Names the pages a chapter covers: chapter 2 over pages 5 to 9 gives "第 2 章 · PDF 第 5-9 页", and a
// chapter on page 5 alone gives "第 2 章 · PDF 第 5 页".
QString buildPdfTextChapterTitle(int number, int firstPage, int lastPage)
{
    QString title = QStringLiteral("第 ") + QString::number(number)
        + QStringLiteral(" 章 · PDF 第 ") + QString::number(firstPage);
    if (firstPage != lastPage)
        title += u'-' + QString::number(lastPage);
    return title + QStringLiteral(" 页");
}

// Two pixels per point, with the width held to 1200..1800. The height follows from the width after
// clamping, so the page keeps its proportions: 595 x 842 points gives 1190, raised to 1200, and a
// height of 1200 * 842 / 595, rounded to 1698.
QSize pagePixelSize(const QSizeF &points)
{
    const int width = std::clamp(roundHalfAwayFromZero(points.width() * 2), 1200, 1800);
    // A page without a positive width has no ratio to keep and comes out square; this also avoids
    // a division by zero.
    const double exact = points.width() > 0 ? width * points.height() / points.width() : width;
    const int height = std::clamp(roundHalfAwayFromZero(exact), 1, 100000);
    return {width, height};
}

// Gathers whole pages into chapters. A page is never split: a chapter closes after the page that
// brings its text to kChapterTextLength, so it may run past that length. With three pages each a
// little over half of it, pages 1 and 2 make the first chapter and page 3 the second.
QList<EpubChapter> textChapters(const QList<PdfTextSection> &sections)
{
    QList<EpubChapter> chapters;
    // Needed before sections.first(), which must not be called on an empty list.
    if (sections.isEmpty())
        return chapters;
    QString buffer;
    qsizetype count = 0;
    int firstPage = sections.first().page;
    int lastPage = firstPage;
    // Turns the gathered text into a chapter and starts afresh. The number is the count of
    // chapters so far plus one, so title and file name agree and leave no gaps. A buffer without
    // text adds nothing.
    const auto flush = [&] {
        const QString text = TextUtils::trimmed(buffer);
        if (text.isEmpty())
            return;
        const int number = static_cast<int>(chapters.size() + 1);
        chapters.append({buildPdfTextChapterTitle(number, firstPage, lastPage),
                         EpubPackage::chapterFileName(number),
                         TxtCompile::paragraphsToHtml(TxtCompile::textToParagraphs(text))});
        buffer.clear();
        count = 0;
    };
    for (const PdfTextSection &section : sections) {
        // An empty buffer means that this section opens a new chapter, so the page range restarts
        // here.
        if (buffer.isEmpty())
            firstPage = section.page;
        lastPage = section.page;
        // Two line feeds end the page's last paragraph, so pages never merge.
        buffer += section.text + QStringLiteral("\n\n");
        // Counts the page's own characters only, not the two line feeds added as a separator.
        count += section.text.size();
        if (count >= kChapterTextLength)
            flush();
    }
    // Writes the pages left below the limit; after a loop that ended on a full chapter the buffer
    // is empty and this does nothing.
    flush();
    return chapters;
}

QString textModeCss()
{
    return EpubPackage::cssRule(QStringLiteral(".pdf-text-source"),
                                {QStringLiteral("color: #666"), QStringLiteral("font-size: 0.9rem"),
                                 QStringLiteral("margin: 0 0 1rem")});
}

// The body.image-book selectors go with the "image-book" name that compilePdfAsImageBook() passes
// to the EPUB builder, so the two must change together. Headings are hidden to leave the page to
// its picture, and width 100% with automatic height keeps the picture's proportions.
QString imageModeCss()
{
    using EpubPackage::cssRule;
    return cssRule(QStringLiteral("body.image-book"),
                   {QStringLiteral("margin: 0"), QStringLiteral("padding: 0"),
                    QStringLiteral("background: #111")})
        + cssRule(QStringLiteral("body.image-book h1"), {QStringLiteral("display: none")})
        + cssRule(QStringLiteral(".image-page"),
                  {QStringLiteral("margin: 0"), QStringLiteral("padding: 0"),
                   QStringLiteral("min-height: 100vh"), QStringLiteral("display: flex"),
                   QStringLiteral("align-items: center"),
                   QStringLiteral("justify-content: center")})
        + cssRule(QStringLiteral(".image-page img"),
                  {QStringLiteral("display: block"), QStringLiteral("width: 100%"),
                   QStringLiteral("height: auto"), QStringLiteral("object-fit: contain")});
}

// Pages without text are left out, but the others keep their PDF numbers, counted from 1: with
// page 2 blank, the sections are for pages 1 and 3. A PDF of scanned pictures can therefore give
// an empty list, which the caller has to handle.
QList<PdfTextSection> extractTextSections(const QString &path)
{
    OpenPdf pdf(path);
    QList<PdfTextSection> sections;
    const int pages = pdf->pageCount();
    for (int i = 0; i < pages; ++i) {
        const QString text = normalizePdfText(pdf->getAllText(i).text());
        if (!text.isEmpty())
            sections.append({i + 1, text});
    }
    return sections;
}

// Renders every page or throws: one page that fails ends the whole compile, so no book comes out
// with a page missing. All the encoded PNGs are held in memory together until the caller drops the
// result.
PageImages renderPageImages(const QString &path)
{
    OpenPdf pdf(path);
    PageImages result;
    const int pages = pdf->pageCount();
    QPdfDocumentRenderOptions options;
    // Has annotations drawn into the picture along with the page content.
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    for (int i = 0; i < pages; ++i) {
        const int page = i + 1;
        const QSize size = pagePixelSize(pdf->pagePointSize(i));
        QByteArray png;
        {
            // The bitmap lives only while this page is handled.
            const QImage rendered = pdf->render(i, size, options);
            if (rendered.isNull())
                throw EpubCompileError(QStringLiteral("PDF 第 ") + QString::number(page)
                                       + QStringLiteral(" 页渲染失败"));
            // The engine leaves unpainted areas transparent; pages are paper.
            QImage image(rendered.size(), QImage::Format_RGB32);
            // QImage is null when its pixel memory cannot be allocated, and painting on it would
            // draw nothing.
            if (image.isNull())
                throw EpubCompileError(QStringLiteral("PDF 第 ") + QString::number(page)
                                       + QStringLiteral(" 页渲染失败"));
            image.fill(Qt::white);
            {
                // The inner scope ends the painter before the image is encoded, so that all
                // drawing is finished by then.
                QPainter painter(&image);
                painter.drawImage(0, 0, rendered);
            }
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "png");
            // A failed write may leave part of a PNG behind; clearing it lets the single empty
            // check below catch that case as well.
            if (!writer.write(image))
                png.clear();
        }
        if (png.isEmpty())
            throw EpubCompileError(QStringLiteral("PDF 第 ") + QString::number(page)
                                   + QStringLiteral(" 页图片编码失败"));
        // The same padded number names the picture and its page, and the same assetPath goes into
        // the picture list and the page body, so the page refers to a picture that is really in
        // the list.
        const QString number = EpubText::padded(page);
        const QString assetPath = QStringLiteral("images/page_") + number + QStringLiteral(".png");
        result.pictures.append({assetPath, png});
        result.chapters.append(
            {QStringLiteral("第 ") + QString::number(page) + QStringLiteral(" 页"),
             QStringLiteral("page_") + number + QStringLiteral(".xhtml"),
             EpubCompilerSupport::imagePageBody(QString(), assetPath, page)});
    }
    // Reached only with a page count of zero, since a page that fails throws inside the loop.
    if (result.chapters.isEmpty())
        throw EpubCompileError(QStringLiteral("PDF 没有可转换页面"));
    return result;
}

} // namespace PdfCompile

// The strings are taken by value because a coroutine keeps its parameters in its frame; references
// could outlive the caller's strings while it is suspended.
QCoro::Task<CompiledPublication> UnifiedEpubCompiler::compilePdf(QString path, QString title,
                                                                 QString author, PdfToEpubMode mode)
{
    // The chosen task is awaited to its end, so its result or its exception passes on to whoever
    // awaits this one.
    if (mode == PdfToEpubMode::pageImages) {
        QCoro::Task<CompiledPublication> images = compilePdfAsImageBook(path, title, author);
        co_return co_await std::move(images);
    }
    QCoro::Task<CompiledPublication> text = compilePdfAsText(path, title, author);
    co_return co_await std::move(text);
}

QCoro::Task<CompiledPublication> UnifiedEpubCompiler::compilePdfAsText(QString path, QString title,
                                                                       QString author)
{
    const QString baseName = EpubPackage::titleBaseName(title);
    QFuture<EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook>> future
        = EpubCompilerSupport::startWorker([path, title, author, baseName] {
              // The worker has its own copies of the strings, so it does not depend on this
              // coroutine's frame while it runs.
              const QList<PdfCompile::PdfTextSection> sections
                  = PdfCompile::extractTextSections(path);
              // No page gave any text, as with scans; the message suggests the image mode, which
              // needs none.
              if (sections.isEmpty())
                  throw EpubCompileError(
                      QStringLiteral("未能从 PDF 提取到可重排文本，建议改用整页图片模式。"));
              const QList<EpubChapter> chapters = PdfCompile::textChapters(sections);
              const QByteArray epub = EpubPackage::buildReflowableEpub(
                  title, author, chapters, QString(), {}, PdfCompile::textModeCss());
              // The chapters exist only inside the worker, so their count travels back with the
              // stored name for the log line.
              return EpubCompilerSupport::StoredBook {
                  StorageHelper::writeBytesToLibrarySync(epub, baseName), chapters.size()};
          });
    EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook> outcome = co_await future;
    const EpubCompilerSupport::StoredBook book = outcome.take();
    const QString name = book.name;
    // Logged after the wait and not in the worker, because Logger changes global state without a
    // lock.
    Logger::log(QStringLiteral("[Compiler][PDF->EPUB][Text] Built ") + name
                + QStringLiteral(" with ") + QString::number(book.count)
                + QStringLiteral(" chapters"));
    co_return CompiledPublication {name, {}};
}

QCoro::Task<CompiledPublication>
UnifiedEpubCompiler::compilePdfAsImageBook(QString path, QString title, QString author)
{
    const QString baseName = EpubPackage::titleBaseName(title);
    QFuture<EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook>> future
        = EpubCompilerSupport::startWorker([path, title, author, baseName] {
              QByteArray epub;
              qsizetype count = 0;
              {
                  // The page pictures go as soon as the archive holds them.
                  const PdfCompile::PageImages pages = PdfCompile::renderPageImages(path);
                  // Kept outside the block because pages is already destroyed when the result is
                  // put together below.
                  count = pages.chapters.size();
                  epub = EpubPackage::buildReflowableEpub(
                      title, author, pages.chapters, QStringLiteral("image-book"), pages.pictures,
                      PdfCompile::imageModeCss());
              }
              return EpubCompilerSupport::StoredBook {
                  StorageHelper::writeBytesToLibrarySync(epub, baseName), count};
          });
    EpubCompilerSupport::WorkerOutcome<EpubCompilerSupport::StoredBook> outcome = co_await future;
    const EpubCompilerSupport::StoredBook book = outcome.take();
    const QString name = book.name;
    Logger::log(QStringLiteral("[Compiler][PDF->EPUB][Images] Built ") + name
                + QStringLiteral(" with ") + QString::number(book.count)
                + QStringLiteral(" pages"));
    co_return CompiledPublication {name, {}};
}
