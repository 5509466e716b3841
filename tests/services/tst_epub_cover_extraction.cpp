/*
 * Builds small EPUB archives in memory, writes them to a temporary directory and checks which
 * entry BookImportService picks as the cover and what file extension it gives it. The search is
 * tested through findEpubCover, the extension rule through coverExtensionFrom, and the full path
 * from archive to stored file through tryExtractEpubCover. Qt Test calls a slot ending in _data to
 * fill a table, then runs the slot of the same name for each row. The log is reset before each
 * run, which the checks on log lines rely on. The last test repeats the search on real sample
 * books and skips a book that is absent.
 */
#include "epub_fixture.h"
#include "services/book_import_service.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QImageReader>
#include <QRegularExpression>
#include <QtTest/QtTest>

using EpubFixture::Entry;
using Entries = QList<Entry>;
// Makes the list known to Qt's meta-type system, so that a data column can hold a whole archive
// and QFETCH can read it back.
Q_DECLARE_METATYPE(Entries)

namespace {

// Hrefs in the manifest are relative to the folder of this package, so "images/p.png" in a row
// means the entry "OEBPS/images/p.png".
const QString kOebpsOpf = QStringLiteral("OEBPS/content.opf");

Entry containerFor(const QString &opfPath)
{
    return {QStringLiteral("META-INF/container.xml"), EpubFixture::container(opfPath)};
}

// Values go into the XML unescaped, so arguments must not contain quotes, ampersands or angle
// brackets. A null properties argument leaves the attribute out, while an empty but non-null
// string would still write it.
QString item(const QString &id, const QString &href, const QString &mediaType,
             const QString &properties = QString())
{
    QString text
        = QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"%3\"").arg(id, href, mediaType);
    if (!properties.isNull())
        text += QStringLiteral(" properties=\"%1\"").arg(properties);
    return text + QStringLiteral("/>");
}

// Searches the whole session log, so a false result says something about the current row only
// because init() has emptied the log first.
bool logged(const QString &needle)
{
    const QStringList lines = Logger::sessionLogs();
    // A substring test is used because a stored line may have other text before and after the
    // message.
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString &line) { return line.contains(needle); });
}

// Only the fixed start of the failure message; the reason that follows differs from case to case
// and is not compared.
const QString kFailed = QStringLiteral("[Import][Cover] Cover extraction failed: ");

} // namespace

class TestEpubCoverExtraction : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void findsCoverByStrategy_data();
    void findsCoverByStrategy();
    void extensionRule_data();
    void extensionRule();
    void storesExtractedCover();
    void failuresGiveNoCoverAndAreLogged_data();
    void failuresGiveNoCoverAndAreLogged();
    void corpusCovers_data();
    void corpusCovers();

private:
    // Lives as long as the test object, so files written by earlier rows are still there when
    // later ones run. Rows of one test share a file name, and a path meant to be absent needs a
    // name that no test writes.
    QTemporaryDir m_dir;
};

void TestEpubCoverExtraction::init()
{
    // Qt Test calls init() before each test function and each data row. Without the reset, a
    // failure logged by one row would satisfy or break the log check of the next, and the first
    // log line would not belong to the current test.
    Logger::resetForTests();
}

