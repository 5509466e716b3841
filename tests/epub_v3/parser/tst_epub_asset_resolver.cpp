/*
 * Checks how a reference inside an EPUB is matched to a manifest record and how that record's
 * bytes are read and cached. A plain walk of the manifest, kept here as the reference, is compared
 * with the indexed lookup, on hand-made manifests as well as on parsed books. One small book is
 * written and parsed before the tests and shared by them; a test that needs another manifest or
 * file path works on a copy. Cached data is dropped after each test, so that read counts and cache
 * checks start from a known state.
 */
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/manifest_index.h"
#include "support/epub_fixture.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// The three values are filled in by one arg() call, so a "%1" inside an href would not be replaced
// again. Nothing is escaped: a quote or an ampersand in a value would break the XML.
QString item(const QString &id, const QString &href,
             const QString &type = QStringLiteral("application/xhtml+xml"))
{
    return QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"%3\"/>").arg(id, href, type);
}

// The path fills both path fields, so a record made here has no separate relative href. The media
// type is image/png even for .xhtml paths, as the walk below compares ids and full paths alone.
EpubAssetRef record(const QString &id, const QString &fullPath)
{
    return EpubAssetRef {id, fullPath, fullPath, QStringLiteral("image/png"), {}};
}

// The lookup as it was before the manifest had an index: every step a walk
// of the whole manifest in its order.
const EpubAssetRef *scannedAsWritten(const ParsedEpub &book, const QString &href)
{
    // Ids are tried over the whole manifest before any path, so an id that looks like a path beats
    // a record that really has that path.
    for (const EpubAssetRef &record : book.manifest) {
        if (record.id == href)
            return &record;
    }
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath == href)
            return &record;
    }
    // The added slash makes the match start at a whole path segment: "1.xhtml" becomes "/1.xhtml",
    // which ends "OEBPS/1.xhtml" but not "OEBPS/ch11.xhtml".
    const QString boundary = QLatin1Char('/') + href;
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath.endsWith(boundary))
            return &record;
    }
    // Here a match may start in the middle of a name, so "h11.xhtml" finds "OEBPS/ch11.xhtml". It
    // has to come after the boundary walk, or an earlier record with a similar ending would win.
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath.endsWith(href))
            return &record;
    }
    // Leading "../" parts are dropped, not resolved against a folder. A reference such as
    // "a/../b.png" passes this test but loses nothing in the loop, so it ends as a miss.
    if (href.contains(QLatin1String(".."))) {
        QString stripped = href;
        while (stripped.startsWith(QLatin1String("../")))
            stripped.remove(0, 3);
        if (stripped != href) {
            const QString tail = QLatin1Char('/') + stripped;
            // One walk tests both conditions, so manifest order decides between them, unlike above
            // where an exact path beats any boundary match. With "OEBPS/Images/a.jpg" listed
            // before "Images/a.jpg", "../Images/a.jpg" finds the former and "Images/a.jpg" the
            // latter.
            for (const EpubAssetRef &record : book.manifest) {
                if (record.fullPath.endsWith(tail) || record.fullPath == stripped)
                    return &record;
            }
        }
    }
    return nullptr;
}

// The reference as written goes through every step before its decoded form is tried.
// "Images/c%20d.jpg" therefore finds a file really named that way, while "Images/a%20b.jpg" misses
// first and then finds "OEBPS/Images/a b.jpg".
const EpubAssetRef *scanned(const ParsedEpub &book, const QString &href)
{
    if (const EpubAssetRef *found = scannedAsWritten(book, href))
        return found;
    const QString decoded = EpubXml::percentDecoded(href);
    return decoded != href ? scannedAsWritten(book, decoded) : nullptr;
}

