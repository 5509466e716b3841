/*
 * Checks the texts and image data the reader hands to the assistant: prompts for a selected
 * passage and for a picture, the page a picture belongs to, and the MIME type and data URI it is
 * sent with. Most tests come in pairs, where a _data function lists the cases and the function of
 * the same name runs once for each row. Expected prompts are written out in full, so a changed
 * word, line break or order of paragraphs fails a row. The tests keep no state between them.
 */
#include "services/reader_assistant_prompts.h"

#include <QtTest/QtTest>

using namespace ReaderAssistantPrompts;

namespace {

// The page holds this one image and nothing else, so a lookup by source can match it only through
// that image.
LayoutPage pageWithImage(int chapter, const QString &src)
{
    LayoutPage page;
    page.chapterIndex = chapter;
    LayoutImageItem image;
    image.src = src;
    page.items.append(image);
    return page;
}

// The defaults describe a well-read page; a test that checks the confidence line passes its own
// numbers.
ImageOcrPage ocrPage(const QString &status, const QString &text, double confidence = 0.9,
                     qint64 lowLines = 0)
{
    ImageOcrPage page;
    page.status = status;
    page.text = text;
    page.averageConfidence = confidence;
    page.lowConfidenceLineCount = lowLines;
    return page;
}

// The book title is written into this text, so imagePrompt() must pass the same title for the rows
// to match.
const QString kImageHead = QStringLiteral(
    "请结合我正在阅读的《书》，帮我解释这张图片表达了什么，并指出我需要重点关注的内容。");

} // namespace

class TestReaderAssistantPrompts : public QObject
{
    Q_OBJECT
private slots:
    void selectionPrompt_data()
    {
        // The chapter index 2 that the test passes is shown as chapter 3, since indexes count from
        // zero. The range 10-26 spans the 16 characters of the selected sentence.
        QTest::addColumn<bool>("located");
        QTest::addColumn<QString>("expected");
        const QString head = QStringLiteral(
            "请结合我当前在《白鲸》中的阅读上下文，帮我解释这段内容，并指出我需要重点注意的点：\n\n"
            "Call me Ishmael.");
        QTest::newRow("not located: first sentence, two breaks and the text") << false << head;
        QTest::newRow("located: the chapter paragraph follows")
            << true
            << head
                + QStringLiteral(
                    "\n\n补充上下文：这段内容来自第 3 章，大致字符范围 10-26，起止 CFI 为 "
                    "epubcfi(/6/6[c3]!/4/2/1:10) 到 epubcfi(/6/6[c3]!/4/2/1:26)。");
    }
    void selectionPrompt()
    {
        QFETCH(bool, located);
        QFETCH(QString, expected);
        // Left empty for the row without a location: the prompt then ends after the selected text,
        // and both labels fall back to "--".
        std::optional<SelectionPlace> place;
        if (located)
            place = SelectionPlace {2, 10, 26, QStringLiteral("epubcfi(/6/6[c3]!/4/2/1:10)"),
                                    QStringLiteral("epubcfi(/6/6[c3]!/4/2/1:26)")};
        // The namespace is spelled out because this test function has the same name and would hide
        // the one being tested. rangeLabel() has no such namesake here and needs no prefix.
        QCOMPARE(ReaderAssistantPrompts::selectionPrompt(QStringLiteral("白鲸"),
                                                         QStringLiteral("Call me Ishmael."), place),
                 expected);
        QCOMPARE(rangeLabel(place), located ? QStringLiteral("10-26") : QStringLiteral("--"));
        QCOMPARE(cfiRangeLabel(place),
                 located ? QStringLiteral("epubcfi(/6/6[c3]!/4/2/1:10) -> "
                                          "epubcfi(/6/6[c3]!/4/2/1:26)")
                         : QStringLiteral("--"));
    }

    void pageIndexForImageItem_data()
    {
        QTest::addColumn<QString>("src");
        QTest::addColumn<int>("expected"); // -1: none
        // Page numbers in a source count from one and the result from zero, so page_0003 gives 2.
        // Such a number is used as it is: page_12 gives 11 although the test has only four pages.
        QTest::newRow("page number in the source") << QStringLiteral("images/page_0003.png") << 2;
        QTest::newRow("first match wins") << QStringLiteral("page_12/page_3.png") << 11;
        // Read without regard to case, the name would give 6. The expected 1 is the place of the
        // page that holds this image.
        QTest::newRow("case-sensitive: no number, found on a loaded page")
            << QStringLiteral("images/Page_0007.png") << 1;
        // The image is on pages 2 and 3 of the list, and the first of them wins.
        QTest::newRow("on a loaded page") << QStringLiteral("images/fig.png") << 2;
        QTest::newRow("neither") << QStringLiteral("images/other.png") << -1;
    }
    void pageIndexForImageItem()
    {
        QFETCH(QString, src);
        QFETCH(int, expected);
        // Page 0 has no image, so an index of 0 can't pass for a successful lookup in these rows.
        const QList<LayoutPage> pages
            = {LayoutPage {}, pageWithImage(0, QStringLiteral("images/Page_0007.png")),
               pageWithImage(1, QStringLiteral("images/fig.png")),
               pageWithImage(1, QStringLiteral("images/fig.png"))};
        const std::optional<int> found = ReaderAssistantPrompts::pageIndexForImageItem(src, pages);
        QCOMPARE(found.value_or(-1), expected);
    }

