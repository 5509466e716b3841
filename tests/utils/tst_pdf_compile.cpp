/*
 * Checks the conversion of PDF files to EPUB, from the helpers for picture size, page text and
 * chapter grouping up to whole compiles in both modes. The full tests write a small PDF, compile
 * it and reopen the book that lands in the library. Text mode gathers the text of several pages
 * into chapters, while image mode makes one chapter with a picture for each page. Failures are
 * compared by their message, and the library must then still be empty.
 */
#include "compiled_book_check.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/pdf_compile.h"
#include "utils/unified_epub_compiler.h"

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

using namespace CompiledBookCheck;

namespace {

// One page to be written by writePdf, which draws either the text or a grey picture.
struct PdfPage
{
    QSizeF points;
    QString text; // empty: a page with only a picture, like a scan
};

// Writes a PDF whose pages have exactly the given sizes in points.
bool writePdf(const QString &path, const QList<PdfPage> &pages)
{
    QPdfWriter writer(path);
    // At 72 dots per inch one device unit is one point, so the drawing below can use page sizes in
    // points directly.
    writer.setResolution(72);
    const auto pageSize = [](const QSizeF &points) {
        // ExactMatch keeps Qt from replacing the size with a standard one that is nearly the same.
        return QPageSize(points, QPageSize::Point, QString(), QPageSize::ExactMatch);
    };
    // The size must be set before the painter begins, because that opens the first page. The list
    // must not be empty, as its first entry is read here.
    writer.setPageSize(pageSize(pages.first().points));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    // The painter is inactive if the file could not be opened for writing.
    if (!painter.isActive())
        return false;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            // A new size applies from the next page on, so it is set before newPage. The first
            // page is already open and skips both calls.
            writer.setPageSize(pageSize(pages[i].points));
            writer.newPage();
        }
        const QRectF area(20, 20, pages[i].points.width() - 40, pages[i].points.height() - 40);
        if (pages[i].text.isEmpty()) {
            // The picture covers 200x120 points from (20, 20), leaving the rest of the page
            // unpainted; the background check in pageImageModeRendersEveryPage relies on that.
            QImage scan(200, 120, QImage::Format_RGB32);
            scan.fill(Qt::lightGray);
            painter.drawImage(area.topLeft(), scan);
        } else {
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPointSizeF(9);
            painter.setFont(font);
            painter.drawText(area, Qt::TextWordWrap, pages[i].text);
        }
    }
    // Ending the painter completes the document, so the file can be read only after this.
    return painter.end();
}

const QSizeF kA4(595, 842);

// A well-formed PDF whose page tree is empty (no writer makes one).
QByteArray pageTreeWithoutPages()
{
    QByteArray pdf("%PDF-1.4\n");
    // Each offset is taken just before its object is added, because the cross-reference table
    // needs the byte where the object starts. The header has 9 bytes, so the catalog is entered as
    // 0000000009.
    const qsizetype catalog = pdf.size();
    pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const qsizetype pages = pdf.size();
    pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const qsizetype xref = pdf.size();
    // Table entries must be exactly 20 bytes long, so the space before each line end has to stay.
    pdf += "xref\n0 3\n0000000000 65535 f \n";
    pdf += QByteArray::number(catalog).rightJustified(10, '0') + " 00000 n \n";
    pdf += QByteArray::number(pages).rightJustified(10, '0') + " 00000 n \n";
    // Size counts the free entry 0 as well as the two objects, and startxref gives the byte
    // position of the table.
    pdf += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref)
        + "\n%%EOF\n";
    return pdf;
}

// Bytes that are not a PNG give a null image and an empty size, which then fails the comparison.
QSize pngSize(const QByteArray &bytes)
{
    return QImage::fromData(bytes, "PNG").size();
}

} // namespace

class TestPdfCompile : public QObject
{
    Q_OBJECT

private slots:
    void pagePixelSizes_data()
    {
        QTest::addColumn<QSizeF>("points");
        QTest::addColumn<QSize>("pixels");
        // The width is twice the points, held between 1200 and 1800. Here 595 doubles to 1190, so
        // it is raised to 1200, and the height follows: 842 * 1200 / 595 is about 1698.
        QTest::newRow("A4") << QSizeF(595, 842) << QSize(1200, 1698);
        QTest::newRow("US Letter") << QSizeF(612, 792) << QSize(1224, 1584);
        QTest::newRow("A4 landscape") << QSizeF(842, 595) << QSize(1684, 1190);
        // Doubling would give 4000, so the width is cut to 1800 and the height to 900 with it.
        QTest::newRow("wide") << QSizeF(2000, 1000) << QSize(1800, 900);
        // At the scale that widens 10 points to 1200, the height would be 12,000,000; it is
        // limited to 100000 while the width stays.
        QTest::newRow("ribbon") << QSizeF(10, 100000) << QSize(1200, 100000);
        // 600.25 doubles to 1200.5, which becomes 1201.
        QTest::newRow("half rounds up") << QSizeF(600.25, 600.25) << QSize(1201, 1201);
    }
    void pagePixelSizes()
    {
        QFETCH(QSizeF, points);
        QFETCH(QSize, pixels);
        QCOMPARE(PdfCompile::pagePixelSize(points), pixels);
    }