// Each row holds a complete archive, the entry expected as cover and its extension. Together the
// rows fix the order of the sources: the EPUB 2 metadata, the EPUB 3 cover-image property, the
// guide page and a guess from manifest names.
void TestEpubCoverExtraction::findsCoverByStrategy_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QString>("archivePath"); // empty: no cover
    QTest::addColumn<QString>("extension");

    const QByteArray png = EpubFixture::pngBytes();
    // Just the JPEG signature followed by text. The search is expected to return the bytes without
    // decoding them, so this is enough. The space after \xE0 also ends the hex escape.
    const QByteArray jpg("\xFF\xD8\xFF\xE0 not really a jpeg");
    // The guide refers to a page, not to an image, so the search has to open that page and look
    // for an image inside it.
    const QString guide = QStringLiteral("<reference type=\"cover\" href=\"text/cover.xhtml\"/>");
    // The image source is relative to the page and not to the package: "../images/g.png" seen from
    // OEBPS/text gives "OEBPS/images/g.png".
    const Entry guidePage {QStringLiteral("OEBPS/text/cover.xhtml"),
                           EpubFixture::xhtml(QStringLiteral("<img src=\"../images/g.png\"/>"))};

    // The name is matched without regard to case or outer spaces, and the id is trimmed too: "
    // Cover " counts as "cover" and " pic " finds the item "pic".
    QTest::newRow("epub2 metadata")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QStringLiteral("<meta name=\" Cover \" content=\" pic \"/>"),
                                      item(QStringLiteral("pic"), QStringLiteral("images/p.png"),
                                           QStringLiteral("image/png")))},
                    {QStringLiteral("OEBPS/images/p.png"), png}}
        << QStringLiteral("OEBPS/images/p.png") << QStringLiteral(".png");

    // A cover entry whose content is blank does not end the search of the metadata; the second
    // one, naming "pic", is used.
    QTest::newRow("epub2 empty content passed over")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QStringLiteral("<meta name=\"cover\" content=\" \"/>"
                                                     "<meta name=\"cover\" content=\"pic\"/>"),
                                      item(QStringLiteral("pic"), QStringLiteral("images/p.png"),
                                           QStringLiteral("image/png")))},
                    {QStringLiteral("OEBPS/images/p.png"), png}}
        << QStringLiteral("OEBPS/images/p.png") << QStringLiteral(".png");

    // The metadata names a manifest item whose file is not in the archive. The cover-image item
    // and the guide page both lead to g.png, which does exist, yet no cover is expected: once the
    // metadata names an item, later sources are not tried.
    QTest::newRow("epub2 missing image decides") << Entries {
        containerFor(kOebpsOpf),
        {kOebpsOpf,
         EpubFixture::opf(QStringLiteral("<meta name=\"cover\" content=\"pic\"/>"),
                          item(QStringLiteral("pic"), QStringLiteral("images/gone.png"),
                               QStringLiteral("image/png"))
                              + item(QStringLiteral("ci"), QStringLiteral("images/g.png"),
                                     QStringLiteral("image/png"), QStringLiteral("cover-image")),
                          guide)},
        guidePage,
        {QStringLiteral("OEBPS/images/g.png"),
         png}} << QString() << QString();

    // "Pic" must not find the item "pic". Neither the id nor the path contains the word cover, so
    // the guess from names cannot hide a wrong match here.
    QTest::newRow("epub2 id compared case-sensitively")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QStringLiteral("<meta name=\"cover\" content=\"Pic\"/>"),
                                      item(QStringLiteral("pic"), QStringLiteral("images/p.png"),
                                           QStringLiteral("image/png")))},
                    {QStringLiteral("OEBPS/images/p.png"), png}}
        << QString() << QString();

    // The properties attribute is a list split at white space, so the double space must not
    // matter, nor the capitals in "Cover-Image". The spaces around the href are trimmed before the
    // entry is looked up.
    QTest::newRow("epub3 property among tokens")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QString(),
                                      item(QStringLiteral("x"), QStringLiteral(" images/p.jpeg "),
                                           QStringLiteral("image/jpeg"),
                                           QStringLiteral("nav  Cover-Image")))},
                    {QStringLiteral("OEBPS/images/p.jpeg"), jpg}}
        << QStringLiteral("OEBPS/images/p.jpeg") << QStringLiteral(".jpeg");

    // The href and the entry differ in case. The result carries the archive's own spelling,
    // "OEBPS/Images/Cover.JPG", while the extension is put into lower case.
    QTest::newRow("entry found ignoring case")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QString(),
                                      item(QStringLiteral("x"), QStringLiteral("images/cover.jpg"),
                                           QStringLiteral("image/jpeg"),
                                           QStringLiteral("cover-image")))},
                    {QStringLiteral("OEBPS/Images/Cover.JPG"), jpg}}
        << QStringLiteral("OEBPS/Images/Cover.JPG") << QStringLiteral(".jpg");

    // Two entries differ only in case. The second is spelled exactly like the href, but the first
    // in the archive is expected, so an exact spelling gets no preference.
    QTest::newRow("first entry in archive order wins") << Entries {
        containerFor(kOebpsOpf),
        {kOebpsOpf,
         EpubFixture::opf(QString(),
                          item(QStringLiteral("x"), QStringLiteral("images/c.png"),
                               QStringLiteral("image/png"), QStringLiteral("cover-image")))},
        {QStringLiteral("OEBPS/IMAGES/C.PNG"), png},
        {QStringLiteral("OEBPS/images/c.png"),
         png}} << QStringLiteral("OEBPS/IMAGES/C.PNG") << QStringLiteral(".png");

    // The package lies at the root, so "../" would climb out of the archive. The surplus step is
    // dropped and the path becomes "images/cover.jpg".
    QTest::newRow("parent href from the root package") << Entries {
        containerFor(QStringLiteral("content.opf")),
        {QStringLiteral("content.opf"),
         EpubFixture::opf(QString(),
                          item(QStringLiteral("x"), QStringLiteral("../images/cover.jpg"),
                               QStringLiteral("image/jpeg"), QStringLiteral("cover-image")))},
        {QStringLiteral("images/cover.jpg"),
         jpg}} << QStringLiteral("images/cover.jpg") << QStringLiteral(".jpg");

    // An image with an empty source is passed over, and an SVG image element that uses xlink:href
    // counts as well as an img element.
    QTest::newRow("guide page with svg image")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf, EpubFixture::opf(QString(), QString(), guide)},
                    {QStringLiteral("OEBPS/text/cover.xhtml"),
                     EpubFixture::xhtml(
                         QStringLiteral("<p>no image here</p><img src=\"\"/>"
                                        "<svg xmlns=\"http://www.w3.org/2000/svg\">"
                                        "<image xlink:href=\"../images/s.gif\"/></svg>"))},
                    {QStringLiteral("OEBPS/images/s.gif"), QByteArray("GIF89a")}}
        << QStringLiteral("OEBPS/images/s.gif") << QStringLiteral(".gif");

    // "missing.png" resolves to "OEBPS/text/missing.png", which the archive lacks, so the next
    // image on the page is tried. That one has neither an extension nor a manifest item giving its
    // type, hence the ".jpg" default although its bytes are PNG.
    QTest::newRow("guide image without extension")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf, EpubFixture::opf(QString(), QString(), guide)},
                    {QStringLiteral("OEBPS/text/cover.xhtml"),
                     EpubFixture::xhtml(QStringLiteral(
                         "<img src=\"missing.png\"/><img src=\"../images/cover\"/>"))},
                    {QStringLiteral("OEBPS/images/cover"), png}}
        << QStringLiteral("OEBPS/images/cover") << QStringLiteral(".jpg");

    // With no extension in the href, the media type decides. The bytes are PNG but ".webp" is
    // expected, which shows that the content is not inspected.
    QTest::newRow("manifest image without extension") << Entries {
        containerFor(kOebpsOpf),
        {kOebpsOpf,
         EpubFixture::opf(QString(),
                          item(QStringLiteral("x"), QStringLiteral("images/cover"),
                               QStringLiteral("image/webp"), QStringLiteral("cover-image")))},
        {QStringLiteral("OEBPS/images/cover"),
         png}} << QStringLiteral("OEBPS/images/cover") << QStringLiteral(".webp");

    // The guide page exists but holds no image. Unlike metadata with a missing file, this does not
    // end the search: the item is found by the word cover in its id, and its type is accepted in
    // capitals.
    QTest::newRow("guide without image falls to heuristic") << Entries {
        containerFor(kOebpsOpf),
        {kOebpsOpf,
         EpubFixture::opf(QString(),
                          item(QStringLiteral("front-cover"), QStringLiteral("art/f.png"),
                               QStringLiteral("IMAGE/PNG")),
                          guide)},
        {QStringLiteral("OEBPS/text/cover.xhtml"),
         EpubFixture::xhtml(QStringLiteral("<p>Cover</p>"))},
        {QStringLiteral("OEBPS/art/f.png"),
         png}} << QStringLiteral("OEBPS/art/f.png") << QStringLiteral(".png");

    // The first item has cover in its name but is a page, so it must be skipped in favour of the
    // later item whose type is an image.
    QTest::newRow("heuristic needs an image type")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QString(),
                                      item(QStringLiteral("x"), QStringLiteral("cover.xhtml"),
                                           QStringLiteral("application/xhtml+xml"))
                                          + item(QStringLiteral("y"),
                                                 QStringLiteral("cover_art.png"),
                                                 QStringLiteral("image/png")))},
                    {QStringLiteral("OEBPS/cover.xhtml"), EpubFixture::xhtml(QString())},
                    {QStringLiteral("OEBPS/cover_art.png"), png}}
        << QStringLiteral("OEBPS/cover_art.png") << QStringLiteral(".png");

    // An entry that exists but has no bytes counts as no cover, so an empty image is not passed
    // on.
    QTest::newRow("empty cover entry") << Entries {
        containerFor(kOebpsOpf),
        {kOebpsOpf,
         EpubFixture::opf(QString(),
                          item(QStringLiteral("x"), QStringLiteral("c.png"),
                               QStringLiteral("image/png"), QStringLiteral("cover-image")))},
        {QStringLiteral("OEBPS/c.png"),
         QByteArray()}} << QString() << QString();

    // The whole archive sits in an extra folder while the container still names
    // "OEBPS/content.opf". The package and the image must be found below "book/", and the returned
    // path includes that folder.
    QTest::newRow("package under a leading folder") << Entries {
        {QStringLiteral("book/META-INF/container.xml"), EpubFixture::container(kOebpsOpf)},
        {QStringLiteral("book/OEBPS/content.opf"),
         EpubFixture::opf(QString(),
                          item(QStringLiteral("x"), QStringLiteral("c.png"),
                               QStringLiteral("image/png"), QStringLiteral("cover-image")))},
        {QStringLiteral("book/OEBPS/c.png"),
         png}} << QStringLiteral("book/OEBPS/c.png") << QStringLiteral(".png");

    // A lone image is not taken as the cover merely because it is there; something has to mark or
    // name it as one.
    QTest::newRow("no cover at all")
        << Entries {containerFor(kOebpsOpf),
                    {kOebpsOpf,
                     EpubFixture::opf(QString(),
                                      item(QStringLiteral("x"), QStringLiteral("pic.png"),
                                           QStringLiteral("image/png")))},
                    {QStringLiteral("OEBPS/pic.png"), png}}
        << QString() << QString();

    // Without a container the package is not looked for by name. The result is empty and no
    // exception is expected.
    QTest::newRow("no container") << Entries {{kOebpsOpf, EpubFixture::opf(QString(), QString())}}
                                  << QString() << QString();
}

