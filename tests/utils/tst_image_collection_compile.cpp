/*
 * Compiles a list of pictures into an EPUB inside a scratch environment, then reopens the book and
 * compares its pages, manifest, picture bytes, styles and log line with what the list should give.
 * Pictures are drawn on the fly, some under misleading names, so that naming, decoding and page
 * numbering can be told apart. Failing lists go through one helper that turns the thrown error
 * into its message. Both slots create the environment before they touch the library or other
 * paths, and the failure slot ends by checking that the library is still empty.
 */
#include "compiled_book_check.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/unified_epub_compiler.h"

#include <QPainter>

using namespace CompiledBookCheck;

namespace {

// Draws a picture of the given size and saves it in `format`.
bool drawPicture(const QString &path, QSize size, const char *format)
{
    // RGB32 has no transparency, so the same image can be saved as PNG or as JPG.
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x66, 0x99));
    QPainter painter(&image);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRect(QPoint(0, 0), size / 2));
    painter.end();
    // The format is passed explicitly, so the extension in `path` does not choose the encoding.
    // That is how shot.webp comes to hold PNG bytes.
    return image.save(path, format);
}

// Returns the message of the AppError the compile throws, or "no error" when it succeeds, so an
// unexpected success shows up as a readable mismatch. Exceptions of other types pass through to
// the caller.
QString compileFailure(const QStringList &paths)
{
    try {
        awaitTask(
            UnifiedEpubCompiler::compileImageCollection(paths, QStringLiteral("相册"), QString()));
    } catch (const AppError &error) {
        return error.message();
    }
    return QStringLiteral("no error");
}

} // namespace

class TestImageCollectionCompile : public QObject
{
    Q_OBJECT

private slots:
    void compilesPicturesInOrderWithGaps()
    {
        TestEnvironment env;
        const QString library = StorageHelper::getLibraryPath();
        // A stored name in the library, an absolute path elsewhere, a missing
        // file, an upper-case extension and a square picture.
        QVERIFY(drawPicture(library + QStringLiteral("/1_portrait.png"), QSize(1000, 1500), "PNG"));
        const QString outside = env.path(QStringLiteral("IMG_1.JPG"));
        QVERIFY(drawPicture(outside, QSize(1500, 1000), "JPG"));
        QVERIFY(
            drawPicture(library + QStringLiteral("/square.webp.png"), QSize(1000, 1000), "PNG"));
        // Named .webp but holding a PNG: decoded by content, stored by name.
        QVERIFY(drawPicture(env.path(QStringLiteral("shot.webp")), QSize(300, 200), "PNG"));
        // The position in this list gives the page number. The third entry does not exist, so
        // pages 1, 2, 4 and 5 are made and number 3 stays unused instead of the later pages moving
        // up.
        const QStringList input {QStringLiteral("1_portrait.png"), outside,
                                 QStringLiteral("missing.png"), QStringLiteral("square.webp.png"),
                                 env.path(QStringLiteral("shot.webp"))};

        const CompiledPublication result = awaitTask(UnifiedEpubCompiler::compileImageCollection(
            input, QStringLiteral("旅行/相册.zip"), QStringLiteral("我")));
        // The input comes back whole, including the missing picture.
        QCOMPARE(result.sourceImagePaths, input);
        // The title holds a slash and an extension. Only the part after the slash, without .zip,
        // ends up in the file name.
        QVERIFY(result.epubPath.endsWith(QStringLiteral("_相册.epub")));

        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.tocTitles(), QStringList({"第 1 页", "第 2 页", "第 4 页", "第 5 页"}));
        QStringList hrefs;
        for (const SpineChapter &chapter : book.parsed.chapters)
            hrefs << chapter.href;
        QCOMPARE(hrefs,
                 QStringList(
                     {"page_0001.xhtml", "page_0002.xhtml", "page_0004.xhtml", "page_0005.xhtml"}));

