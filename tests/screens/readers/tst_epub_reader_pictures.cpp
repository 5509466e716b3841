// Every picture a chapter holds is drawn by the real reading screen, paged
// and scrolled, at its place among the text: pictures in paragraphs (alone or
// among words), figures with captions, several pictures in one container, a
// heading that is a picture, a picture in a table cell, an object's fallback
// picture, pictures in a quote and in list items. A picture that cannot be
// drawn shows its alt text.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "screens/readers/v3/v3_text_surface_view.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/solid_png.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/ui/active_theme.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <functional>
#include <map>

namespace {

constexpr int kPictures = 20;

QString pictureSrc(int i)
{
    return QStringLiteral("images/p%1.png").arg(i);
}

QColor pictureColor(int i)
{
    return QColor::fromHsv((i * 21) % 360, 200, 210);
}

QString img(int i, const QString &alt = QString())
{
    return QStringLiteral("<img src=\"%1\" alt=\"%2\"/>").arg(pictureSrc(i), alt);
}

// One chapter holding every form a book writes pictures in.
QString chapterBody()
{
    QString comic;
    for (int i = 5; i < 15; ++i)
        comic += img(i);
    return QStringLiteral("<h1>") + img(0, QStringLiteral("Harbour Tales"))
        + QStringLiteral("</h1>") + QStringLiteral("<p>The first words of the book.</p><p>")
        + img(1) + QStringLiteral("</p>") + QStringLiteral("<p>Words before ") + img(2)
        + QStringLiteral(" and the words after the picture.</p><figure>") + img(3)
        + QStringLiteral("<figcaption>A figure caption</figcaption></figure>")
        + QStringLiteral("<div class=\"fig\"><p>") + img(4)
        + QStringLiteral("</p><div class=\"caption\">Figure four</div></div>")
        + QStringLiteral("<div class=\"comic\">") + comic + QStringLiteral("</div>")
        + QStringLiteral("<table><tr><td>") + img(15) + QStringLiteral("</td><td>Sun</td></tr>")
        + QStringLiteral("</table><object data=\"images/map.svg\" type=\"image/svg+xml\">")
        + img(16, QStringLiteral("Map")) + QStringLiteral("</object>")
        + QStringLiteral("<blockquote><p>Quoted words ") + img(17)
        + QStringLiteral(" and the quote goes on.</p></blockquote>")
        + QStringLiteral("<ol><li>An item</li><li>An item with ") + img(18)
        + QStringLiteral(" a picture</li><li>") + img(19)
        + QStringLiteral("</li><li>The last item</li></ol>")
        + QStringLiteral("<p>See <img src=\"images/missing.png\" alt=\"A missing chart\"/> here."
                         "</p><p>The last words.</p>");
}

// A book of one chapter and its pictures (p0.png ... of the given sizes),
// the chapter linking the style sheet "styles/book.css" when one is given.
bool writePictureBook(const QString &path, const QString &body, const QList<QSize> &sizes,
                      const QString &styleSheet = QString())
{
    QList<std::pair<QString, QByteArray>> pictures;
    for (int i = 0; i < sizes.size(); ++i)
        pictures.append({pictureSrc(i), solidPng(pictureColor(i), sizes.at(i))});
    QString head;
    QString moreManifest;
    if (!styleSheet.isEmpty()) {
        head = QStringLiteral(
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"styles/book.css\"/>");
        moreManifest
            = QStringLiteral("<item id=\"css\" href=\"styles/book.css\" media-type=\"text/css\"/>");
    }
    EpubFixture book = EpubFixture::chapterWithPictures(QStringLiteral("Pictures"), body, pictures,
                                                        head, moreManifest);
    if (!styleSheet.isEmpty())
        book.add(QStringLiteral("OEBPS/styles/book.css"), styleSheet);
    return book.write(path);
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
                if (screen->readerMode() == QLatin1String("scrolled")) {
                    V3ScrolledViewport *view = screen->scrolledViewport();
                    return view->isVisible() && view->extentsKnown() && !view->isAnimating()
                        && !view->isTransitionInProgress();
                }
                return screen->pageWindow().loadedChapterIndexes().size()
                    == screen->chapters().size();
            },
            TestWait::kLimitMs);
    }
};

// What one picture view shows once it is done: its picture, or its
// placeholder after a failure.
bool settled(const V3ImageBlock *block)
{
    return !block->decodedImage().isNull() || block->loadFailed() || block->decodeFailed();
}

// The colour drawn at the middle of a picture view, read off the view it is in.
QColor drawnColor(QWidget *surface, const V3ImageBlock *block)
{
    const QImage shot = surface->grab().toImage();
    const QPoint middle = block->geometry().center() * shot.devicePixelRatio();
    return shot.pixelColor(middle);
}

struct Drawn
{
    QStringList srcs; // in reading order, as drawn
    QStringList placeholders; // the lines of pictures not drawn
    QStringList wrongColours;
};

void record(Drawn &drawn, QWidget *surface, const QString &src, V3ImageBlock *block)
{
    if (block->decodedImage().isNull()) {
        drawn.placeholders << block->placeholderLines().join(QLatin1Char('/'));
        return;
    }
    drawn.srcs << src;
    const int index = QStringView(src).mid(8).split(u'.').first().toInt();
    const QColor colour = drawnColor(surface, block);
    if (colour.rgb() != pictureColor(index).rgb())
        drawn.wrongColours << QStringLiteral("%1 at %2,%3: %4 instead of %5")
                                  .arg(src)
                                  .arg(block->geometry().center().x())
                                  .arg(block->geometry().center().y())
                                  .arg(colour.name(), pictureColor(index).name());
}

