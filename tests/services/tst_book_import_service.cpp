/*
 * Runs real imports through BookImportService::buildImportedBook and checks the Book that comes
 * back, the files left in the library and covers folders, the progress texts and the session log.
 * Small TXT, DOCX, PDF and EPUB sources are built in memory by the helpers, written to a temporary
 * folder and handed to the service, while two tests take books from the corpus instead. The _data
 * slots supply the rows, and the slot of the same name without that suffix runs once per row. Each
 * test creates a TestEnvironment before importing, because the folder checks compare exact
 * contents and need a library that starts empty. Refused imports are checked for their wording and
 * for leaving no file behind.
 */
#include "epub_fixture.h"
#include "l10n/app_localizations.h"
#include "services/book_import_service.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_parser.h"

#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

// Expected progress texts, compared character by character, the closing ellipsis included. They
// are the Chinese wording, which the import also reports when its options name no language.
const QString kCopying = QStringLiteral("正在复制到书库…");
const QString kExtracting = QStringLiteral("正在提取封面…");
const QString kGenerating = QStringLiteral("正在生成封面…");
const QString kCompilingText = QStringLiteral("正在编译文本内容…");
const QString kConvertingDocx = QStringLiteral("正在转换 DOCX…");

// A file that cannot be opened reads as empty bytes. Comparing the result with known, non-empty
// bytes therefore also proves that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The cover is declared with properties="cover-image", and its href is relative to the folder of
// the package file. With the package at OEBPS/content.opf, images/c.png resolves to
// OEBPS/images/c.png, which is both the entry name in the archive and the path importsEachFormat()
// expects in the log.
QByteArray epubWithCover()
{
    using EpubFixture::Entry;
    const QString opfPath = QStringLiteral("OEBPS/content.opf");
    return EpubFixture::zipBytes(
        {{QStringLiteral("META-INF/container.xml"), EpubFixture::container(opfPath)},
         {opfPath,
          EpubFixture::opf(
              QString(),
              QStringLiteral("<item id=\"ci\" href=\"images/c.png\" "
                             "media-type=\"image/png\" properties=\"cover-image\"/>"))},
         {QStringLiteral("OEBPS/text/c1.xhtml"),
          EpubFixture::xhtml(QStringLiteral("<p>Hello</p>"))},
         {QStringLiteral("OEBPS/images/c.png"), EpubFixture::pngBytes()}});
}

// Same layout as epubWithCover() but with no picture item, so an import has nothing to extract and
// has to generate a cover.
QByteArray epubWithoutCover()
{
    const QString opfPath = QStringLiteral("OEBPS/content.opf");
    return EpubFixture::zipBytes(
        {{QStringLiteral("META-INF/container.xml"), EpubFixture::container(opfPath)},
         {opfPath, EpubFixture::opf(QString(), QString())},
         {QStringLiteral("OEBPS/text/c1.xhtml"), EpubFixture::xhtml(QStringLiteral("<p>Hi</p>"))}});
}

// The package holds just word/document.xml with one paragraph, without the content types or
// relationship parts a word processor would write. Rows using it therefore rely on the converter
// finding the document by that fixed name.
QByteArray docxBytes()
{
    ZipPackageWriter writer;
    writer.addBytes(
        QStringLiteral("word/document.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Hello from a document</w:t></w:r></w:p></w:body></w:document>",
        ZipPackageWriter::Compression::Deflated);
    return writer.close();
}

QByteArray pdfBytes()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block ends the painter and then the writer, in reverse order of declaration,
        // before the bytes are returned. A PDF gets its closing parts when painting ends, so
        // returning while the painter is still active would give an incomplete file.
        QPdfWriter writer(&buffer);
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("A page"));
    }
    return bytes;
}

// Maps the kind column of a test table to file contents. A kind not listed here falls through to
// the plain bytes at the end, which is how the row with kind "other" gets its content; a misspelt
// kind would end up there too.
QByteArray sourceBytes(const QString &kind)
{
    // Two chapter headings with text below each, so the TXT compiler has chapters to find.
    if (kind == QLatin1String("txt"))
        return QStringLiteral("第一章 开始\n\n这是正文的第一段。\n\n第二章 继续\n\n第二段。\n")
            .toUtf8();
    if (kind == QLatin1String("docx"))
        return docxBytes();
    if (kind == QLatin1String("pdf"))
        return pdfBytes();
    if (kind == QLatin1String("epub"))
        return epubWithCover();
    if (kind == QLatin1String("epub-nocover"))
        return epubWithoutCover();
    // Starts with the signature of a ZIP entry but has no archive behind it, so a check of the
    // first four bytes alone would accept it.
    if (kind == QLatin1String("broken-epub"))
        return QByteArray("PK\x03\x04 this is no archive at all");
    return QByteArray("some bytes of an unknown kind\n");
}