void TestEpubCoverExtraction::findsCoverByStrategy()
{
    QFETCH(Entries, entries);
    QFETCH(QString, archivePath);
    QFETCH(QString, extension);
    const QString path = EpubFixture::writeFile(m_dir.path(), QStringLiteral("fixture.epub"),
                                                EpubFixture::zipBytes(entries));
    QVERIFY(!path.isEmpty());

    const std::optional<BookImportService::FoundEpubCover> found
        = BookImportService::findEpubCover(path);
    // An empty expected path stands for a row without a cover. The conditional in the message
    // avoids reading an empty optional.
    if (archivePath.isEmpty()) {
        QVERIFY2(!found, qPrintable(found ? found->archivePath : QString()));
        return;
    }
    QVERIFY(found);
    QCOMPARE(found->archivePath, archivePath);
    QCOMPARE(found->extension, extension);
    // Looks up the expected bytes by exact name, so a non-empty archivePath in a row must be
    // spelled like one of its entries. In the row with two spellings this picks the one in
    // capitals.
    const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                    [&](const Entry &e) { return e.name == archivePath; });
    QCOMPARE(found->bytes, entry->bytes);
}

// The rows fix the order of the rule: a known extension in the href wins, then the media type,
// then ".jpg". "b.webp" declared as image/png gives ".webp", whereas "b.bin" declared as Image/PNG
// gives ".png".
void TestEpubCoverExtraction::extensionRule_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("mediaType"); // null: none
    QTest::addColumn<QString>("extension");
    QTest::newRow("jpeg kept") << QStringLiteral("a/b.JPEG") << QString()
                               << QStringLiteral(".jpeg");
    QTest::newRow("webp by href") << QStringLiteral("b.webp") << QStringLiteral("image/png")
                                  << QStringLiteral(".webp");
    QTest::newRow("png by type") << QStringLiteral("b.bin") << QStringLiteral("Image/PNG")
                                 << QStringLiteral(".png");
    QTest::newRow("gif by type") << QStringLiteral("b") << QStringLiteral("image/gif")
                                 << QStringLiteral(".gif");
    QTest::newRow("jpeg type") << QStringLiteral("b") << QStringLiteral("image/jpeg")
                               << QStringLiteral(".jpg");
    QTest::newRow("svg") << QStringLiteral("c.svg") << QStringLiteral("image/svg+xml")
                         << QStringLiteral(".jpg");
    QTest::newRow("none") << QStringLiteral("b") << QString() << QStringLiteral(".jpg");
    // The dot belongs to the folder, so "v.png/cover" has no extension of its own and falls
    // through to ".jpg".
    QTest::newRow("dot in folder only")
        << QStringLiteral("v.png/cover") << QString() << QStringLiteral(".jpg");
}

