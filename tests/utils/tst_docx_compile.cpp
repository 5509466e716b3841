/*
 * Builds small word-processing packages in memory and checks how they are read, rendered and
 * compiled into a library EPUB. The helpers nest: runs and drawings go into paragraphs and cells,
 * these into a document, and the document into a zip with relationships and media. One rich
 * document and its expected body text serve both the reader test and the full compile, so the two
 * must be changed together. The failure rows go through a helper that turns the thrown error into
 * one string and also checks that no book was left behind.
 */
#include "compiled_book_check.h"
#include "support/test_env.h"
#include "utils/docx_compile.h"
#include "utils/logger.h"
#include "utils/unified_epub_compiler.h"
#include "utils/zip_package.h"

#include <QBuffer>
#include <QPainter>

using namespace CompiledBookCheck;

namespace {

// Opens the root element and leaves it open, so whoever appends to it must also add the closing
// w:document tag. The three prefixes declared here are the ones the helpers below use.
const char kDocumentHead[]
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">";

// Takes the whole attribute, not just the id, so that a caller can also build a picture with no
// r:embed at all or with an empty one.
QByteArray drawing(const char *embed)
{
    return QByteArray("<w:r><w:drawing><a:graphic><a:graphicData><a:blip ") + embed
        + "/></a:graphicData></a:graphic></w:drawing></w:r>";
}

QByteArray paragraph(const QByteArray &runs)
{
    return "<w:p>" + runs + "</w:p>";
}

// The text goes in as raw XML, so callers must write &lt; and &amp; themselves. The space
// attribute marks leading and trailing blanks as significant.
QByteArray textRun(const QByteArray &text)
{
    return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

// Empty text gives a paragraph with no run, which is a different input from a cell whose run holds
// only blanks.
QByteArray cell(const QByteArray &text)
{
    return "<w:tc><w:p>" + (text.isEmpty() ? QByteArray() : textRun(text)) + "</w:p></w:tc>";
}

// Draws a fixed two-colour picture and encodes it in the given format, which is JPEG when "jpg" is
// passed despite the function's name. Tests call it again with the same arguments and expect the
// stored bytes to be equal, so the drawing must not vary between calls.
QByteArray pngBytes(int width, int height, const char *format = "png")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, width / 2, height / 2), Qt::yellow);
    // The painter must let go of the image before it is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Each entry is a case for the resolver: a repeated id, a target relative to the main part, one
// that already starts with word/, an unusual format, a leading slash, an external address and an
// entry with no target.
const QByteArray kRels
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"x/image\" Target=\"media/old.png\"/>"
      "<Relationship Id=\"rId1\" Type=\"x/image\" Target=\"media/image1.png\"/>"
      "<Relationship Id=\"rId2\" Type=\"x/image\" Target=\"word/media/Photo.JPEG\"/>"
      "<Relationship Id=\"rId3\" Type=\"x/image\" Target=\"media/image3.emf\"/>"
      "<Relationship Id=\"rIdAbs\" Type=\"x/image\" Target=\"/word/media/image1.png\"/>"
      "<Relationship Id=\"rIdExt\" Type=\"x/image\" Target=\"http://example.invalid/a.png\" "
      "TargetMode=\"External\"/>"
      "<Relationship Id=\"rIdNoTarget\" Type=\"x/image\"/>"
      "</Relationships>";

// A real word-processing package: content types, the main part, its
// relationships and media files.
QByteArray docxPackage(const QByteArray &document, const QByteArray &rels = kRels,
                       bool withDocument = true)
{
    using C = ZipPackageWriter::Compression;
    ZipPackageWriter zip;
    zip.addBytes(QStringLiteral("[Content_Types].xml"),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>",
                 C::Deflated);
    // Leaving this part out gives the "no main part" failure row its input.
    if (withDocument)
        zip.addBytes(QStringLiteral("word/document.xml"), document, C::Deflated);
    // Empty bytes leave out the relationship part altogether, which is not the same as adding an
    // empty one.
    if (!rels.isEmpty())
        zip.addBytes(QStringLiteral("word/_rels/document.xml.rels"), rels, C::Deflated);
    zip.addBytes(QStringLiteral("word/media/image1.png"), pngBytes(40, 30), C::Deflated);
    // The capitals in the extension are deliberate input: the picture is expected under a
    // lower-case .jpeg name.
    zip.addBytes(QStringLiteral("word/media/Photo.JPEG"), pngBytes(30, 40, "jpg"), C::Deflated);
    // These bytes are no real picture; they are only carried along, so their content does not
    // matter.
    zip.addBytes(QStringLiteral("word/media/image3.emf"), QByteArray("EMF-DATA"), C::Deflated);
    return zip.close();
}