// Manifest items with a place for extra attributes, filled in with arg(). A row passes either an
// empty QString or an attribute such as fallback="p1" with a leading space. In the spines below
// the picture is p1, the SVG page p2, the sound s1 and the PDF s2.
const QString kPicture = EpubFixture::pictureItem();
const QString kSvgPage = EpubFixture::svgPageItem();
const QString kSound = EpubFixture::soundItem();
const QString kPdf = EpubFixture::pdfItem();

// Searches the log lines collected since the last Logger::resetForTests(). A hit belongs to the
// current row only because the log is cleared before it.
bool logged(const QString &needle)
{
    const QStringList lines = Logger::sessionLogs();
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString &line) { return line.contains(needle); });
}

// Lists plain files directly in the library folder; subfolders and what they hold are not counted.
// Tests compare the whole list, so a leftover copy shows up as well as a missing one.
QStringList libraryFiles()
{
    return QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files);
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs each one with the _data slot
// of the same name. A new test therefore has to be declared under private slots, and its table
// needs exactly that suffix.
class TestBookImportService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void importsEachFormat_data();
    void importsEachFormat();
    void importSourceFields_data();
    void importSourceFields();
    void importingTwiceKeepsBothBooks();
    void unreadableEpubIsRefused_data();
    void unreadableEpubIsRefused();
    void bookTheReaderCannotShowIsRefused_data();
    void bookTheReaderCannotShowIsRefused();
    void picturesInTheSpineImport_data();
    void picturesInTheSpineImport();
    void picturesWithChapterFallbacksImport();
    void svgSpineSampleImports();
    void failuresReachTheCaller_data();
    void failuresReachTheCaller();
    void compiledFileRefusedInEitherLanguage_data();
    void compiledFileRefusedInEitherLanguage();
    void progressInTheInterfaceLanguage_data();
    void progressInTheInterfaceLanguage();
    void corpusBooksImport();

private:
    // Shared by the tests and removed with the test object, so files from earlier rows are still
    // there when later ones run. Writing the same name again reuses the path; tests that may need
    // a folder where another row needs a file work in a subfolder per row.
    QTemporaryDir m_sources;
};

void TestBookImportService::init()
{
    // Qt Test calls init() before each test function and again before each data row, so logged()
    // never sees lines from a previous row.
    Logger::resetForTests();
}

void TestBookImportService::importsEachFormat_data()
{
    // The extension is what the import is told, while kind only selects the bytes through
    // sourceBytes(). Keeping them apart lets "TXT" and "Epub" be tried with the same contents as
    // their lower-case forms.
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("progress"); // for TXT: first and last only
    QTest::addColumn<QString>("coverFormat"); // empty: the EPUB's own cover
    QTest::addColumn<bool>("compiled");

    // TXT and DOCX are compiled to EPUB, so their expected format is "epub", yet the generated
    // cover is still made for the source format, "txt" or "docx".
    QTest::newRow("txt") << "txt"
                         << "txt"
                         << "小说.txt"
                         << "epub" << QStringList {kCompilingText, kGenerating} << "txt" << true;
    QTest::newRow("TXT in capitals")
        << "TXT"
        << "txt"
        << "LOUD.TXT"
        << "epub" << QStringList {kCompilingText, kGenerating} << "txt" << true;
    QTest::newRow("docx") << "docx"
                          << "docx"
                          << "Report.docx"
                          << "epub" << QStringList {kConvertingDocx, kGenerating} << "docx" << true;
    QTest::newRow("epub with cover")
        << "epub"
        << "epub"
        << "Book.epub"
        << "epub" << QStringList {kCopying, kExtracting} << "" << false;
    QTest::newRow("Epub mixed case")
        << "Epub"
        << "epub"
        << "Mixed.Epub"
        << "epub" << QStringList {kCopying, kExtracting} << "" << false;
    // The progress is the same as for a book with a cover: extraction is announced first, and
    // falling back to a generated cover reports no text of its own.
    QTest::newRow("epub without cover")
        << "epub"
        << "epub-nocover"
        << "Plain.epub"
        << "epub" << QStringList {kCopying, kExtracting} << "epub" << false;
    QTest::newRow("pdf") << "pdf"
                         << "pdf"
                         << "Paper.pdf"
                         << "pdf" << QStringList {kCopying, kGenerating} << "pdf" << false;
    QTest::newRow("PDF in capitals")
        << "PDF"
        << "pdf"
        << "SCAN.PDF"
        << "pdf" << QStringList {kCopying, kGenerating} << "pdf" << false;
    // An extension the service does not know is not an error. The file is copied unchanged, the
    // format becomes the extension in lower case ("XyZ" gives "xyz") and a cover is generated.
    QTest::newRow("unknown extension")
        << "XyZ"
        << "other"
        << "notes.XyZ"
        << "xyz" << QStringList {kCopying, kGenerating} << "xyz" << false;
}