void TestEpubCoverExtraction::extensionRule()
{
    QFETCH(QString, href);
    QFETCH(QString, mediaType);
    QFETCH(QString, extension);
    // A data column cannot leave a value out, so a null string stands for an item without a media
    // type and becomes an empty optional here.
    const std::optional<QString> type
        = mediaType.isNull() ? std::nullopt : std::optional<QString>(mediaType);
    QCOMPARE(BookImportService::coverExtensionFrom(href, type), extension);
}

void TestEpubCoverExtraction::storesExtractedCover()
{
    TestEnvironment env;
    const QByteArray png = EpubFixture::pngBytes();
    const QString path = EpubFixture::writeFile(
        m_dir.path(), QStringLiteral("stored.epub"),
        EpubFixture::zipBytes(
            {containerFor(kOebpsOpf),
             {kOebpsOpf,
              EpubFixture::opf(QString(),
                               item(QStringLiteral("x"), QStringLiteral("c.png"),
                                    QStringLiteral("image/png"), QStringLiteral("cover-image")))},
             {QStringLiteral("OEBPS/c.png"), png}}));

    const std::optional<QString> stored = awaitTask(BookImportService::tryExtractEpubCover(path));
    QVERIFY(stored);
    // The returned path is relative to the storage folder and its name is built from digits, not
    // from the book. The pattern is anchored at both ends, so any other folder or suffix fails.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^covers/cover_\\d+\\.png$")).match(*stored).hasMatch(),
        qPrintable(*stored));
    QFile file(StorageHelper::getAbsolutePath(*stored));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The image must arrive byte for byte, without being decoded and encoded again.
    QCOMPARE(file.readAll(), png);
    // value(0) gives an empty string when nothing was logged, so a missing line fails the check
    // instead of reading past the list. The message has to be the first line logged since init().
    QVERIFY(Logger::sessionLogs().value(0).endsWith(
        QStringLiteral("[Import][Cover] Extracted EPUB cover: OEBPS/c.png -> ") + *stored));

    // a second extraction never overwrites the first
    const std::optional<QString> again = awaitTask(BookImportService::tryExtractEpubCover(path));
    // The same book extracted twice must get two different names, so a cover already in use by one
    // book entry keeps its file.
    QVERIFY(again && *again != *stored);
}