// Builds one body that covers the reader's cases in a fixed order. Picture numbers in the expected
// output come from that order, so a picture added in the middle shifts the names of those after
// it.
QByteArray richDocument()
{
    QByteArray body;
    // The tab and the break add nothing to the expected "Hello world"; its one blank comes from
    // the middle run.
    body += paragraph(textRun("Hello") + textRun(" ") + "<w:r><w:tab/><w:br/>"
                      + "<w:t>world</w:t></w:r>");
    body += paragraph(textRun("a &lt; b &amp; c"));
    // Rows become paragraphs with the cells joined by " | ". Blank cells drop out and the rest are
    // trimmed, so C, an empty cell and " D " give "C | D". The third row has only blank cells and
    // the fourth only a picture, and neither shows in the expected body.
    body += "<w:tbl><w:tblPr/>"
            "<w:tr>"
        + cell("A") + cell("B")
        + "</w:tr>"
          "<w:tr>"
        + cell("C") + cell("") + cell(" D ")
        + "</w:tr>"
          "<w:tr>"
        + cell("") + cell("  ")
        + "</w:tr>"
          "<w:tr><w:tc><w:p>"
        + drawing("r:embed=\"rId1\"")
        + "</w:p></w:tc></w:tr>"
          "</w:tbl>";
    body += paragraph(textRun("Pictures") + drawing("r:embed=\"rId1\"")
                      + drawing("r:embed=\"rId2\""));
    // Blank text gives no paragraph of its own, so only the picture remains.
    body += paragraph(textRun("   ") + drawing("r:embed=\"rId3\""));
    // None of these five gives a figure: an id with no relationship, no attribute, an empty id, a
    // target with a leading slash and an external target. They use up no number either, so the
    // next picture is docx_3.
    body += paragraph(drawing("r:embed=\"rIdMissing\"") + drawing("") + drawing("r:embed=\"\"")
                      + drawing("r:embed=\"rIdAbs\"") + drawing("r:embed=\"rIdExt\""));
    body += paragraph(drawing("r:embed=\"rId1\""));
    // Text inside a content control is not read, so "hidden" must not turn up in the result.
    body += "<w:sdt><w:sdtContent>" + paragraph(textRun("hidden")) + "</w:sdtContent></w:sdt>";
    body += "<w:bookmarkStart w:id=\"0\"/>";
    // The two control characters are dropped and the text around them closes up to "ctlxz".
    body += paragraph(textRun("ctl\x01x\x0Bz"));
    body += "<w:sectPr/>";
    return QByteArray(kDocumentHead) + "<w:body>" + body + "</w:body></w:document>";
}

// Paragraphs follow each other with no separator, table rows have a line feed between them, and
// each figure ends with one. Those line feeds are part of the comparison.
const QString kRichBody = QStringLiteral(
    "<p>Hello world</p><p>a &lt; b &amp; c</p><p>A | B</p>\n<p>C | D</p><p>Pictures</p>"
    "<figure><img src=\"images/docx_0.png\" alt=\"\" /></figure>\n"
    "<figure><img src=\"images/docx_1.jpeg\" alt=\"\" /></figure>\n"
    "<figure><img src=\"images/docx_2.emf\" alt=\"\" /></figure>\n"
    "<figure><img src=\"images/docx_3.png\" alt=\"\" /></figure>\n"
    "<p>ctlxz</p>");

// Compiles the bytes as bad.docx in a fresh environment and returns "English | Chinese" from the
// error. The other two return values hold no separator, so their Chinese half is empty and the
// caller's check fails on them.
QString compileError(const QByteArray &bytes)
{
    TestEnvironment env;
    const QString path = env.path(QStringLiteral("bad.docx"));
    writeFile(path, bytes);
    try {
        awaitTask(UnifiedEpubCompiler::compileDocx(path, QStringLiteral("Bad"), QString()));
    } catch (const AppError &error) {
        // A failed compile must not leave a half-made book in the library.
        if (!libraryFiles().isEmpty())
            return QStringLiteral("library not empty");
        return error.message() + QStringLiteral(" | ") + error.chinese();
    }
    return QStringLiteral("no error");
}

} // namespace

