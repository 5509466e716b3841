/*
 * Tests how an EPUB archive becomes a book: package metadata, manifest, spine, table of contents
 * and error reports, then the loading of entries through EpubAssetResolver and EpubArchive. Small
 * helpers build package, navigation and NCX markup as strings, EpubFixture packs them into a zip,
 * and TempBooks stores that zip on disk, because the parser takes a path. The parsed book is then
 * compared field by field, and its hrefs are handed back to the resolver to show that they lead to
 * real entries. The resolver's cache, the logger and the archive's size cap outlive a single test,
 * so tests that touch them reset or restore them.
 */
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "support/epub_fixture.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>
#include <QtTest/QtTest>

#include <qcoro/qcorotask.h>

namespace {

// The id has to match the toc="ncx" attribute that tests put on the spine, and the href is
// relative to the package document, so a fixture using this item adds toc.ncx in the same folder
// as its OPF.
const QString kNcxManifest
    = QStringLiteral("<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>");

// The values go into the XML unescaped, so a caller passes the href exactly as a manifest would
// write it, escapes included. Both go in through one two-argument arg call, which substitutes in a
// single pass; the percent signs of an href such as Text/ch%201.xhtml are therefore not mistaken
// for place markers.
QString chapterItem(const QString &id, const QString &href)
{
    return QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"application/xhtml+xml\"/>")
        .arg(id, href);
}

// The extra text lands directly after the closing quote of idref, so it must bring its own leading
// space: passing linear="no" with a space before it gives <itemref idref="c2" linear="no"/>.
QString itemref(const QString &id, const QString &extra = QString())
{
    return QStringLiteral("<itemref idref=\"%1\"%2/>").arg(id, extra);
}

// The attributes follow the tag name directly and need a leading space, as in the default. The
// list is raw markup, so a test can also pass something other than an ol, or put a heading in
// front of it.
QString navDocument(const QString &list,
                    const QString &navAttributes = QStringLiteral(" epub:type=\"toc\""))
{
    return EpubFixture::xhtml(QStringLiteral("<nav%1>%2</nav>").arg(navAttributes, list));
}

QString ncxDocument(const QString &navPoints)
{
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" "
               "version=\"2005-1\"><navMap>%1</navMap></ncx>")
        .arg(navPoints);
}

// Nested entries are passed as ready markup in children, and siblings are made by joining the
// returned strings. The source is written even when it is empty, which gives an entry with src=""
// rather than one without a content element.
QString navPoint(const QString &label, const QString &src, const QString &children = QString())
{
    return QStringLiteral(
               "<navPoint><navLabel><text>%1</text></navLabel><content src=\"%2\"/>%3</navPoint>")
        .arg(label, src, children);
}

// Gives each fixture a file name of its own in one temporary directory, which QTemporaryDir
// removes when the object is destroyed. Distinct names matter because the resolver's cache is
// addressed by book path: reusing a path could let one test see bytes cached for another.
class TempBooks
{
public:
    // Returns an empty string when the fixture cannot be written. The counter goes up before the
    // write, so the first book is book1.epub and a failed write still uses up its number.
    QString write(const EpubFixture &fixture)
    {
        const QString path = m_dir.filePath(QStringLiteral("book%1.epub").arg(++m_count));
        if (!fixture.write(path))
            return QString();
        return path;
    }
    // Only builds the path and creates nothing, so it serves both for files a test writes by hand
    // and for files that must not exist.
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    int m_count = 0;
};

// Looks at the top level only and keeps an entry without a title as an empty string, so positions
// in the result match positions in the table of contents.
QStringList titles(const QList<TocEntry> &entries)
{
    QStringList out;
    for (const TocEntry &entry : entries)
        out << entry.title;
    return out;
}

// Counts entries at each depth: an entry adds one for itself plus the count of its children, so a
// single entry with one child gives 2. An empty list ends the recursion with 0.
int countEntries(const QList<TocEntry> &entries)
{
    int n = 0;
    for (const TocEntry &entry : entries)
        n += 1 + countEntries(entry.children);
    return n;
}

} // namespace

// Qt Test runs the private slots as test functions; a slot whose name ends in _data fills the
// table of rows for the slot without that ending. Helpers such as parseFixture must stay outside
// the slots section, or they would be taken for tests.
class TestEpubParser : public QObject
{
    Q_OBJECT

private:
    // One directory serves the whole class, so names handed to path() must not look like the
    // numbered bookN.epub files, and the names used for absent books must not be created by
    // another test.
    TempBooks m_books;

    // Writes the fixture and parses it on the calling thread. Failures arrive as a thrown
    // EpubError, so this is for books that should open; the failure tests call the parser
    // themselves. The fallback is the title expected when the package has no usable one.
    ParsedEpub parseFixture(const EpubFixture &fixture,
                            const QString &fallback = QStringLiteral("Fallback"))
    {
        const QString path = m_books.write(fixture);
        return EpubParser::parseSync(QStringLiteral("1"), path, fallback);
    }

private slots:
    // Runs before each test function and again before each data row. The exact line counts in
    // logLines depend on starting from an empty log.
    void init() { Logger::resetForTests(); }