// With BRINDOVA_SCREENSHOT_DIR set, the pages that hold pictures are saved
// there as <name>-<page>.png, to look at.
void saveShot(QWidget *view, const QString &name, int page)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty() || name.isEmpty())
        return;
    QDir().mkpath(dir);
    // the reading screen itself: the window may still be sliding it in
    QWidget *screen = view;
    while (screen->parentWidget() && !qobject_cast<EpubV3ReaderScreen *>(screen))
        screen = screen->parentWidget();
    screen->grab().save(QDir(dir).filePath(
        QStringLiteral("%1-%2.png").arg(name).arg(page, 3, 10, QLatin1Char('0'))));
}

// Turns to the next page as a reader does; false when it does not turn.
bool turnPage(Fixture &f)
{
    EpubPageWindow &window = f.screen->pageWindow();
    const int before = window.currentPageIndex();
    QTest::keyClick(f.screen->viewport(), Qt::Key_PageDown);
    return QTest::qWaitFor([&] { return window.currentPageIndex() != before; },
                           TestWait::kLimitMs);
}

// Every page of the book, turned one by one: the pictures on each page.
Drawn drawnOnPages(Fixture &f, const QString &shotName = QString())
{
    Drawn drawn;
    EpubPageWindow &window = f.screen->pageWindow();
    const int total = int(window.pages().size());
    for (int page = 0; page < total; ++page) {
        if (page > 0 && !turnPage(f))
            break;
        for (V3PageView *view : f.screen->viewport()->pageViews()) {
            if (!view->isVisible()
                || view->inputs().page.pageIndex != window.pages().at(page).pageIndex)
                continue;
            QStringList srcs;
            for (const LayoutItem &item : view->inputs().page.items) {
                if (const auto *image = std::get_if<LayoutImageItem>(&item))
                    srcs << image->src;
            }
            const QList<V3ImageBlock *> blocks = view->imageBlocks();
            if (blocks.size() != srcs.size())
                return {};
            // Those in table cells and lines too, in reading order.
            QList<std::pair<V3ImageBlock *, QString>> shown;
            for (qsizetype i = 0; i < blocks.size(); ++i)
                shown.append({blocks.at(i), srcs.at(i)});
            for (V3ImageBlock *block : view->inlineImageBlocks())
                shown.append({block, block->item().src});
            std::stable_sort(shown.begin(), shown.end(), [](const auto &a, const auto &b) {
                return a.first->geometry().top() < b.first->geometry().top();
            });
            for (const auto &[block, src] : shown) {
                if (!QTest::qWaitFor([&] { return settled(block); }, TestWait::kLimitMs))
                    return {};
                record(drawn, view, src, block);
            }
            if (!blocks.isEmpty() || !view->inlineImageBlocks().isEmpty())
                saveShot(view, shotName, page);
        }
    }
    return drawn;
}

Drawn drawnScrolled(Fixture &f)
{
    Drawn drawn;
    ScrolledChapterView *view = f.screen->scrolledViewport()->chapterView();
    QStringList srcs;
    for (const ChapterBlockEntry &entry : view->inputs().entries) {
        if (const auto *image = blockAs<ImageBlock>(entry.block))
            srcs << image->src;
    }
    const QList<V3ImageBlock *> blocks = view->imageBlocks();
    if (blocks.size() != srcs.size())
        return {};
    // Those in table cells and lines too, in reading order.
    QList<std::pair<V3ImageBlock *, QString>> shown;
    for (qsizetype i = 0; i < blocks.size(); ++i)
        shown.append({blocks.at(i), srcs.at(i)});
    for (V3ImageBlock *block : view->inlineImageBlocks())
        shown.append({block, block->item().src});
    for (const auto &[block, src] : std::as_const(shown)) {
        if (!QTest::qWaitFor([&] { return settled(block); }, TestWait::kLimitMs))
            return {};
    }
    // Decoded pictures take their own height: wait for the column to settle.
    QTest::qWaitFor([&] { return !f.screen->scrolledViewport()->hasPendingScroll(); },
                    TestWait::kLimitMs);
    QCoreApplication::processEvents();
    std::stable_sort(shown.begin(), shown.end(), [](const auto &a, const auto &b) {
        return a.first->geometry().top() < b.first->geometry().top();
    });
    for (const auto &[block, src] : std::as_const(shown))
        record(drawn, view, src, block);
    return drawn;
}

// Where the pixels of `colour` lie in `image` within `within`: their
// bounding box, or a null rect.
QRect colourBox(const QImage &image, const QColor &colour, const QRect &within,
                int tolerance = 24)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRect area = within & rgb.rect();
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            if (std::abs(qRed(line[x]) - colour.red()) <= tolerance
                && std::abs(qGreen(line[x]) - colour.green()) <= tolerance
                && std::abs(qBlue(line[x]) - colour.blue()) <= tolerance)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// One view the reader sees a part of the chapter in (a page, or the scrolled
// column), with the pictures shown in it, each settled.
struct ShownView
{
    QWidget *surface = nullptr;
    int page = 0;
    double columnWidth = 0; // the width the text was laid out in
    QList<V3ImageBlock *> pictures; // standing as blocks and in lines
    QList<V3ImageBlock *> inLines;
    QList<SelectableText> texts;
};

