// SVG pages the reader refuses, and what it says of them: a page of
// characters placed one by one is counted as the spans it becomes before
// any is made, refused at once past its bound, and its preparation stops
// once the page is no longer wanted; the pictures a page carries as data:
// addresses count in the bounds of the book's own; and every reason a page
// or a picture is not shown is said in its own words, in English and
// Chinese, the same for a picture standing alone on its page as for one
// with a caption.
#include "epub_v3/parser/picture_page.h"
#include "epub_v3/parser/picture_page_parts.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/svg_drawing.h"
#include "screens/readers/v3/v3_image_block.h"
#include "support/pixel_counts.h"
#include "support/proc_readings.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "svg_page_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

namespace Parts = PicturePage::Parts;

namespace {

// A page whose one text of `characters` letters has each placed on its own
// by the list `places` (an x for every one, as print layouts write, or a
// shift or a turn for every one), ten to a unit.
QByteArray placedPage(qsizetype characters, const QByteArray &places = "x")
{
    QByteArray xs;
    xs.reserve(characters * 2);
    QByteArray text;
    text.reserve(characters);
    for (qsizetype i = 0; i < characters; ++i) {
        xs.append(char('0' + i % 10));
        xs.append(' ');
        text.append(char('a' + i % 26));
    }
    return "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='400'><text y='20' "
        + places + "='" + xs + "'>" + text + "</text></svg>";
}

// A PNG of `side` x `side` pixels, of one colour (a few kilobytes however
// many pixels it has).
QByteArray plainPng(int side)
{
    QImage image(side, side, QImage::Format_Mono);
    image.fill(1);
    return encoded(image);
}

// A PNG of noise, 40 x 40, whose chunk `type` has its bytes at `offset`
// into its data changed (its check sum left as it was): the header stays
// readable when the damage is in the pixels.
QByteArray damagedPng(const char *type, int offset)
{
    QImage image(40, 40, QImage::Format_RGB32);
    QRandomGenerator noise(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, noise.generate() | 0xff000000u);
    QByteArray png = encoded(image);
    const qsizetype chunk = png.indexOf(type);
    if (chunk < 0)
        return {};
    for (int i = 0; i < 4; ++i)
        png[chunk + 4 + offset + i] = char(~png.at(chunk + 4 + offset + i));
    return png;
}

QString dataAddress(const QByteArray &png)
{
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A page showing the picture at `href` with a caption under it.
QByteArray captionedPage(const QString &href)
{
    return svgPage(QStringLiteral("<image width='400' height='360' href='%1'/>"
                                  "<text x='10' y='390'>A harbour at dawn</text>")
                       .arg(href));
}

// A page framing the picture at `href` alone: it shows as that picture.
QByteArray framingPage(const QString &href)
{
    return svgPage(QStringLiteral("<image width='400' height='400' href='%1'/>").arg(href));
}

// The elements a page asks the renderer to draw, as counted before it is
// made ready.
qint64 drawnElementsOf(const QByteArray &svg)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(svg.constData(), size_t(svg.size())))
        return -1;
    return Parts::drawnElements(doc.document_element(), PicturePage::kMaxDrawnElements)
        .value_or(-1);
}