    // Makes one row per book, named after its file, so a failure points at the book and one row
    // can be run alone.
    void corpusBooksOpenAndEveryChapterParses_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString &path : TestPaths::corpusBooks())
            QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
    }

    void corpusBooksOpenAndEveryChapterParses()
    {
        // Has to come before QFETCH. When no books are listed the table has a column but no rows,
        // and Qt Test still enters the function once; QFETCH would then have no value to fetch.
        BRINDOVA_REQUIRE_CORPUS();
        QFETCH(QString, path);
        {
            const QString name = QFileInfo(path).fileName();
            // tryParse reports a failure inside the result instead of throwing, and waitFor runs
            // an event loop until the task is done, so the result can be examined on the next
            // line.
            const EpubResult<ParsedEpub> result = QCoro::waitFor(
                EpubParser::tryParse(QStringLiteral("7"), path, QStringLiteral("fallback")));
            QVERIFY2(result.ok(), qPrintable(name + QStringLiteral(": ") + result.error));
            const ParsedEpub &book = *result.value;
            // The word passed as the fallback doubles as a marker: finding it in the title means
            // that no title was read from the package.
            QVERIFY2(!book.title.isEmpty() && book.title != QLatin1String("fallback"),
                     qPrintable(name));
            // An author is either absent or has text. An empty string would be a third state that
            // code testing only has_value() would show as a blank name.
            QVERIFY2(!book.author.has_value() || !book.author->isEmpty(), qPrintable(name));
            // A fixed-layout book may list only SVG pages in its spine, which
            // are not chapter documents.
            QVERIFY2(!book.chapters.isEmpty() || book.isFixedLayout, qPrintable(name));
            QVERIFY2(!book.toc.isEmpty(), qPrintable(name));
            QVERIFY2(!book.manifest.isEmpty(), qPrintable(name));
            QCOMPARE(book.filePath, path);
            // The index of a chapter is its position in the list of chapters kept, with no gaps
            // where spine items were dropped.
            for (int i = 0; i < book.chapters.size(); ++i)
                QCOMPARE(book.chapters.at(i).index, i);

            int blocks = 0;
            for (const SpineChapter &chapter : book.chapters) {
                const std::optional<QByteArray> bytes
                    = EpubAssetResolver::loadBytesSync(book, chapter.href);
                QVERIFY2(bytes.has_value(), qPrintable(name + QStringLiteral(" ") + chapter.href));
                try {
                    const NormalizedChapter parsed
                        = ChapterXhtmlParser::parse(chapter.href, *bytes);
                    blocks += int(parsed.blocks.size());
                    // Link ranges are offsets into the joined text of all blocks, not into the
                    // text of one block, so they are checked against this string. The end is
                    // exclusive: with 10 characters of layout text, 8 to 10 is accepted, while 8
                    // to 11 and the empty range 8 to 8 are not.
                    const QString layout = chapterLayoutText(parsed.blocks);
                    for (const ContentBlockPtr &block : parsed.blocks) {
                        const QString text = blockLayoutText(*block);
                        // Block text must arrive already trimmed. The message carries just its
                        // first 40 characters, enough to find the paragraph without printing it
                        // whole.
                        QVERIFY2(text == trimText(text),
                                 qPrintable(name + QStringLiteral(": ") + text.left(40)));
                    }
                    for (const LinkRange &range : parsed.linkRanges)
                        QVERIFY(range.start >= 0 && range.end > range.start
                                && range.end <= layout.size());
                } catch (const EpubError &error) {
                    QFAIL(qPrintable(name + QStringLiteral(" ") + chapter.href
                                     + QStringLiteral(": ") + error.message()));
                }
            }
            // Blocks are summed over the whole book because a single chapter may rightly yield
            // none; what must not happen is a book with chapters and no content at all.
            QVERIFY2(blocks > 0 || book.chapters.isEmpty(), qPrintable(name));
            // The chapters loaded above are held in the resolver's cache under this path. Dropping
            // them here keeps the run over many books from holding all of their text in memory.
            EpubAssetResolver::clearBook(path);
        }
    }

    // Pins exact metadata for one real book, while the counts are lower bounds, so that they do
    // not depend on the precise division of the edition.
    void corpusKnownBook()
    {
        BRINDOVA_REQUIRE_CORPUS();
        const QString path = TestPaths::corpusBook(QStringLiteral("moby-dick.epub"));
        // A separate check from the one above: a corpus can be present without holding this
        // particular book, and that is a skip, not a failure.
        if (!QFile::exists(path))
            QSKIP("moby-dick.epub is not in the corpus");
        const ParsedEpub book
            = EpubParser::parseSync(QStringLiteral("1"), path, QStringLiteral("x"));
        QCOMPARE(book.title, QStringLiteral("Moby-Dick"));
        QCOMPARE(book.author, std::optional<QString>(QStringLiteral("Herman Melville")));
        QVERIFY(book.chapters.size() > 100);
        QVERIFY(countEntries(book.toc) > 100);
        QVERIFY(!book.isFixedLayout);
        // most chapters are named by the table of contents
        int titled = 0;
        for (const SpineChapter &chapter : book.chapters)
            titled += chapter.title.has_value() ? 1 : 0;
        QVERIFY(titled > 100);
    }

    // Checks the wording and number of log lines for a parse that works and one that fails. The
    // newest line comes first in sessionLogs, so the start line is at index 1 and the done line at
    // index 0.
    void logLines()
    {
        const QString path = m_books.write(EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Log Book</dc:title>"),
                             chapterItem(QStringLiteral("c1"), QStringLiteral("c1.xhtml")),
                             itemref(QStringLiteral("c1")))));
        QVERIFY(
            QCoro::waitFor(EpubParser::tryParse(QStringLiteral("42"), path, QStringLiteral("x")))
                .ok());
        const QStringList lines = Logger::sessionLogs();
        QCOMPARE(lines.size(), 2);
        // Only the end of each line is compared, so whatever the logger puts in front of the
        // message does not matter.
        QVERIFY(lines.at(1).endsWith(
            QStringLiteral("[EpubV3][Parser] Parse start: bookId=42, filePath=") + path));
        QVERIFY(lines.at(0).endsWith(QStringLiteral(
            "[EpubV3][Parser] Parse done: title=Log Book, spine=1, toc=0, fixedLayout=false")));

        // Clears the two lines of the first parse; otherwise the count below would be 3 and not
        // the single start line of the failed parse.
        Logger::resetForTests();
        const EpubResult<ParsedEpub> failed = QCoro::waitFor(EpubParser::tryParse(
            QStringLiteral("43"), m_books.path(QStringLiteral("none.epub")), QStringLiteral("x")));
        QVERIFY(!failed.ok());
        QVERIFY(!failed.error.isEmpty());
        QCOMPARE(Logger::sessionLogs().size(), 1); // no "Parse done" on failure
    }

    // Covers the coroutine calls that throw instead of returning a result. A book that works and
    // two operations on an absent file run in one coroutine, which records what happened in the
    // locals below for checking once it has ended.
    void throwingVariants()
    {
        const QString good = m_books.write(
            EpubFixture::package(
                QStringLiteral("content.opf"),
                EpubFixture::opf(
                    QStringLiteral("<dc:title>T</dc:title>"),
                    QStringLiteral(
                        "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"),
                    QStringLiteral("<itemref idref=\"c1\"/>")))
                .add(QStringLiteral("c1.xhtml"), QByteArray("<html/>")));
        const QString bad = m_books.path(QStringLiteral("absent.epub"));
        QString title;
        QByteArray chapter;
        // Holds expected messages and signs of trouble alike. A run that goes well leaves exactly
        // two entries, one from parsing the absent file and one from loading out of it. A failure
        // of the good book adds a third, and an unexpected success adds a text without "No such
        // file", so either one is caught by the checks at the end.
        QStringList errors;
        // The way a screen uses them: awaited in a coroutine, failures caught there.
        auto run = [&]() -> QCoro::Task<void> {
            try {
                QCoro::Task<ParsedEpub> parsing
                    = EpubParser::parse(QStringLiteral("1"), good, QStringLiteral("x"));
                const ParsedEpub book = co_await parsing;
                title = book.title;
                // The chapter is asked for by its manifest id, not by its href c1.xhtml, so this
                // also shows that the resolver accepts ids.
                QCoro::Task<std::optional<QByteArray>> loading
                    = EpubAssetResolver::loadBytes(book, QStringLiteral("c1"));
                const std::optional<QByteArray> bytes = co_await loading;
                chapter = bytes.value_or(QByteArray());
                EpubAssetResolver::clearBook(good);
            } catch (const EpubError &error) {
                errors << QStringLiteral("good: ") + error.message();
            }
            try {
                QCoro::Task<ParsedEpub> parsing
                    = EpubParser::parse(QStringLiteral("2"), bad, QStringLiteral("x"));
                const ParsedEpub book = co_await parsing;
                errors << QStringLiteral("parsed a missing file");
            } catch (const EpubError &error) {
                errors << error.message();
            }
            try {
                // Put together by hand because parsing the absent file cannot supply a book. The
                // manifest record gives "c1" something to resolve to, so the load gets as far as
                // opening the archive and fails there with the file error.
                ParsedEpub book;
                book.filePath = bad;
                book.manifest = {EpubAssetRef {QStringLiteral("c1"),
                                               QStringLiteral("c1.xhtml"),
                                               QStringLiteral("c1.xhtml"),
                                               QString(),
                                               {}}};
                QCoro::Task<std::optional<QByteArray>> loading
                    = EpubAssetResolver::loadBytes(book, QStringLiteral("c1"));
                const std::optional<QByteArray> bytes = co_await loading;
                errors << QStringLiteral("loaded from a missing file");
            } catch (const EpubError &error) {
                errors << error.message();
            }
        };
        QCoro::waitFor(run());
        QCOMPARE(title, QStringLiteral("T"));
        QCOMPARE(chapter, QByteArray("<html/>"));
        QCOMPARE(errors.size(), 2);
        for (const QString &error : errors)
            QVERIFY2(error.contains(QStringLiteral("No such file")), qPrintable(error));
    }

    // Checks which manifest items and spine references survive, with the package at the archive
    // root, where an href and its full path are the same string.
    void packageAtRootAndSpineRules()
    {
        // Each item stands for one rule. The item without an id and the one with an empty href are
        // dropped; "noid" does have an id, and the unknown id2 attribute beside it is ignored.
        // "dup" appears twice: the later item supplies the data, but the record keeps the place of
        // the first, which is why the expected ids list "dup" ahead of "c3".
        const QString manifest
            = chapterItem(QStringLiteral("c1"), QStringLiteral("c1.xhtml"))
            + QStringLiteral("<item id=\"pic\" href=\"pic.png\" media-type=\"image/png\"/>")
            + QStringLiteral("<item id=\"c2\" href=\"Text/c2.html\"/>")
            + QStringLiteral("<item id=\"noid\" href=\"x.xhtml\" "
                             "media-type=\"application/xhtml+xml\" id2=\"\"/>")
            + QStringLiteral("<item href=\"y.xhtml\" media-type=\"application/xhtml+xml\"/>")
            + QStringLiteral("<item id=\"empty\" href=\"\" media-type=\"application/xhtml+xml\"/>")
            + QStringLiteral("<item id=\"dup\" href=\"first.xhtml\" media-type=\"text/plain\"/>")
            + QStringLiteral(
                  "<item id=\"c3\" href=\"Text/ch%201.xhtml\" media-type=\"application/xhtml+xml\" "
                  "properties=\" svg  scripted \"/>")
            + QStringLiteral("<item id=\"dup\" href=\"./Text/../second.xhtml\" "
                             "media-type=\"application/xhtml+xml\"/>");
        // Of these seven references five become chapters. The one naming no manifest item and the
        // one without an idref are dropped, while linear="no" does not remove a chapter from the
        // list.
        const QString spine = itemref(QStringLiteral("c1")) + itemref(QStringLiteral("pic"))
            + itemref(QStringLiteral("c2"), QStringLiteral(" linear=\"no\""))
            + itemref(QStringLiteral("missing")) + QStringLiteral("<itemref/>")
            + itemref(QStringLiteral("c3")) + itemref(QStringLiteral("dup"));
        // A title of nothing but whitespace counts as missing, so the fallback is used. The blank
        // first creator is passed over for the second, which is trimmed at its ends but keeps the
        // two spaces between its words.
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>  \n </dc:title><dc:creator> </dc:creator>"
                                            "<dc:creator>\n  Ann  Author \n</dc:creator>"),
                             manifest, spine));
        fixture.add(QStringLiteral("Text/ch 1.xhtml"),
                    EpubFixture::xhtml(QStringLiteral("<p>x</p>")));
        const ParsedEpub book = parseFixture(fixture);

        QCOMPARE(book.title, QStringLiteral("Fallback"));
        QCOMPARE(book.author, std::optional<QString>(QStringLiteral("Ann  Author")));
        QCOMPARE(book.opfPath, QStringLiteral("content.opf"));

        QStringList ids;
        for (const EpubAssetRef &record : book.manifest)
            ids << record.id;
        QCOMPARE(
            ids,
            (QStringList {QStringLiteral("c1"), QStringLiteral("pic"), QStringLiteral("c2"),
                          QStringLiteral("noid"), QStringLiteral("dup"), QStringLiteral("c3")}));
        const EpubAssetRef *dup = book.manifestItem(QStringLiteral("dup"));
        QVERIFY(dup);
        // The later item won, and its href ./Text/../second.xhtml was normalized: the dot segment
        // goes, and Text is cancelled by the parent step after it.
        QCOMPARE(dup->href, QStringLiteral("second.xhtml"));
        QCOMPARE(dup->fullPath, QStringLiteral("second.xhtml"));
        // Properties are split at whitespace without empty parts, so the leading, doubled and
        // trailing spaces of " svg  scripted " leave two tokens.
        QCOMPARE(book.manifestItem(QStringLiteral("c3"))->properties,
                 (QStringList {QStringLiteral("svg"), QStringLiteral("scripted")}));
        // A missing media type stays empty in the record and is not filled in from the file name,
        // yet c2 still appears among the chapters below.
        QCOMPARE(book.manifestItem(QStringLiteral("c2"))->mediaType, QString());

        QStringList spineIds;
        for (const SpineChapter &chapter : book.chapters) {
            spineIds << chapter.idref;
            QCOMPARE(chapter.fullPath, chapter.href); // package at the root
            QVERIFY(!chapter.title.has_value());
        }
        // a picture in the reading order is a page of its own
        QCOMPARE(spineIds,
                 (QStringList {QStringLiteral("c1"), QStringLiteral("pic"), QStringLiteral("c2"),
                               QStringLiteral("c3"), QStringLiteral("dup")}));
        QCOMPARE(book.chapters.at(2).index, 2);
        // a percent-encoded href names the entry with the decoded name
        QCOMPARE(book.chapters.at(3).href, QStringLiteral("Text/ch 1.xhtml"));
        QVERIFY(EpubAssetResolver::loadBytesSync(book, book.chapters.at(3).href));
        QVERIFY(book.toc.isEmpty());
    }

    void spineItemsOfOtherTypes_data()
    {
        // Manifest items after the chapter "text" (text.xhtml); the spine,
        // and the chapters read for it as "idref=href", with ">fallback" for
        // a picture page that has a chapter document to fall back on.
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QStringList>("spine");
        QTest::addColumn<QStringList>("chapters");
        // Leaving out the last argument writes no fallback attribute, while passing an empty
        // string writes the attribute with an empty value; the parser has to cope with both forms.
        const auto item = [](const char *id, const char *href, const char *type,
                             const char *fallback = nullptr) {
            QString text = QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"%3\"")
                               .arg(QLatin1String(id), QLatin1String(href), QLatin1String(type));
            if (fallback)
                text += QStringLiteral(" fallback=\"%1\"").arg(QLatin1String(fallback));
            return text + QStringLiteral("/>");
        };
        QTest::newRow("picture with a fallback is a page of its own")
            << item("pic", "p.png", "image/png", "text") << QStringList {"pic"}
            << QStringList {"pic=p.png>text.xhtml"};
        QTest::newRow("SVG page with a fallback")
            << item("page", "p.svg", "image/svg+xml", "text") << QStringList {"page"}
            << QStringList {"page=p.svg>text.xhtml"};
        // The last of the four has its media type in capitals, so the type must be compared
        // without regard to case.
        QTest::newRow("every kind of picture, without fallback")
            << item("a", "a.jpg", "image/jpeg") + item("b", "b.gif", "image/gif")
                + item("c", "c.webp", "image/webp") + item("d", "d.svg", "IMAGE/SVG+XML")
            << QStringList {"a", "b", "c", "d"}
            << QStringList {"a=a.jpg", "b=b.gif", "c=c.webp", "d=d.svg"};
        // The picture's chain runs p.png, p.svg, text.xhtml. The page remembers the first chapter
        // document on it and skips the second picture. The text is also in the spine in its own
        // right, so it appears again as a separate chapter.
        QTest::newRow("picture falls back through another picture")
            << item("pic", "p.png", "image/png", "page")
                + item("page", "p.svg", "image/svg+xml", "text")
            << QStringList {"pic", "text"}
            << QStringList {"pic=p.png>text.xhtml", "text=text.xhtml"};
        // The two pictures name each other as fallback. Following the chain has to stop by itself,
        // and both stay as pages because a picture needs no fallback to be kept.
        QTest::newRow("picture in a cycle")
            << item("a", "a.png", "image/png", "b") + item("b", "b.svg", "image/svg+xml", "a")
            << QStringList {"a", "b"} << QStringList {"a=a.png", "b=b.svg"};
        QTest::newRow("foreign item falls back to a chapter")
            << item("pdf", "p.pdf", "application/pdf", "text") << QStringList {"pdf"}
            << QStringList {"pdf=text.xhtml"};
        // The search stops at the first item that can be shown, here the picture. What follows it
        // in the chain becomes the fallback of that picture page, not the chapter itself.
        QTest::newRow("foreign item falls back to a picture")
            << item("pdf", "p.pdf", "application/pdf", "pic")
                + item("pic", "p.png", "image/png", "text")
            << QStringList {"pdf"} << QStringList {"pdf=p.png>text.xhtml"};
        // The dropped item leaves no hole: the text comes second in the spine but becomes chapter
        // 0.
        QTest::newRow("foreign item without fallback")
            << item("pdf", "p.pdf", "application/pdf") << QStringList {"pdf", "text"}
            << QStringList {"text=text.xhtml"};
        QTest::newRow("foreign item falls back to itself")
            << item("pdf", "p.pdf", "application/pdf", "pdf") << QStringList {"pdf"}
            << QStringList {};
        // Neither item can be shown and each leads back to the other, so nothing is read for
        // either reference, and the parser must notice the loop to finish at all.
        QTest::newRow("cycle of foreign items")
            << item("a", "a.pdf", "application/pdf", "b") + item("b", "b.mp3", "audio/mpeg", "a")
            << QStringList {"a", "b"} << QStringList {};
        QTest::newRow("fallback names no item") << item("pdf", "p.pdf", "application/pdf", "gone")
                                                << QStringList {"pdf"} << QStringList {};
        QTest::newRow("empty fallback") << item("", "x.xhtml", "application/xhtml+xml")
                + item("pdf", "p.pdf", "application/pdf", "")
                                        << QStringList {"pdf"} << QStringList {};
    }

    // A picture of the reading order (JPEG, PNG, GIF, WebP, SVG) is a page of
    // its own, keeping the chapter document its fallback chain leads to for
    // when it cannot be drawn. Any other item the engine cannot lay out is
    // read as the chapter document or picture its fallback chain leads to; a
    // chain that ends, loops or names nothing gives no chapter, and parsing
    // still ends.
    void spineItemsOfOtherTypes()
    {
        QFETCH(QString, manifest);
        QFETCH(QStringList, spine);
        QFETCH(QStringList, chapters);
        QString itemrefs;
        for (const QString &id : spine)
            itemrefs += itemref(id);
        // The package lies in a folder, so href and full path differ and a mix-up between them
        // shows: text.xhtml against OEBPS/text.xhtml.
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Fallbacks</dc:title>"),
                             chapterItem(QStringLiteral("text"), QStringLiteral("text.xhtml"))
                                 + manifest,
                             itemrefs));
        fixture.add(QStringLiteral("OEBPS/text.xhtml"),
                    EpubFixture::xhtml(QStringLiteral("<p>Words</p>")));
        const ParsedEpub book = parseFixture(fixture);
        QStringList read;
        for (const SpineChapter &chapter : book.chapters) {
            // Describes the chapter in the notation of the data table: the idref is the item named
            // by the spine, the href is the item read for it. For a PDF that falls back to the
            // text this gives pdf=text.xhtml.
            QString entry = chapter.idref + QLatin1Char('=') + chapter.href;
            QCOMPARE(chapter.fullPath, QStringLiteral("OEBPS/") + chapter.href);
            // The list grows only at the end of the loop body, so its size here is the position of
            // the current chapter.
            QCOMPARE(chapter.index, int(read.size()));
            // The record is looked up by full path, that is, for the item actually read. The media
            // type compared below is therefore that of the replacement and not of the item the
            // spine named.
            const EpubAssetRef *record = EpubAssetResolver::findRecord(book, chapter.fullPath);
            QVERIFY(record);
            QCOMPARE(chapter.mediaType, record->mediaType);
            // A chapter document needs nothing to fall back on, so its fallback must be empty. Its
            // bytes can be loaded because text.xhtml is the one content file this fixture adds;
            // the pictures exist only in the manifest.
            if (chapter.href.endsWith(QLatin1String(".xhtml"))) {
                QVERIFY(chapter.fallbackHref.isEmpty());
                QVERIFY(EpubAssetResolver::loadBytesSync(book, chapter.href));
            }
            if (!chapter.fallbackHref.isEmpty()) {
                entry += QLatin1Char('>') + chapter.fallbackHref;
                QCOMPARE(chapter.fallbackFullPath, QStringLiteral("OEBPS/") + chapter.fallbackHref);
                QVERIFY(EpubAssetResolver::loadBytesSync(book, chapter.fallbackFullPath));
            }
            read << entry;
        }
        QCOMPARE(read, chapters);
    }

    // hrefs are URLs: escapes are decoded before the archive is searched, in
    // the manifest, the navigation document, the NCX and chapter references.
    void percentEncodedNamesAreDecoded()
    {
        // The escapes cover a space, UTF-8 and the percent sign itself: %C3%A9 is the two bytes of
        // one é, and 50%25%20off decodes to "50% off". For c3 the decoded name would be
        // 100%.xhtml, which the archive does not hold, so the name as written is the one that must
        // be found.
        const QString manifest
            = chapterItem(QStringLiteral("c1"), QStringLiteral("Text/ch%201.xhtml"))
            + chapterItem(QStringLiteral("c2"), QStringLiteral("Text/%C3%A9t%C3%A9.xhtml"))
            + chapterItem(QStringLiteral("c3"), QStringLiteral("Text/100%25.xhtml"))
            + chapterItem(QStringLiteral("c4"), QStringLiteral("Text/50%25%20off.xhtml"))
            + QStringLiteral(
                  "<item id=\"img\" href=\"Images/a%20b.png\" media-type=\"image/png\"/>")
            + QStringLiteral("<item id=\"nav\" href=\"nav%20doc.xhtml\" "
                             "media-type=\"application/xhtml+xml\" properties=\"nav\"/>")
            + kNcxManifest;
        const QString spine = itemref(QStringLiteral("c1")) + itemref(QStringLiteral("c2"))
            + itemref(QStringLiteral("c3")) + itemref(QStringLiteral("c4"));
        // Builds the same book with or without the navigation document. The manifest lists it in
        // both cases, so the second form also shows that a listed but absent navigation document
        // leads to the NCX and not to an error.
        const auto book = [&](bool withNav) {
            EpubFixture fixture = EpubFixture::package(
                QStringLiteral("OEBPS/content.opf"),
                EpubFixture::opf(QString(), manifest, spine, QStringLiteral(" toc=\"ncx\"")));
            fixture.add(QStringLiteral("OEBPS/Text/ch 1.xhtml"),
                        EpubFixture::xhtml(QStringLiteral("<p>one</p>")));
            fixture.add(QStringLiteral("OEBPS/Text/été.xhtml"),
                        EpubFixture::xhtml(QStringLiteral("<p>two</p>")));
            // an entry whose real name holds "%25" is found as written
            fixture.add(QStringLiteral("OEBPS/Text/100%25.xhtml"),
                        EpubFixture::xhtml(QStringLiteral("<p>three</p>")));
            fixture.add(QStringLiteral("OEBPS/Text/50% off.xhtml"),
                        EpubFixture::xhtml(QStringLiteral("<p>four</p>")));
            fixture.add(QStringLiteral("OEBPS/Images/a b.png"), QByteArray("png"));
            if (withNav)
                fixture.add(QStringLiteral("OEBPS/nav doc.xhtml"),
                            navDocument(QStringLiteral(
                                "<ol><li><a href=\"Text/ch%201.xhtml#s\">One</a></li>"
                                "<li><a href=\"Text/%C3%A9t%C3%A9.xhtml\">Two</a></li></ol>")));
            fixture.add(QStringLiteral("OEBPS/toc.ncx"),
                        ncxDocument(navPoint(QStringLiteral("One from NCX"),
                                             QStringLiteral("Text/ch%201.xhtml"))
                                    + navPoint(QStringLiteral("Four from NCX"),
                                               QStringLiteral("Text/50%25%20off.xhtml"))));
            return parseFixture(fixture);
        };

        const ParsedEpub withNav = book(true);
        QCOMPARE(withNav.chapters.size(), 4);
        QCOMPARE(withNav.chapters.at(0).href, QStringLiteral("Text/ch 1.xhtml"));
        QCOMPARE(withNav.chapters.at(0).fullPath, QStringLiteral("OEBPS/Text/ch 1.xhtml"));
        QCOMPARE(withNav.chapters.at(1).fullPath, QStringLiteral("OEBPS/Text/été.xhtml"));
        QCOMPARE(withNav.chapters.at(2).fullPath, QStringLiteral("OEBPS/Text/100%25.xhtml"));
        QCOMPARE(withNav.chapters.at(3).fullPath, QStringLiteral("OEBPS/Text/50% off.xhtml"));
        const QStringList texts {QStringLiteral("one"), QStringLiteral("two"),
                                 QStringLiteral("three"), QStringLiteral("four")};
        // Reading the text of each chapter shows that its href leads to the right entry, which
        // comparing names alone would not.
        for (int i = 0; i < 4; ++i) {
            const SpineChapter &chapter = withNav.chapters.at(i);
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(withNav, chapter.href);
            QVERIFY2(bytes, qPrintable(chapter.href));
            QCOMPARE(ChapterXhtmlParser::parse(chapter.href, *bytes).plainText, texts.at(i));
        }
        QCOMPARE(withNav.toc.size(), 2);
        // The path is decoded and the fragment stays attached, so Text/ch%201.xhtml#s becomes
        // Text/ch 1.xhtml#s. The chapter title below is still found through this entry, which
        // means that the fragment is left aside when entries are matched to chapters.
        QCOMPARE(withNav.toc.at(0).href, QStringLiteral("Text/ch 1.xhtml#s"));
        QCOMPARE(withNav.chapters.at(0).title, std::optional<QString>(QStringLiteral("One")));
        QCOMPARE(withNav.chapters.at(1).title, std::optional<QString>(QStringLiteral("Two")));
        // an image as a chapter writes it, relative to the chapter
        QCOMPARE(EpubAssetResolver::loadBytesSync(withNav, QStringLiteral("../Images/a%20b.png")),
                 std::optional<QByteArray>(QByteArray("png")));

        // Now the titles come from the NCX. It has entries for the first and the last chapter, and
        // its escaped sources must match the decoded chapter names just as the navigation links
        // did.
        const ParsedEpub withNcx = book(false);
        QCOMPARE(withNcx.toc.size(), 2);
        QCOMPARE(withNcx.toc.at(1).href, QStringLiteral("Text/50% off.xhtml"));
        QCOMPARE(withNcx.chapters.at(0).title,
                 std::optional<QString>(QStringLiteral("One from NCX")));
        QCOMPARE(withNcx.chapters.at(3).title,
                 std::optional<QString>(QStringLiteral("Four from NCX")));
    }

    // The navigation document sits in its own folder, so its links have to be rewritten from that
    // folder to the package folder: ../text/c1.xhtml seen from OEBPS/nav is OEBPS/text/c1.xhtml,
    // stored as text/c1.xhtml.
    void tocFromNavWithTitlesAndTargets()
    {
        const QString manifest
            = chapterItem(QStringLiteral("c1"), QStringLiteral("text/c1.xhtml"))
            + chapterItem(QStringLiteral("c2"), QStringLiteral("text/c2.xhtml"))
            + chapterItem(QStringLiteral("c3"), QStringLiteral("text/c3.xhtml"))
            + QStringLiteral(
                  "<item id=\"nav\" href=\"nav/toc.xhtml\" media-type=\"application/xhtml+xml\" "
                  "properties=\"nav\"/>")
            + kNcxManifest;
        // The list mixes the kinds of entry a reader meets: a nested list, a link without text, a
        // target with two # signs, a heading without a link, a link into the navigation document
        // itself and a target outside the package folder.
        const QString list
            = QStringLiteral("<ol><li><a href=\"../text/c1.xhtml#s2\">  Part\n One </a>"
                             "<ol><li><a href=\"../text/c1.xhtml#s3\">Inner</a></li></ol></li>"
                             "<li><a href=\"../text/c2.xhtml\"></a></li>"
                             "<li><a href=\"../text/c2.xhtml#x#y\">Second</a></li>"
                             "<li><span>Heading only</span></li>"
                             "<li><a href=\"#local\">Local</a></li>"
                             "<li><a href=\"../../outside.xhtml\">Out</a></li></ol>");
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Nav</dc:title>"), manifest,
                             itemref(QStringLiteral("c1")) + itemref(QStringLiteral("c2"))
                                 + itemref(QStringLiteral("c3")),
                             QStringLiteral(" toc=\"ncx\"")));
        // The epub:type attribute is a list of tokens, so "toc" must be recognized when it stands
        // beside another word.
        fixture.add(QStringLiteral("OEBPS/nav/toc.xhtml"),
                    navDocument(QStringLiteral("<h1>x</h1>") + list,
                                QStringLiteral(" epub:type=\"landmarks toc\"")));
        // The NCX names c3, which the navigation document leaves out. The check on the third
        // chapter's title at the end would fail if the two sources were merged.
        fixture.add(QStringLiteral("OEBPS/toc.ncx"),
                    ncxDocument(navPoint(QStringLiteral("NCX"), QStringLiteral("text/c3.xhtml"))));
        const ParsedEpub book = parseFixture(fixture);

        // Runs of whitespace in a label collapse to one space, giving "Part One". The link without
        // text stays in the list with an empty title, and "Inner" is missing here because titles()
        // does not descend.
        QCOMPARE(titles(book.toc),
                 (QStringList {QStringLiteral("Part One"), QString(), QStringLiteral("Second"),
                               QStringLiteral("Heading only"), QStringLiteral("Local"),
                               QStringLiteral("Out")}));
        QCOMPARE(book.toc.at(0).href, QStringLiteral("text/c1.xhtml#s2"));
        QCOMPARE(book.toc.at(0).children.size(), 1);
        QCOMPARE(book.toc.at(0).children.at(0).href, QStringLiteral("text/c1.xhtml#s3"));
        QCOMPARE(book.toc.at(1).href, QStringLiteral("text/c2.xhtml"));
        // Just the first # separates path and fragment. The rest belongs to the fragment, so the
        // path is still text/c2.xhtml and the entry can name that chapter.
        QCOMPARE(book.toc.at(2).href, QStringLiteral("text/c2.xhtml#x#y"));
        QCOMPARE(book.toc.at(3).href, QString());
        // A link consisting of a fragment alone is kept as written and not joined to the path of
        // the navigation document.
        QCOMPARE(book.toc.at(4).href, QStringLiteral("#local"));
        // The target climbs two folders from OEBPS/nav to the archive root, which seen from OEBPS
        // is one folder up.
        QCOMPARE(book.toc.at(5).href, QStringLiteral("../outside.xhtml"));

        // The outer entry and its child "Inner" both point into c1.xhtml. The outer one comes
        // first and gives the chapter its title; the child does not replace it.
        QCOMPARE(book.chapters.at(0).title, std::optional<QString>(QStringLiteral("Part One")));
        // the untitled entry does not claim the chapter; the next titled one does
        QCOMPARE(book.chapters.at(1).title, std::optional<QString>(QStringLiteral("Second")));
        QCOMPARE(book.chapters.at(2).title, std::nullopt);
    }

    void tocFallsBackToNcx_data()
    {
        // Each row is a navigation document that parses but offers no usable table of contents.
        // The lists of the last two rows are well filled, so taking any nav element, or reading
        // the plain type attribute when epub:type says something else, would show up as an entry
        // titled "L".
        QTest::addColumn<QString>("navList");
        QTest::addColumn<QString>("navAttributes");
        QTest::newRow("empty nav list")
            << QStringLiteral("<ol></ol>") << QStringLiteral(" epub:type=\"toc\"");
        QTest::newRow("nav without ol")
            << QStringLiteral("<p>none</p>") << QStringLiteral(" epub:type=\"toc\"");
        QTest::newRow("no toc nav")
            << QStringLiteral("<ol><li><a href=\"c1.xhtml\">L</a></li></ol>")
            << QStringLiteral(" epub:type=\"landmarks\"");
        QTest::newRow("type used only without epub:type")
            << QStringLiteral("<ol><li><a href=\"c1.xhtml\">L</a></li></ol>")
            << QStringLiteral(" epub:type=\"page-list\" type=\"toc\"");
    }

    void tocFallsBackToNcx()
    {
        QFETCH(QString, navList);
        QFETCH(QString, navAttributes);
        const QString manifest
            = chapterItem(QStringLiteral("c1"), QStringLiteral("c1.xhtml"))
            + QStringLiteral(
                  "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                  "properties=\"nav\"/>")
            + kNcxManifest;
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("OPS/book.opf"),
            EpubFixture::opf(QString(), manifest, itemref(QStringLiteral("c1")),
                             QStringLiteral(" toc=\"ncx\"")));
        fixture.add(QStringLiteral("OPS/nav.xhtml"), navDocument(navList, navAttributes));
        // The outer navPoint has an empty label and no content element of its own, so its title
        // and target both have to come from the nested one. The second top-level entry has an
        // empty src and must give an empty href.
        fixture.add(
            QStringLiteral("OPS/toc.ncx"),
            ncxDocument(QStringLiteral("<navPoint playOrder=\"2\"><navLabel/>")
                        + navPoint(QStringLiteral(" Nested\n label "), QStringLiteral("c1.xhtml#n"))
                        + QStringLiteral("</navPoint>")
                        + navPoint(QStringLiteral("Second"), QString())));
        const ParsedEpub book = parseFixture(fixture);
        // The package is built with empty metadata, so the title is the default fallback of
        // parseFixture.
        QCOMPARE(book.title, QStringLiteral("Fallback"));
        QCOMPARE(book.toc.size(), 2);
        // the label-less navPoint takes the first text below it: its child's
        QCOMPARE(book.toc.at(0).title, QStringLiteral("Nested label"));
        QCOMPARE(book.toc.at(0).href, QStringLiteral("c1.xhtml#n"));
        QCOMPARE(book.toc.at(0).children.size(), 1);
        QCOMPARE(book.toc.at(1).href, QString());
        QCOMPARE(book.chapters.at(0).title, std::optional<QString>(QStringLiteral("Nested label")));
    }

    void navComesBeforeNcx()
    {
        // The NCX item stands first in the manifest and the spine refers to it, so the navigation
        // document must win by its kind and not by its position.
        const QString manifest
            = kNcxManifest + chapterItem(QStringLiteral("c1"), QStringLiteral("c1.xhtml"))
            + QStringLiteral(
                  "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                  "properties=\"nav\"/>");
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(QString(), manifest, itemref(QStringLiteral("c1")),
                             QStringLiteral(" toc=\"ncx\"")));
        fixture.add(
            QStringLiteral("nav.xhtml"),
            navDocument(QStringLiteral("<ol><li><a href=\"c1.xhtml\">From nav</a></li></ol>")));
        fixture.add(QStringLiteral("toc.ncx"),
                    ncxDocument(navPoint(QStringLiteral("From NCX"), QStringLiteral("c1.xhtml"))));
        QCOMPARE(titles(parseFixture(fixture).toc), QStringList {QStringLiteral("From nav")});
    }

    // Package, container, navigation and NCX elements are matched by
    // namespace and local name, whatever prefix a document binds.
    void namespacedDocumentsOpen_data()
    {
        QTest::addColumn<bool>("withNav");
        QTest::newRow("navigation document") << true;
        QTest::newRow("NCX") << false;
    }
    void namespacedDocumentsOpen()
    {
        QFETCH(bool, withNav);
        // The container, package, navigation document and NCX each bind a prefix of their own, and
        // the type attribute uses "ops" in place of the usual "epub". Code that compared qualified
        // names such as "epub:type" would find nothing here.
        const QString container = QStringLiteral(
            "<?xml version=\"1.0\"?><c:container version=\"1.0\" "
            "xmlns:c=\"urn:oasis:names:tc:opendocument:xmlns:container\"><c:rootfiles>"
            "<c:rootfile full-path=\"OPS/content.opf\" "
            "media-type=\"application/oebps-package+xml\"/></c:rootfiles></c:container>");
        // The item c3 is in a foreign namespace although its local name and attributes look right.
        // It must not enter the manifest, and the itemref naming c3 then points at nothing and
        // gives no chapter.
        const QString opf
            = QStringLiteral(
                  "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" version=\"3.0\"><opf:metadata>"
                  "<dc:title>Prefixed</dc:title><dc:creator>Someone</dc:creator>"
                  "<opf:meta property=\"rendition:layout\">reflowable</opf:meta></opf:metadata>"
                  "<opf:manifest>"
                  "<opf:item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                  "<opf:item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
                  "<x:item xmlns:x=\"urn:other\" id=\"c3\" href=\"c3.xhtml\" "
                  "media-type=\"application/xhtml+xml\"/>"
                  "%1<opf:item id=\"ncx\" href=\"toc.ncx\" "
                  "media-type=\"application/x-dtbncx+xml\"/>"
                  "</opf:manifest><opf:spine toc=\"ncx\"><opf:itemref idref=\"c1\"/>"
                  "<opf:itemref idref=\"c2\"/><opf:itemref "
                  "idref=\"c3\"/></opf:spine></opf:package>")
                  .arg(withNav ? QStringLiteral(
                           "<opf:item id=\"nav\" href=\"nav.xhtml\" "
                           "media-type=\"application/xhtml+xml\" properties=\"nav\"/>")
                               : QString());
        const QString nav = QStringLiteral(
            "<?xml version=\"1.0\"?><h:html xmlns:h=\"http://www.w3.org/1999/xhtml\" "
            "xmlns:ops=\"http://www.idpf.org/2007/ops\"><h:head><h:title>t</h:title></h:head>"
            "<h:body><h:nav ops:type=\"toc\"><h:ol><h:li><h:a href=\"c1.xhtml\">First</h:a>"
            "<h:ol><h:li><h:a href=\"c2.xhtml\">Second</h:a></h:li></h:ol></h:li></h:ol>"
            "</h:nav></h:body></h:html>");
        const QString ncx = QStringLiteral(
            "<?xml version=\"1.0\"?><n:ncx xmlns:n=\"http://www.daisy.org/z3986/2005/ncx/\" "
            "version=\"2005-1\"><n:navMap><n:navPoint><n:navLabel><n:text>First</n:text>"
            "</n:navLabel><n:content src=\"c1.xhtml\"/><n:navPoint><n:navLabel>"
            "<n:text>Second</n:text></n:navLabel><n:content src=\"c2.xhtml\"/></n:navPoint>"
            "</n:navPoint></n:navMap></n:ncx>");
        // Assembled piece by piece because the container itself has to carry a prefix. The
        // mimetype entry goes first and uncompressed, as the EPUB container format requires.
        EpubFixture fixture;
        fixture.add(QStringLiteral("mimetype"), QByteArray("application/epub+zip"),
                    EpubFixture::Compression::Stored);
        fixture.add(QStringLiteral("META-INF/container.xml"), container);
        fixture.add(QStringLiteral("OPS/content.opf"), opf);
        // The file for c3 is really in the archive, so its absence from the chapters can be due
        // only to the namespace of its manifest item.
        for (const QString &name :
             {QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")})
            fixture.add(QStringLiteral("OPS/%1.xhtml").arg(name),
                        EpubFixture::xhtml(QStringLiteral("<p>%1</p>").arg(name)));
        if (withNav)
            fixture.add(QStringLiteral("OPS/nav.xhtml"), nav);
        fixture.add(QStringLiteral("OPS/toc.ncx"), ncx);

        const ParsedEpub book = parseFixture(fixture);
        QCOMPARE(book.title, QStringLiteral("Prefixed"));
        QCOMPARE(book.author, std::optional<QString>(QStringLiteral("Someone")));
        // the item in another namespace is not a manifest item
        QCOMPARE(book.manifest.size(), withNav ? 4 : 3);
        QCOMPARE(book.chapters.size(), 2);
        QCOMPARE(book.chapters.at(1).fullPath, QStringLiteral("OPS/c2.xhtml"));
        QVERIFY(EpubAssetResolver::loadBytesSync(book, book.chapters.at(0).href));
        QCOMPARE(titles(book.toc), QStringList {QStringLiteral("First")});
        // One entry at the top and one below it. The nested entry supplies the second chapter's
        // title, so titles are collected at depth and not just from the top level.
        QCOMPARE(countEntries(book.toc), 2);
        QCOMPARE(book.chapters.at(1).title, std::optional<QString>(QStringLiteral("Second")));
    }

    // A book can be marked as fixed layout in four places, one per text column: package metadata,
    // the spine, an itemref and a manifest item. The matching differs between them. The metadata
    // value is trimmed but case-sensitive; on an itemref the property also counts inside a longer
    // word, so the ending "-x" still gives true; on a manifest item it must be a whole token, so
    // the same ending gives false.
    void fixedLayout_data()
    {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("spineAttributes");
        QTest::addColumn<QString>("itemrefAttributes");
        QTest::addColumn<QString>("itemProperties");
        QTest::addColumn<bool>("fixed");
        QTest::newRow("reflowable") << QString() << QString() << QString() << QString() << false;
        QTest::newRow("meta") << QStringLiteral(
            "<meta property=\"rendition:layout\">\n pre-paginated </meta>")
                              << QString() << QString() << QString() << true;
        QTest::newRow("meta reflowable")
            << QStringLiteral("<meta property=\"rendition:layout\">reflowable</meta>") << QString()
            << QString() << QString() << false;
        QTest::newRow("meta case-sensitive")
            << QStringLiteral("<meta property=\"rendition:layout\">Pre-Paginated</meta>")
            << QString() << QString() << QString() << false;
        QTest::newRow("spine properties")
            << QString() << QStringLiteral(" properties=\"x rendition:layout-pre-paginated\"")
            << QString() << QString() << true;
        QTest::newRow("itemref properties substring")
            << QString() << QString()
            << QStringLiteral(" properties=\"page-spread-left rendition:layout-pre-paginated-x\"")
            << QString() << true;
        QTest::newRow("manifest token") << QString() << QString() << QString()
                                        << QStringLiteral("rendition:layout-pre-paginated") << true;
        QTest::newRow("manifest token must be exact")
            << QString() << QString() << QString()
            << QStringLiteral("rendition:layout-pre-paginated-x") << false;
    }

    void fixedLayout()
    {
        QFETCH(QString, metadata);
        QFETCH(QString, spineAttributes);
        QFETCH(QString, itemrefAttributes);
        QFETCH(QString, itemProperties);
        QFETCH(bool, fixed);
        // The properties attribute is written in each row, if only with an empty value, so the
        // rows without a manifest token also cover an empty list of properties.
        const QString manifest
            = QStringLiteral(
                  "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\" "
                  "properties=\"%1\"/>")
                  .arg(itemProperties);
        const ParsedEpub book = parseFixture(EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(metadata, manifest, itemref(QStringLiteral("c1"), itemrefAttributes),
                             spineAttributes)));
        QCOMPARE(book.isFixedLayout, fixed);
    }

    // Each row breaks a later stage of opening a book, from the file itself to the navigation
    // document. The messages are fragments to be found within the error; those ending in a colon
    // leave out the XML reader's own detail.
    void errors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing file")
            << QStringLiteral("missing") << QStringLiteral("No such file or directory");
        QTest::newRow("not a zip") << QStringLiteral("text") << QStringLiteral("Not a zip archive");
        QTest::newRow("no container")
            << QStringLiteral("nocontainer") << QStringLiteral("EPUB container.xml not found");
        QTest::newRow("no rootfile")
            << QStringLiteral("norootfile") << QStringLiteral("EPUB rootfile full-path missing");
        QTest::newRow("empty full-path")
            << QStringLiteral("emptyrootfile") << QStringLiteral("EPUB rootfile full-path missing");
        QTest::newRow("no opf") << QStringLiteral("noopf")
                                << QStringLiteral("EPUB OPF not found: OEBPS/content.opf");
        QTest::newRow("malformed container")
            << QStringLiteral("badcontainer")
            << QStringLiteral("Malformed XML in META-INF/container.xml: ");
        QTest::newRow("malformed opf")
            << QStringLiteral("badopf") << QStringLiteral("Malformed XML in content.opf: ");
        QTest::newRow("two root elements")
            << QStringLiteral("tworoots") << QStringLiteral("more than one root element");
        QTest::newRow("malformed nav")
            << QStringLiteral("badnav") << QStringLiteral("Malformed XML in nav.xhtml");
    }

    void errors()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // These elements carry no namespace at all and must still be understood: the "no opf" row
        // can only report OEBPS/content.opf after the path was read from this container.
        const QString container
            = QStringLiteral("<container><rootfiles><rootfile full-path=\"%1\"/></rootfiles>"
                             "</container>");
        const QString validOpf = EpubFixture::opf(QString(), QString(), QString());
        QString path;
        if (kind == QLatin1String("missing")) {
            path = m_books.path(QStringLiteral("missing.epub"));
        } else if (kind == QLatin1String("text")) {
            path = m_books.path(QStringLiteral("plain.epub"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("This is not a zip archive at all, only some text.\n");
        } else {
            EpubFixture fixture;
            // From here the archive is a valid zip, and the branches below decide how far parsing
            // gets. A kind without a container defect of its own receives a container pointing at
            // content.opf; "nocontainer" matches no branch and gets none.
            fixture.add(QStringLiteral("mimetype"), QByteArray("application/epub+zip"));
            if (kind == QLatin1String("norootfile"))
                fixture.add(QStringLiteral("META-INF/container.xml"),
                            QStringLiteral("<container/>"));
            else if (kind == QLatin1String("emptyrootfile"))
                fixture.add(QStringLiteral("META-INF/container.xml"), container.arg(QString()));
            else if (kind == QLatin1String("noopf"))
                fixture.add(QStringLiteral("META-INF/container.xml"),
                            container.arg(QStringLiteral("OEBPS/content.opf")));
            else if (kind == QLatin1String("badcontainer"))
                fixture.add(QStringLiteral("META-INF/container.xml"),
                            QStringLiteral("<container><rootfiles>"));
            else if (kind != QLatin1String("nocontainer"))
                fixture.add(QStringLiteral("META-INF/container.xml"),
                            container.arg(QStringLiteral("content.opf")));
            if (kind == QLatin1String("badopf"))
                fixture.add(QStringLiteral("content.opf"),
                            QStringLiteral("<package><manifest></package>"));
            if (kind == QLatin1String("tworoots"))
                fixture.add(QStringLiteral("content.opf"), validOpf + QStringLiteral("<package/>"));
            // A complete NCX is supplied on purpose. A navigation document that is malformed must
            // be reported, whereas one that is merely empty or has no table of contents makes the
            // parser turn to the NCX.
            if (kind == QLatin1String("badnav")) {
                fixture.add(
                    QStringLiteral("content.opf"),
                    EpubFixture::opf(
                        QString(),
                        QStringLiteral("<item id=\"n\" href=\"nav.xhtml\" properties=\"nav\"/>")
                            + kNcxManifest,
                        QString(), QStringLiteral(" toc=\"ncx\"")));
                fixture.add(QStringLiteral("nav.xhtml"),
                            QStringLiteral("<html><body><nav></body></html>"));
                fixture.add(QStringLiteral("toc.ncx"),
                            ncxDocument(navPoint(QStringLiteral("x"), QStringLiteral("a"))));
            }
            path = m_books.write(fixture);
        }
        const EpubResult<ParsedEpub> result
            = QCoro::waitFor(EpubParser::tryParse(QStringLiteral("1"), path, QStringLiteral("x")));
        QVERIFY(!result.ok());
        QVERIFY2(result.error.contains(message), qPrintable(result.error));
        // the synchronous core fails the same way
        try {
            EpubParser::parseSync(QStringLiteral("1"), path, QStringLiteral("x"));
            QFAIL("parseSync did not fail");
        } catch (const EpubError &error) {
            QCOMPARE(error.message(), result.error);
        }
    }

    // Checks the cap on the size of an inflated entry, first with an honest size in the zip
    // headers and then with a false one.
    void hostileArchives()
    {
        // One entry that inflates far beyond the cap: refused by its declared size.
        const qint64 previous = EpubArchive::maxEntryBytes();
        EpubArchive::setMaxEntryBytes(1024 * 1024);
        // The cap is shared by the whole process and a failed check returns at once, so the old
        // value is put back by a guard and not by a last statement. Without it later tests would
        // run with the cap of 1 MiB.
        auto restore = qScopeGuard([previous] { EpubArchive::setMaxEntryBytes(previous); });

        EpubFixture bomb = EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(QString(),
                             chapterItem(QStringLiteral("c1"), QStringLiteral("c1.xhtml")),
                             itemref(QStringLiteral("c1"))));
        // 8 MiB of spaces, 8388608 bytes, is eight times the cap but deflates to very little. The
        // size check below confirms that the file on disk gives no hint of what the entry expands
        // to.
        bomb.add(QStringLiteral("c1.xhtml"), QByteArray(8 * 1024 * 1024, ' '));
        const QString bombPath = m_books.write(bomb);
        QVERIFY(QFileInfo(bombPath).size() < 200 * 1024);
        // Parsing succeeds although a spine chapter is over the cap, so chapter contents are not
        // inflated at this stage; the limit takes effect when the chapter is loaded.
        const ParsedEpub book
            = EpubParser::parseSync(QStringLiteral("1"), bombPath, QStringLiteral("x"));
        const auto loaded
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(book, QStringLiteral("c1.xhtml")));
        QVERIFY(!loaded.ok());
        QVERIFY2(loaded.error.startsWith(
                     QStringLiteral("EPUB entry too large: c1.xhtml declares 8388608 bytes")),
                 qPrintable(loaded.error));
        // A refused load must leave nothing behind, or a later request could be answered from the
        // cache.
        QVERIFY(!EpubAssetResolver::hasCachedBytes(bombPath, QStringLiteral("c1.xhtml")));
        EpubAssetResolver::clearBook(bombPath);

        // The same entry with sizes in the headers that lie: refused while
        // inflating, never read past the cap.
        QByteArray bytes;
        {
            QFile file(bombPath);
            QVERIFY(file.open(QIODevice::ReadOnly));
            bytes = file.readAll();
        }
        // Overwrites the uncompressed size in the headers that belong to c1.xhtml and returns how
        // many were changed. The offsets are counted from the signature and passed in, because
        // local and central headers arrange the same fields differently.
        auto patchSize = [&bytes](const QByteArray &signature, int sizeOffset, int nameLengthOffset,
                                  int nameOffset) {
            int patched = 0;
            for (qsizetype at = bytes.indexOf(signature); at >= 0;
                 at = bytes.indexOf(signature, at + 4)) {
                // Zip numbers are little-endian, so the low byte comes first. The quint8 casts
                // keep bytes of 0x80 and above from being widened as negative numbers, which would
                // spoil the combined value.
                const int nameLength = quint8(bytes.at(at + nameLengthOffset))
                    | (quint8(bytes.at(at + nameLengthOffset + 1)) << 8);
                if (bytes.mid(at + nameOffset, nameLength) != "c1.xhtml")
                    continue;
                // Reads as 16 in little-endian order, far below the 8 MiB really present. Four
                // bytes replace four, so no other offset in the archive moves.
                const char small[4] = {'\x10', '\x00', '\x00', '\x00'};
                bytes.replace(at + sizeOffset, 4, small, 4);
                ++patched;
            }
            return patched;
        };
        // In a local header the size is at offset 22, the name length at 26 and the name at 30; in
        // the central directory they are at 24, 28 and 46. Both copies must be changed, so that no
        // honest size is left to read, and a count of 1 confirms that each was found.
        QCOMPARE(patchSize(QByteArray("PK\x03\x04", 4), 22, 26, 30), 1);
        QCOMPARE(patchSize(QByteArray("PK\x01\x02", 4), 24, 28, 46), 1);
        const QString liarPath = m_books.path(QStringLiteral("liar.epub"));
        {
            // The inner block matters: leaving it destroys the QFile, which flushes and closes it
            // before the parser opens the same path.
            QFile file(liarPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        const ParsedEpub liar
            = EpubParser::parseSync(QStringLiteral("1"), liarPath, QStringLiteral("x"));
        QVERIFY_THROWS_EXCEPTION(
            EpubError, EpubAssetResolver::loadBytesSync(liar, QStringLiteral("c1.xhtml")));
        EpubAssetResolver::clearBook(liarPath);
    }

    void entriesReadOnManyThreadsAtOnce_data()
    {
        QTest::addColumn<bool>("deflated");
        QTest::newRow("deflated") << true;
        QTest::newRow("stored") << false;
    }

    // Entries of one archive read on many threads at once each come out whole.
    void entriesReadOnManyThreadsAtOnce()
    {
        QFETCH(bool, deflated);
        constexpr int kEntries = 64;
        EpubFixture fixture;
        QList<QByteArray> contents;
        QList<int> indexes;
        for (int i = 0; i < kEntries; ++i) {
            QByteArray text;
            for (int line = 0; line < 50 + i * 40; ++line)
                text += QByteArray::number(i * 100000 + line) + " the whale, the sea\n";
            contents << text;
            indexes << i;
            fixture.add(QStringLiteral("e%1.txt").arg(i), text,
                        deflated ? EpubFixture::Compression::Deflated
                                 : EpubFixture::Compression::Stored);
        }
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(fixture.toBytes());
        // All threads use the one archive object, looking up names and reading at the same time.
        // blockingMapped returns results in the order of its input and not in the order of
        // completion, so they can be compared directly with contents.
        const QList<QByteArray> read = QtConcurrent::blockingMapped(indexes, [&archive](int i) {
            return archive->readEntry(*archive->findFile(QStringLiteral("e%1.txt").arg(i)));
        });
        QCOMPARE(read, contents);
    }

    void startOfAnEntry_data()
    {
        QTest::addColumn<bool>("deflated");
        QTest::newRow("deflated") << true;
        QTest::newRow("stored") << false;
    }

    // The start of an entry is read without the rest, even of an entry
    // larger than the cap on a whole one.
    void startOfAnEntry()
    {
        QFETCH(bool, deflated);
        // The cap is lowered so that a text of 3 MiB is already too large to read whole; the guard
        // restores it on each way out of the function.
        const qint64 previous = EpubArchive::maxEntryBytes();
        EpubArchive::setMaxEntryBytes(1024 * 1024);
        auto restore = qScopeGuard([previous] { EpubArchive::setMaxEntryBytes(previous); });
        QByteArray text;
        for (int line = 0; text.size() < 3 * 1024 * 1024; ++line)
            text += "Call me Ishmael. " + QByteArray::number(line) + "\n";
        const QByteArray small = "Some years ago.";
        EpubFixture fixture;
        const auto compression
            = deflated ? EpubFixture::Compression::Deflated : EpubFixture::Compression::Stored;
        fixture.add(QStringLiteral("long.txt"), text, compression);
        fixture.add(QStringLiteral("small.txt"), small, compression);
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(fixture.toBytes());
        const int longEntry = *archive->findFile(QStringLiteral("long.txt"));
        // The same entry is asked for twice: its first 4096 bytes are delivered, while reading it
        // whole is refused. The limit thus applies to what is inflated and not to the size the
        // entry declares.
        QCOMPARE(archive->readEntryStart(longEntry, 4096), text.left(4096));
        QVERIFY_THROWS_EXCEPTION(EpubError, archive->readEntry(longEntry));
        // Asking for more than an entry holds is no error; the 15 bytes of the short text come
        // back without padding.
        QCOMPARE(archive->readEntryStart(*archive->findFile(QStringLiteral("small.txt")), 4096),
                 small);
    }

    void damagedEntryIsRefused_data()
    {
        QTest::addColumn<int>("headerOffset"); // within the local header; -1: a data byte
        QTest::newRow("data byte changed") << -1;
        QTest::newRow("checksum changed") << 14;
    }

    // A deflated entry whose data no longer matches its checksum is refused,
    // not returned.
    void damagedEntryIsRefused()
    {
        QFETCH(int, headerOffset);
        QByteArray text;
        for (int line = 0; line < 2000; ++line)
            text += "Call me Ishmael. " + QByteArray::number(line) + "\n";
        QByteArray bytes = EpubFixture().add(QStringLiteral("c.txt"), text).toBytes();
        // With a single entry its local header starts at offset 0, so the header offsets used
        // below can serve directly as positions in the archive.
        QVERIFY(bytes.startsWith(QByteArray("PK\x03\x04", 4)));
        // Reads a 16-bit little-endian number. It returns int so that the values can be added and
        // shifted without being cut to 16 bits.
        const auto word = [&bytes](qsizetype at) {
            return int(quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8));
        };
        if (headerOffset < 0) {
            // The data follows the fixed 30 bytes of the local header, the name and the extra
            // field, whose lengths are stored at 26 and 28. The name c.txt takes 5 bytes, so
            // without an extra field the data would begin at 35.
            const qsizetype data = 30 + word(26) + word(28);
            // The compressed size has four bytes, put together from a low and a high word. It is
            // needed to hit the middle of the deflated data and not a header that follows it.
            const qsizetype compressedSize = word(18) | (qsizetype(word(20)) << 16);
            bytes[data + compressedSize / 2] = char(bytes.at(data + compressedSize / 2) ^ 0x5a);
        } else {
            // The checksum stands in the local header and again in the
            // central directory.
            const qsizetype central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
            QVERIFY(central > 0);
            // Both copies are changed with the same mask, so they still agree with each other and
            // only the comparison with the data can reveal the damage. An XOR with a value other
            // than zero is certain to change the byte.
            for (const qsizetype at : {qsizetype(headerOffset), central + 16})
                bytes[at] = char(bytes.at(at) ^ 0x5a);
        }
        // Opening the archive lies outside the expected exception, so the damage must be reported
        // when the entry is read and not before.
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(bytes);
        QVERIFY_THROWS_EXCEPTION(EpubError,
                                 archive->readEntry(*archive->findFile(QStringLiteral("c.txt"))));
    }

    // Paths are normalized as text, without a file system. A parent step cancels the name before
    // it; with no name left it is kept in a relative path but dropped at the root, so ../a.xhtml
    // stays as it is and /../etc/passwd becomes /etc/passwd. An empty path becomes a single dot,
    // and a trailing slash goes unless it is the whole path.
    void archivePaths_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("plain") << QStringLiteral("OEBPS/a.xhtml")
                               << QStringLiteral("OEBPS/a.xhtml");
        QTest::newRow("dots") << QStringLiteral("./OEBPS//x/../a.xhtml")
                              << QStringLiteral("OEBPS/a.xhtml");
        QTest::newRow("leading parent")
            << QStringLiteral("../a.xhtml") << QStringLiteral("../a.xhtml");
        QTest::newRow("empty") << QString() << QStringLiteral(".");
        QTest::newRow("root escape")
            << QStringLiteral("/../etc/passwd") << QStringLiteral("/etc/passwd");
        QTest::newRow("trailing slash") << QStringLiteral("OEBPS/x/") << QStringLiteral("OEBPS/x");
        QTest::newRow("root") << QStringLiteral("/") << QStringLiteral("/");
        QTest::newRow("absolute plain")
            << QStringLiteral("/a/b.xhtml") << QStringLiteral("/a/b.xhtml");
        // Only segments of exactly one or two dots have a special meaning; names that merely begin
        // or end with dots are left alone.
        QTest::newRow("dotted names") << QStringLiteral(".a/..b/c.") << QStringLiteral(".a/..b/c.");
        QTest::newRow("single dot") << QStringLiteral(".") << QStringLiteral(".");
        QTest::newRow("trailing dot") << QStringLiteral("a/.") << QStringLiteral("a");
    }

    void archivePaths()
    {
        QFETCH(QString, input);
        QFETCH(QString, normalized);
        QCOMPARE(ArchivePath::normalize(input), normalized);
        QCOMPARE(
            ArchivePath::relative(QStringLiteral("OEBPS/text/c1.xhtml"), QStringLiteral("OEBPS")),
            QStringLiteral("text/c1.xhtml"));
        // The two paths share no folder, so the result first climbs out of both OEBPS and sub and
        // then descends into other.
        QCOMPARE(
            ArchivePath::relative(QStringLiteral("other/c1.xhtml"), QStringLiteral("OEBPS/sub")),
            QStringLiteral("../../other/c1.xhtml"));
        // This and the next check belong together: the folder of a package at the archive root is
        // ".", and joining "." with an href must give the href back without a "./" in front.
        QCOMPARE(ArchivePath::join(QStringLiteral("."), QStringLiteral("a/b.xhtml")),
                 QStringLiteral("a/b.xhtml"));
        QCOMPARE(ArchivePath::dirname(QStringLiteral("content.opf")), QStringLiteral("."));
    }

    // Entry names are compared in normalized form. The first two file entries, a//b/./c.txt and
    // a/b/c.txt, come to the same name, and the earlier one wins even when the request spells the
    // later one exactly.
    void entryLookupSkipsDirectories()
    {
        EpubFixture fixture;
        fixture.add(QStringLiteral("dir/"), QByteArray());
        fixture.add(QStringLiteral("a//b/./c.txt"), QByteArray("first"));
        fixture.add(QStringLiteral("a/b/c.txt"), QByteArray("second"));
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromBytes(fixture.toBytes());
        QCOMPARE(EpubParser::findArchiveFile(*archive, QStringLiteral("dir")), std::nullopt);
        // The result is 1 because the directory entry takes index 0: directories are passed over
        // in the search but still count in the numbering.
        QCOMPARE(EpubParser::findArchiveFile(*archive, QStringLiteral("a/b/x/../c.txt")),
                 std::optional<int>(1));
        QCOMPARE(archive->readFile(QStringLiteral("a/b/c.txt")),
                 std::optional<QByteArray>("first"));
        // Names are matched with regard to case, whatever the file system of the machine would do.
        QCOMPARE(archive->readFile(QStringLiteral("A/b/c.txt")), std::nullopt);
    }
};

// Creates a core application without a GUI, enough for the event loop that waitFor needs. The
// include after it brings in the moc code for the Q_OBJECT class, which is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestEpubParser)
#include "tst_epub_parser.moc"
