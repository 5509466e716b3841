/*
 * Pins the exact text of the EPUB parts and the layout of the finished archive. The first tests
 * compare the package document, navigation, chapter and style builders with literal strings,
 * including indentation and line ends. The later ones build whole books, in memory and through the
 * directory writer, and look inside them with raw byte offsets, with libzip and with the project's
 * own zip reader. The last test relies on both writers sharing entry order and text, so a change
 * to one has to be made in the other as well.
 */
#include "support/test_env.h"
#include "utils/epub_package.h"
#include "utils/zip_package.h"

#include <QFile>
#include <QTimeZone>

#include <pugixml.hpp>
#include <zip.h>

namespace {

// Just what the layout test compares: the entry's name and the number of its compression method.
struct EntryInfo
{
    QString name;
    quint16 method;
};

// Central directory of an archive, in order, through libzip.
QList<EntryInfo> entriesOf(const QByteArray &archive)
{
    QList<EntryInfo> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means libzip does not take over the buffer. It reads from the array's own memory, so
    // the array must stay alive until the archive is discarded.
    zip_source_t *source = zip_source_buffer_create(archive.constData(), archive.size(), 0, &error);
    zip_t *za = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!za) {
        // Opening hands the source to the archive only when it succeeds, so after a failure it
        // must be freed here. The empty list returned then fails the caller's comparison of names.
        zip_source_free(source);
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        // The name belongs to the open archive, so it is turned into a QString before the archive
        // goes away.
        entries.append({QString::fromUtf8(st.name), st.comp_method});
    }
    // Discarding closes the archive without writing anything and frees the source along with it.
    zip_discard(za);
    return entries;
}

// Parses the text as UTF-8, with the encoding given so that none has to be detected. The parse
// result converts to true only when parsing succeeded.
bool isWellFormed(const QString &xml)
{
    pugi::xml_document doc;
    const QByteArray bytes = xml.toUtf8();
    return doc.load_buffer(bytes.constData(), bytes.size(),
                           pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
}

// Zip headers store numbers with the low byte first, so bytes 08 00 read as 8. The casts to quint8
// keep a byte of 0x80 or more from being extended with its sign where char is signed.
quint16 le16(const QByteArray &b, int at)
{
    return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8;
}

} // namespace