    void normalizesPageText()
    {
        // Blanks around lines go, a run of line ends shrinks to one empty line, and CRLF or a lone
        // CR becomes LF. The null character is removed without a gap, so "three" and "x" join.
        QCOMPARE(PdfCompile::normalizePdfText(QStringLiteral("  one  \t\r\ntwo\t\n\n\n\n\n\nthree")
                                              + QChar(0) + QStringLiteral("x\rfour \n")),
                 QStringLiteral("one\ntwo\n\nthreex\nfour"));
        // A page of blanks ends up empty, the same as a page without text.
        QCOMPARE(PdfCompile::normalizePdfText(QStringLiteral(" \n\t ")), QString());
    }

    void chapterTitlesAndGrouping()
    {
        // The arguments are the chapter number, the first page and the last page. When both pages
        // are the same, only one number is written.
        QCOMPARE(PdfCompile::buildPdfTextChapterTitle(2, 5, 8),
                 QStringLiteral("第 2 章 · PDF 第 5-8 页"));
        QCOMPARE(PdfCompile::buildPdfTextChapterTitle(3, 9, 9),
                 QStringLiteral("第 3 章 · PDF 第 9 页"));

        QList<PdfCompile::PdfTextSection> sections;
        // Eight pages of 1000 characters, each filled with its own letter, followed by one of
        // 5000. Four of the short pages make up a chapter, and the long page gets one of its own
        // without being split.
        for (int page = 1; page <= 8; ++page)
            sections.append({page, QString(1000, QChar(u'a' + page))});
        sections.append({9, QString(5000, u'z')});
        const QList<EpubChapter> chapters = PdfCompile::textChapters(sections);
        QStringList titles;
        for (const EpubChapter &c : chapters)
            titles << c.title;
        QCOMPARE(titles,
                 QStringList({"第 1 章 · PDF 第 1-4 页", "第 2 章 · PDF 第 5-8 页",
                              "第 3 章 · PDF 第 9 页"}));
        QCOMPARE(chapters[1].fileName, QStringLiteral("chapter_0002.xhtml"));
        // Each page ends its paragraph: pages never join.
        QCOMPARE(chapters[0].body.count(QStringLiteral("<p>")), 4);

        // A gap without text stays inside the range of the chapter around it.
        const QList<EpubChapter> gap
            = PdfCompile::textChapters({{2, QStringLiteral("abc")}, {5, QStringLiteral("def")}});
        QCOMPARE(gap.size(), 1);
        // Pages 3 and 4 gave no section, yet the title runs from the first page to the last, 2-5.
        QCOMPARE(gap[0].title, QStringLiteral("第 1 章 · PDF 第 2-5 页"));
        QCOMPARE(gap[0].body, QStringLiteral("<p>abc</p>\n<p>def</p>"));
    }