void TestBookImportService::importsEachFormat()
{
    QFETCH(QString, extension);
    QFETCH(QString, kind);
    QFETCH(QString, fileName);
    QFETCH(QString, format);
    QFETCH(QStringList, progress);
    QFETCH(QString, coverFormat);
    QFETCH(bool, compiled);
    TestEnvironment env;
    const QByteArray bytes = sourceBytes(kind);
    const QString source = EpubFixture::writeFile(m_sources.path(), fileName, bytes);
    QVERIFY(!source.isEmpty());

    QStringList reported;
    // The two timestamps bracket the import, so createdAt can be checked as a range without
    // knowing the exact moment.
    const Timestamp before = Timestamp::now();
    // The callback captures the local list by reference. That holds because awaitTask() returns
    // only once there is a Book, while the list is still in scope.
    const Book book = awaitTask(BookImportService::buildImportedBook(
        extension, source, fileName,
        {.author = QStringLiteral("外部导入"), .onProgress = [&](const QString &text) {
             reported << text;
         }}));
    const Timestamp after = Timestamp::now();

    // The service builds the Book but does not store it; that is left to the caller. The title is
    // the given name unchanged, extension included, and reading state starts at zero with
    // lastReadAt equal to createdAt.
    QVERIFY(!book.isStored());
    QCOMPARE(book.title, fileName);
    QCOMPARE(book.author, QStringLiteral("外部导入"));
    QCOMPARE(book.format, format);
    QCOMPARE(book.importSourceType, QStringLiteral("manual"));
    QVERIFY(!book.importedAt);
    QVERIFY(!book.sourceFingerprint && !book.sourceOriginalPath);
    QVERIFY(book.tags.isEmpty() && book.filePaths.isEmpty() && !book.epubCfi);
    QCOMPARE(book.progress, 0.0);
    QCOMPARE(book.lastReadAt, book.createdAt);
    QVERIFY(before <= book.createdAt && book.createdAt <= after);

    // progress texts in order
    if (kind == QLatin1String("txt")) {
        // The size is checked first because first() and last() need a non-empty list, and with a
        // single entry both would look at the same text. The compiler's own steps in between are
        // compared in progressInTheInterfaceLanguage().
        QVERIFY(reported.size() >= 2);
        QCOMPARE(reported.first(), progress.first());
        QCOMPARE(reported.last(), progress.last());
    } else {
        QCOMPARE(reported, progress);
    }

    // the book file: a bare name in the library folder, the only file there
    QVERIFY(!book.filePath.contains(QLatin1Char('/')));
    QCOMPARE(libraryFiles(), QStringList {book.filePath});
    const QString stored = StorageHelper::getAbsolutePath(book.filePath);
    // A compiled book has new contents, so there are no source bytes to compare with. Its suffix
    // and the mimetype entry show that it is an EPUB; a missing entry becomes empty bytes and
    // fails the comparison instead of reading an empty optional.
    if (compiled) {
        QVERIFY(book.filePath.endsWith(QStringLiteral(".epub")));
        const auto archive = EpubArchive::fromFile(stored);
        QCOMPARE(archive->readFile(QStringLiteral("mimetype")).value_or(QByteArray()),
                 QByteArray("application/epub+zip"));
    } else {
        // A copied book is stored as digits, an underscore and the original name with its case
        // kept, for example 123_Mixed.Epub. The name is escaped so that its dot matches only a
        // dot.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+_") + QRegularExpression::escape(fileName)
                                    + QStringLiteral("$"))
                     .match(book.filePath)
                     .hasMatch(),
                 qPrintable(book.filePath));
        QCOMPARE(readAll(stored), bytes);
    }
    QCOMPARE(readAll(source), bytes); // the source is left alone

    // the cover
    QVERIFY(book.coverPath);
    // The cover path is relative, unlike the bare name of the book file, and getAbsolutePath()
    // resolves both. The check above returns from the test when there is no cover, so the optional
    // can be read from here on.
    QVERIFY2(QRegularExpression(QStringLiteral("^covers/cover_\\d+\\.(png|jpg)$"))
                 .match(*book.coverPath)
                 .hasMatch(),
             qPrintable(*book.coverPath));
    QVERIFY(QFileInfo::exists(StorageHelper::getAbsolutePath(*book.coverPath)));
    // A cover taken from the EPUB must be the picture's own bytes, not a re-encoded image. A
    // generated one is recognised by its log line, which names the title, the source format and
    // the path, and by its fixed size of 400 by 600.
    if (coverFormat.isEmpty()) {
        QVERIFY(
            logged(QStringLiteral("[Import][Cover] Extracted EPUB cover: OEBPS/images/c.png -> ")
                   + *book.coverPath));
        QCOMPARE(readAll(StorageHelper::getAbsolutePath(*book.coverPath)), EpubFixture::pngBytes());
    } else {
        QVERIFY(logged(QStringLiteral("[Library][Cover] Generated typography cover for '")
                       + fileName + QStringLiteral("' (") + coverFormat + QStringLiteral(") -> ")
                       + *book.coverPath));
        QCOMPARE(QImage(StorageHelper::getAbsolutePath(*book.coverPath)).size(), QSize(400, 600));
    }
    // This also covers the EPUB without a cover: having none to extract is a normal case and must
    // not be logged as a failure.
    QVERIFY(!logged(QStringLiteral("Cover extraction failed")));
}