        // Chapter index 2 is the third page made, which is page 4 of the input. For
        // square.webp.png only the last suffix counts, so it is stored as .png.
        QCOMPARE(book.chapterImages(2), QStringList {"images/page_0004.png"});
        QCOMPARE(book.chapterText(0),
                 QStringLiteral("Page 1")); // the alt text; no heading in picture books
        // The index counts the chapters in the book, not the input positions: body(3) is page 5.
        const auto body = [&](int index) {
            return QString::fromUtf8(book.chapterXhtml(index));
        };
        QVERIFY(body(0).contains(
            QStringLiteral("<section class=\"image-page\">\n  <img class=\"image-portrait\" "
                           "src=\"images/page_0001.png\" alt=\"Page 1\" />\n</section>\n")));
        // 1500x1000 is wider than tall, hence landscape, and the extension .JPG is stored in lower
        // case.
        QVERIFY(body(1).contains(QStringLiteral(
            "<img class=\"image-landscape\" src=\"images/page_0002.jpg\" alt=\"Page 2\" />")));
        // A square picture of 1000x1000 counts as landscape, so portrait needs a height greater
        // than the width.
        QVERIFY(body(2).contains(QStringLiteral(
            "<img class=\"image-landscape\" src=\"images/page_0004.png\" alt=\"Page 4\" />")));
        QVERIFY(body(3).contains(QStringLiteral("src=\"images/page_0005.webp\"")));
        QVERIFY(body(0).contains(QStringLiteral("<body class=\"image-book\">\n    \n")));

        QStringList assets;
        for (const EpubAssetRef &item : book.parsed.manifest) {
            if (item.id.startsWith(QStringLiteral("asset_")))
                assets << item.id + u' ' + item.href + u' ' + item.mediaType;
        }
        // Asset ids run on without a gap while file names keep the page number, so asset_2 is
        // page_0004. The type follows the stored name: the .webp entry is listed as
        // application/octet-stream although its bytes are PNG.
        QCOMPARE(assets,
                 QStringList({"asset_0 images/page_0001.png image/png",
                              "asset_1 images/page_0002.jpg image/jpeg",
                              "asset_2 images/page_0004.png image/png",
                              "asset_3 images/page_0005.webp application/octet-stream"}));
        QFile original(outside);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // Byte equality shows that the JPG is copied as it is; encoding it again would change it.
        QCOMPARE(book.entry(QStringLiteral("OEBPS/images/page_0002.jpg")), original.readAll());
        const QString css = QString::fromUtf8(book.entry(QStringLiteral("OEBPS/styles.css")));
        // The portrait rule must close the stylesheet, so rules added after it fail here.
        QVERIFY(css.endsWith(
            QStringLiteral(".image-page img.image-portrait {\n  width: auto;\n  height: 100vh;\n"
                           "  max-width: 100%;\n}\n\n")));
        QVERIFY(css.contains(
            QStringLiteral("body.image-book {\n  margin: 0;\n  padding: 0 !important;\n")));
        // The log counts the 4 pages made, not the 5 inputs.
        QVERIFY(Logger::sessionLogs().join(u'\n').contains(
            QStringLiteral("[Compiler][Images->EPUB] Built ") + result.epubPath
            + QStringLiteral(" with 4 pages")));
    }

    void failures()
    {
        TestEnvironment env;
        // An empty list and a list whose files are all missing are told apart by their messages.
        QCOMPARE(compileFailure({}), QStringLiteral("图片集为空，无法生成 EPUB"));
        QCOMPARE(compileFailure({QStringLiteral("gone.png"), env.path(QStringLiteral("gone.jpg"))}),
                 QStringLiteral("没有可用图片，无法生成 EPUB"));
        const QString broken = env.path(QStringLiteral("broken.png"));
        // A file that exists but cannot be decoded stops the whole compile, whereas a missing one
        // among usable pictures is only skipped.
        QVERIFY(writeFile(broken, "this is not a picture"));
        const QString message = compileFailure({broken});
        QVERIFY2(message.startsWith(QStringLiteral("Cannot decode the picture broken.png")),
                 qPrintable(message));
        // None of the three failures may leave a file in the library.
        QCOMPARE(libraryFiles(), QStringList());
    }
};

QTEST_MAIN(TestImageCollectionCompile)
#include "tst_image_collection_compile.moc"