qint64 processCpuMs()
{
    rusage used {};
    ::getrusage(RUSAGE_SELF, &used);
    return qint64(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000
        + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
}

bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

class TestSvgPageRefusals : public QObject
{
    Q_OBJECT

    using Fixture = SvgPageReader;

private slots:
    void placedCharactersCountAsTheSpansTheyBecome_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<qint64>("drawn");
        // The root, the text, and a span for each character placed.
        QTest::newRow("a place for each")
            << svgPage(QStringLiteral("<text x='1 2 3 4 5' y='9'>abcde</text>")) << qint64(7);
        QTest::newRow("more places than characters")
            << svgPage(QStringLiteral("<text x='1,2,3,4,5,6,7,8' y='9'>abc</text>")) << qint64(5);
        QTest::newRow("fewer places than characters")
            << svgPage(QStringLiteral("<text y='1 2 3'>abcdefgh</text>")) << qint64(5);
        QTest::newRow("a letter with its mark, one place")
            << svgPage(QStringLiteral("<text x='1 2'>e\u0301f</text>")) << qint64(4);
        QTest::newRow("one place: not split")
            << svgPage(QStringLiteral("<text x='1' y='9'>abcde</text>")) << qint64(2);
        QTest::newRow("in pieces: each piece split")
            << svgPage(QStringLiteral("<text><tspan x='1 2 3'>abc</tspan>"
                                      "<tspan x='4'>d</tspan></text>"))
            << qint64(7);
        // Lists that shift or turn each character are left as they are,
        // but drawn as a glyph run per character all the same.
        QTest::newRow("shifted one by one")
            << svgPage(QStringLiteral("<text x='1' dx='1 1 1 1 1'>abcde</text>")) << qint64(7);
        QTest::newRow("turned one by one, fewer than the characters")
            << svgPage(QStringLiteral("<text rotate='5,5,5'>abcdefgh</text>")) << qint64(5);
        QTest::newRow("shifted down past the places across")
            << svgPage(QStringLiteral("<text x='1 2' dy='1 1 1 1'>abcdefgh</text>")) << qint64(6);
        QTest::newRow("one turn: not split")
            << svgPage(QStringLiteral("<text rotate='5'>abcde</text>")) << qint64(2);
        QTest::newRow("drawn three times")
            << svgPage(QStringLiteral("<defs><text id='t' x='1 2 3 4'>abcd</text></defs>"
                                      "<use href='#t'/><use href='#t'/><use href='#t'/>"))
            << qint64(1 + (1 + 5) + 3 * (1 + 5));
    }

    // Characters placed one by one are counted as the spans the page will
    // draw for them, before any is made: the bound on elements holds for
    // what is drawn.
    void placedCharactersCountAsTheSpansTheyBecome()
    {
        QFETCH(QByteArray, svg);
        QFETCH(qint64, drawn);
        QCOMPARE(drawnElementsOf(svg), drawn);
    }

    void placedCharactersPastTheBoundAreRefused_data()
    {
        QTest::addColumn<QByteArray>("places");
        QTest::addColumn<int>("spansWithin");
        QTest::newRow("x") << QByteArray("x") << 1000;
        // Shifts and turns are not split, but counted as what is drawn.
        QTest::newRow("dx") << QByteArray("dx") << 0;
        QTest::newRow("dy") << QByteArray("dy") << 0;
        QTest::newRow("rotate") << QByteArray("rotate") << 0;
    }

    // A page of more placed characters than a page may draw is refused
    // past that bound, before anything is made of it; one within it is
    // made ready, a span for each character placed by x.
    void placedCharactersPastTheBoundAreRefused()
    {
        QFETCH(QByteArray, places);
        QFETCH(int, spansWithin);
        QString error;
        PicturePage::PageRefusal refusal = PicturePage::PageRefusal::None;
        QVERIFY(!PicturePage::preparedSvg(placedPage(70000, places), QStringLiteral("OPS/p.svg"), {},
                                          &error, nullptr, {}, &refusal));
        QCOMPARE(refusal, PicturePage::PageRefusal::BeyondBounds);
        QCOMPARE(error, QStringLiteral("it draws more than 60000 elements"));
        const std::optional<PicturePage::PreparedSvg> within
            = PicturePage::preparedSvg(placedPage(1000, places), QStringLiteral("OPS/p.svg"));
        QVERIFY(within);
        QCOMPARE(within->bytes.count("<tspan"), spansWithin);
        if (spansWithin == 0) // the list stays whole on the text
            QVERIFY(within->bytes.contains(" " + places + "=\"0 1 2 "));
    }

    // Once the page is no longer wanted its preparation stops, whether it
    // is made ready or made ready to be drawn: nothing is given back, and
    // the reason says so.
    void preparationStopsOnceNoLongerWanted()
    {
        const QByteArray svg = placedPage(50000);
        const std::atomic_bool stop {true};
        PicturePage::PageRefusal refusal = PicturePage::PageRefusal::None;
        QVERIFY(!PicturePage::preparedSvg(svg, QStringLiteral("OPS/p.svg"), {}, nullptr, &stop,
                                          {}, &refusal));
        QCOMPARE(refusal, PicturePage::PageRefusal::NotWanted);
        refusal = PicturePage::PageRefusal::None;
        QVERIFY(!PicturePage::preparedForDrawing(svg, 400, nullptr, {}, &stop, &refusal));
        QCOMPARE(refusal, PicturePage::PageRefusal::NotWanted);
        const auto cancelled = std::make_shared<std::atomic_bool>(true);
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg, true, 400, cancelled);
        QVERIFY(decoded.image.isNull());
        QCOMPARE(decoded.failure, SvgDrawing::Failure::NotWanted);
    }

    void reasonsAreSaidInTheirOwnWords_data()
    {
        const QList<std::tuple<QString, QString, QString>> reasons {
            {QStringLiteral("placed characters past the bound"),
             QStringLiteral("Not shown: the page is too large or complex to draw"),
             QStringLiteral("未显示：此页过大或过于复杂，无法绘制")},
            {QStringLiteral("entities past their budget"),
             QStringLiteral("Not shown: the page is too large or complex to draw"),
             QStringLiteral("未显示：此页过大或过于复杂，无法绘制")},
            {QStringLiteral("many small pictures"),
             QStringLiteral("Not shown: it names more pictures than a page can draw"),
             QStringLiteral("未显示：其中的图片过多，一页无法全部绘制")},
            {QStringLiteral("carried pictures past the bounds"),
             QStringLiteral("Not shown: it names more pictures than a page can draw"),
             QStringLiteral("未显示：其中的图片过多，一页无法全部绘制")},
            {QStringLiteral("damaged header, with a caption"),
             QStringLiteral("Not shown: pictures it names are damaged"),
             QStringLiteral("未显示：其中的图片已损坏")},
            {QStringLiteral("damaged pixels, with a caption"),
             QStringLiteral("Not shown: pictures it names are damaged"),
             QStringLiteral("未显示：其中的图片已损坏")},
            {QStringLiteral("damaged pixels, carried"),
             QStringLiteral("Not shown: pictures it names are damaged"),
             QStringLiteral("未显示：其中的图片已损坏")},
            {QStringLiteral("damaged pixels, alone"),
             QStringLiteral("Not shown: the picture is damaged"),
             QStringLiteral("未显示：图片已损坏")},
            {QStringLiteral("header claiming too much, with a caption"),
             QStringLiteral("Not shown: pictures it names are too large to draw"),
             QStringLiteral("未显示：其中的图片过大，无法绘制")},
            {QStringLiteral("header claiming too much, alone"),
             QStringLiteral("Not shown: the picture is too large to draw"),
             QStringLiteral("未显示：图片过大，无法绘制")},
        };
        addReasonRows(reasons);
    }

    // Each reason a page or its picture is not shown is said in its own
    // words, in the interface language: a page past its bounds as it is
    // read (its elements, its entities), pictures too many together (small
    // ones of the book, or large ones it carries as data: addresses),
    // pictures damaged (their header, or their pixels, which only the
    // drawing helper reads: it draws no page without them), and pictures
    // whose header claims more than a page may show. A picture alone on its
    // page is said to be what it is with a caption.
    void reasonsAreSaidInTheirOwnWords()
    {
        QFETCH(QString, language);
        QFETCH(QString, why);
        QFETCH(QString, line);
        QList<EpubFixture::Picture> pictures;
        const auto page = [&pictures](const QByteArray &svg) {
            pictures.append(
                {QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), svg});
        };
        const auto picture = [&pictures](const QByteArray &png) {
            pictures.append(
                {QStringLiteral("images/pic.png"), QStringLiteral("image/png"), png, false});
        };
        if (why == QLatin1String("placed characters past the bound")) {
            page(placedPage(70000));
        } else if (why == QLatin1String("entities past their budget")) {
            QString entities = QStringLiteral("<!ENTITY n0 ''>");
            for (int i = 1; i <= 7; ++i)
                entities += QStringLiteral("<!ENTITY n%1 '%2'>")
                                .arg(i)
                                .arg(QStringLiteral("&n%1;").arg(i - 1).repeated(10));
            page((QStringLiteral("<!DOCTYPE svg [%1]>").arg(entities)
                  + QString::fromUtf8(svgPage(QStringLiteral("<rect width='9' height='9'/>"
                                                             "<text y='20'>&n7;</text>"))))
                     .toUtf8());
        } else if (why == QLatin1String("many small pictures")) {
            // More than the 768 pictures a page may hand over, each tiny.
            QString body;
            for (int i = 0; i < 800; ++i) {
                QImage image(2, 2, QImage::Format_RGB32);
                image.fill(QColor::fromRgb(QRgb(0xff000000u | quint32(i) * 97u)));
                pictures.append({QStringLiteral("images/t%1.png").arg(i),
                                 QStringLiteral("image/png"), encoded(image), false});
                body += QStringLiteral("<image x='%1' y='%2' width='2' height='2' href='t%3.png'/>")
                            .arg(i % 200 * 2)
                            .arg(i / 200 * 2)
                            .arg(i);
            }
            page(svgPage(body));
        } else if (why == QLatin1String("carried pictures past the bounds")) {
            // Three of 5000 x 5000 pixels: each fits a page alone, three do
            // not.
            QString body;
            for (int i = 0; i < 3; ++i)
                body += QStringLiteral("<image y='%1' width='400' height='100' href='%2'/>")
                            .arg(i * 100)
                            .arg(dataAddress(plainPng(5000 - i)));
            page(svgPage(body + QStringLiteral("<text y='390'>Three maps</text>")));
        } else if (why == QLatin1String("damaged header, with a caption")) {
            picture(damagedPng("IHDR", 0));
            page(captionedPage(QStringLiteral("pic.png")));
        } else if (why == QLatin1String("damaged pixels, with a caption")) {
            picture(damagedPng("IDAT", 8));
            page(captionedPage(QStringLiteral("pic.png")));
        } else if (why == QLatin1String("damaged pixels, carried")) {
            page(captionedPage(dataAddress(damagedPng("IDAT", 8))));
        } else if (why == QLatin1String("damaged pixels, alone")) {
            picture(damagedPng("IDAT", 8));
            page(framingPage(QStringLiteral("pic.png")));
        } else if (why == QLatin1String("header claiming too much, with a caption")) {
            picture(claimedPng(9000));
            page(captionedPage(QStringLiteral("pic.png")));
        } else if (why == QLatin1String("header claiming too much, alone")) {
            picture(claimedPng(9000));
            page(framingPage(QStringLiteral("pic.png")));
        }
        Fixture f(language);
        EpubV3ReaderScreen *screen = f.open(pictures);
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        grabTo(f.navigator,
               QStringLiteral("svg-page-refused-%1-%2.png")
                   .arg(QString(why).replace(QLatin1Char(' '), QLatin1Char('-'))
                            .remove(QLatin1Char(',')),
                        language.left(2)));
        QVERIFY(block->decodedImage().isNull());
        QVERIFY(block->decodeFailed());
        QCOMPARE(block->placeholderLines().value(0), line);
        f.navigator.pop();
    }

    void svgPictureIsDrawnWithACaptionAsAlone_data()
    {
        QTest::addColumn<bool>("captioned");
        QTest::newRow("alone") << false;
        QTest::newRow("with a caption") << true;
    }

    // An SVG picture of the book is drawn on its page whether it stands
    // alone there or with a caption (drawn inside the page, as it is drawn
    // alone).
    void svgPictureIsDrawnWithACaptionAsAlone()
    {
        QFETCH(bool, captioned);
        const QString href = QStringLiteral("inner.svg");
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/inner.svg"), QStringLiteral("image/svg+xml"),
              svgPage(QStringLiteral("<rect width='400' height='400' fill='red'/>")), false},
             {QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"),
              captioned ? captionedPage(href) : framingPage(href)}});
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        grabTo(f.navigator, QStringLiteral("svg-picture-%1.png")
                                .arg(captioned ? QStringLiteral("captioned")
                                               : QStringLiteral("alone")));
        QVERIFY2(!block->decodeFailed(), qPrintable(block->placeholderLines().join(' ')));
        const QImage drawn = block->decodedImage();
        QVERIFY(pixelsNear(drawn, Qt::red, 40) > drawn.width() * drawn.height() / 2);
        f.navigator.pop();
    }

    // A book of four pages, each one text of 1.6 million characters placed
    // one by one (42 KB packed): each page is refused at once, the book
    // read through costs little memory, and going back leaves no work
    // running on. (Costs, measured in the build users run: see the
    // "memory" tests.)
    void hostilePagesOfPlacedCharactersAreRefusedWithinTheirBound()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("costs are measured in the build users run");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("hostilePagesOfPlacedCharactersAreRefusedWithinTheirBound")))
            QSKIP("measured where it is named, in a process of its own");
        constexpr qsizetype kCharacters = 1600000;
        constexpr int kPages = 4;
        const QByteArray svg = placedPage(kCharacters);
        QList<EpubFixture::Picture> pictures;
        for (int i = 1; i <= kPages; ++i)
            pictures.append({QStringLiteral("images/p%1.svg").arg(i),
                             QStringLiteral("image/svg+xml"), svg});
        Fixture f;
        const QString path = f.write(pictures);
        QVERIFY(!path.isEmpty());
        qInfo("the book: %lld KB", QFileInfo(path).size() / 1024);
        // One page alone, as the reader makes it ready.
        QElapsedTimer clock;
        clock.start();
        const std::optional<PicturePage::PreparedSvg> alone = PicturePage::preparedSvg(
            svg, QStringLiteral("OEBPS/images/p1.svg"));
        const qint64 oneMs = clock.elapsed();
        QVERIFY(!alone);
        const qint64 baseline = peakResidentKiB(::getpid());
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        clock.restart();
        EpubV3ReaderScreen *screen = f.openFile(path);
        QVERIFY(screen);
        QStringList said;
        for (int page = 0; page < kPages; ++page) {
            if (page > 0)
                QTest::keyClick(screen, Qt::Key_Right);
            const bool settled = QTest::qWaitFor(
                [&] {
                    for (V3ImageBlock *block : screen->findChildren<V3ImageBlock *>()) {
                        if (block->isVisible() && block->decodeFailed()
                            && !said.contains(block->item().src))
                            said.append(block->item().src);
                    }
                    return said.size() > page;
                },
                TestWait::kLimitMs);
            QVERIFY2(settled, qPrintable(said.join(QLatin1Char(' '))));
        }
        const qint64 answered = clock.elapsed();
        const qint64 peak = peakResidentKiB(::getpid());
        // Once more, going back as soon as its first page is there.
        QSignalSpy givenBack(ImageDecoding::closedBooks(),
                             &ImageDecoding::ClosedBooks::memoryGivenBack);
        f.navigator.pop();
        QVERIFY(givenBack.wait(TestWait::kLimitMs) || !givenBack.isEmpty());
        givenBack.clear();
        auto *again = new EpubV3ReaderScreen(f.container, {fixtureBook(path), {}, {}, {}});
        f.navigator.push(again);
        QTRY_VERIFY(!again->findChildren<V3ImageBlock *>().isEmpty());
        const qint64 cpuAtBack = processCpuMs();
        clock.restart();
        f.navigator.pop();
        QVERIFY(givenBack.wait(TestWait::kLimitMs) || !givenBack.isEmpty());
        qInfo("a page alone refused in %lld ms; %d pages read through in %lld ms: peak %lld MB "
              "(+%lld MB); after Back: %lld ms of CPU time over %lld ms until its work ended",
              oneMs, kPages, answered, peak / 1024, (peak - baseline) / 1024,
              processCpuMs() - cpuAtBack, clock.elapsed());
        // Some 0.1 s, where it took 10 s.
        QVERIFY2(oneMs < 1000, qPrintable(QString::number(oneMs)));
        // Under 400 MB in all, where it took 2 GB.
        QVERIFY2(peak < 400 * 1024, qPrintable(QString::number(peak / 1024)));
    }
};

QTEST_MAIN(TestSvgPageRefusals)
#include "tst_svg_page_refusals.moc"