    void imagePrompt_data()
    {
        // The paragraphs have a fixed order: opening, picture description, resource, page,
        // recognised text. Each row leaves some out, and an omitted paragraph must not leave its
        // line breaks behind.
        QTest::addColumn<QString>("alt");
        QTest::addColumn<int>("page"); // -1: none
        QTest::addColumn<QString>("status"); // empty: no record
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString res = QStringLiteral("\n\n图片资源：images/page_0002.png");
        const QString pagePart = QStringLiteral("\n\n补充：这是图片型资料的第 2 页。");
        // The source contains a page number, yet no page paragraph is expected: the prompt goes by
        // the page argument. Without a page the recognised text is dropped too, even though it
        // succeeded.
        QTest::newRow("no page: no page paragraph, no text")
            << QString() << -1 << QStringLiteral("succeeded") << QStringLiteral("ignored")
            << kImageHead + res;
        QTest::newRow("alt trimmed")
            << QStringLiteral("  A whale  ") << -1 << QString() << QString()
            << kImageHead + QStringLiteral("\n\n图片说明：A whale") + res;
        // Page index 1 is shown as page 2. The text loses its outer blanks but keeps the line
        // break inside, and the confidence 0.9 is written with two decimals as 0.90.
        QTest::newRow("recognised page")
            << QString() << 1 << QStringLiteral("succeeded") << QStringLiteral("  第一行\n第二行 ")
            << kImageHead + res + pagePart
                + QStringLiteral(
                    "\n\n下面是设备端 OCR 识别出的文本，可能包含错字或漏字。"
                    "请把它作为辅助参考，不要把低置信度内容当成绝对原文：\n\n第一行\n第二行"
                    "\n\nOCR 置信度：平均 0.90，低置信度行 3 条。");
        // "processing" and "pending" give the same notice that recognition isn't finished.
        QTest::newRow("still recognising")
            << QString() << 1 << QStringLiteral("processing") << QString()
            << kImageHead + res + pagePart + QStringLiteral("\n\n当前页 OCR 尚未完成。");
        QTest::newRow("pending") << QString() << 1 << QStringLiteral("pending") << QString()
                                 << kImageHead + res + pagePart
                + QStringLiteral("\n\n当前页 OCR 尚未完成。");
        // After a failure neither the stored text nor a notice goes into the prompt.
        QTest::newRow("failed") << QString() << 1 << QStringLiteral("failed") << QStringLiteral("x")
                                << kImageHead + res + pagePart;
        // A text of blanks counts as empty, so the introduction and the confidence line are left
        // out with it.
        QTest::newRow("succeeded but empty")
            << QString() << 1 << QStringLiteral("succeeded") << QStringLiteral("   ")
            << kImageHead + res + pagePart;
        QTest::newRow("no record")
            << QString() << 1 << QString() << QString() << kImageHead + res + pagePart;
    }
    void imagePrompt()
    {
        QFETCH(QString, alt);
        QFETCH(int, page);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // An empty status in a row stands for a page without a record. The values 0.9 and 3 are
        // the ones the "recognised page" row expects in its last line.
        std::optional<ImageOcrPage> ocr;
        if (!status.isEmpty())
            ocr = ocrPage(status, text, 0.9, 3);
        QCOMPARE(ReaderAssistantPrompts::imagePrompt(
                     QStringLiteral("书"), QStringLiteral("images/page_0002.png"), alt,
                     page < 0 ? std::nullopt : std::optional<int>(page), ocr),
                 expected);
    }

