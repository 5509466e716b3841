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
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QTest>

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

QByteArray png(const QColor &color, QSize size = QSize(200, 120))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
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

// A book of one chapter and its pictures (p0.png ... of the given sizes).
bool writePictureBook(const QString &path, const QString &body, const QList<QSize> &sizes)
{
    QString manifest = QStringLiteral(
        "<item id=\"c0\" href=\"c0.xhtml\" media-type=\"application/xhtml+xml\"/>");
    for (int i = 0; i < sizes.size(); ++i)
        manifest += QStringLiteral("<item id=\"p%1\" href=\"%2\" media-type=\"image/png\"/>")
                        .arg(i)
                        .arg(pictureSrc(i));
    EpubFixture book = EpubFixture::package(
        QStringLiteral("OEBPS/content.opf"),
        EpubFixture::opf(QStringLiteral("<dc:title>Pictures</dc:title>"
                                        "<dc:identifier id=\"uid\">pictures</dc:identifier>"),
                         manifest, QStringLiteral("<itemref idref=\"c0\"/>")));
    book.add(QStringLiteral("OEBPS/c0.xhtml"), EpubFixture::xhtml(body));
    for (int i = 0; i < sizes.size(); ++i)
        book.add(QStringLiteral("OEBPS/") + pictureSrc(i), png(pictureColor(i), sizes.at(i)));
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
    if (drawnColor(surface, block).rgb() != pictureColor(index).rgb())
        drawn.wrongColours << src;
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

// Every page of the book, turned one by one: the pictures on each page.
Drawn drawnOnPages(Fixture &f, const QString &shotName = QString())
{
    Drawn drawn;
    EpubPageWindow &window = f.screen->pageWindow();
    const int total = int(window.pages().size());
    for (int page = 0; page < total; ++page) {
        if (page > 0) {
            const int before = window.currentPageIndex();
            QTest::keyClick(f.screen->viewport(), Qt::Key_PageDown);
            if (!QTest::qWaitFor([&] { return window.currentPageIndex() != before; },
                                 TestWait::kLimitMs))
                break;
        }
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
            for (qsizetype i = 0; i < blocks.size(); ++i) {
                V3ImageBlock *block = blocks.at(i);
                if (!QTest::qWaitFor([&] { return settled(block); }, TestWait::kLimitMs))
                    return {};
                record(drawn, view, srcs.at(i), block);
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
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        V3ImageBlock *block = blocks.at(i);
        if (!QTest::qWaitFor([&] { return settled(block); }, TestWait::kLimitMs))
            return {};
    }
    // Decoded pictures take their own height: wait for the column to settle.
    QTest::qWaitFor([&] { return !f.screen->scrolledViewport()->hasPendingScroll(); },
                    TestWait::kLimitMs);
    QCoreApplication::processEvents();
    for (qsizetype i = 0; i < blocks.size(); ++i)
        record(drawn, view, srcs.at(i), blocks.at(i));
    return drawn;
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
        // In reading order; the picture of the table cell stands after the table.
        QCOMPARE(drawn.srcs, expected);
        QCOMPARE(drawn.wrongColours, QStringList());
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