// Calls `visit` for every view of the chapter: each page in turn (paged), or
// the whole column (scrolled). False when a view never settled.
bool forEachView(Fixture &f, const std::function<void(const ShownView &)> &visit)
{
    const auto settle = [](const QList<V3ImageBlock *> &blocks) {
        for (V3ImageBlock *block : blocks) {
            if (!QTest::qWaitFor([&] { return settled(block); }, TestWait::kLimitMs))
                return false;
        }
        return true;
    };
    if (f.screen->readerMode() == QLatin1String("scrolled")) {
        ScrolledChapterView *view = f.screen->scrolledViewport()->chapterView();
        ShownView shown;
        shown.surface = view;
        shown.columnWidth = view->layoutWidth() - 2 * ScrolledChapterView::kMarginH;
        shown.inLines = view->inlineImageBlocks();
        shown.pictures = view->imageBlocks() + shown.inLines;
        if (!settle(shown.pictures))
            return false;
        // Decoded pictures take their own height: the column settles again.
        QTest::qWaitFor([&] { return !f.screen->scrolledViewport()->hasPendingScroll(); },
                        TestWait::kLimitMs);
        QCoreApplication::processEvents();
        shown.texts = view->textSelection().texts();
        visit(shown);
        return true;
    }
    EpubPageWindow &window = f.screen->pageWindow();
    const int total = int(window.pages().size());
    for (int page = 0; page < total; ++page) {
        if (page > 0 && !turnPage(f))
            return false;
        for (V3PageView *view : f.screen->viewport()->pageViews()) {
            if (!view->isVisible()
                || view->inputs().page.pageIndex != window.pages().at(page).pageIndex)
                continue;
            ShownView shown;
            shown.surface = view;
            shown.page = page;
            shown.columnWidth = view->inputs().pageWidth;
            shown.inLines = view->inlineImageBlocks();
            shown.pictures = view->imageBlocks() + shown.inLines;
            if (!settle(shown.pictures))
                return false;
            shown.texts = view->textSelection().texts();
            visit(shown);
        }
    }
    return true;
}

// Where each picture (by src) is drawn: its pixels' box in its view, with
// the page it is on.
struct DrawnAt
{
    int page = 0;
    QRect box;
    bool inLine = false;
    double columnWidth = 0;
};

std::map<QString, DrawnAt> drawnPictures(Fixture &f, const QList<QColor> &colours)
{
    std::map<QString, DrawnAt> drawn;
    forEachView(f, [&](const ShownView &view) {
        const QImage shot = view.surface->grab().toImage();
        for (V3ImageBlock *block : view.pictures) {
            const QString src = block->item().src;
            const int index = QStringView(src).mid(8).split(u'.').first().toInt();
            if (!src.startsWith(QLatin1String("images/p")) || index >= colours.size())
                continue;
            const QRect box
                = colourBox(shot, colours.at(index), block->geometry().adjusted(-1, -1, 1, 1));
            drawn[src] = {view.page, box, view.inLines.contains(block), view.columnWidth};
        }
    });
    return drawn;
}

// A paragraph of `text` with a 20 px picture (of a character no font has, as
// Chinese books write one) before each of the characters at `at`.
QString withCharacterPictures(const QString &text, const QList<int> &at)
{
    QString out;
    int from = 0;
    for (const int index : at) {
        out += text.mid(from, index - from).toHtmlEscaped();
        out += QStringLiteral("<img src=\"%1\" width=\"20\" height=\"20\"/>").arg(pictureSrc(0));
        from = index;
    }
    return QStringLiteral("<p>") + out + text.mid(from).toHtmlEscaped() + QStringLiteral("</p>");
}

} // namespace