void TestBookImportService::importSourceFields_data()
{
    QTest::addColumn<QString>("sourceType");
    QTest::addColumn<bool>("setsImportedAt");
    QTest::newRow("manual") << "manual" << false;
    QTest::newRow("remote_catalog") << "remote_catalog" << false;
    // Only this exact spelling sets importedAt. The next row differs just in case and must leave
    // it unset, though the source type itself is still kept as given.
    QTest::newRow("auto_scan") << "auto_scan" << true;
    QTest::newRow("auto_scan is matched exactly") << "Auto_Scan" << false;
}

void TestBookImportService::importSourceFields()
{
    QFETCH(QString, sourceType);
    QFETCH(bool, setsImportedAt);
    TestEnvironment env;
    const QString source
        = EpubFixture::writeFile(m_sources.path(), QStringLiteral("scan.pdf"), pdfBytes());

    // no progress callback: nothing is reported and nothing else changes
    const Book book = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("pdf"), source, QStringLiteral("scan"),
        {.importSourceType = sourceType,
         .sourceFingerprint = QStringLiteral("abc123"),
         .sourceOriginalPath = QStringLiteral("https://example.invalid/x.pdf")}));
    // With no author in the options the book gets this placeholder. The fingerprint and original
    // path pass through untouched, and the path may be a web address, so it must not be treated as
    // a local file.
    QCOMPARE(book.author, QStringLiteral("未知"));
    QCOMPARE(book.importSourceType, sourceType);
    QCOMPARE(book.sourceFingerprint, std::optional<QString>(QStringLiteral("abc123")));
    QCOMPARE(book.sourceOriginalPath,
             std::optional<QString>(QStringLiteral("https://example.invalid/x.pdf")));
    QCOMPARE(bool(book.importedAt), setsImportedAt);
    if (setsImportedAt) {
        // An automatic import uses one moment for its three timestamps; reading the clock
        // separately for each could make them differ.
        QCOMPARE(*book.importedAt, book.createdAt);
        QCOMPARE(*book.importedAt, book.lastReadAt);
    }
}

// The same source under the same title has to give separate files even when the imports follow
// each other directly. If the stored names clashed, the second import would overwrite the first,
// and two books would share one file or cover.
void TestBookImportService::importingTwiceKeepsBothBooks()
{
    TestEnvironment env;
    const QString source
        = EpubFixture::writeFile(m_sources.path(), QStringLiteral("twice.epub"), epubWithCover());
    const Book first = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("epub"), source, QStringLiteral("twice.epub")));
    const Book second = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("epub"), source, QStringLiteral("twice.epub")));
    QVERIFY(first.filePath != second.filePath);
    QVERIFY(first.coverPath != second.coverPath);
    QCOMPARE(libraryFiles().size(), 2);
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files).size(), 2);
}

void TestBookImportService::unreadableEpubIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: a folder named like the book
    QTest::addColumn<QString>("reason");
    // The fixed seed gives the same noise on each run, so a failing row can be repeated.
    // bounded(256) yields 0 to 255, covering the whole byte range, and the loop fills the array
    // that was left uninitialised.
    QRandomGenerator random(19);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char &c : noise)
        c = char(random.bounded(256));
    QTest::newRow("random bytes") << noise << QString();
    QTest::newRow("not an archive") << sourceBytes(QStringLiteral("broken-epub")) << QString();
    const QByteArray whole = epubWithCover();
    // A ZIP keeps its directory of entries at the end, so the first half still begins like a valid
    // archive but has lost the index.
    QTest::newRow("truncated archive") << whole.left(whole.size() / 2) << QString();
    QTest::newRow("folder") << QByteArray() << QStringLiteral("it is a folder, not a file");
    const QString opfPath = QStringLiteral("OEBPS/content.opf");
    // Here the archive itself is sound and the fault lies in the package file: metadata is never
    // closed. The reason must come from the XML reader, not from the ZIP layer.
    QTest::newRow("malformed package") << EpubFixture::zipBytes(
        {{QStringLiteral("META-INF/container.xml"), EpubFixture::container(opfPath)},
         {opfPath, QByteArray("<package><metadata></package>")}})
                                       << QStringLiteral("Malformed XML");
    QTest::newRow("no container") << EpubFixture::zipBytes(
        {{QStringLiteral("OEBPS/text/c1.xhtml"), EpubFixture::xhtml(QStringLiteral("<p>x</p>"))}})
                                  << QStringLiteral("container.xml");
}