void TestEpubCoverExtraction::failuresGiveNoCoverAndAreLogged_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
    QTest::addColumn<bool>("logsFailure");
    QTest::newRow("not a zip") << QByteArray("this is not an archive") << true;
    QTest::newRow("missing file") << QByteArray() << true;
    // Both elements are left open, so the XML ends too early. This has to count as a failure and
    // not as a package without a cover.
    QTest::newRow("malformed package") << EpubFixture::zipBytes(
        {containerFor(kOebpsOpf), {kOebpsOpf, QByteArray("<package><manifest>")}})
                                       << true;
    // The end tag does not match the open element, so reading stops at the container and no
    // package is needed in the archive.
    QTest::newRow("malformed container") << EpubFixture::zipBytes(
        {{QStringLiteral("META-INF/container.xml"), QByteArray("<container><a></b>")}})
                                         << true;
    // XML allows a single root element. The first one is complete by itself, so the parser has to
    // read on to the end to notice the error.
    QTest::newRow("two root elements") << EpubFixture::zipBytes(
        {containerFor(kOebpsOpf), {kOebpsOpf, QByteArray("<package/><package/>")}})
                                       << true;
    // A readable book that has no cover is a normal result, so nothing may be logged as a failure.
    QTest::newRow("package names no cover") << EpubFixture::zipBytes(
        {containerFor(kOebpsOpf), {kOebpsOpf, EpubFixture::opf(QString(), QString())}})
                                            << false;
}