class TestEpubPackage : public QObject
{
    Q_OBJECT

private slots:
    void contentOpfIsExact()
    {
        // Chapter lines count from 1 and asset lines from 0, which gives item_0001 but asset_0.
        // The spine line must use the same number as the chapter's manifest line, as it refers to
        // that id.
        const QStringList manifest {
            EpubPackage::navManifestLine(), EpubPackage::cssManifestLine(),
            EpubPackage::chapterManifestLine(1, QStringLiteral("chapter_0001.xhtml")),
            EpubPackage::assetManifestLine(0, QStringLiteral("images/a.JPG")),
            EpubPackage::assetManifestLine(1, QStringLiteral("images/b.webp"))};
        const QStringList spine {EpubPackage::spineLine(1)};
        // The author comes first and the title last. Both are plain strings, so swapping them
        // would still compile.
        const QString opf = EpubPackage::buildContentOpf(
            QString(), manifest, QStringLiteral("2024-03-05T08:09:07Z"),
            QStringLiteral("urn:brindova:1"), spine, QStringLiteral("Tom & Jerry <1> \"q\""));
        // An empty author becomes a fixed "unknown" word. In element text &, < and > are escaped
        // while double quotes stay. The href keeps the capitals of a.JPG although its type is
        // found without regard to case, and the text ends without a line feed.
        const QString expected = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<package xmlns=\"http://www.idpf.org/2007/opf\" unique-identifier=\"pub-id\" "
            "version=\"3.0\">\n"
            "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
            "    <dc:identifier id=\"pub-id\">urn:brindova:1</dc:identifier>\n"
            "    <dc:title>Tom &amp; Jerry &lt;1&gt; \"q\"</dc:title>\n"
            "    <dc:creator>未知</dc:creator>\n"
            "    <dc:language>zh-CN</dc:language>\n"
            "    <meta property=\"dcterms:modified\">2024-03-05T08:09:07Z</meta>\n"
            "  </metadata>\n"
            "  <manifest>\n"
            "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
            "properties=\"nav\"/>\n"
            "    <item id=\"css\" href=\"styles.css\" media-type=\"text/css\"/>\n"
            "    <item id=\"item_0001\" href=\"chapter_0001.xhtml\" "
            "media-type=\"application/xhtml+xml\"/>\n"
            "    <item id=\"asset_0\" href=\"images/a.JPG\" media-type=\"image/jpeg\"/>\n"
            "    <item id=\"asset_1\" href=\"images/b.webp\" "
            "media-type=\"application/octet-stream\"/>\n"
            "  </manifest>\n"
            "  <spine>\n"
            "    <itemref idref=\"item_0001\"/>\n"
            "  </spine>\n"
            "</package>");
        QCOMPARE(opf, expected);
    }

    void emptyListsAndDefaults()
    {
        // The empty title becomes "Untitled". An empty spine still leaves its indented line, so
        // the four blanks before the line feed are expected output.
        const QString opf = EpubPackage::buildContentOpf(
            QStringLiteral("A"), {}, QStringLiteral("m"), QStringLiteral("i"), {}, QString());
        QVERIFY(opf.contains(QStringLiteral("<dc:title>Untitled</dc:title>")));
        QVERIFY(opf.contains(QStringLiteral("  <spine>\n    \n  </spine>\n</package>")));
        QVERIFY(opf.endsWith(QStringLiteral("</package>")));

        const QString nav = EpubPackage::buildNavXhtml({});
        QCOMPARE(nav,
                 QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE html>\n"
                                "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                                "xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
                                "  <head>\n"
                                "    <title>目录</title>\n"
                                "  </head>\n"
                                "  <body>\n"
                                "    <nav epub:type=\"toc\" id=\"toc\">\n"
                                "      <h1>目录</h1>\n"
                                "      <ol>\n"
                                "        \n"
                                "      </ol>\n"
                                "    </nav>\n"
                                "  </body>\n"
                                "</html>"));
        // With entries present, each stands on its own line at the same depth as the blank line of
        // the empty list above.
        const QString twoLines = EpubPackage::buildNavXhtml(
            {EpubPackage::navLine(QStringLiteral("a.xhtml"), QStringLiteral("A & B")),
             EpubPackage::navLine(QStringLiteral("b.xhtml"), QStringLiteral("C"))});
        QVERIFY(twoLines.contains(
            QStringLiteral("      <ol>\n        <li><a href=\"a.xhtml\">A &amp; B</a></li>\n"
                           "        <li><a href=\"b.xhtml\">C</a></li>\n      </ol>")));
    }

    // Control characters in titles and the author never reach the XML, and a
    // quote in an attribute value cannot end it early.
    void titlesAreCleanedAndAttributesEscaped()
    {
        // Mixes two control characters, DEL, a code point that is not a character and half a
        // surrogate pair. All five go, while the ordinary blank after the first control character
        // stays.
        const QString dirty
            = QStringLiteral("第一章\x01 雨\x0B夜\x7F") + QChar(0xFFFF) + QChar(0xD800);
        // The dirty string serves as both author and title, so both fields are covered by one
        // call. The asset path carries the double quote for the attribute check.
        const QString opf = EpubPackage::buildContentOpf(
            dirty, {EpubPackage::assetManifestLine(0, QStringLiteral("images/docx_0.p\"ng"))},
            QStringLiteral("m"), QStringLiteral("i"), {}, dirty);
        QVERIFY(isWellFormed(opf));
        QVERIFY(opf.contains(QStringLiteral("<dc:title>第一章 雨夜</dc:title>")));
        QVERIFY(opf.contains(QStringLiteral("<dc:creator>第一章 雨夜</dc:creator>")));
        QVERIFY(opf.contains(QStringLiteral("href=\"images/docx_0.p&quot;ng\"")));

        const QString nav = EpubPackage::buildNavXhtml(
            {EpubPackage::navLine(QStringLiteral("x\".xhtml"), dirty)});
        QVERIFY(isWellFormed(nav));
        // The title is cleaned and escaped, but the third field is ready-made markup that goes
        // into the page as it is.
        const QString doc = EpubPackage::chapterDocument(
            {dirty, QStringLiteral("c.xhtml"), QStringLiteral("<p>x</p>")}, QString());
        QVERIFY(isWellFormed(doc));
        QVERIFY(doc.contains(QStringLiteral("<title>第一章 雨夜</title>")));
        // An emptied title is still "Untitled".
        QVERIFY(EpubPackage::buildContentOpf({}, {}, {}, {}, {}, QStringLiteral("\x01\x02"))
                    .contains(QStringLiteral("<dc:title>Untitled</dc:title>")));
    }

    void chapterDocumentIsExact_data()
    {
        QTest::addColumn<QString>("bodyClass");
        QTest::addColumn<QString>("expected");
        // Shared by both rows, since the body class changes nothing before the body tag.
        const QString head = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE html>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
            "  <head>\n"
            "    <title>T &amp; U</title>\n"
            "    <link rel=\"stylesheet\" type=\"text/css\" href=\"styles.css\"/>\n"
            "  </head>\n");
        // An empty class still writes class="". Only the first line of the content is indented;
        // the line feed inside it is kept and the second paragraph starts at the margin.
        QTest::newRow("default") << QString()
                                 << head
                + QStringLiteral("  <body class=\"\">\n    <h1>T &amp; U</h1>\n"
                                 "    <p>a</p>\n<p>b</p>\n  </body>\n</html>");
        // The image-book class leaves out the visible heading, but its indented line stays. The
        // title is still in the head.
        QTest::newRow("image-book") << QStringLiteral("image-book")
                                    << head
                + QStringLiteral("  <body class=\"image-book\">\n    \n"
                                 "    <p>a</p>\n<p>b</p>\n  </body>\n</html>");
    }
    void chapterDocumentIsExact()
    {
        QFETCH(QString, bodyClass);
        QFETCH(QString, expected);
        const EpubChapter chapter {QStringLiteral("T & U"), QStringLiteral("c.xhtml"),
                                   QStringLiteral("<p>a</p>\n<p>b</p>")};
        QCOMPARE(EpubPackage::chapterDocument(chapter, bodyClass), expected);
    }

    void styleSheetAndContainer()
    {
        const QString css = EpubPackage::styleSheet(QString());
        QVERIFY(css.startsWith(
            QStringLiteral("body {\n  margin: 0;\n  padding: 1.25rem 1rem 4rem;\n"
                           "  font-family: -apple-system, BlinkMacSystemFont, \"PingFang SC\", "
                           "\"Hiragino Sans GB\", sans-serif;\n"
                           "  line-height: 1.8;\n  color: #222;\n  background: #fff;\n}\nh1 {\n")));
        // The sheet closes with the extra rules and then a line feed, so with no extra rules it
        // ends in a blank line.
        QVERIFY(css.endsWith(QStringLiteral("img {\n  max-width: 100%;\n  height: auto;\n}\n\n")));
        // Declarations are passed without a semicolon; the rule adds it, along with the indent.
        const QString extra
            = EpubPackage::cssRule(QStringLiteral(".x"), {QStringLiteral("color: #666")});
        QCOMPARE(extra, QStringLiteral(".x {\n  color: #666;\n}\n"));
        // Taking the last line feed off the plain sheet gives the part before the extra rules, so
        // this shows that the extra text is inserted just ahead of that line feed.
        QCOMPARE(EpubPackage::styleSheet(extra), css.chopped(1) + extra + u'\n');
        QVERIFY(isWellFormed(EpubPackage::containerXml()));
        QVERIFY(EpubPackage::containerXml().contains(
            QStringLiteral("<container version=\"1.0\" "
                           "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">")));
    }

    // The helpers run while the table is being built, and each row carries the result next to the
    // expected text. A new helper therefore needs only a row here.
    void smallHelpers_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        // The 654 milliseconds are cut off, not rounded up to the next second.
        QTest::newRow("modified") << EpubPackage::formatEpubModified(
            QDateTime(QDate(2024, 3, 5), QTime(8, 9, 7, 654), QTimeZone::utc()))
                                  << QStringLiteral("2024-03-05T08:09:07Z");
        // The time is moved to UTC before it is printed: 03:00 at eight hours ahead is 19:00 on
        // the day before, which here also changes the year.
        QTest::newRow("modified from +8") << EpubPackage::formatEpubModified(
            QDateTime(QDate(2024, 1, 1), QTime(3, 0, 0), QTimeZone(8 * 3600)))
                                          << QStringLiteral("2023-12-31T19:00:00Z");
        QTest::newRow("item 1") << EpubPackage::chapterItemId(1) << QStringLiteral("item_0001");
        // Four digits is a minimum width. Larger numbers grow by a digit and are not cut, so ids
        // stay distinct.
        QTest::newRow("item 10000")
            << EpubPackage::chapterItemId(10000) << QStringLiteral("item_10000");
        QTest::newRow("chapter file")
            << EpubPackage::chapterFileName(12) << QStringLiteral("chapter_0012.xhtml");
        QTest::newRow("chapter file 5 digits")
            << EpubPackage::chapterFileName(12345) << QStringLiteral("chapter_12345.xhtml");
        // lowerExtension gives the extension in lower case with its dot, the form in which the
        // rows below pass it directly.
        QTest::newRow("ext JPG") << EpubPackage::mimeTypeForExtension(
            EpubPackage::lowerExtension(QStringLiteral("a/IMG.JPG")))
                                 << QStringLiteral("image/jpeg");
        QTest::newRow("ext jpeg") << EpubPackage::mimeTypeForExtension(QStringLiteral(".jpeg"))
                                  << QStringLiteral("image/jpeg");
        QTest::newRow("ext png") << EpubPackage::mimeTypeForExtension(QStringLiteral(".png"))
                                 << QStringLiteral("image/png");
        QTest::newRow("ext gif") << EpubPackage::mimeTypeForExtension(QStringLiteral(".gif"))
                                 << QStringLiteral("image/gif");
        QTest::newRow("ext svg") << EpubPackage::mimeTypeForExtension(QStringLiteral(".svg"))
                                 << QStringLiteral("image/svg+xml");
        QTest::newRow("ext webp") << EpubPackage::mimeTypeForExtension(QStringLiteral(".webp"))
                                  << QStringLiteral("application/octet-stream");
        // The dot belongs to the folder name, so the file has no extension and gets the generic
        // type.
        QTest::newRow("no ext") << EpubPackage::mimeTypeForExtension(
            EpubPackage::lowerExtension(QStringLiteral("a.b/c")))
                                << QStringLiteral("application/octet-stream");
        // A dot that opens the file name does not start an extension, even when the rest looks
        // like one.
        QTest::newRow("hidden file")
            << EpubPackage::lowerExtension(QStringLiteral("/x/.png")) << QString();
        // Anything after the last dot counts as an extension here, so a volume number is lost as
        // well.
        QTest::newRow("base Vol.2")
            << EpubPackage::titleBaseName(QStringLiteral("Vol.2")) << QStringLiteral("Vol");
        QTest::newRow("base path")
            << EpubPackage::titleBaseName(QStringLiteral("a/b/书名.txt")) << QStringLiteral("书名");
        // With only a leading dot there is nothing to cut, so the name stays whole and never
        // becomes empty.
        QTest::newRow("base dotfile")
            << EpubPackage::titleBaseName(QStringLiteral(".hidden")) << QStringLiteral(".hidden");
        // Text escaping leaves both kinds of quote alone. Attribute values need the other
        // function, tested in the next row, which turns a double quote into &quot;.
        QTest::newRow("escape") << EpubText::escapeHtml(u"a<b>&'\"")
                                << QStringLiteral("a&lt;b&gt;&amp;'\"");
        QTest::newRow("escape attr")
            << EpubText::escapeAttribute(u"a\"b") << QStringLiteral("a&quot;b");
        // The length of 14 is given because the literal contains a null character, where a view
        // made from the bare literal would stop. Tab, line feed and carriage return are the
        // control characters that stay.
        QTest::newRow("sanitize") << EpubText::sanitizeForXml(
            QStringView(u"a\0\x08\tb\nc\rd\x0b\x0c\x0e\x1f\x7f", 14))
                                  << QStringLiteral("a\tb\nc\rd");
        // A complete surrogate pair must stay, while the lone half in the title test is removed,
        // so the cleaner has to look at the neighbouring unit.
        QTest::newRow("sanitize keeps pairs")
            << EpubText::sanitizeForXml(QString::fromUcs4(U"x\U0001F600y"))
            << QString::fromUcs4(U"x\U0001F600y");
        // Byte order mark, ideographic space and no-break space are trimmed at the ends, and the
        // blank inside stays. QString::trimmed would stop at the byte order mark, as Qt does not
        // count it as a space.
        QTest::newRow("trim feff")
            << EpubText::trimmed(u"\uFEFF\u3000 a b\u00A0\n") << QStringLiteral("a b");
    }
    void smallHelpers()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void inMemoryPackageLayout()
    {
        const QList<EpubChapter> chapters {
            {QStringLiteral("一"), QStringLiteral("chapter_0001.xhtml"),
             QStringLiteral("<p>1</p>")},
            {QStringLiteral("二"), QStringLiteral("chapter_0002.xhtml"),
             QStringLiteral("<p>2</p>")}};
        // Three bytes of plain text stand for each picture, so the package is built without
        // checking that an asset is a real image.
        const EpubAssets assets {{QStringLiteral("images/x.png"), QByteArray("PNG")},
                                 {QStringLiteral("images/y.JPG"), QByteArray("JPG")}};
        const QByteArray epub = EpubPackage::buildReflowableEpub(
            QStringLiteral("T"), QStringLiteral("A"), chapters, QStringLiteral("image-book"),
            assets, EpubPackage::cssRule(QStringLiteral(".z"), {}));
        // The first local header is the stored "mimetype" with no extra field,
        // so its text sits at byte 38.
        QCOMPARE(epub.left(4), QByteArray("PK\x03\x04"));
        // The fixed part of a local header is 30 bytes, with the method at byte 8, the name length
        // at 26 and the extra length at 28. With an 8-byte name and no extra field the data starts
        // at 30 + 8 = 38.
        QCOMPARE(le16(epub, 8), quint16(0)); // stored
        QCOMPARE(le16(epub, 26), quint16(8)); // name length
        QCOMPARE(le16(epub, 28), quint16(0)); // extra length
        QCOMPARE(epub.mid(30, 8), QByteArray("mimetype"));
        QCOMPARE(epub.mid(38, 20), QByteArray("application/epub+zip"));

        const QList<EntryInfo> entries = entriesOf(epub);
        QStringList names;
        for (const EntryInfo &e : entries) {
            names << e.name;
            // Only the mimetype entry may be stored, so that its text is readable in the raw file.
            // Pictures are compressed like everything else.
            QCOMPARE(e.method, quint16(e.name == u"mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE));
        }
        // The navigation and package documents come after the chapters and assets. A mismatch here
        // ends the test, so the reads below, which dereference their result, run only when the
        // entries exist.
        QCOMPARE(names,
                 QStringList({"mimetype", "META-INF/container.xml", "OEBPS/styles.css",
                              "OEBPS/chapter_0001.xhtml", "OEBPS/chapter_0002.xhtml",
                              "OEBPS/images/x.png", "OEBPS/images/y.JPG", "OEBPS/nav.xhtml",
                              "OEBPS/content.opf"}));

        ZipPackageReader reader(epub);
        const QString opf = QString::fromUtf8(*reader.read(QStringLiteral("OEBPS/content.opf")));
        QVERIFY(isWellFormed(opf));
        // The identifier and the time stamp differ from one build to the next, so only their shape
        // is checked.
        QVERIFY(QRegularExpression(
                    QStringLiteral(
                        "<dc:identifier id=\"pub-id\">urn:brindova:\\d{16,}</dc:identifier>"))
                    .match(opf)
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("<meta "
                                                  "property=\"dcterms:modified\">\\d{4}-\\d\\d-"
                                                  "\\d\\dT\\d\\d:\\d\\d:\\d\\dZ</meta>"))
                    .match(opf)
                    .hasMatch());
        // The number in the id is the asset's position in the list that was passed in, and the
        // spine below follows the chapter list in the same way.
        QVERIFY(opf.contains(QStringLiteral(
            "<item id=\"asset_1\" href=\"images/y.JPG\" media-type=\"image/jpeg\"/>")));
        QVERIFY(opf.contains(QStringLiteral(
            "<itemref idref=\"item_0001\"/>\n    <itemref idref=\"item_0002\"/>\n  </spine>")));
        const QString chapter
            = QString::fromUtf8(*reader.read(QStringLiteral("OEBPS/chapter_0002.xhtml")));
        QCOMPARE(chapter, EpubPackage::chapterDocument(chapters[1], QStringLiteral("image-book")));
        QCOMPARE(*reader.read(QStringLiteral("OEBPS/images/y.JPG")), QByteArray("JPG"));
        // A rule without declarations still prints its selector and braces.
        QCOMPARE(QString::fromUtf8(*reader.read(QStringLiteral("OEBPS/styles.css"))),
                 EpubPackage::styleSheet(QStringLiteral(".z {\n}\n")));
    }

    // The streamed writer gives the same entries, in the same order, with the
    // same texts (identifier and stamp aside) as the in-memory one.
    void directoryWriterMatchesInMemoryWriter()
    {
        // Everything the writer makes goes below this folder, which is deleted when the test ends.
        QTemporaryDir temp;
        QList<EpubChapter> chapters;
        // Chapter files must be named by position from 1, as the in-memory builder gets the same
        // list and both outputs are compared entry by entry.
        for (int i = 1; i <= 120; ++i)
            chapters.append({QStringLiteral("第 %1 章").arg(i), EpubPackage::chapterFileName(i),
                             QStringLiteral("<p>%1</p>").arg(i)});
        EpubDirectoryWriter writer(temp.path(), QStringLiteral("书"), QString());
        QVERIFY(QFileInfo(writer.workDir()).fileName().startsWith(QStringLiteral("epub_compile_")));
        for (const EpubChapter &c : chapters)
            writer.addChapter(c);
        // The chapters have to be added before this call, which completes the book and returns its
        // path.
        const QString output = writer.finish();
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray streamed = file.readAll();
        const QByteArray inMemory
            = EpubPackage::buildReflowableEpub(QStringLiteral("书"), QString(), chapters);

        QCOMPARE(le16(streamed, 28), quint16(0));
        // The 8 letters of the name and the 20 of the content make 28 bytes in a row, which works
        // only if the entry is stored and has no extra field.
        QCOMPARE(streamed.mid(30, 28), QByteArray("mimetypeapplication/epub+zip"));
        ZipPackageReader a(streamed);
        ZipPackageReader b(inMemory);
        QCOMPARE(a.entryNames(), b.entryNames());
        // Three entries come before the chapters (mimetype, container and style sheet) and two
        // after them (navigation and package document), 125 in all.
        QCOMPARE(a.entryNames().size(), 3 + 120 + 2);
        // Matches the identifier or the modified stamp. Both are replaced with "#" on each side,
        // as two builds would otherwise differ there.
        const QRegularExpression volatileParts(
            QStringLiteral("urn:brindova:\\d+|\\d{4}-\\d\\d-\\d\\dT[\\d:]+Z"));
        // Names were compared in order above, so a name from the first archive is known to exist
        // in the second.
        for (const QString &name : a.entryNames()) {
            QString left = QString::fromUtf8(*a.read(name));
            QString right = QString::fromUtf8(*b.read(name));
            left.replace(volatileParts, QStringLiteral("#"));
            right.replace(volatileParts, QStringLiteral("#"));
            QCOMPARE(left, right);
        }
        writer.removeWorkDir();
        QVERIFY(!QFileInfo::exists(writer.workDir()));
        // A second removal, with the folder already gone, must pass without an error.
        writer.removeWorkDir();
    }
};

// The tests work on strings, files and archives only, so a core application without a display is
// enough.
QTEST_GUILESS_MAIN(TestEpubPackage)
#include "tst_epub_package.moc"