// A file the reader could not open is refused while importing, with the
// reason, and leaves no copy and no cover behind.
void TestBookImportService::unreadableEpubIsRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    TestEnvironment env;
    const QString name = QStringLiteral("broken.epub");
    // Each row gets a folder named after its tag. The "folder" row needs broken.epub to be a
    // directory while the others need a file of that name, and in one shared folder they would
    // collide.
    const QString rowDir
        = QDir(m_sources.path()).filePath(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(rowDir));
    QString source;
    if (bytes.isEmpty()) {
        source = QDir(rowDir).filePath(name);
        QVERIFY(QDir().mkpath(source));
        // The folder holds a readable EPUB, so the refusal has to be about the path being a folder
        // and not about finding nothing inside.
        EpubFixture::writeFile(source, QStringLiteral("in.epub"), epubWithCover());
    } else {
        source = EpubFixture::writeFile(rowDir, name, bytes);
    }
    QStringList reported;
    QString error;
    // Only UnreadableBookError is caught; a different exception would escape the test. If the
    // import succeeds, error stays empty and the prefix check below fails.
    try {
        awaitTask(BookImportService::buildImportedBook(QStringLiteral("epub"), source, name,
                                                       {.onProgress = [&](const QString &text) {
                                                           reported << text;
                                                       }}));
    } catch (const UnreadableBookError &refused) {
        error = refused.message();
    }
    QVERIFY2(error.startsWith(QStringLiteral("Not a readable EPUB book: broken.epub (")),
             qPrintable(error));
    // Rows that give no reason pass this check whatever the text in brackets is, leaving just the
    // prefix tested for them.
    QVERIFY2(error.contains(reason), qPrintable(error));
    // The refusal comes after copying is announced and before the cover step, so the library must
    // be empty again by the time the error arrives.
    QCOMPARE(reported, QStringList {kCopying});
    QCOMPARE(libraryFiles(), QStringList());
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
}

void TestBookImportService::bookTheReaderCannotShowIsRefused_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    // Both wordings are compared in full, down to the full-width colon and brackets of the Chinese
    // text.
    const QString noChapter = QStringLiteral(
        "Not a readable EPUB book: book.epub (it has no chapter the reader can show)");
    const QString noChapterZh
        = QStringLiteral("无法阅读的 EPUB 图书：book.epub（书中没有阅读器能显示的章节）");
    QTest::newRow("sounds in the spine")
        << "book.epub" << EpubFixture::spineBook(kSound.arg(QString()), {QStringLiteral("s1")})
        << noChapter << noChapterZh;
    // The spine names s2 twice. Repeated entries must not change the outcome: neither item can be
    // shown and neither has a fallback.
    QTest::newRow("sound and PDF without fallback")
        << "book.epub"
        << EpubFixture::spineBook(
               kSound.arg(QString()) + kPdf.arg(QString()),
               {QStringLiteral("s2"), QStringLiteral("s1"), QStringLiteral("s2")})
        << noChapter << noChapterZh;
    // s1 falls back to s2 and s2 back to s1. Following the chain has to stop once it returns to an
    // item already seen, or the import would never end.
    QTest::newRow("fallbacks in a cycle")
        << "book.epub"
        << EpubFixture::spineBook(kSound.arg(QStringLiteral(" fallback=\"s2\""))
                                      + kPdf.arg(QStringLiteral(" fallback=\"s1\"")),
                                  {QStringLiteral("s1")})
        << noChapter << noChapterZh;
    QTest::newRow("fallback to nothing")
        << "book.epub"
        << EpubFixture::spineBook(kSound.arg(QStringLiteral(" fallback=\"gone\"")),
                                  {QStringLiteral("s1")})
        << noChapter << noChapterZh;
    // Chapters missing beside others that are there read as pages saying
    // so; with none there, nothing could be read.
    QTest::newRow("no chapter in the archive")
        << "book.epub"
        << EpubFixture::spineBook(QStringLiteral("<item id=\"g1\" href=\"text/gone.xhtml\" "
                                                 "media-type=\"application/xhtml+xml\"/>"),
                                  {QStringLiteral("g1")})
        << "Not a readable EPUB book: book.epub (none of its chapters is in the file)"
        << "无法阅读的 EPUB 图书：book.epub（文件里一个章节也没有）";
    const QString noPdf
        = QStringLiteral("Not a readable PDF file: fake.pdf (the file is damaged or not a PDF)");
    const QString noPdfZh = QStringLiteral("无法阅读的 PDF 文件：fake.pdf（文件已损坏或不是 PDF）");
    QTest::newRow("text named .pdf")
        << "fake.pdf" << QByteArray("This is not a PDF.\n") << noPdf << noPdfZh;
    // Has the first and last line of a PDF but no objects or cross-reference table between them,
    // so checking the header alone would not be enough to refuse it.
    QTest::newRow("PDF header and nothing else")
        << "fake.pdf" << QByteArray("%PDF-1.7\n%%EOF\n") << noPdf << noPdfZh;
    // The first 40 bytes of a real PDF, cut off long before the trailer.
    QTest::newRow("PDF cut short") << "fake.pdf" << pdfBytes().left(40) << noPdf << noPdfZh;
}