    // A recognised text of 5000 characters goes with its first 3000 and the
    // cut notice; 3000 exactly stays whole.
    void recognisedTextIsCut()
    {
        const QString long5000 = QString(5000, QLatin1Char('a'));
        QCOMPARE(truncateOcrText(long5000),
                 QString(3000, QLatin1Char('a')) + QStringLiteral("\n\n（OCR 文本过长，已截断）"));
        QCOMPARE(truncateOcrText(QString(3000, QLatin1Char('b'))), QString(3000, QLatin1Char('b')));
        // The same cut must apply inside a whole prompt. Looking for 3000 letters with the notice
        // right after them, and for no run of 3001, pins the limit from both sides.
        const QString prompt = ReaderAssistantPrompts::imagePrompt(
            QStringLiteral("书"), QStringLiteral("page_1.png"), QString(), 0,
            ocrPage(QStringLiteral("succeeded"), long5000));
        QVERIFY(prompt.contains(QString(3000, QLatin1Char('a'))
                                + QStringLiteral("\n\n（OCR 文本过长，已截断）")));
        QVERIFY(!prompt.contains(QString(3001, QLatin1Char('a'))));
    }

    void mimeTypesAndDataUris_data()
    {
        // Two types are expected: one judged by the source name and the svg flag, and one judged
        // by the bytes as well. They differ only when PNG bytes come under another name.
        QTest::addColumn<QString>("src");
        QTest::addColumn<bool>("svg");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<bool>("png"); // the bytes begin as a PNG does
        QTest::addColumn<QString>("sentMime"); // the type of the bytes sent
        // The svg flag outranks the extension, so a.png is reported as SVG.
        QTest::newRow("svg whatever its name")
            << QStringLiteral("a.png") << true << QStringLiteral("image/svg+xml") << false
            << QStringLiteral("image/svg+xml");
        QTest::newRow("upper-case PNG") << QStringLiteral("IMG/A.PNG") << false
                                        << QStringLiteral("image/png") << true
                                        << QStringLiteral("image/png");
        QTest::newRow("webp") << QStringLiteral("a.webp") << false << QStringLiteral("image/webp")
                              << false << QStringLiteral("image/webp");
        QTest::newRow("gif") << QStringLiteral("a.Gif") << false << QStringLiteral("image/gif")
                             << false << QStringLiteral("image/gif");
        QTest::newRow("jpeg") << QStringLiteral("a.jpeg") << false << QStringLiteral("image/jpeg")
                              << false << QStringLiteral("image/jpeg");
        // JPEG is the fallback for a name that says nothing about the type.
        QTest::newRow("no extension") << QStringLiteral("images/cover") << false
                                      << QStringLiteral("image/jpeg") << false
                                      << QStringLiteral("image/jpeg");
        // An SVG picture sent as drawn: PNG bytes under the SVG's name.
        QTest::newRow("svg drawn as png")
            << QStringLiteral("images/page.svg") << false << QStringLiteral("image/jpeg") << true
            << QStringLiteral("image/png");
    }
    void mimeTypesAndDataUris()
    {
        QFETCH(QString, src);
        QFETCH(bool, svg);
        QFETCH(QString, mime);
        QFETCH(bool, png);
        QFETCH(QString, sentMime);
        QCOMPARE(imageMimeType(src, svg), mime);
        // Standard alphabet, padding kept, no line breaks.
        const QByteArray bytes = png
            ? QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray::fromHex("fbff00")
                + QByteArray(101, 'x')
            : QByteArray::fromHex("fbff00") + QByteArray(100, 'x');
        // The PNG signature at the start of the bytes decides before the name or the flag; other
        // bytes leave the type judged by name. From here on the test compares with the type that
        // is sent.
        QCOMPARE(imageMimeTypeFor(bytes, src, svg), sentMime);
        mime = sentMime;
        const QString uri = imageDataUriFor(bytes, src, svg);
        QCOMPARE(uri,
                 QStringLiteral("data:") + mime + QStringLiteral(";base64,")
                     + QString::fromLatin1(bytes.toBase64()));
        QVERIFY(uri.contains(QLatin1Char('+')) || uri.contains(QLatin1Char('/')));
        // The byte counts, 112 for PNG and 103 otherwise, each leave one byte over after groups of
        // three, so the Base64 text must end in padding.
        QVERIFY(uri.endsWith(QLatin1Char('=')));
        QVERIFY(!uri.contains(QLatin1Char('\n')));
        // The order of the arguments differs from imageDataUriFor(): here the svg flag comes
        // before the source.
        const AssistantImageInput input = imageInputFor(bytes, svg, src, QStringLiteral(" alt "));
        QCOMPARE(input.dataUri, uri);
        QCOMPARE(input.mimeType, mime);
        // The source is passed on as given, even where the bytes are of another type than its name
        // suggests.
        QCOMPARE(input.assetHref, src);
        QCOMPARE(input.altText, QStringLiteral(" alt ")); // untrimmed
    }
};

// The tests work on strings and bytes alone, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(TestReaderAssistantPrompts)
#include "tst_reader_assistant_prompts.moc"