class TestDocxCompile : public QObject
{
    Q_OBJECT

private slots:
    void readsParagraphsTablesAndPictures()
    {
        // Reads straight from bytes, so this test needs neither a file nor a library.
        const DocxCompile::DocxContent content = DocxCompile::readDocx(docxPackage(richDocument()));
        QCOMPARE(DocxCompile::renderDocBlocks(content.blocks), kRichBody);
        QStringList paths;
        for (const EpubAsset &asset : content.pictures)
            paths << asset.path;
        QCOMPARE(paths,
                 QStringList({"images/docx_0.png", "images/docx_1.jpeg", "images/docx_2.emf",
                              "images/docx_3.png"}));
        // The repeated rId1 resolves to its later target, image1.png, which is the 40 by 30
        // picture.
        QCOMPARE(content.pictures[0].bytes, pngBytes(40, 30));
        QCOMPARE(content.pictures[3].bytes, content.pictures[0].bytes); // used twice, stored twice
        QCOMPARE(content.blocks[0].type, DocxCompile::DocBlockType::paragraph);
        // The block type's name includes the type prefix, not just the enumerator.
        QCOMPARE(DocxCompile::docBlockTypeName(DocxCompile::DocBlockType::image),
                 QStringLiteral("_DocBlockType.image"));
    }

    void relationships()
    {
        const ZipPackageReader archive(docxPackage(richDocument()));
        const QMap<QString, QString> rels = DocxCompile::parseDocxRelationships(archive);
        QCOMPARE(rels.value(QStringLiteral("rId1")),
                 QStringLiteral("media/image1.png")); // the later one wins
        QCOMPARE(rels.value(QStringLiteral("rId2")), QStringLiteral("word/media/Photo.JPEG"));
        QVERIFY(!rels.contains(QStringLiteral("rIdNoTarget")));
        // Seven entries go in: the second rId1 replaces the first and the one without a target is
        // dropped, which leaves five. The external one is still in the map, though it gives no
        // picture.
        QCOMPARE(rels.size(), 5);
        // Without the relationship part no picture resolves.
        const DocxCompile::DocxContent content
            = DocxCompile::readDocx(docxPackage(richDocument(), QByteArray()));
        QVERIFY(content.pictures.isEmpty());
        QVERIFY(!DocxCompile::renderDocBlocks(content.blocks).contains(QStringLiteral("<figure>")));
    }