void TestEpubCoverExtraction::failuresGiveNoCoverAndAreLogged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, logsFailure);
    TestEnvironment env;
    // "absent.epub" is written by no test, so the path does not exist even though the directory is
    // shared with earlier rows.
    const QString path = bytes.isEmpty()
        ? QDir(m_dir.path()).filePath(QStringLiteral("absent.epub"))
        : EpubFixture::writeFile(m_dir.path(), QStringLiteral("bad.epub"), bytes);
    // Errors must come back as an empty result; an exception leaving the task would break an
    // import for the sake of a missing picture.
    QCOMPARE(awaitTask(BookImportService::tryExtractEpubCover(path)), std::optional<QString>());
    QCOMPARE(logged(kFailed), logsFailure);
    // No partial file may be left among the covers after a failure. The check lists the whole
    // folder, so it counts on the folder starting out empty.
    QCOMPARE(QDir(StorageHelper::getCoversPath()).entryList(QDir::Files), QStringList());
}

void TestEpubCoverExtraction::corpusCovers_data()
{
    QTest::addColumn<QString>("book"); // the file name, or the part before its first "-"
    QTest::addColumn<QString>("archivePath"); // empty: the book has no cover
    QTest::addColumn<QString>("extension");
    // Uses the book name both as the label of the row and as the value to search for. An empty
    // archivePath becomes an empty string, which corpusCovers() compares with the result for a
    // book without a cover.
    auto row = [](const char *book, const char *archivePath, const char *extension) {
        QTest::newRow(book) << QString::fromLatin1(book) << QString::fromLatin1(archivePath)
                            << QString::fromLatin1(extension);
    };
    row("childrens-literature.epub", "EPUB/images/cover.png", ".png");
    row("cole-voyage-of-life.epub", "EPUB/images/portrait.jpg", ".jpg");
    row("epub30", "EPUB/img/epub_logo_color.jpg", ".jpg");
    row("georgia-cfi.epub", "EPUB/images/cover.png", ".png");
    row("internallinks.epub", "OEBPS/cover.png", ".png");
    row("linear-algebra.epub", "", "");
    row("moby-dick.epub", "OPS/images/9780316000000.jpg", ".jpg");
    // an SVG cover keeps the ".jpg" the extension rule gives an unknown type
    row("svg-in-spine.epub", "OPS/Images/cover.svg", ".jpg");
    row("trees.epub", "EPUB/cover.jpg", ".jpg");
    row("wasteland.epub", "EPUB/wasteland-cover.jpg", ".jpg");
}

void TestEpubCoverExtraction::corpusCovers()
{
    BRINDOVA_REQUIRE_CORPUS();
    QFETCH(QString, book);
    QFETCH(QString, archivePath);
    QFETCH(QString, extension);
    QString path;
    for (const QString &candidate : TestPaths::corpusBooks()) {
        const QString name = QFileInfo(candidate).fileName();
        // The hyphen keeps a short name from matching too much: "epub30" accepts
        // "epub30-spec.epub" but not "epub301.epub". If several files match, the last one is used.
        if (name == book || name.startsWith(book + QLatin1Char('-')))
            path = candidate;
    }
    if (path.isEmpty())
        QSKIP("This sample book is not in the corpus");

    const auto found = BookImportService::findEpubCover(path);
    // One comparison covers both outcomes, since a missing result is turned into an empty string,
    // the value used in the row for a book without a cover.
    QCOMPARE(found ? found->archivePath : QString(), archivePath);
    if (!found)
        return;
    QCOMPARE(found->extension, extension);

    TestEnvironment env;
    const std::optional<QString> stored = awaitTask(BookImportService::tryExtractEpubCover(path));
    QVERIFY(stored && stored->endsWith(extension));
    QImageReader reader(StorageHelper::getAbsolutePath(*stored));
    // The suffix cannot be relied on, because an SVG cover is stored as ".jpg". Reading the format
    // from the content lets such a file open, provided Qt has a plugin for it.
    reader.setDecideFormatFromContent(true);
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    // canRead() looks at little more than the start of the data, so the image is decoded in full
    // to show that the stored file is complete.
    QVERIFY(!reader.read().isNull());
}

// Unlike QTEST_GUILESS_MAIN, this creates a GUI application object when Qt Gui is linked. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestEpubCoverExtraction)
#include "tst_epub_cover_extraction.moc"