// Which record of the manifest: its position, or -1 for none.
qsizetype positionOf(const ParsedEpub &book, const EpubAssetRef *found)
{
    // The subtraction is valid only for a pointer into this same book's manifest; a record found
    // in a detached copy would give a meaningless number. constData() does not detach, so the
    // pointers stay comparable.
    return found ? found - book.manifest.constData() : -1;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name. initTestCase() runs once before them, and cleanup() after each test and
// each row.
class TestEpubAssetResolver : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests that write files, so each picks its own file name. The folder is removed
    // together with this object.
    QTemporaryDir m_dir;
    // Parsed once in initTestCase(). Tests copy it before changing the manifest or path, since the
    // others rely on it as it was parsed.
    ParsedEpub m_book;

    // OEBPS/content.opf listing ch11 before 1.xhtml, a nested Text folder and
    // images in OEBPS/Images and at the archive root.
    QString writeBook(const QString &name)
    {
        // The last item, "gone", has a record here but gets no entry in the archive below, which
        // gives the tests a record that is found and yet has no bytes.
        const QString manifest = item(QStringLiteral("ch11"), QStringLiteral("ch11.xhtml"))
            + item(QStringLiteral("one"), QStringLiteral("1.xhtml"))
            + item(QStringLiteral("text1"), QStringLiteral("Text/ch1.xhtml"))
            + item(QStringLiteral("img"), QStringLiteral("Images/a.jpg"),
                   QStringLiteral("image/jpeg"))
            + item(QStringLiteral("gone"), QStringLiteral("missing.xhtml"));
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Assets</dc:title>"), manifest,
                             QStringLiteral("<itemref idref=\"one\"/>")));
        fixture.add(QStringLiteral("OEBPS/ch11.xhtml"), QByteArray("eleven"));
        fixture.add(QStringLiteral("OEBPS/1.xhtml"), QByteArray("one"));
        fixture.add(QStringLiteral("OEBPS/Text/ch1.xhtml"), QByteArray("text one"));
        fixture.add(QStringLiteral("OEBPS/Images/a.jpg"), QByteArray("jpeg bytes"));
        const QString path = m_dir.filePath(name);
        // An empty string reports a failed write, which initTestCase() turns into a failed check.
        return fixture.write(path) ? path : QString();
    }