// A file the reader could not show anything of (an EPUB without a chapter
// document or picture, also along its items' fallbacks; a PDF that the PDF engine
// does not open) is refused while importing, with the reason in either
// interface language, and leaves no copy and no cover behind.
void TestBookImportService::bookTheReaderCannotShowIsRefused()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    TestEnvironment env;
    const QString rowDir
        = QDir(m_sources.path()).filePath(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(rowDir));
    const QString source = EpubFixture::writeFile(rowDir, fileName, bytes);
    const QString extension = QFileInfo(fileName).suffix();
    QStringList reported;
    // The error is copied out of the handler because the caught object is gone once the catch
    // block ends. An empty optional afterwards means that nothing was refused.
    std::optional<UnreadableBookError> refusal;
    try {
        awaitTask(BookImportService::buildImportedBook(extension, source, fileName,
                                                       {.onProgress = [&](const QString &text) {
                                                           reported << text;
                                                       }}));
    } catch (const UnreadableBookError &refused) {
        refusal = refused;
    }
    QVERIFY2(refusal, "the import should be refused");
    // message() is the English wording. importFailureText(), which takes a general exception, must
    // give the same Chinese text as messageIn().
    QCOMPARE(refusal->message(), english);
    QCOMPARE(refusal->messageIn(lookupAppLocalizations(u"en")), english);
    QCOMPARE(refusal->messageIn(lookupAppLocalizations(u"zh")), chinese);
    QCOMPARE(importFailureText(*refusal, lookupAppLocalizations(u"zh")), chinese);
    QCOMPARE(reported, QStringList {kCopying});
    QCOMPARE(libraryFiles(), QStringList());
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
}

void TestBookImportService::picturesInTheSpineImport_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("a picture") << EpubFixture::spineBook(kPicture.arg(QString()),
                                                         {QStringLiteral("p1")});
    QTest::newRow("pictures and SVG pages without fallback") << EpubFixture::spineBook(
        kPicture.arg(QString()) + kSvgPage.arg(QString()),
        {QStringLiteral("p2"), QStringLiteral("p1"), QStringLiteral("p2")});
    // The same kind of cycle as the refused sound and PDF, but here p1 is itself a picture that
    // can be shown, so the book imports.
    QTest::newRow("pictures falling back on each other")
        << EpubFixture::spineBook(kPicture.arg(QStringLiteral(" fallback=\"p2\""))
                                      + kSvgPage.arg(QStringLiteral(" fallback=\"p1\"")),
                                  {QStringLiteral("p1")});
    QTest::newRow("picture falling back to nothing") << EpubFixture::spineBook(
        kPicture.arg(QStringLiteral(" fallback=\"gone\"")), {QStringLiteral("p1")});
    // Only the sound is in the spine; the picture is reached through its fallback. One displayable
    // item along the chain is enough to accept the book.
    QTest::newRow("sound falling back to a picture") << EpubFixture::spineBook(
        kSound.arg(QStringLiteral(" fallback=\"p1\"")) + kPicture.arg(QString()),
        {QStringLiteral("s1")});
}

// A book whose reading order is pictures (each a page showing the picture)
// imports, with or without chapter documents to fall back on.
void TestBookImportService::picturesInTheSpineImport()
{
    QFETCH(QByteArray, bytes);
    TestEnvironment env;
    const QString rowDir
        = QDir(m_sources.path()).filePath(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(rowDir));
    const QString source = EpubFixture::writeFile(rowDir, QStringLiteral("pictures.epub"), bytes);
    const Book book = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("epub"), source, QStringLiteral("pictures.epub")));
    QCOMPARE(book.format, QStringLiteral("epub"));
    QCOMPARE(readAll(StorageHelper::getAbsolutePath(book.filePath)), readAll(source));
}

// Pictures and SVG pages in the spine, each with a chapter document to fall
// back on, make a book that imports.
void TestBookImportService::picturesWithChapterFallbacksImport()
{
    TestEnvironment env;
    // The fallbacks form a chain: p1 leads to p2 and p2 to c1, so the first page is two steps from
    // a chapter document. c1 is not declared here and has to come from EpubFixture::spineBook().
    const QString source = EpubFixture::writeFile(
        m_sources.path(), QStringLiteral("fallbacks.epub"),
        EpubFixture::spineBook(kPicture.arg(QStringLiteral(" fallback=\"p2\""))
                                   + kSvgPage.arg(QStringLiteral(" fallback=\"c1\"")),
                               {QStringLiteral("p1"), QStringLiteral("p2")}));
    const Book book = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("epub"), source, QStringLiteral("fallbacks.epub")));
    QCOMPARE(book.format, QStringLiteral("epub"));
    QCOMPARE(readAll(StorageHelper::getAbsolutePath(book.filePath)), readAll(source));
}

void TestBookImportService::failuresReachTheCaller_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("bytes"); // empty: no file at the path
    QTest::newRow("missing txt") << "txt" << QByteArray();
    QTest::newRow("missing epub") << "epub" << QByteArray();
    QTest::newRow("missing pdf") << "pdf" << QByteArray();
    QTest::newRow("docx that is no archive") << "docx" << QByteArray("not a zip");
}

