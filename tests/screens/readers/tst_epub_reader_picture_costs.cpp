// Chapters whose pictures cost more than their bytes unless the reading
// screen keeps them bounded: a column of hundreds of strips taller than a
// window may be, a placeholder for a picture whose address is megabytes of
// "data:", a paragraph of thousands of pictures among its characters, a
// paragraph of a thousand small pictures with no text between them, and
// pictures the book does not hold: one in a sentence stands in its line as a
// small placeholder with its alt text, and a paragraph naming thousands of
// them takes a few pages. Each is read through the real reading screen,
// paged or scrolled.

#include "app/app_container.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/solid_png.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QScrollBar>
#include <QSet>
#include <QTest>

namespace {

// A book of one chapter holding `body`, with the pictures named (below
// "OEBPS/") in its manifest.
bool writeBook(const QString &path, const QString &body,
               const QList<std::pair<QString, QByteArray>> &pictures)
{
    return EpubFixture::chapterWithPictures(QStringLiteral("Costs"), body, pictures).write(path);
}

struct Fixture
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    EpubV3ReaderScreen *screen = nullptr;
    std::optional<QCoro::Task<QVariant>> pushed;

    explicit Fixture(const QString &mode)
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                          QStringLiteral("off"));
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        navigator.replace(new QWidget);
        navigator.resize(700, 900);
        navigator.show();
    }
    ~Fixture()
    {
        while (navigator.canPop())
            navigator.pop();
    }

    bool scrolled() const { return screen->readerMode() == QLatin1String("scrolled"); }

    bool open(const QString &path)
    {
        Book book;
        book.id = 7;
        book.title = QFileInfo(path).completeBaseName();
        book.format = QStringLiteral("epub");
        book.filePath = path;
        screen = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, {}});
        pushed.emplace(navigator.push(screen));
        return QTest::qWaitFor(
            [this] {
                if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
                    || screen->pageWindow().isRebuilding() || !screen->allChaptersReady())
                    return false;
                if (scrolled()) {
                    V3ScrolledViewport *view = screen->scrolledViewport();
                    return view->isVisible() && view->extentsKnown() && !view->isAnimating()
                        && !view->isTransitionInProgress();
                }
                return screen->pageWindow().loadedChapterIndexes().size()
                    == screen->chapters().size();
            },
            TestWait::kLimitMs);
    }

    // The picture views the reader sees now: the shown page's, or the
    // column's (standing as blocks and in lines).
    QList<V3ImageBlock *> pictures() const
    {
        if (scrolled()) {
            ScrolledChapterView *view = screen->scrolledViewport()->chapterView();
            return view->imageBlocks() + view->inlineImageBlocks();
        }
        QList<V3ImageBlock *> blocks;
        for (V3PageView *view : screen->viewport()->pageViews()) {
            if (view->isVisible())
                blocks += view->imageBlocks() + view->inlineImageBlocks();
        }
        return blocks;
    }
};

// With BRINDOVA_SCREENSHOT_DIR set, what the reader sees is saved there as
// <name>.png, to look at.
void saveShot(QWidget *view, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    view->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

bool settled(const V3ImageBlock *block)
{
    return !block->decodedImage().isNull() || block->loadFailed() || block->decodeFailed();
}

// How many pixels of `image` are near `colour`.
int pixelsOf(const QImage &image, const QColor &colour)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if (std::abs(qRed(line[x]) - colour.red()) <= 24
                && std::abs(qGreen(line[x]) - colour.green()) <= 24
                && std::abs(qBlue(line[x]) - colour.blue()) <= 24)
                ++count;
        }
    }
    return count;
}

// How many pixels of `image` are dark (text drawn on a light theme).
int darkPixels(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            count += qGray(line[x]) < 110 ? 1 : 0;
    }
    return count;
}

} // namespace

class TestEpubReaderPictureCosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void longColumnShowsItsLastPicture()
    {
        // 400 strips of 1 by 99 pixels, each as wide as the column: every
        // one is within the tallest a strip may stand, but together they
        // would make a column of some 25 million pixels, more than a window
        // may be. Scrolled to the end, the last of them is drawn.
        QTemporaryDir dir;
        QString body;
        for (int i = 0; i < 400; ++i)
            body += QStringLiteral("<p><img src=\"images/%1.png\" style=\"width:100%\"/></p>")
                        .arg(i == 399 ? QStringLiteral("last") : QStringLiteral("strip"));
        const QColor last(220, 30, 40);
        const QString path = dir.filePath(QStringLiteral("strips.epub"));
        QVERIFY(writeBook(path, body,
                          {{QStringLiteral("images/strip.png"), solidPng(Qt::gray, QSize(1, 99))},
                           {QStringLiteral("images/last.png"), solidPng(last, QSize(1, 99))}}));
        Fixture f(QStringLiteral("scrolled"));
        QVERIFY(f.open(path));
        V3ScrolledViewport *viewport = f.screen->scrolledViewport();
        ScrolledChapterView *column = viewport->chapterView();
        V3ImageBlock *lastPicture = nullptr;
        for (V3ImageBlock *block : column->imageBlocks()) {
            if (block->item().src == QLatin1String("images/last.png"))
                lastPicture = block;
        }
        QVERIFY(lastPicture);
        QVERIFY(QTest::qWaitFor([&] { return settled(lastPicture); }, TestWait::kLimitMs));
        QVERIFY(!lastPicture->decodedImage().isNull());
        QVERIFY(QTest::qWaitFor([&] { return viewport->jumpToEdge(true); }, TestWait::kLimitMs));
        QVERIFY(QTest::qWaitFor([&] { return !viewport->isAnimating(); }, TestWait::kLimitMs));
        QCoreApplication::processEvents();
        QCOMPARE(viewport->verticalScrollBar()->value(), viewport->verticalScrollBar()->maximum());
        // The column is as tall as it says, and the window holds it.
        QVERIFY2(
            column->height() >= int(column->contentHeight()),
            qPrintable(
                QStringLiteral("%1 of %2").arg(column->height()).arg(column->contentHeight())));
        const QImage shown = viewport->viewport()->grab().toImage();
        const int drawn = pixelsOf(shown, last);
        saveShot(viewport, QStringLiteral("picture_costs_strips_end"));
        QVERIFY2(drawn > 100,
                 qPrintable(QStringLiteral("%1 pixels of the last picture, the "
                                           "column %2 high")
                                .arg(drawn)
                                .arg(column->contentHeight())));
    }

    void placeholderOfAHugeAddressIsMeasuredOnce_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << QStringLiteral("paged");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void placeholderOfAHugeAddressIsMeasuredOnce()
    {
        // A picture that cannot be drawn whose address is 8 MB written into
        // the page, and whose alt text is a megabyte of words: its
        // placeholder measures what it can show, once, however often it is
        // painted.
        QFETCH(QString, mode);
        QTemporaryDir dir;
        const QString address
            = QStringLiteral("data:image/png;base64,") + QString(8 * 1024 * 1024, QLatin1Char('A'));
        const QString alt = QStringLiteral("A harbour at dawn. ").repeated(1024 * 1024 / 19);
        const QString path = dir.filePath(QStringLiteral("address.epub"));
        QVERIFY(writeBook(path,
                          QStringLiteral("<p>Before the picture.</p><p><img src=\"%1\" alt=\"%2\"/>"
                                         "</p><p>After it.</p>")
                              .arg(address, alt),
                          {}));
        Fixture f(mode);
        QVERIFY(f.open(path));
        QList<V3ImageBlock *> blocks;
        QVERIFY(QTest::qWaitFor(
            [&] {
                blocks = f.pictures();
                return blocks.size() == 1 && settled(blocks.first());
            },
            TestWait::kLimitMs));
        V3ImageBlock *block = blocks.first();
        QVERIFY(block->decodedImage().isNull());
        saveShot(f.screen, QStringLiteral("picture_costs_address_") + mode);
        const QStringList lines = block->placeholderLines();
        QVERIFY2(lines.last().startsWith(QLatin1String("Image: data:image/png;base64,AAAA")),
                 qPrintable(lines.last().left(80)));
        // Its bytes are no picture of a kind read.
        QVERIFY(lines.contains(QStringLiteral("Not shown: the picture is of a kind that is not drawn"))
                || lines.contains(QStringLiteral("Image load failed")));
        QVERIFY(!block->grab().isNull());
        const V3ImageBlock::PlaceholderCost first = block->placeholderCost();
        for (int i = 0; i < 3; ++i)
            QVERIFY(!block->grab().isNull());
        const V3ImageBlock::PlaceholderCost after = block->placeholderCost();
        QVERIFY(first.measurements >= 1);
        // Painted again at the same size: nothing measured again.
        QCOMPARE(after.measurements, first.measurements);
        // What was measured is what a placeholder shows, not the megabytes.
        const qsizetype most
            = V3ImageBlock::kPlaceholderAddressChars + V3ImageBlock::kPlaceholderAltChars + 200;
        QVERIFY2(after.characters <= after.measurements * most,
                 qPrintable(QStringLiteral("%1 characters in %2 measurements")
                                .arg(after.characters)
                                .arg(after.measurements)));
    }

    void paragraphOfManyPicturesIsLaidOutInLinearTime()
    {
        // 2,000 pictures among the characters of one paragraph (characters
        // no font has, drawn as pictures): a layout lists the paragraph's
        // pictures once, not once for each of them.
        QTemporaryDir dir;
        QString body = QStringLiteral("<p>");
        for (int i = 0; i < 2000; ++i)
            body += QStringLiteral("字<img src=\"images/c.png\" width=\"16\" height=\"16\"/>");
        body += QStringLiteral("</p>");
        const QString path = dir.filePath(QStringLiteral("characters.epub"));
        QVERIFY(writeBook(
            path, body, {{QStringLiteral("images/c.png"), solidPng(Qt::darkBlue, QSize(16, 16))}}));
        Fixture f(QStringLiteral("scrolled"));
        QVERIFY(f.open(path));
        ScrolledChapterView *column = f.screen->scrolledViewport()->chapterView();
        QCOMPARE(column->inlineImageBlocks().size(), 2000);
        const int before = column->pictureListsBuilt();
        column->layoutForWidth(column->layoutWidth());
        const int lists = column->pictureListsBuilt() - before;
        QVERIFY2(lists <= column->inputs().entries.size(),
                 qPrintable(QStringLiteral("%1 lists for %2 entries")
                                .arg(lists)
                                .arg(column->inputs().entries.size())));
        QCOMPARE(column->inlineImageBlocks().size(), 2000);
    }

    void smallPicturesShareLines_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << QStringLiteral("paged");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void smallPicturesShareLines()
    {
        // 1,000 pictures of 12 pixels in one paragraph, no text between
        // them: they stand side by side in lines, not one a line.
        QFETCH(QString, mode);
        QTemporaryDir dir;
        QString body = QStringLiteral("<p>Before the pictures.</p><p>");
        for (int i = 0; i < 1000; ++i)
            body += QStringLiteral("<img src=\"images/s.png\" width=\"12\" height=\"12\"/>");
        body += QStringLiteral("</p><p>After the pictures.</p>");
        const QColor colour(30, 140, 60);
        const QString path = dir.filePath(QStringLiteral("small.epub"));
        QVERIFY(writeBook(path, body,
                          {{QStringLiteral("images/s.png"), solidPng(colour, QSize(12, 12))}}));
        Fixture f(mode);
        QVERIFY(f.open(path));
        if (f.scrolled()) {
            // The column holds them in a few dozen lines.
            ScrolledChapterView *column = f.screen->scrolledViewport()->chapterView();
            QVERIFY2(column->contentHeight() < 3000,
                     qPrintable(QString::number(column->contentHeight())));
        } else {
            QVERIFY2(f.screen->pageWindow().pages().size() <= 3,
                     qPrintable(QString::number(f.screen->pageWindow().pages().size())));
        }
        const QList<V3ImageBlock *> shown = f.pictures();
        QVERIFY2(shown.size() >= 100, qPrintable(QString::number(shown.size())));
        QSet<int> tops;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const QRect box = shown.at(i)->geometry();
            tops.insert(box.top());
            QCOMPARE(box.size(), QSize(12, 12));
            QVERIFY(box.left() >= 0 && box.right() < shown.at(i)->parentWidget()->width());
            for (qsizetype k = i + 1; k < shown.size(); ++k)
                QVERIFY2(!box.intersects(shown.at(k)->geometry()),
                         qPrintable(QStringLiteral("%1 and %2 overlap").arg(i).arg(k)));
        }
        QVERIFY2(tops.size() * 10 <= shown.size(),
                 qPrintable(
                     QStringLiteral("%1 pictures on %2 lines").arg(shown.size()).arg(tops.size())));
        // Drawn where they stand.
        V3ImageBlock *first = shown.first();
        QVERIFY(QTest::qWaitFor([&] { return settled(first); }, TestWait::kLimitMs));
        QVERIFY(!first->decodedImage().isNull());
        QVERIFY(pixelsOf(first->grab().toImage(), colour) > 100);
        QVERIFY(QTest::qWaitFor([&] { return settled(shown.last()); }, TestWait::kLimitMs));
        saveShot(f.screen, QStringLiteral("picture_costs_small_") + mode);
    }

    void smallPicturesKeepTheirLineBreaks_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << QStringLiteral("paged");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void smallPicturesKeepTheirLineBreaks()
    {
        // Small pictures a line break apart (a column of icons, one a line)
        // stay one a line: only those with nothing between them share one.
        QFETCH(QString, mode);
        QTemporaryDir dir;
        const QString small
            = QStringLiteral("<img src=\"images/s.png\" width=\"12\" height=\"12\"/>");
        const QString body = QStringLiteral("<p>Before the pictures.</p><p>") + small + small
            + QStringLiteral("<br/>") + small + QStringLiteral("<br/>") + small
            + QStringLiteral("</p><p>After the pictures.</p>");
        const QString path = dir.filePath(QStringLiteral("breaks.epub"));
        QVERIFY(
            writeBook(path, body,
                      {{QStringLiteral("images/s.png"), solidPng(Qt::darkGreen, QSize(12, 12))}}));
        Fixture f(mode);
        QVERIFY(f.open(path));
        const QList<V3ImageBlock *> shown = f.pictures();
        QCOMPARE(shown.size(), 4);
        QList<int> tops;
        for (V3ImageBlock *picture : shown)
            tops.append(picture->geometry().top());
        std::sort(tops.begin(), tops.end());
        // the first two side by side, the others each below
        QCOMPARE(tops.at(0), tops.at(1));
        QVERIFY2(tops.at(1) < tops.at(2) && tops.at(2) < tops.at(3),
                 qPrintable(QStringLiteral("tops %1 %2 %3 %4")
                                .arg(tops.at(0))
                                .arg(tops.at(1))
                                .arg(tops.at(2))
                                .arg(tops.at(3))));
    }

    void paragraphsOfSmallPicturesKeepTheirGapsOnAPage()
    {
        // Twenty paragraphs of two small pictures each: on a page each
        // paragraph's row stands a paragraph's gap below the one before, as
        // the pages were counted (not packed together, leaving the page's
        // foot empty).
        QTemporaryDir dir;
        const QString small
            = QStringLiteral("<img src=\"images/s.png\" width=\"12\" height=\"12\"/>");
        QString body;
        for (int i = 0; i < 20; ++i)
            body += QStringLiteral("<p>") + small + small + QStringLiteral("</p>");
        const QString path = dir.filePath(QStringLiteral("rows.epub"));
        QVERIFY(
            writeBook(path, body,
                      {{QStringLiteral("images/s.png"), solidPng(Qt::darkGreen, QSize(12, 12))}}));
        Fixture f(QStringLiteral("paged"));
        QVERIFY(f.open(path));
        const QList<V3ImageBlock *> shown = f.pictures();
        QVERIFY(shown.size() >= 4);
        const double pitch = shown.first()->item().rowPitch;
        QVERIFY(pitch > 0);
        QList<int> tops;
        for (V3ImageBlock *picture : shown) {
            if (!tops.contains(picture->geometry().top()))
                tops.append(picture->geometry().top());
        }
        std::sort(tops.begin(), tops.end());
        QCOMPARE(tops.size() * 2, shown.size());
        for (qsizetype i = 1; i < tops.size(); ++i)
            QVERIFY2(tops.at(i) - tops.at(i - 1) >= pitch + PageLayoutEngine::kParagraphGap - 1,
                     qPrintable(QStringLiteral("rows %1 and %2 at %3 and %4, a line %5")
                                    .arg(i - 1)
                                    .arg(i)
                                    .arg(tops.at(i - 1))
                                    .arg(tops.at(i))
                                    .arg(pitch)));
        saveShot(f.screen, QStringLiteral("picture_costs_paragraph_rows"));
    }

    void missingPictureStandsInItsLine_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << QStringLiteral("paged");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void missingPictureStandsInItsLine()
    {
        // A picture the book does not hold, given no size, in the middle of
        // a sentence: a small placeholder showing its alt text stands in the
        // sentence's line, as the picture would have; the sentence is not
        // cut in two around a column-wide box.
        QFETCH(QString, mode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("missing.epub"));
        QVERIFY(writeBook(path,
                          QStringLiteral("<p>Before the sentence.</p><p>Press the <img "
                                         "src=\"images/gone.png\" alt=\"Enter\"/> key to go "
                                         "on.</p><p>After it.</p>"),
                          {}));
        Fixture f(mode);
        QVERIFY(f.open(path));
        QVERIFY(f.screen->chapters().value(0));
        const QString text = chapterLayoutText(f.screen->chapters().value(0)->blocks);
        QList<V3ImageBlock *> inLines;
        QList<QRectF> blocks;
        if (f.scrolled()) {
            ScrolledChapterView *column = f.screen->scrolledViewport()->chapterView();
            QVERIFY(column->imageBlocks().isEmpty());
            inLines = column->inlineImageBlocks();
            blocks = column->blockRects();
        } else {
            for (V3PageView *view : f.screen->viewport()->pageViews()) {
                if (!view->isVisible())
                    continue;
                QVERIFY(view->imageBlocks().isEmpty());
                inLines += view->inlineImageBlocks();
                blocks += view->itemRects();
            }
        }
        QCOMPARE(inLines.size(), 1);
        V3ImageBlock *picture = inLines.first();
        QVERIFY(QTest::qWaitFor([&] { return settled(picture); }, TestWait::kLimitMs));
        QVERIFY(picture->loadFailed());
        // Three paragraphs, the middle one a line high, holding the
        // placeholder: about a character high, as wide as its word.
        QCOMPARE(blocks.size(), 3);
        const double pitch = 17 * 1.75;
        const QRect box = picture->geometry();
        QVERIFY2(blocks.at(1).height() < 2 * pitch + 1,
                 qPrintable(QString::number(blocks.at(1).height())));
        QVERIFY2(blocks.at(1).contains(QRectF(box)),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 outside the sentence")
                                .arg(box.x())
                                .arg(box.y())
                                .arg(box.width())
                                .arg(box.height())));
        QVERIFY2(box.height() <= pitch && box.height() >= 10,
                 qPrintable(QString::number(box.height())));
        QVERIFY2(box.width() > box.height() && box.width() < 200,
                 qPrintable(QString::number(box.width())));
        if (f.scrolled()) {
            // In the band of the line that holds the words on both sides.
            ScrolledChapterView *column = f.screen->scrolledViewport()->chapterView();
            for (const QString &word : {QStringLiteral("Press"), QStringLiteral("key")}) {
                const std::optional<QRectF> line = column->lineRectOf(1, int(text.indexOf(word)));
                QVERIFY(line);
                QVERIFY2(line->top() <= box.center().y() && box.center().y() <= line->bottom(),
                         qPrintable(word));
            }
        }
        // Its alt text is drawn in it.
        QVERIFY2(darkPixels(picture->grab().toImage()) > 10,
                 qPrintable(QString::number(darkPixels(picture->grab().toImage()))));
        saveShot(f.screen, QStringLiteral("picture_costs_missing_in_line_") + mode);
    }

    void paragraphOfMissingPicturesTakesFewPages_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("between");
        QTest::newRow("paged, among words")
            << QStringLiteral("paged") << QStringLiteral("Icons:") << QStringLiteral(" and ");
        QTest::newRow("paged, side by side") << QStringLiteral("paged") << QString() << QString();
        QTest::newRow("scrolled, among words")
            << QStringLiteral("scrolled") << QStringLiteral("Icons:") << QStringLiteral(" and ");
        QTest::newRow("scrolled, side by side")
            << QStringLiteral("scrolled") << QString() << QString();
    }

    void paragraphOfMissingPicturesTakesFewPages()
    {
        // One paragraph naming 3,000 pictures the book does not hold, none
        // given a size: their placeholders share lines, a few pages of them,
        // not a page each.
        QFETCH(QString, mode);
        QFETCH(QString, before);
        QFETCH(QString, between);
        QTemporaryDir dir;
        QString body = QStringLiteral("<p>Before the pictures.</p><p>") + before;
        for (int i = 0; i < 3000; ++i)
            body += (i > 0 ? between : QString())
                + QStringLiteral("<img src=\"images/%1.png\"/>").arg(i);
        body += QStringLiteral("</p><p>After the pictures.</p>");
        const QString path = dir.filePath(QStringLiteral("many-missing.epub"));
        QVERIFY(writeBook(path, body, {}));
        Fixture f(mode);
        QVERIFY(f.open(path));
        if (f.scrolled()) {
            ScrolledChapterView *column = f.screen->scrolledViewport()->chapterView();
            QVERIFY2(column->contentHeight() < 20 * 900,
                     qPrintable(QString::number(column->contentHeight())));
        } else {
            QVERIFY2(f.screen->pageWindow().pages().size() <= 20,
                     qPrintable(QString::number(f.screen->pageWindow().pages().size())));
        }
        // Each small, none over another, inside the column.
        const QList<V3ImageBlock *> shown = f.pictures();
        QVERIFY2(shown.size() >= 100, qPrintable(QString::number(shown.size())));
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const QRect box = shown.at(i)->geometry();
            QVERIFY2(box.height() <= 17 * 1.75, qPrintable(QString::number(box.height())));
            QVERIFY2(
                box.left() >= 0 && box.right() < shown.at(i)->parentWidget()->width(),
                qPrintable(QStringLiteral("%1: %2 to %3").arg(i).arg(box.left()).arg(box.right())));
            if (i + 1 < shown.size())
                QVERIFY2(!box.intersects(shown.at(i + 1)->geometry()),
                         qPrintable(QStringLiteral("%1 and %2 overlap").arg(i).arg(i + 1)));
        }
        saveShot(f.screen,
                 QStringLiteral("picture_costs_many_missing_") + mode
                     + (before.isEmpty() ? QString() : QStringLiteral("_words")));
    }
};

QTEST_MAIN(TestEpubReaderPictureCosts)
#include "tst_epub_reader_picture_costs.moc"