private slots:
    // If a check fails here, Qt Test skips the test functions, so they can count on a parsed book.
    void initTestCase()
    {
        const QString path = writeBook(QStringLiteral("a.epub"));
        QVERIFY(!path.isEmpty());
        m_book = EpubParser::parseSync(QStringLiteral("1"), path, QStringLiteral("x"));
    }

    // Without this, an archive left cached by one test would keep the next from reading the file,
    // and the checks for exactly one more read would fail. It covers m_book's path alone; a test
    // that loads from another path clears that itself.
    void cleanup() { EpubAssetResolver::clearBook(m_book.filePath); }

    void lookup_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("expected"); // bytes, or empty for none
        QTest::newRow("manifest id") << QStringLiteral("text1") << QStringLiteral("text one");
        QTest::newRow("path below the package folder")
            << QStringLiteral("Text/ch1.xhtml") << QStringLiteral("text one");
        QTest::newRow("full path") << QStringLiteral("OEBPS/1.xhtml") << QStringLiteral("one");
        // A bare suffix would pick ch11.xhtml, listed first.
        QTest::newRow("suffix on a path boundary")
            << QStringLiteral("1.xhtml") << QStringLiteral("one");
        QTest::newRow("plain suffix as a last resort")
            << QStringLiteral("h11.xhtml") << QStringLiteral("eleven");
        QTest::newRow("parent reference from a chapter")
            << QStringLiteral("../Images/a.jpg") << QStringLiteral("jpeg bytes");
        // The boundary "/./Images/a.jpg" ends no path, and with no ".." in the reference nothing
        // is stripped, so no step matches.
        QTest::newRow("dot prefix is not resolved")
            << QStringLiteral("./Images/a.jpg") << QString();
        QTest::newRow("fragment is not removed")
            << QStringLiteral("Text/ch1.xhtml#s1") << QString();
        QTest::newRow("unknown") << QStringLiteral("nothing.xhtml") << QString();
        // The record is found by its id but the archive has no such entry: the outcome is an empty
        // value, not an error.
        QTest::newRow("record without a file") << QStringLiteral("gone") << QString();
    }

    void lookup()
    {
        QFETCH(QString, href);
        QFETCH(QString, expected);
        // waitFor() runs an event loop until the coroutine is done. The result has two layers:
        // ok() tells whether the read worked, and the optional inside tells whether there was such
        // an asset.
        const EpubResult<std::optional<QByteArray>> result
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(m_book, href));
        QVERIFY2(result.ok(), qPrintable(result.error));
        // An empty expectation stands for "no asset", so this table cannot describe an asset that
        // exists with zero bytes.
        if (expected.isEmpty()) {
            QCOMPARE(*result.value, std::nullopt);
        } else {
            QVERIFY(result.value->has_value());
            QCOMPARE(QString::fromUtf8(**result.value), expected);
        }
        // The synchronous call has to agree with the awaited one, for misses too; it returns the
        // optional directly and reports a failure by throwing.
        QCOMPARE(EpubAssetResolver::loadBytesSync(m_book, href), *result.value);
    }

    // After both "../" are stripped, "Images/a.jpg" is the whole path of the record. No slash
    // stands before it, so the boundary test fails and only the comparison with the full path can
    // find it.
    void rootParentReference()
    {
        ParsedEpub book = m_book;
        book.manifest = {EpubAssetRef {QStringLiteral("r"),
                                       QStringLiteral("Images/a.jpg"),
                                       QStringLiteral("Images/a.jpg"),
                                       QStringLiteral("image/jpeg"),
                                       {}}};
        const EpubAssetRef *record
            = EpubAssetResolver::findRecord(book, QStringLiteral("../../Images/a.jpg"));
        QVERIFY(record);
        QCOMPARE(record->id, QStringLiteral("r"));
    }

    // The index finds what a walk of the manifest found, the same record
    // where several match.
    void indexedLookup_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("expected"); // the record's id, empty for none
        QTest::newRow("id") << QStringLiteral("img") << QStringLiteral("img");
        // This text is also a boundary match for record "b" at OEBPS/Images/b.png, but it is the
        // id of the style sheet's record, and ids go first.
        QTest::newRow("id before a path")
            << QStringLiteral("Images/b.png") << QStringLiteral("Images/b.png");
        QTest::newRow("full path") << QStringLiteral("OEBPS/Images/b.png") << QStringLiteral("b");
        QTest::newRow("full path listed twice: the first")
            << QStringLiteral("OEBPS/ch11.xhtml") << QStringLiteral("ch11");
        // Record "img" is listed earlier and ends with "/Images/a.jpg", yet "img-root" has exactly
        // this path and wins. The parent row further down, with "../" in front, gives the opposite
        // answer.
        QTest::newRow("exact path before an earlier boundary match")
            << QStringLiteral("Images/a.jpg") << QStringLiteral("img-root");
        QTest::newRow("boundary before an earlier plain suffix")
            << QStringLiteral("1.xhtml") << QStringLiteral("one");
        QTest::newRow("several on a boundary: the first")
            << QStringLiteral("a.jpg") << QStringLiteral("img");
        QTest::newRow("exact path listed after a boundary match")
            << QStringLiteral("Text/ch2.xhtml") << QStringLiteral("ch2-root");
        QTest::newRow("boundary listed before an exact path of another name")
            << QStringLiteral("ch2.xhtml") << QStringLiteral("ch2");
        QTest::newRow("plain suffix as a last resort")
            << QStringLiteral("h11.xhtml") << QStringLiteral("ch11");
        QTest::newRow("several plain suffixes: the first")
            << QStringLiteral("11.xhtml") << QStringLiteral("ch11");
        // The match starts inside the folder name "Text" and runs over the slash, so an index that
        // compares file names alone would miss it.
        QTest::newRow("plain suffix across a folder")
            << QStringLiteral("t/x11.xhtml") << QStringLiteral("x11");
        QTest::newRow("percent-encoded") << QStringLiteral("Images/a%20b.jpg")
                                         << QStringLiteral("space");
        QTest::newRow("percent-encoded as the file is named")
            << QStringLiteral("Images/c%20d.jpg") << QStringLiteral("pct");
        // Both rewrites are needed here: the stripped form "Images/a%20b.jpg" matches nothing,
        // then the decoded "../Images/a b.jpg" is stripped in turn and matches on a boundary.
        QTest::newRow("percent-encoded parent")
            << QStringLiteral("../Images/a%20b.jpg") << QStringLiteral("space");
        QTest::newRow("parent: the first of boundary and exact")
            << QStringLiteral("../Images/a.jpg") << QStringLiteral("img");
        QTest::newRow("parents: boundary listed before exact")
            << QStringLiteral("../../Text/ch2.xhtml") << QStringLiteral("ch2");
        QTest::newRow("parent: exact only") << QStringLiteral("../top.png")
                                            << QStringLiteral("top");
        // The expected value is the odd id of the record for OEBPS/Styles/s.css, not a picture.
        QTest::newRow("parent: boundary only")
            << QStringLiteral("../Styles/s.css") << QStringLiteral("Images/b.png");
        // Stripping leaves an empty string, so the tail is a lone "/", which ends "OEBPS/fonts/"
        // and no other path in the list.
        QTest::newRow("parents only") << QStringLiteral("../../") << QStringLiteral("dir");
        // An empty reference matches a path ending in "/" on a boundary,
        // and ends every path as a plain suffix.
        QTest::newRow("empty") << QString() << QStringLiteral("dir");
        // Found by the plain suffix step: the boundary form would be "//", which ends no path.
        QTest::newRow("a boundary alone") << QStringLiteral("/") << QStringLiteral("dir");
        QTest::newRow("dot prefix") << QStringLiteral("./Images/a.jpg") << QString();
        QTest::newRow("fragment") << QStringLiteral("Text/1.xhtml#s") << QString();
        // Ids and paths are compared with case, so neither the folder nor the file name matches.
        QTest::newRow("case differs") << QStringLiteral("images/A.JPG") << QString();
        QTest::newRow("longer than any path")
            << QStringLiteral("x/OEBPS/Images/b.png") << QString();
        QTest::newRow("miss") << QStringLiteral("nothing.png") << QString();
        QTest::newRow("parent miss") << QStringLiteral("../nothing.png") << QString();
    }

    void indexedLookup()
    {
        QFETCH(QString, href);
        QFETCH(QString, expected);
        ParsedEpub book;
        // The order of this list is part of the test: several rows expect the earlier of two
        // matching records. Append new records at the end, and check that they do not end like a
        // reference expected to miss.
        book.manifest = {record(QStringLiteral("ch11"), QStringLiteral("OEBPS/ch11.xhtml")),
                         record(QStringLiteral("one"), QStringLiteral("OEBPS/1.xhtml")),
                         record(QStringLiteral("one-text"), QStringLiteral("OEBPS/Text/1.xhtml")),
                         record(QStringLiteral("img"), QStringLiteral("OEBPS/Images/a.jpg")),
                         record(QStringLiteral("img-root"), QStringLiteral("Images/a.jpg")),
                         record(QStringLiteral("space"), QStringLiteral("OEBPS/Images/a b.jpg")),
                         record(QStringLiteral("pct"), QStringLiteral("OEBPS/Images/c%20d.jpg")),
                         // a sheet whose id names a picture's path
                         record(QStringLiteral("Images/b.png"), QStringLiteral("OEBPS/Styles/s.css")),
                         record(QStringLiteral("b"), QStringLiteral("OEBPS/Images/b.png")),
                         record(QStringLiteral("ch11-again"), QStringLiteral("OEBPS/ch11.xhtml")),
                         record(QStringLiteral("x11"), QStringLiteral("OEBPS/Text/x11.xhtml")),
                         record(QStringLiteral("ch2"), QStringLiteral("OEBPS/Text/ch2.xhtml")),
                         record(QStringLiteral("ch2-root"), QStringLiteral("Text/ch2.xhtml")),
                         record(QStringLiteral("top"), QStringLiteral("top.png")),
                         record(QStringLiteral("dir"), QStringLiteral("OEBPS/fonts/"))};
        // The index has to be built after the manifest is filled. The check that follows makes
        // sure it is in force, as otherwise the rows would not exercise it.
        book.indexManifest();
        QVERIFY(book.currentIndex());
        const EpubAssetRef *found = EpubAssetResolver::findRecord(book, href);
        // Positions tell apart records with the same path, such as "ch11" and "ch11-again". The id
        // check after it ties the answer to the table, so an error shared by the walk and the
        // index would still show.
        QCOMPARE(positionOf(book, found), positionOf(book, scanned(book, href)));
        QCOMPARE(found ? found->id : QString(), expected);
    }

    // Thousands of records in folders of folders, names ending alike: every
    // path, every end of one, its parent references, and misses, found as a
    // walk of the manifest found them.
    void indexedLookupOfALargeManifest()
    {
        ParsedEpub book;
        const QStringList folders {QStringLiteral("OEBPS/"), QStringLiteral("OEBPS/Images/"),
                                   QStringLiteral("OEBPS/Text/Images/"), QStringLiteral("Images/"),
                                   QString()};
        for (int i = 0; i < 2000; ++i) {
            // Names shared across folders, and names ending alike (1.png,
            // 11.png, 211.png).
            const QString name = QString::number(i % 400) + QStringLiteral(".png");
            // A path comes back every 400 records, because the name repeats and 400 * 7 is a
            // multiple of the five folders. So each of the 400 paths is listed five times, and the
            // first listing has to win.
            book.manifest.append(record(QStringLiteral("r%1").arg(i),
                                        folders.at((i * 7) % folders.size()) + name));
        }
        book.indexManifest();
        QVERIFY(book.currentIndex());
        QStringList hrefs;
        // A step of 3 shares no factor with the five folders, so all of them are visited, while
        // the number of full walks stays bearable: 667 records with ten references each.
        for (int i = 0; i < book.manifest.size(); i += 3) {
            const QString path = book.manifest.at(i).fullPath;
            // For a path without a slash indexOf() gives -1, so mid(0) keeps it whole. mid(1) and
            // right(5) cut inside names to reach the plain suffix step: right(5) of ".../211.png"
            // is "1.png". The "x" in front makes a reference that no path ends with.
            hrefs << path << path.mid(path.indexOf(QLatin1Char('/')) + 1)
                  << path.mid(path.lastIndexOf(QLatin1Char('/')) + 1) << path.mid(1) << path.right(5)
                  << QStringLiteral("../") + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)
                  << QStringLiteral("../../Images/") + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)
                  << QStringLiteral("r%1").arg(i) << QStringLiteral("x") + path
                  << QStringLiteral("../missing/%1.png").arg(i);
        }
        for (const QString &href : std::as_const(hrefs)) {
            const EpubAssetRef *found = EpubAssetResolver::findRecord(book, href);
            // Both pointers lead into the manifest of the same book, so equal pointers mean the
            // very same record, not merely one with an equal path.
            if (found != scanned(book, href))
                QFAIL(qPrintable(QStringLiteral("%1: record %2, not %3")
                                     .arg(href)
                                     .arg(positionOf(book, found))
                                     .arg(positionOf(book, scanned(book, href)))));
        }
    }

    // A path listed by many records (each a copy of the package's folder,
    // however deep) is ordered once, by its first record, which is the one
    // found; the records listing other paths between are found as before.
    void indexOrdersAPathListedManyTimesOnce()
    {
        ParsedEpub book;
        const QString folder = QStringLiteral("d/").repeated(200);
        for (int i = 0; i < 3000; ++i) {
            // The remainder is 7 for i = 7, 1007 and 2007, so three records get paths of their own
            // and the other 2997 share one.
            const QString name = i % 1000 == 7 ? QStringLiteral("p%1.png").arg(i)
                                               : QStringLiteral("a.png");
            book.manifest.append(record(QStringLiteral("r%1").arg(i), folder + name));
        }
        book.indexManifest();
        QVERIFY(book.currentIndex());
        // Four distinct paths: the shared a.png, p7.png, p1007.png and p2007.png. A count near
        // 3000 would mean that each record was ordered separately, comparing paths of over 400
        // characters again and again.
        QCOMPARE(book.currentIndex()->orderedPaths(), 4);
        // The list mixes boundary, parent, plain suffix, exact and missing references. "7.png" is
        // no whole name here; it ends p7.png, p1007.png and p2007.png, and the first of them has
        // to be found.
        const QStringList hrefs {QStringLiteral("a.png"), QStringLiteral("d/a.png"),
                                 QStringLiteral("../a.png"), QStringLiteral("p1007.png"),
                                 QStringLiteral("../../p2007.png"), QStringLiteral("7.png"),
                                 QStringLiteral("b.png"), folder + QStringLiteral("p7.png")};
        for (const QString &href : hrefs) {
            const EpubAssetRef *found = EpubAssetResolver::findRecord(book, href);
            if (found != scanned(book, href))
                QFAIL(qPrintable(href));
        }
        QCOMPARE(EpubAssetResolver::findRecord(book, QStringLiteral("../a.png"))->id,
                 QStringLiteral("r0"));
    }

    // A package under a folder tens of thousands of characters deep, listing
    // many short names (each a path repeating the folder) and one name many
    // times: the manifest keeps the records whose paths hold no more than
    // its bound, the first ones, and its chapter reads as before.
    void manifestUnderADeepFolderIsBounded()
    {
        // 30,000 characters, which still fits the 16-bit length that a zip file gives to an entry
        // name.
        const QString folder = QStringLiteral("d/").repeated(15000);
        const QString opfPath = folder + QStringLiteral("content.opf");
        QString manifest = item(QStringLiteral("one"), QStringLiteral("1.xhtml"));
        // Each path is longer than the folder alone, so fewer than bound / 30,000 of them can fit.
        // The 200 extra items make sure that the manifest goes over the bound.
        const int items = int(EpubParser::kMaxManifestPathCharacters / folder.size()) + 200;
        // Odd items share the name a.png and even ones have their own, so p0 is 0.png and p1 is
        // the first a.png. None of these pictures is added to the archive; the manifest lists them
        // all the same.
        for (int i = 0; i < items; ++i)
            manifest += item(QStringLiteral("p%1").arg(i),
                             i % 2 ? QStringLiteral("a.png") : QStringLiteral("%1.png").arg(i),
                             QStringLiteral("image/png"));
        EpubFixture fixture = EpubFixture::package(
            opfPath, EpubFixture::opf(QStringLiteral("<dc:title>Deep</dc:title>"), manifest,
                                      QStringLiteral("<itemref idref=\"one\"/>")));
        fixture.add(folder + QStringLiteral("1.xhtml"), QByteArray("one"));
        const QString path = m_dir.filePath(QStringLiteral("deep.epub"));
        QVERIFY(fixture.write(path));
        const ParsedEpub book = EpubParser::parseSync(QStringLiteral("2"), path, QStringLiteral("x"));
        qint64 characters = 0;
        for (const EpubAssetRef &record : book.manifest)
            characters += record.fullPath.size();
        QVERIFY2(characters <= EpubParser::kMaxManifestPathCharacters,
                 qPrintable(QString::number(characters)));
        // Guards against a bound that throws away nearly everything. With paths of over 30,000
        // characters, a limit below about three million would fail here.
        QVERIFY(book.manifest.size() > 100);
        // Record 0 is the chapter, so p0 at position 1 shows that the records kept are the first
        // ones, in their order.
        QCOMPARE(book.manifest.at(1).id, QStringLiteral("p0"));
        QCOMPARE(book.chapters.size(), 1);
        QCOMPARE(EpubAssetResolver::findRecord(book, QStringLiteral("1.xhtml"))->id,
                 QStringLiteral("one"));
        QCOMPARE(EpubAssetResolver::findRecord(book, QStringLiteral("../a.png"))->id,
                 QStringLiteral("p1"));
        // cleanup() clears m_book's path, not this one.
        EpubAssetResolver::clearBook(path);
    }

    // A parsed book carries the index of its manifest, shared by its copies;
    // a manifest changed since is looked through as it stands.
    void indexFollowsTheManifest()
    {
        QVERIFY(m_book.currentIndex());
        const ParsedEpub copy = m_book;
        const auto shared = std::make_shared<const ParsedEpub>(copy);
        // Compares pointers: the copies use one index object, not equal ones built anew.
        QCOMPARE(shared->currentIndex(), m_book.currentIndex());
        QCOMPARE(EpubAssetResolver::findRecord(*shared, QStringLiteral("1.xhtml"))->id,
                 QStringLiteral("one"));

        ParsedEpub replaced = m_book;
        replaced.manifest = {record(QStringLiteral("other"), QStringLiteral("OEBPS/1.xhtml"))};
        // No index is reported once the manifest differs from the one it was built for. The
        // lookups below then have to answer from the new list, and "ch11", known to the old one,
        // has to miss.
        QVERIFY(!replaced.currentIndex());
        QCOMPARE(EpubAssetResolver::findRecord(replaced, QStringLiteral("1.xhtml"))->id,
                 QStringLiteral("other"));
        QCOMPARE(EpubAssetResolver::findRecord(replaced, QStringLiteral("ch11")), nullptr);

        // A book holding the only copy of its manifest, changed in place.
        ParsedEpub own = EpubParser::parseSync(QStringLiteral("1"), m_book.filePath,
                                               QStringLiteral("x"));
        QVERIFY(own.currentIndex());
        // Both edits keep the number of records, so a check of the size alone would take the old
        // index for a current one.
        own.manifest[1].fullPath = QStringLiteral("OEBPS/renamed.xhtml");
        own.manifest[0].id = QStringLiteral("eleven");
        QVERIFY(!own.currentIndex());
        QCOMPARE(EpubAssetResolver::findRecord(own, QStringLiteral("renamed.xhtml"))->id,
                 QStringLiteral("one"));
        QCOMPARE(EpubAssetResolver::findRecord(own, QStringLiteral("eleven"))->id,
                 QStringLiteral("eleven"));
        // The old id is gone, and the path "OEBPS/ch11.xhtml" does not end with "ch11", so no
        // later step finds it either.
        QCOMPARE(EpubAssetResolver::findRecord(own, QStringLiteral("ch11")), nullptr);
        own.indexManifest();
        QVERIFY(own.currentIndex());
        QCOMPARE(EpubAssetResolver::findRecord(own, QStringLiteral("renamed.xhtml"))->id,
                 QStringLiteral("one"));
    }

    void cacheHitsMissesAndClearBook()
    {
        // The counter runs on across tests, so the checks compare with its value at the start.
        const int reads = EpubAssetResolver::archiveReadCount();
        const auto first
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(m_book, QStringLiteral("one")));
        QCOMPARE(EpubAssetResolver::archiveReadCount(), reads + 1);
        QVERIFY(EpubAssetResolver::hasCachedArchive(m_book.filePath));
        // Bytes are cached under the record's full path, not under the reference asked for. That
        // is why "one" here and "1.xhtml" below share an entry.
        QVERIFY(
            EpubAssetResolver::hasCachedBytes(m_book.filePath, QStringLiteral("OEBPS/1.xhtml")));

        // a miss of the byte cache reuses the cached archive
        QVERIFY(EpubAssetResolver::loadBytesSync(m_book, QStringLiteral("ch11")).has_value());
        // a hit hands out the very same bytes without touching the file
        QVERIFY(QFile::rename(m_book.filePath, m_book.filePath + QStringLiteral(".moved")));
        const auto second
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(m_book, QStringLiteral("1.xhtml")));
        QCOMPARE(EpubAssetResolver::archiveReadCount(), reads + 1);
        // Equal addresses prove that both results share one buffer; comparing the contents would
        // also accept a second copy.
        QCOMPARE((*second.value)->constData(), (*first.value)->constData());
        // missing entries are not cached, and need no file either
        QCOMPARE(EpubAssetResolver::loadBytesSync(m_book, QStringLiteral("gone")), std::nullopt);
        QVERIFY(!EpubAssetResolver::hasCachedBytes(m_book.filePath,
                                                   QStringLiteral("OEBPS/missing.xhtml")));

        // clearBook drops this book only: a path that merely starts the same stays
        ParsedEpub sibling = m_book;
        // "a.epub2" begins with "a.epub", so clearing by a bare prefix of the path would drop this
        // book as well. The file has the same contents, so the copied manifest fits it.
        sibling.filePath = writeBook(QStringLiteral("a.epub2"));
        QVERIFY(EpubAssetResolver::loadBytesSync(sibling, QStringLiteral("one")).has_value());
        EpubAssetResolver::clearBook(m_book.filePath);
        QVERIFY(!EpubAssetResolver::hasCachedArchive(m_book.filePath));
        QVERIFY(
            !EpubAssetResolver::hasCachedBytes(m_book.filePath, QStringLiteral("OEBPS/1.xhtml")));
        QVERIFY(EpubAssetResolver::hasCachedArchive(sibling.filePath));
        QVERIFY(
            EpubAssetResolver::hasCachedBytes(sibling.filePath, QStringLiteral("OEBPS/1.xhtml")));
        // Has to be done here, as cleanup() does not know the sibling's path.
        EpubAssetResolver::clearBook(sibling.filePath);

        // after clearBook the file is read again: now it is gone, which is an error
        const auto failed
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(m_book, QStringLiteral("one")));
        // A failed open is not remembered: this call and the throwing one below each try the file
        // again, and each adds to the read count.
        QVERIFY(!failed.ok());
        QVERIFY(!failed.error.isEmpty());
        QVERIFY_THROWS_EXCEPTION(EpubError,
                                 EpubAssetResolver::loadBytesSync(m_book, QStringLiteral("one")));
        // The file gets its own name back because the later tests read it through m_book.
        QVERIFY(QFile::rename(m_book.filePath + QStringLiteral(".moved"), m_book.filePath));
        QVERIFY(EpubAssetResolver::loadBytesSync(m_book, QStringLiteral("one")).has_value());
        QCOMPARE(EpubAssetResolver::archiveReadCount(),
                 reads + 5); // first, sibling, two failures, reload
    }

    void readOnceKeepsNoBytes()
    {
        const int reads = EpubAssetResolver::archiveReadCount();
        // a read once keeps the archive open but not the bytes
        QCOMPARE(EpubAssetResolver::readBytesSync(m_book, QStringLiteral("one")),
                 QByteArray("one"));
        QVERIFY(EpubAssetResolver::hasCachedArchive(m_book.filePath));
        QVERIFY(
            !EpubAssetResolver::hasCachedBytes(m_book.filePath, QStringLiteral("OEBPS/1.xhtml")));
        // A second asset from the same book: the count below is still one above the start, so the
        // archive kept from the first read served it.
        QCOMPARE(EpubAssetResolver::readBytesSync(m_book, QStringLiteral("Text/ch1.xhtml")),
                 QByteArray("text one"));
        QCOMPARE(EpubAssetResolver::archiveReadCount(), reads + 1);
        // A record without an entry and a reference without a record give the same empty result,
        // and neither throws.
        QCOMPARE(EpubAssetResolver::readBytesSync(m_book, QStringLiteral("gone")), std::nullopt);
        QCOMPARE(EpubAssetResolver::readBytesSync(m_book, QStringLiteral("nothing.xhtml")),
                 std::nullopt);

        // bytes already cached are handed out as they are
        const std::optional<QByteArray> cached
            = EpubAssetResolver::loadBytesSync(m_book, QStringLiteral("ch11"));
        QVERIFY(cached.has_value());
        QCOMPARE(EpubAssetResolver::readBytesSync(m_book, QStringLiteral("ch11"))->constData(),
                 cached->constData());

        // an unreadable file is an error, as for a cached load
        ParsedEpub broken = m_book;
        // A path that was never loaded, so no cached archive can answer. The manifest is still
        // m_book's, so the record is found and the error comes from opening the file.
        broken.filePath = m_dir.filePath(QStringLiteral("absent.epub"));
        QVERIFY_THROWS_EXCEPTION(EpubError,
                                 EpubAssetResolver::readBytesSync(broken, QStringLiteral("one")));
    }

    // The archive reads entries from its file when asked: a file removed
    // after opening still serves them, one cut short fails with an error.
    void archiveReadsItsFileLater_data()
    {
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("removed") << false;
        QTest::newRow("cut short") << true;
    }

    void archiveReadsItsFileLater()
    {
        QFETCH(bool, cutShort);
        // An entry well past what a read-ahead buffer could hold.
        QByteArray noise(1 << 20, Qt::Uninitialized);
        // A fixed seed gives the same bytes on each run, and random bytes hardly shrink if the
        // entry is compressed, so it stays large in the file.
        QRandomGenerator random(31);
        // The length is counted in 32-bit words: 1,048,576 / 4 = 262,144. It divides evenly, so no
        // byte of the uninitialized buffer is left unset.
        random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Later</dc:title>"),
                             item(QStringLiteral("one"), QStringLiteral("1.xhtml")),
                             QStringLiteral("<itemref idref=\"one\"/>")));
        fixture.add(QStringLiteral("1.xhtml"), QByteArray("one"));
        fixture.add(QStringLiteral("noise.bin"), noise);
        const QString path = m_dir.filePath(QStringLiteral("later.epub"));
        QVERIFY(fixture.write(path));
        // Opened directly, without the resolver, so none of its caches can hide a late read.
        const std::shared_ptr<EpubArchive> archive = EpubArchive::fromFile(path);
        QCOMPARE(archive->readFile(QStringLiteral("1.xhtml")), QByteArray("one"));
        if (cutShort) {
            QFile file(path);
            // Truncating changes the very file that the archive has open, so the entry's data is
            // gone. Removing it, as in the other row, takes away the name, and on Unix-like
            // systems an open handle can still read the contents.
            QVERIFY(file.resize(0));
            QVERIFY_THROWS_EXCEPTION(EpubError, archive->readFile(QStringLiteral("noise.bin")));
        } else {
            QVERIFY(QFile::remove(path));
            QCOMPARE(archive->readFile(QStringLiteral("noise.bin")), noise);
        }
        // Both rows use this path. In the "removed" row the file is already gone, and the failed
        // removal is ignored.
        QFile::remove(path);
    }

    void archiveFromMissingFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("nowhere.epub"));
        // Caught by hand, as the message is checked and not just the exception's type. QFAIL
        // returns from the test if nothing is thrown.
        try {
            EpubArchive::fromFile(path);
            QFAIL("opened a missing file");
        } catch (const EpubError &error) {
            // the file system's words, not the archive reader's
            QVERIFY2(error.message().contains(QStringLiteral("No such file")),
                     qPrintable(error.message()));
        }
    }

    void notAnArchive()
    {
        ParsedEpub book = m_book;
        book.filePath = m_dir.filePath(QStringLiteral("text.epub"));
        QFile file(book.filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain text");
        // Closing writes out the buffered text, so that the resolver, which opens the file by its
        // path, sees it.
        file.close();
        const auto result
            = QCoro::waitFor(EpubAssetResolver::tryLoadBytes(book, QStringLiteral("one")));
        QVERIFY(!result.ok());
        QVERIFY2(result.error.contains(QStringLiteral("Not a zip archive")),
                 qPrintable(result.error));
        // A file that failed to open as an archive leaves nothing in the cache, so this path needs
        // no clearBook().
        QVERIFY(!EpubAssetResolver::hasCachedArchive(book.filePath));
    }
};

// Runs the tests with a core application and no GUI, which provides what the event loops of
// waitFor() need. The .moc include has to follow the class, because a Q_OBJECT class defined in a
// .cpp file gets its meta-object code from there.
QTEST_GUILESS_MAIN(TestEpubAssetResolver)
#include "tst_epub_asset_resolver.moc"