// Checks that an error raised inside the import task arrives at whoever awaits it, whatever its
// type or wording, and that neither a book file nor a cover remains. The exact texts are left to
// the tests of refused books.
void TestBookImportService::failuresReachTheCaller()
{
    QFETCH(QString, extension);
    QFETCH(QByteArray, bytes);
    TestEnvironment env;
    const QString name = QStringLiteral("source.") + extension;
    // A row without bytes points at absent.<extension>, a name no test here writes, since
    // m_sources still holds files from earlier rows.
    const QString source = bytes.isEmpty()
        ? QDir(m_sources.path()).filePath(QStringLiteral("absent.") + extension)
        : EpubFixture::writeFile(m_sources.path(), name, bytes);
    const QString error = awaitError(BookImportService::buildImportedBook(extension, source, name));
    QVERIFY2(!error.isEmpty(), "the import should fail");
    QCOMPARE(libraryFiles(), QStringList());
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
}

void TestBookImportService::compiledFileRefusedInEitherLanguage_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes"); // "dir": a folder of that name
    QTest::addColumn<QString>("english"); // the start of it, where a reader's own words follow
    QTest::addColumn<QString>("chinese"); // all of it
    QTest::newRow("docx that is no archive")
        << "Letter.docx" << QByteArray("not a zip") << "Not a readable DOCX document: Letter.docx ("
        << "无法阅读的 DOCX 文档：Letter.docx（文件已损坏或不是 DOCX 文档）";
    // A valid ZIP that lacks the main document. It gets past opening the archive and must fail
    // later, with a different reason from the file that is no archive.
    ZipPackageWriter noDocument;
    noDocument.addBytes(QStringLiteral("word/styles.xml"), "<styles/>",
                        ZipPackageWriter::Compression::Deflated);
    QTest::newRow("docx without its document")
        << "Letter.docx" << noDocument.close() << "The DOCX has no word/document.xml"
        << "DOCX 缺少 word/document.xml";
    // The Chinese column holds only the end of the message, because the path in its middle is
    // known only when the test runs.
    QTest::newRow("docx that is a folder") << "Letter.docx" << QByteArray("dir") << "Cannot read "
                                           << "：这是文件夹，不是文件";
    QTest::newRow("txt that is a folder") << "Notes.txt" << QByteArray("dir") << "Cannot read "
                                          << "：这是文件夹，不是文件";
}

// A TXT or DOCX file that cannot be compiled is refused with a reason worded
// wholly in the interface language, and leaves nothing behind.
void TestBookImportService::compiledFileRefusedInEitherLanguage()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    TestEnvironment env;
    const QString rowDir
        = QDir(m_sources.path()).filePath(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(rowDir));
    QString source = QDir(rowDir).filePath(fileName);
    // QFETCH made a local copy of the column, so completing chinese here does not change the
    // table. For a source at /tmp/x/Notes.txt the expected text becomes 无法读取
    // /tmp/x/Notes.txt：这是文件夹，不是文件.
    if (bytes == "dir") {
        QVERIFY(QDir().mkpath(source));
        // A folder reads as the path it is, named in either language.
        chinese = QStringLiteral("无法读取 ") + source + chinese;
    } else {
        source = EpubFixture::writeFile(rowDir, fileName, bytes);
    }
    std::optional<QString> inEnglish;
    std::optional<QString> inChinese;
    // std::exception is caught because the failures here need not share one type. Both texts are
    // made inside the handler, while the exception still exists.
    try {
        awaitTask(
            BookImportService::buildImportedBook(QFileInfo(fileName).suffix(), source, fileName));
    } catch (const std::exception &error) {
        inEnglish = importFailureText(error, lookupAppLocalizations(u"en"));
        inChinese = importFailureText(error, lookupAppLocalizations(u"zh"));
    }
    QVERIFY2(inEnglish, "the import should be refused");
    // English is compared only by its start, since a reader's own words or the path may follow.
    // Chinese must match completely, so an untranslated English reason inside it would fail.
    QVERIFY2(inEnglish->startsWith(english), qPrintable(*inEnglish));
    QCOMPARE(*inChinese, chinese);
    QCOMPARE(libraryFiles(), QStringList());
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
}

void TestBookImportService::progressInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("language"); // empty: none given
    QTest::addColumn<QStringList>("progress");
    // The full sequence for a TXT: the import's own first and last text, with the three steps of
    // the compiler between them. Order and count both matter, because the whole list is compared.
    const QStringList txtEnglish {"Compiling the text…", "Reading the text…",
                                  "Finding the chapters…", "Making the EPUB…", "Making the cover…"};
    const QStringList txtChinese {kCompilingText, "正在读取文本…", "正在解析章节…",
                                  "正在生成 EPUB…", kGenerating};
    QTest::newRow("txt, English") << "txt"
                                  << "Notes.txt"
                                  << "en" << txtEnglish;
    QTest::newRow("txt, Chinese") << "txt"
                                  << "Notes.txt"
                                  << "zh" << txtChinese;
    // Without a language the result must be the same list as for Chinese, which makes Chinese the
    // default.
    QTest::newRow("txt, no language given") << "txt"
                                            << "Notes.txt"
                                            << "" << txtChinese;
    QTest::newRow("docx, English")
        << "docx"
        << "Letter.docx"
        << "en" << QStringList {"Converting the DOCX…", "Making the cover…"};
    QTest::newRow("docx, Chinese") << "docx"
                                   << "Letter.docx"
                                   << "zh" << QStringList {kConvertingDocx, kGenerating};
    QTest::newRow("epub, English")
        << "epub"
        << "Book.epub"
        << "en" << QStringList {"Copying to the library…", "Extracting the cover…"};
    QTest::newRow("epub, Chinese") << "epub"
                                   << "Book.epub"
                                   << "zh" << QStringList {kCopying, kExtracting};
    QTest::newRow("pdf, English") << "pdf"
                                  << "Paper.pdf"
                                  << "en"
                                  << QStringList {"Copying to the library…", "Making the cover…"};
}