    void textModeReadsBack()
    {
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("paper.pdf"));
        // The middle page has only a picture, so it adds no text but still lies within the range
        // 1-3 of the single chapter.
        QVERIFY(writePdf(path,
                         {{kA4, QStringLiteral("Alpha bravo charlie on the first page.")},
                          {kA4, QString()},
                          {kA4, QStringLiteral("Delta echo foxtrot on the third page.")}}));
        const CompiledPublication result = awaitTask(
            UnifiedEpubCompiler::compilePdf(path, QStringLiteral("Paper.pdf"),
                                            QStringLiteral("Ann"), PdfToEpubMode::reflowableText));
        QVERIFY(result.sourceImagePaths.isEmpty());
        // The .pdf extension of the title does not reach the file name.
        QVERIFY(result.epubPath.endsWith(QStringLiteral("_Paper.epub")));
        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.tocTitles(), QStringList {"第 1 章 · PDF 第 1-3 页"});
        const QString text = book.chapterText(0);
        QVERIFY2(text.contains(QStringLiteral("Alpha bravo charlie on the first page.")),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Delta echo foxtrot on the third page.")));
        QVERIFY(QString::fromUtf8(book.entry(QStringLiteral("OEBPS/styles.css")))
                    .endsWith(QStringLiteral(
                        "}\n.pdf-text-source {\n  color: #666;\n  font-size: 0.9rem;\n"
                        "  margin: 0 0 1rem;\n}\n\n")));
        QVERIFY(Logger::sessionLogs().join(u'\n').contains(
            QStringLiteral("[Compiler][PDF->EPUB][Text] Built ") + result.epubPath
            + QStringLiteral(" with 1 chapters")));
    }

    void pageImageModeRendersEveryPage()
    {
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("scan.pdf"));
        QVERIFY(writePdf(
            path,
            {{kA4, QString()}, {QSizeF(842, 595), QString()}, {kA4, QStringLiteral("Words")}}));
        // A scan has no text layer: text mode refuses, page pictures work.
        const QString textOnlyPath = env.path(QStringLiteral("scan-only.pdf"));
        QVERIFY(writePdf(textOnlyPath, {{kA4, QString()}}));
        try {
            awaitTask(UnifiedEpubCompiler::compilePdf(textOnlyPath, QStringLiteral("Scan"),
                                                      QString(), PdfToEpubMode::reflowableText));
            // Reached only if nothing was thrown. QFAIL leaves the slot at once, so the compile
            // below is not tried.
            QFAIL("no error");
        } catch (const EpubCompileError &error) {
            QCOMPARE(error.message(),
                     QStringLiteral("未能从 PDF 提取到可重排文本，建议改用整页图片模式。"));
        }
        // Checked before the next compile, which does add a book to the library.
        QCOMPARE(libraryFiles(), QStringList());

        const CompiledPublication result = awaitTask(UnifiedEpubCompiler::compilePdf(
            path, QStringLiteral("Scan"), QString(), PdfToEpubMode::pageImages));
        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.tocTitles(), QStringList({"第 1 页", "第 2 页", "第 3 页"}));
        QCOMPARE(book.parsed.chapters[2].href, QStringLiteral("page_0003.xhtml"));
        const QString page3 = QString::fromUtf8(book.chapterXhtml(2));
        // Unlike in picture collections, the img has no portrait or landscape class here.
        QVERIFY(page3.contains(QStringLiteral(
            "<body class=\"image-book\">\n    \n    <section class=\"image-page\">\n"
            "  <img src=\"images/page_0003.png\" alt=\"Page 3\" />\n</section>\n\n  </body>")));
        QCOMPARE(book.chapterImages(2), QStringList {"images/page_0003.png"});
        // Each page is scaled by its own size, with the same figures as in the pagePixelSizes
        // table: the landscape page between two upright ones comes out as 1684x1190.
        QCOMPARE(pngSize(book.entry(QStringLiteral("OEBPS/images/page_0001.png"))),
                 QSize(1200, 1698));
        QCOMPARE(pngSize(book.entry(QStringLiteral("OEBPS/images/page_0002.png"))),
                 QSize(1684, 1190));
        // White background, as the engine draws it.
        const QImage first
            = QImage::fromData(book.entry(QStringLiteral("OEBPS/images/page_0001.png")), "PNG");
        // This spot near the bottom right corner is far outside the drawn picture. Nothing in the
        // PDF paints it, so the white has to come from the rendering.
        QCOMPARE(first.pixelColor(first.width() - 5, first.height() - 5), QColor(Qt::white));
        QVERIFY(QString::fromUtf8(book.entry(QStringLiteral("OEBPS/styles.css")))
                    .contains(QStringLiteral(
                        ".image-page img {\n  display: block;\n  width: 100%;\n  height: auto;\n"
                        "  object-fit: contain;\n}\n\n")));
        QVERIFY(Logger::sessionLogs().join(u'\n').contains(
            QStringLiteral("[Compiler][PDF->EPUB][Images] Built ") + result.epubPath
            + QStringLiteral(" with 3 pages")));
    }

    // Empty bytes mean that no file is written at all. The mode is held as an int, a type the
    // table knows, and is cast back when used.
    void unreadableFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing, text") << QByteArray() << int(PdfToEpubMode::reflowableText)
                                       << QStringLiteral("PDF 文件不存在");
        QTest::newRow("missing, images")
            << QByteArray() << int(PdfToEpubMode::pageImages) << QStringLiteral("PDF 文件不存在");
        // This file is well formed, so having no pages must be reported differently from being
        // damaged.
        QTest::newRow("no pages") << pageTreeWithoutPages() << int(PdfToEpubMode::pageImages)
                                  << QStringLiteral("PDF 没有可转换页面");
        // The header looks right, so the file is refused only once its objects are looked for.
        QTest::newRow("garbage") << QByteArray("%PDF-1.4 garbage, no objects")
                                 << int(PdfToEpubMode::pageImages)
                                 << QStringLiteral("PDF 文件已损坏或格式无效");
    }
    void unreadableFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, mode);
        QFETCH(QString, message);
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("x.pdf"));
        if (!bytes.isEmpty())
            QVERIFY(writeFile(path, bytes));
        try {
            awaitTask(UnifiedEpubCompiler::compilePdf(path, QStringLiteral("X"), QString(),
                                                      PdfToEpubMode(mode)));
            QFAIL("no error");
        } catch (const EpubCompileError &error) {
            QCOMPARE(error.message(), message);
        }
        QCOMPARE(libraryFiles(), QStringList());
    }

    void modeNames()
    {
        // The names carry the type as a prefix, not just the value.
        QCOMPARE(pdfToEpubModeName(PdfToEpubMode::pageImages),
                 QStringLiteral("PdfToEpubMode.pageImages"));
        QCOMPARE(pdfToEpubModeName(PdfToEpubMode::reflowableText),
                 QStringLiteral("PdfToEpubMode.reflowableText"));
    }
};

// Writing text with a QFont needs a GUI application object, which the guiless form of this macro
// does not create.
QTEST_MAIN(TestPdfCompile)
#include "tst_pdf_compile.moc"