    void compilesIntoALibraryBook()
    {
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("report.docx"));
        QVERIFY(writeFile(path, docxPackage(richDocument())));
        const CompiledPublication result = awaitTask(UnifiedEpubCompiler::compileDocx(
            path, QStringLiteral("年度 & 报告.docx"), QStringLiteral("张三")));
        QVERIFY(result.sourceImagePaths.isEmpty());
        // The file name drops the .docx ending from the title, while the table of contents and the
        // heading below keep it.
        QVERIFY(result.epubPath.endsWith(QStringLiteral("_年度 & 报告.epub")));
        QCOMPARE(libraryFiles(), QStringList {result.epubPath});

        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.parsed.chapters.size(), 1);
        QCOMPARE(book.tocTitles(), QStringList {"年度 & 报告.docx"});
        const QString xhtml = QString::fromUtf8(book.chapterXhtml(0));
        // The heading is escaped, and the rendered body goes into the page exactly as the reader
        // test expects it.
        QVERIFY(xhtml.contains(QStringLiteral("<h1>年度 &amp; 报告.docx</h1>\n    ") + kRichBody
                               + QStringLiteral("\n  </body>")));
        // Text taken back from the finished book has its entities decoded and its blocks set apart
        // by blank lines.
        QVERIFY(book.chapterText(0).startsWith(
            QStringLiteral("年度 & 报告.docx\n\nHello world\n\na < b & c\n\nA | B\n\nC | D")));
        QCOMPARE(book.chapterImages(0),
                 QStringList({"images/docx_0.png", "images/docx_1.jpeg", "images/docx_2.emf",
                              "images/docx_3.png"}));
        QStringList mediaTypes;
        for (const EpubAssetRef &item : book.parsed.manifest) {
            // The manifest also lists items that are not pictures, so only ids with the asset
            // prefix are collected.
            if (item.id.startsWith(QStringLiteral("asset_")))
                mediaTypes << item.id + u'=' + item.mediaType;
        }
        // The type follows the file extension; .emf has no type of its own here and falls back to
        // the generic binary one.
        QCOMPARE(mediaTypes,
                 QStringList({"asset_0=image/png", "asset_1=image/jpeg",
                              "asset_2=application/octet-stream", "asset_3=image/png"}));
        // The picture is stored as it came, without being encoded again.
        QCOMPARE(book.entry(QStringLiteral("OEBPS/images/docx_1.jpeg")), pngBytes(30, 40, "jpg"));
        QVERIFY(Logger::sessionLogs().join(u'\n').contains(
            QStringLiteral("[Compiler][DOCX->EPUB] Built ") + result.epubPath
            + QStringLiteral(" with 4 embedded assets")));
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message"); // in the English
        QTest::addColumn<QString>("chinese"); // in the Chinese
        // The Chinese text names the file, so this row relies on the name bad.docx that
        // compileError gives it.
        QTest::newRow("not a zip")
            << QByteArray("plain text, no archive") << QStringLiteral("Not a zip archive")
            << QStringLiteral("无法阅读的 DOCX 文档：bad.docx（文件已损坏或不是 DOCX 文档）");
        QTest::newRow("no main part")
            << docxPackage({}, kRels, false) << QStringLiteral("The DOCX has no word/document.xml")
            << QStringLiteral("DOCX 缺少 word/document.xml");
        QTest::newRow("no body") << docxPackage(QByteArray(kDocumentHead) + "<w:x/></w:document>")
                                 << QStringLiteral("The DOCX has no body element")
                                 << QStringLiteral("DOCX 缺少 body 节点");
        // Byte E9 starts a three-byte sequence in UTF-8, but a "<" follows it, so decoding must
        // fail.
        QTest::newRow("not utf-8")
            << docxPackage(QByteArray(kDocumentHead)
                           + "<w:body><w:p><w:r><w:t>caf\xE9</w:t>"
                             "</w:r></w:p></w:body></w:document>")
            << QStringLiteral("UTF-8") << QStringLiteral("不是有效的 UTF-8 文本");
        QTest::newRow("broken xml")
            << docxPackage(QByteArray(kDocumentHead) + "<w:body><w:p></w:body>")
            << QStringLiteral("XML") << QStringLiteral("word/document.xml XML 解析失败");
        // The main part is fine here. A relationship part that is present but broken fails the
        // whole compile, whereas a missing one only costs the pictures.
        QTest::newRow("broken rels")
            << docxPackage(richDocument(), "<Relationships><x></Relationships>")
            << QStringLiteral("word/_rels/document.xml.rels XML")
            << QStringLiteral("word/_rels/document.xml.rels XML 解析失败");
    }
    // Each failure is worded in English and in Chinese.
    void failures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QFETCH(QString, chinese);
        const QString error = compileError(bytes);
        // The first field is the English half. The Chinese half below takes everything after the
        // first separator.
        const QString english = error.section(QStringLiteral(" | "), 0, 0);
        QVERIFY2(english.contains(message), qPrintable(error));
        QVERIFY2(error.section(QStringLiteral(" | "), 1).contains(chinese), qPrintable(error));
    }

    // Nothing readable still makes a book, with one fallback paragraph.
    void contentControlsOnlyGiveTheFallback()
    {
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("forms.docx"));
        QVERIFY(writeFile(path,
                          docxPackage(QByteArray(kDocumentHead) + "<w:body><w:sdt><w:sdtContent>"
                                      + paragraph(textRun("inside"))
                                      + "</w:sdtContent></w:sdt><w:sectPr/>"
                                        "</w:body></w:document>")));
        // A content control and section settings yield no blocks, so the chapter holds only its
        // title and the fallback sentence.
        const CompiledPublication result
            = awaitTask(UnifiedEpubCompiler::compileDocx(path, QStringLiteral("表单"), QString()));
        const Book book = open(result.epubPath);
        QCOMPARE(book.chapterText(0),
                 QStringLiteral("表单\n\nDOCX 内容为空或当前版本暂不支持该文档结构。"));
    }
};

QTEST_GUILESS_MAIN(TestDocxCompile)
#include "tst_docx_compile.moc"