// The texts an import reports on its way, the TXT compiler's included, are
// in the interface language.
void TestBookImportService::progressInTheInterfaceLanguage()
{
    QFETCH(QString, kind);
    QFETCH(QString, fileName);
    QFETCH(QString, language);
    QFETCH(QStringList, progress);
    TestEnvironment env;
    const QString source = EpubFixture::writeFile(m_sources.path(), fileName, sourceBytes(kind));
    QStringList reported;
    BookImportOptions options;
    // Set up on a named options object instead of inline, so that l10n can be left untouched when
    // the row gives no language. It receives an address and not a copy, so the localizations have
    // to stay alive until the import has finished.
    options.onProgress = [&reported](const QString &text) {
        reported << text;
    };
    if (!language.isEmpty())
        options.l10n = &lookupAppLocalizations(language);
    // kind doubles as the extension here, which works because this table uses only kinds that are
    // real extensions.
    awaitTask(BookImportService::buildImportedBook(kind, source, fileName, options));
    QCOMPARE(reported, progress);
}

void TestBookImportService::corpusBooksImport()
{
    BRINDOVA_REQUIRE_CORPUS();
    TestEnvironment env;
    for (const QString &path : TestPaths::corpusBooks()) {
        // init() runs once for the whole slot, not once per book. The search for an extracted
        // cover does not include a title, so without this reset a line from an earlier book would
        // count for the current one.
        Logger::resetForTests();
        const QString title = QFileInfo(path).fileName();
        const Book book
            = awaitTask(BookImportService::buildImportedBook(QStringLiteral("epub"), path, title));
        QVERIFY(book.coverPath);
        const bool extracted = logged(QStringLiteral("[Import][Cover] Extracted EPUB cover: "));
        const bool generated
            = logged(QStringLiteral("[Library][Cover] Generated typography cover for '") + title);
        // Exactly one of the two must be true: a cover is either extracted or generated. Both
        // would mean double work, neither a cover of unknown origin.
        QVERIFY2(extracted != generated, qPrintable(title));
        // only this sample has no cover of its own
        QCOMPARE(generated, title == QLatin1String("linear-algebra.epub"));
        QCOMPARE(readAll(StorageHelper::getAbsolutePath(book.filePath)), readAll(path));
    }
}

// The sample whose reading order is only SVG pages (three of them frame a
// JPEG) imports, and its pages are those pictures.
void TestBookImportService::svgSpineSampleImports()
{
    BRINDOVA_REQUIRE_CORPUS();
    TestEnvironment env;
    const QString path = TestPaths::corpusBook(QStringLiteral("svg-in-spine.epub"));
    const Book book = awaitTask(BookImportService::buildImportedBook(
        QStringLiteral("epub"), path, QStringLiteral("svg-in-spine.epub")));
    QCOMPARE(book.format, QStringLiteral("epub"));
    QCOMPARE(readAll(StorageHelper::getAbsolutePath(book.filePath)), readAll(path));
    // Parses the stored copy, not the source, so this also shows that what the import left in the
    // library can be opened by the reader's parser.
    const ParsedEpub parsed = EpubParser::parseSync(
        QStringLiteral("t"), StorageHelper::getAbsolutePath(book.filePath), book.title);
    QStringList pages;
    // Path and media type are joined into one string per chapter, so a single comparison covers
    // the order, the number of pages and the fact that each is still listed as SVG.
    for (const SpineChapter &chapter : parsed.chapters)
        pages << chapter.href + QLatin1Char(' ') + chapter.mediaType;
    QCOMPARE(pages,
             QStringList({QStringLiteral("Images/cover.svg image/svg+xml"),
                          QStringLiteral("Images/p002.svg image/svg+xml"),
                          QStringLiteral("Images/Tsuru_wiki-1b.svg image/svg+xml"),
                          QStringLiteral("Images/Tsuru_wiki-2b.svg image/svg+xml"),
                          QStringLiteral("Images/p005.svg image/svg+xml"),
                          QStringLiteral("Images/p006.svg image/svg+xml")}));
}

// Creates the Qt application object before running the slots, which drawing text into a PDF or a
// cover image depends on. The .moc include below is needed because a class with Q_OBJECT is
// defined in a .cpp file.
QTEST_MAIN(TestBookImportService)
#include "tst_book_import_service.moc"