class TestEpubReaderPictures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void everyPictureIsDrawnAtItsPlace_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << QStringLiteral("paginated");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void everyPictureIsDrawnAtItsPlace()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("pictures.epub"));
        QVERIFY(writePictureBook(path, chapterBody(), QList<QSize>(kPictures, QSize(200, 120))));
        QVERIFY(f.open(path));

        const Drawn drawn = mode == QLatin1String("scrolled")
            ? drawnScrolled(f)
            : drawnOnPages(f, QStringLiteral("pictures"));
        QStringList expected;
        for (int i = 0; i < kPictures; ++i)
            expected << pictureSrc(i);
        // In reading order; the picture of the table cell stands in its cell.
        QCOMPARE(drawn.srcs, expected);
        QVERIFY2(drawn.wrongColours.isEmpty(), qPrintable(drawn.wrongColours.join(u'\n')));
        QCOMPARE(drawn.placeholders.size(), 1);
        QVERIFY2(drawn.placeholders.first().contains(QStringLiteral("A missing chart")),
                 qPrintable(drawn.placeholders.first()));

        // The words around the picture inside a paragraph are both shown.
        const QString text = chapterLayoutText(f.screen->chapters().first()->blocks);
        QVERIFY(text.contains(QStringLiteral("Words before and the words after the picture.")));
        QVERIFY(text.contains(QStringLiteral("Quoted words and the quote goes on.")));
        QVERIFY(text.contains(QStringLiteral("An itemAn item with a pictureThe last item")));
    }

    // A small picture among words (sized by the chapter like a letter) is
    // drawn inside the line, between the words it stands between; the
    // paragraph stays one text.
    void smallPictureIsDrawnInItsLine_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void smallPictureIsDrawnInItsLine()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("icons.epub"));
        QVERIFY(writePictureBook(
            path,
            QStringLiteral("<h1>Signs</h1><p>The sign of the star <img src=\"%1\" width=\"16\" "
                           "height=\"16\" alt=\"star\"/> stands in the line.</p>")
                .arg(pictureSrc(0)),
            {QSize(16, 16)}));
        QVERIFY(f.open(path));

        QWidget *surface = nullptr;
        QList<V3ImageBlock *> inLine;
        if (mode == QLatin1String("scrolled")) {
            ScrolledChapterView *view = f.screen->scrolledViewport()->chapterView();
            surface = view;
            inLine = view->inlineImageBlocks();
            QCOMPARE(view->imageBlocks().size(), 0);
        } else {
            V3PageView *view = nullptr;
            for (V3PageView *candidate : f.screen->viewport()->pageViews()) {
                if (candidate->isVisible() && !candidate->inputs().page.items.isEmpty())
                    view = candidate;
            }
            QVERIFY(view);
            surface = view;
            inLine = view->inlineImageBlocks();
            QCOMPARE(view->imageBlocks().size(), 0);
        }
        QCOMPARE(inLine.size(), 1);
        V3ImageBlock *star = inLine.first();
        QTRY_VERIFY(!star->decodedImage().isNull());
        QVERIFY(star->isVisible());
        QCOMPARE(drawnColor(surface, star).rgb(), pictureColor(0).rgb());
        saveShot(surface, QStringLiteral("icons-") + mode, 0);

        // The words on both sides share the picture's line: the text before
        // ends left of it, the text after goes on right of it.
        const auto *text = qobject_cast<V3TextSurfaceView *>(surface);
        QVERIFY(text);
        const SelectableText *paragraph = nullptr;
        for (const SelectableText &candidate : text->textSelection().texts()) {
            if (candidate.block->text().startsWith(QStringLiteral("The sign")))
                paragraph = &candidate;
        }
        QVERIFY(paragraph);
        QCOMPARE(paragraph->block->text(),
                 QStringLiteral("The sign of the star stands in the line."));
        const int at = int(paragraph->block->text().indexOf(QStringLiteral("stands")));
        const QRectF before
            = paragraph->block->rangeRects(at - 6, at - 2).first().translated(paragraph->origin);
        const QRectF after
            = paragraph->block->rangeRects(at, at + 6).first().translated(paragraph->origin);
        const QRectF picture = star->geometry();
        QVERIFY2(before.right() <= picture.left() + 1 && picture.right() <= after.left() + 1,
                 qPrintable(QStringLiteral("before %1, picture %2-%3, after %4")
                                .arg(before.right())
                                .arg(picture.left())
                                .arg(picture.right())
                                .arg(after.left())));
        QVERIFY(before.top() <= picture.center().y() && picture.center().y() <= before.bottom());
    }

    // A picture takes the size the book gives it (its attributes, its own
    // style, the rules of the book's style sheet that select it), else its
    // own pixels; it is narrowed to the page and never enlarged; an icon of
    // a line's height stands in its line.
    void picturesTakeTheSizeTheBookGivesThem_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void picturesTakeTheSizeTheBookGivesThem()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("sizes.epub"));
        const QList<QSize> sizes {QSize(12, 13),  QSize(400, 300), QSize(1600, 1200),
                                  QSize(100, 80), QSize(800, 400), QSize(300, 300),
                                  QSize(400, 300)};
        const QString css = QStringLiteral("body { margin: 0 }\n"
                                           "img.plate { width: 120px; border: none }\n"
                                           "@media amzn-kf8 { img.plate { width: 400px } }\n"
                                           "div.figure img { width: 150px }\n"
                                           "img { max-width: 100%; }\n");
        QVERIFY(writePictureBook(
            path,
            QStringLiteral(
                "<p><img src=\"%1\" alt=\"\"/> Bread and salt for the journey.</p>"
                "<p>A plate sized by the book's style sheet:</p><p><img class=\"plate\" "
                "src=\"%2\"/></p>"
                "<p>A photograph far larger than the page:</p><div><img src=\"%3\"/></div>"
                "<p>A small picture of its own size:</p><p><img src=\"%4\"/></p>"
                "<p>Half the page wide:</p><p><img src=\"%5\" width=\"50%\"/></p>"
                "<div class=\"figure\"><img src=\"%6\"/></div>"
                "<p>Its own style is stronger than the sheet:</p>"
                "<p><img class=\"plate\" style=\"width: 60px\" src=\"%7\"/></p><p>The end.</p>")
                .arg(pictureSrc(0), pictureSrc(1), pictureSrc(2), pictureSrc(3), pictureSrc(4),
                     pictureSrc(5), pictureSrc(6)),
            sizes, css));
        QVERIFY(f.open(path));
        QList<QColor> colours;
        for (int i = 0; i < sizes.size(); ++i)
            colours << pictureColor(i);
        const std::map<QString, DrawnAt> drawn = drawnPictures(f, colours);
        QCOMPARE(int(drawn.size()), sizes.size());

        // The width each is drawn at, none meaning "as wide as the column".
        struct Expected
        {
            std::optional<double> width;
            double ratio; // height by width
        };
        const QList<Expected> expected {{12, 13.0 / 12}, {120, 0.75}, {std::nullopt, 0.75},
                                        {100, 0.8},      {-50, 0.5},  {150, 1.0},
                                        {60, 0.75}};
        for (int i = 0; i < sizes.size(); ++i) {
            const DrawnAt &at = drawn.at(pictureSrc(i));
            double width = at.columnWidth;
            if (expected.at(i).width)
                width = *expected.at(i).width < 0 ? at.columnWidth * -*expected.at(i).width / 100
                                                  : *expected.at(i).width;
            const double height = width * expected.at(i).ratio;
            QVERIFY2(std::abs(at.box.width() - width) <= 2
                         && std::abs(at.box.height() - height) <= 2,
                     qPrintable(QStringLiteral("%1 drawn %2x%3, expected %4x%5 (column %6)")
                                    .arg(pictureSrc(i))
                                    .arg(at.box.width())
                                    .arg(at.box.height())
                                    .arg(width)
                                    .arg(height)
                                    .arg(at.columnWidth)));
        }
        // The checkbox stands in its line, before the words.
        QVERIFY(drawn.at(pictureSrc(0)).inLine);
    }

    // Pictures in table cells (a guide's rows of pictograms, a photograph in
    // a cell) are drawn in their cells, not after the table.
    void picturesInTableCellsStandInTheirCells_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void picturesInTableCellsStandInTheirCells()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("cells.epub"));
        const QList<QSize> sizes {QSize(20, 20), QSize(24, 24), QSize(24, 24), QSize(200, 150)};
        QVERIFY(writePictureBook(
            path,
            QStringLiteral("<p>The wine list.</p><table><tr><th>Wine</th><th>Signs</th></tr>"
                           "<tr><td>Dry white <img src=\"%1\"/></td><td><img src=\"%2\"/>"
                           "<img src=\"%3\"/></td></tr><tr><td>A label</td><td><img src=\"%4\"/>"
                           "</td></tr></table><p>After the table.</p>")
                .arg(pictureSrc(0), pictureSrc(1), pictureSrc(2), pictureSrc(3)),
            sizes));
        QVERIFY(f.open(path));
        QList<QColor> colours;
        for (int i = 0; i < sizes.size(); ++i)
            colours << pictureColor(i);

        // The cells, row by row, and where each picture is drawn.
        std::map<QString, std::pair<int, QRect>> shown;
        QList<std::pair<int, QRectF>> cells;
        QVERIFY(forEachView(f, [&](const ShownView &view) {
            const QImage shot = view.surface->grab().toImage();
            for (V3ImageBlock *block : view.pictures) {
                const QString src = block->item().src;
                const int index = QStringView(src).mid(8).split(u'.').first().toInt();
                shown[src] = {view.page,
                              colourBox(shot, colours.value(index),
                                        block->geometry().adjusted(-1, -1, 1, 1))};
            }
            for (const SelectableText &text : view.texts) {
                if (!text.area.isEmpty() && !text.block->text().startsWith(QLatin1String("The")))
                    cells.append({view.page, text.area});
            }
        }));
        QCOMPARE(int(shown.size()), sizes.size());
        QCOMPARE(cells.size(), 6);
        const QList<int> cellOf {2, 3, 3, 5}; // row by row, the header row first
        for (int i = 0; i < sizes.size(); ++i) {
            const auto &[page, box] = shown.at(pictureSrc(i));
            const auto &[cellPage, cell] = cells.at(cellOf.at(i));
            QVERIFY2(!box.isNull() && page == cellPage && cell.adjusted(-1, -1, 1, 1).contains(box),
                     qPrintable(QStringLiteral("%1 drawn at %2,%3 %4x%5 on page %6, its cell %7,%8 "
                                               "%9x%10 on page %11")
                                    .arg(pictureSrc(i))
                                    .arg(box.x())
                                    .arg(box.y())
                                    .arg(box.width())
                                    .arg(box.height())
                                    .arg(page)
                                    .arg(cell.x())
                                    .arg(cell.y())
                                    .arg(cell.width())
                                    .arg(cell.height())
                                    .arg(cellPage)));
            // never larger than its own pixels
            QVERIFY(box.width() <= sizes.at(i).width() + 1);
        }
        // The two signs of one cell stand side by side.
        QVERIFY(shown.at(pictureSrc(1)).second.right() <= shown.at(pictureSrc(2)).second.left());
    }

    // A list item holding figures with captions: each picture stands at its
    // place in the item, its caption right below it.
    void picturesInListItemsStandAtTheirPlace_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void picturesInListItemsStandAtTheirPlace()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("items.epub"));
        const QStringList captions {
            QStringLiteral("Figure one, the quay."), QStringLiteral("Figure two, the lamp."),
            QStringLiteral("Figure three, the nets."), QStringLiteral("Figure four, the tide.")};
        QString figures;
        for (int i = 0; i < captions.size(); ++i)
            figures
                += QStringLiteral("<figure><img src=\"%1\"/><figcaption>%2</figcaption></figure>")
                       .arg(pictureSrc(i), captions.at(i));
        // and a checkbox before an item's words, a picture of a line's height,
        // and a check mark after the words of the item before it: where the
        // one item's text ends the next one's begins
        QList<QSize> sizes(captions.size(), QSize(160, 60));
        sizes << QSize(12, 13) << QSize(12, 13);
        QVERIFY(writePictureBook(path,
                                 QStringLiteral("<ol><li><p>Four views of the harbour.</p>%1</li>"
                                                "<li>The boats come in. <img src=\"%3\"/></li>"
                                                "<li><img src=\"%2\"/> Bread and salt.</li></ol>")
                                     .arg(figures, pictureSrc(captions.size()),
                                          pictureSrc(captions.size() + 1)),
                                 sizes));
        QVERIFY(f.open(path));

        // Reading order, top to bottom over the pages: the item's first
        // words, then each picture followed by its caption, then the next item.
        QStringList order {QStringLiteral("Four views")};
        for (int i = 0; i < captions.size(); ++i)
            order << pictureSrc(i) << captions.at(i).left(12);
        order << QStringLiteral("The boats");
        std::map<QString, std::pair<int, double>> places;
        QRectF checkbox;
        QRectF bread;
        QRectF checkMark;
        QRectF boats;
        QVERIFY(forEachView(f, [&](const ShownView &view) {
            for (V3ImageBlock *block : view.pictures) {
                places[block->item().src] = {view.page, block->geometry().top()};
                if (block->item().src == pictureSrc(captions.size())
                    && view.inLines.contains(block))
                    checkbox = block->geometry();
                if (block->item().src == pictureSrc(captions.size() + 1)
                    && view.inLines.contains(block))
                    checkMark = block->geometry();
            }
            for (const SelectableText &text : view.texts) {
                const int at = int(text.block->text().indexOf(QStringLiteral("Bread")));
                if (at >= 0)
                    bread = text.block->rangeRects(at, at + 5).value(0).translated(text.origin);
                const int in = int(text.block->text().indexOf(QStringLiteral("in.")));
                if (in >= 0 && text.block->text().startsWith(QStringLiteral("The boats")))
                    boats = text.block->rangeRects(in, in + 2).value(0).translated(text.origin);
            }
            saveShot(view.surface, QStringLiteral("list-items-") + mode, view.page);
            for (const SelectableText &text : view.texts) {
                for (const QString &phrase : std::as_const(order)) {
                    const int at = int(text.block->text().indexOf(phrase));
                    if (at < 0 || places.count(phrase))
                        continue;
                    const QList<QRectF> rects = text.block->rangeRects(at, at + 1);
                    if (!rects.isEmpty())
                        places[phrase] = {view.page, rects.first().translated(text.origin).top()};
                }
            }
        }));
        for (const QString &name : std::as_const(order))
            QVERIFY2(places.count(name), qPrintable(name));
        QStringList sorted = order;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const QString &a, const QString &b) {
            return places.at(a) < places.at(b);
        });
        QCOMPARE(sorted, order);
        // The checkbox stands in its item's line, before the words.
        QVERIFY(!checkbox.isNull() && !bread.isNull());
        QVERIFY2(checkbox.right() <= bread.left() + 1 && bread.top() <= checkbox.center().y()
                     && checkbox.center().y() <= bread.bottom(),
                 qPrintable(QStringLiteral("checkbox %1,%2 %3x%4, words at %5,%6")
                                .arg(checkbox.x())
                                .arg(checkbox.y())
                                .arg(checkbox.width())
                                .arg(checkbox.height())
                                .arg(bread.x())
                                .arg(bread.y())));
        // The check mark stands after the words of its own item, in their line
        // (after "in" and its full stop).
        QVERIFY(!checkMark.isNull() && !boats.isNull());
        QVERIFY2(checkMark.left() > boats.right() && boats.top() <= checkMark.center().y()
                     && checkMark.center().y() <= boats.bottom(),
                 qPrintable(QStringLiteral("check mark %1,%2 %3x%4, words end at %5,%6")
                                .arg(checkMark.x())
                                .arg(checkMark.y())
                                .arg(checkMark.width())
                                .arg(checkMark.height())
                                .arg(boats.right())
                                .arg(boats.y())));
    }

    // Paragraphs whose small pictures push them a line longer than their
    // text alone: every character and every picture is drawn, inside the
    // column, and none covers another, in Chinese and in Latin text.
    void everyCharacterBesideSmallPicturesIsDrawn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("script");
        for (const char *mode : {"paginated", "scrolled"}) {
            for (const char *script : {"cjk", "latin"})
                QTest::addRow("%s %s", mode, script)
                    << QString::fromLatin1(mode) << QString::fromLatin1(script);
        }
    }

    void everyCharacterBesideSmallPicturesIsDrawn()
    {
        QFETCH(QString, mode);
        QFETCH(QString, script);
        const bool cjk = script == QLatin1String("cjk");
        const QString base = cjk
            ? QStringLiteral(
                "话说天下大势，分久必合，合久必分。周末七国分争，并入于秦。及秦灭之后，"
                "楚、汉分争，又并入于汉。汉朝自高祖斩白蛇而起义，一统天下，后来光武中兴，"
                "传至献帝，遂分为三国。推其致乱之由，殆始于桓、灵二帝。")
            : QStringLiteral("The harbour keeps its own hours, and the boats come in with the "
                             "tide when the lamps are lit along the quay and the nets are hung "
                             "to dry in the evening wind, as they were in the old days.");
        constexpr int kParagraphs = 24;
        constexpr int kPerParagraph = 6;
        QString body;
        int characters = 0;
        for (int k = 0; k < kParagraphs; ++k) {
            // Lengths that end a line at every place, so that some paragraphs'
            // pictures push them onto one more line.
            const QString text = base.left(int(base.size()) * (40 + 2 * k) / 100 + 20).trimmed();
            QList<int> at;
            for (int j = 1; j <= kPerParagraph; ++j) {
                int index = int(text.size()) * j / (kPerParagraph + 1);
                // in Latin text a picture stands before a word
                while (!cjk && index > 0 && !text.at(index - 1).isSpace())
                    --index;
                at << index;
            }
            body += withCharacterPictures(text, at);
            for (const QChar c : text)
                characters += c.isSpace() ? 0 : 1;
        }
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("letters.epub"));
        QVERIFY(writePictureBook(path, body, {QSize(20, 20)}));
        QVERIFY(f.open(path));

        int drawnCharacters = 0;
        int drawnPictures = 0;
        QStringList faults;
        QVERIFY(forEachView(f, [&](const ShownView &view) {
            // The texts alone, to see what a picture's place would cover.
            QImage ink(view.surface->size(), QImage::Format_ARGB32_Premultiplied);
            ink.fill(Qt::transparent);
            QPainter painter(&ink);
            double columnLeft = 1e9;
            double columnRight = -1e9;
            for (const SelectableText &text : view.texts) {
                const PageTextBlock &block = *text.block;
                block.draw(painter, text.origin);
                const double left = text.origin.x() - 1;
                const double right = text.origin.x() + block.width() + 1;
                columnLeft = std::min(columnLeft, left);
                columnRight = std::max(columnRight, right);
                for (int i = 0; i < block.text().size(); ++i) {
                    if (block.text().at(i).isSpace())
                        continue;
                    const QList<QRectF> rects = block.rangeRects(i, i + 1);
                    if (rects.isEmpty()) {
                        faults << QStringLiteral("page %1: %2 not laid out")
                                      .arg(view.page)
                                      .arg(block.text().at(i));
                        continue;
                    }
                    const QRectF glyph = rects.first().translated(text.origin);
                    ++drawnCharacters;
                    if (glyph.left() < left || glyph.right() > right
                        || glyph.bottom() > text.origin.y() + block.height() + 1)
                        faults << QStringLiteral("page %1: %2 drawn at %3-%4 outside %5-%6")
                                      .arg(view.page)
                                      .arg(block.text().mid(i, 1))
                                      .arg(glyph.left())
                                      .arg(glyph.right())
                                      .arg(left)
                                      .arg(right);
                }
            }
            painter.end();
            QList<QRectF> shown;
            for (V3ImageBlock *picture : view.inLines) {
                const QRectF box = picture->geometry();
                ++drawnPictures;
                if (box.left() < columnLeft || box.right() > columnRight)
                    faults << QStringLiteral("page %1: picture at %2-%3 outside %4-%5")
                                  .arg(view.page)
                                  .arg(box.left())
                                  .arg(box.right())
                                  .arg(columnLeft)
                                  .arg(columnRight);
                for (const QRectF &other : std::as_const(shown)) {
                    const QRectF both = other.intersected(box);
                    if (both.width() > 1 && both.height() > 1)
                        faults << QStringLiteral("page %1: two pictures at %2")
                                      .arg(view.page)
                                      .arg(box.left());
                }
                shown.append(box);
                // No ink of a character within the picture's place (its edge
                // may touch a glyph's antialiased rim).
                const QRect inside = box.toAlignedRect().adjusted(1, 1, -1, -1) & ink.rect();
                int covered = 0;
                for (int y = inside.top(); y <= inside.bottom(); ++y) {
                    for (int x = inside.left(); x <= inside.right(); ++x)
                        covered += qAlpha(ink.pixel(x, y)) > 128 ? 1 : 0;
                }
                if (covered > 0)
                    faults << QStringLiteral("page %1: picture at %2-%3 covers %4 pixels of text")
                                  .arg(view.page)
                                  .arg(box.left())
                                  .arg(box.right())
                                  .arg(covered);
            }
        }));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 8).join(QLatin1Char('\n'))));
        QCOMPARE(drawnCharacters, characters);
        QCOMPARE(drawnPictures, kParagraphs * kPerParagraph);
    }

    // A small picture that begins a block of text (a guide's key before an
    // address) leads the text's first line, as in a browser, rather than
    // standing alone on a line of its own above it.
    void smallPictureBeginningATextLeadsItsLine_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("address");
        for (const char *mode : {"paginated", "scrolled"}) {
            QTest::addRow("%s, English", mode)
                << QString::fromLatin1(mode) << QStringLiteral("12 Rue des Vignes, Beaune");
            QTest::addRow("%s, Chinese", mode)
                << QString::fromLatin1(mode) << QStringLiteral("博讷葡萄园路十二号");
        }
    }

    void smallPictureBeginningATextLeadsItsLine()
    {
        QFETCH(QString, mode);
        QFETCH(QString, address);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("guide.epub"));
        QVERIFY(writePictureBook(path,
                                 QStringLiteral("<h2>Domaine des Lauriers</h2><div "
                                                "style=\"text-align: center\"><img src=\"%1\" "
                                                "alt=\"\"/> %2</div><p>Open every day.</p>")
                                     .arg(pictureSrc(0), address.toHtmlEscaped()),
                                 {QSize(16, 16)}));
        QVERIFY(f.open(path));
        QRectF key;
        QRectF words;
        int blocks = 0;
        QVERIFY(forEachView(f, [&](const ShownView &view) {
            blocks += int(view.pictures.size() - view.inLines.size());
            for (V3ImageBlock *block : view.inLines)
                key = block->geometry();
            for (const SelectableText &text : view.texts) {
                if (text.block->text() == address)
                    words = text.block->rangeRects(0, 1).value(0).translated(text.origin);
            }
            saveShot(view.surface,
                     QStringLiteral("key-before-address-")
                         + QString::fromLatin1(QTest::currentDataTag()).remove(u',').replace(u' ', u'-'),
                     view.page);
        }));
        QCOMPARE(blocks, 0);
        QVERIFY(!key.isNull() && !words.isNull());
        QVERIFY2(key.right() <= words.left() + 1 && words.left() - key.right() < 17
                     && words.top() <= key.center().y() && key.center().y() <= words.bottom(),
                 qPrintable(QStringLiteral("key %1,%2 %3x%4, words at %5,%6")
                                .arg(key.x())
                                .arg(key.y())
                                .arg(key.width())
                                .arg(key.height())
                                .arg(words.x())
                                .arg(words.y())));
    }

    // A picture far taller than wide, at the column's width, stands no
    // taller than the page it is read in (scrolled as paged), drawn as a
    // line down it. A picture that does not load takes the size the book
    // gives it, and its words (an address written into the page runs to
    // thousands of characters) stay inside that box.
    void picturesKeepWithinTheirRoom_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void picturesKeepWithinTheirRoom()
    {
        QFETCH(QString, mode);
        Fixture f(mode);
        const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("strip.epub"));
        const QString written = QStringLiteral("data:image/png;base64,") + QString(3000, u'A');
        QVERIFY(writePictureBook(
            path,
            QStringLiteral("<p>Before the strip.</p><p><img src=\"%1\" style=\"width: 100%\" "
                           "alt=\"\"/></p><p>Between.</p><p><img src=\"images/missing.png\" "
                           "width=\"150\" height=\"100\" alt=\"A missing plate\"/></p>"
                           "<p>And more.</p><p><img src=\"%2\" width=\"160\" height=\"90\" "
                           "alt=\"\"/></p><p>The end.</p>")
                .arg(pictureSrc(0), written),
            {QSize(1, 60000)}));
        QVERIFY(f.open(path));
        const QColor fill = ActiveTheme::scheme().surfaceContainerHigh.isValid()
            ? ActiveTheme::scheme().surfaceContainerHigh
            : ActiveTheme::scheme().surface;
        const double pageHeight = f.screen->pageWindow().viewportSize().value_or(QSizeF()).height();
        QVERIFY(pageHeight > 0);
        QStringList seen;
        QStringList faults;
        QVERIFY(forEachView(f, [&](const ShownView &view) {
            const QImage shot = view.surface->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (V3ImageBlock *block : view.pictures) {
                const QString src = block->item().src;
                const QRect at = block->geometry();
                if (src == pictureSrc(0)) {
                    seen << QStringLiteral("strip");
                    if (at.height() > pageHeight || at.height() < pageHeight / 2)
                        faults << QStringLiteral("the strip stands %1 high on a page of %2")
                                      .arg(at.height())
                                      .arg(pageHeight);
                    if (colourBox(shot, pictureColor(0), at).isNull())
                        faults << QStringLiteral("the strip is not drawn");
                    continue;
                }
                const QSize given = src == written ? QSize(160, 90) : QSize(150, 100);
                seen << (src == written ? QStringLiteral("written") : QStringLiteral("missing"));
                if (!block->loadFailed() && !block->decodeFailed())
                    faults << src.left(40) + QStringLiteral(" did not fail");
                const QRect box = colourBox(shot, fill, at, 4);
                if (std::abs(box.width() - given.width()) > 2
                    || std::abs(box.height() - given.height()) > 2)
                    faults << QStringLiteral("%1: placeholder %2x%3, given %4x%5")
                                  .arg(src.left(40))
                                  .arg(box.width())
                                  .arg(box.height())
                                  .arg(given.width())
                                  .arg(given.height());
                // Beside the box, only the page (the view's edges aside: a
                // page's card has its border there).
                const QRect beside = at.adjusted(4, 0, -4, 0);
                const QRgb page = shot.pixel(beside.left(), beside.center().y());
                QRect outside;
                for (int y = beside.top(); y <= beside.bottom(); ++y) {
                    for (int x = beside.left(); x <= beside.right(); ++x) {
                        if (!box.adjusted(-1, -1, 1, 1).contains(x, y) && shot.pixel(x, y) != page)
                            outside |= QRect(x, y, 1, 1);
                    }
                }
                if (!outside.isNull())
                    faults << QStringLiteral("%1: drawn outside its box, over %2x%3")
                                  .arg(src.left(40))
                                  .arg(outside.width())
                                  .arg(outside.height());
            }
            saveShot(view.surface, QStringLiteral("room-") + mode, view.page);
        }));
        seen.sort();
        QCOMPARE(seen, (QStringList {QStringLiteral("missing"), QStringLiteral("strip"),
                                     QStringLiteral("written")}));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // A picture the book gives no size (width and height 0, as a counter's
    // pixel is written) takes no room: the page reads as if it were not
    // there.
    void zeroSizedPictureTakesNoRoom_data() { everyPictureIsDrawnAtItsPlace_data(); }

    void zeroSizedPictureTakesNoRoom()
    {
        QFETCH(QString, mode);
        const auto firstView = [&mode](const QString &body) {
            Fixture f(mode);
            const QString path = QDir(f.env.documentsDir()).filePath(QStringLiteral("zero.epub"));
            QImage shot;
            if (!writePictureBook(path, body, {QSize(400, 300)}) || !f.open(path))
                return shot;
            forEachView(f, [&shot](const ShownView &view) {
                if (shot.isNull())
                    shot = view.surface->grab().toImage();
            });
            return shot;
        };
        const QImage with = firstView(
            QStringLiteral("<p>Above the counter.</p><p><img src=\"%1\" width=\"0\" "
                           "height=\"0\" alt=\"\"/></p><p>Below the counter.</p>")
                .arg(pictureSrc(0)));
        const QImage without = firstView(
            QStringLiteral("<p>Above the counter.</p><p>Below the counter.</p>"));
        QVERIFY(!with.isNull() && !without.isNull());
        QVERIFY(colourBox(with, pictureColor(0), with.rect()).isNull());
        QVERIFY2(with == without, "the page differs from the page without the picture");
    }

    // On demand (BRINDOVA_PICTURE_BOOK names a book of the shared samples and
    // BRINDOVA_SCREENSHOT_DIR a folder): every page of it holding a picture is
    // saved, to look at; every picture that cannot be drawn is listed.
    void lookAtSampleBook()
    {
        const QString name = qEnvironmentVariable("BRINDOVA_PICTURE_BOOK");
        if (name.isEmpty())
            QSKIP("No book named in BRINDOVA_PICTURE_BOOK");
        const QString path = TestPaths::corpusBook(name);
        if (!QFileInfo::exists(path))
            QSKIP("The book is not among the shared sample books");
        Fixture f(QStringLiteral("paginated"));
        QVERIFY(f.open(path));
        const Drawn drawn = drawnOnPages(f, QFileInfo(name).completeBaseName());
        qInfo("%s: %d pictures drawn, %d not", qPrintable(name), int(drawn.srcs.size()),
              int(drawn.placeholders.size()));
        for (const QString &lines : drawn.placeholders)
            qInfo("  not drawn: %s", qPrintable(lines));
    }

    // A shared sample book whose figures are written as a paragraph holding
    // the picture followed by a caption: all eight pictures are drawn.
    void sampleBookShowsAllItsFigures()
    {
        BRINDOVA_REQUIRE_CORPUS();
        const QString path = TestPaths::corpusBook(QStringLiteral("internallinks.epub"));
        if (!QFileInfo::exists(path))
            QSKIP("internallinks.epub is not among the shared sample books");
        Fixture f(QStringLiteral("paginated"));
        QVERIFY(f.open(path));
        int inChapters = 0;
        for (const std::optional<NormalizedChapter> &chapter : f.screen->chapters()) {
            if (!chapter)
                continue;
            for (const ContentBlockPtr &block : chapter->blocks) {
                if (blockAs<ImageBlock>(block))
                    ++inChapters;
                inChapters += int(blockPictures(*block).size());
            }
        }
        QCOMPARE(inChapters, 8);
        const Drawn drawn = drawnOnPages(f, QStringLiteral("internallinks"));
        QCOMPARE(drawn.srcs.size() + drawn.placeholders.size(), 8);
        QCOMPARE(drawn.placeholders, QStringList());
    }
};

QTEST_MAIN(TestEpubReaderPictures)
#include "tst_epub_reader_pictures.moc"
