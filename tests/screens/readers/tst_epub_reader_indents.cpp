// Indented text in the real reading screen: a definition, a quote and
// paragraphs set in by a left margin, a left padding or a first-line indent
// are laid out at the width they are drawn in. Every word of theirs is drawn
// inside the column, paged at every font size (no line lost at a page's
// foot) and scrolled, and the two modes set them in alike. However far a
// book sets them in, they keep a width to be read in.

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/preference_store.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/ui_test_helpers.h"

#include <QFontMetricsF>
#include <QMap>
#include <QThreadPool>

#include <algorithm>

namespace {

// Sentences of ordinary words, different from one paragraph to the next.
QString prose(int words, int seed)
{
    static const QStringList vocabulary {
        QStringLiteral("harbour"),     QStringLiteral("keeper"),       QStringLiteral("lantern"),
        QStringLiteral("tide"),        QStringLiteral("north"),        QStringLiteral("records"),
        QStringLiteral("a"),           QStringLiteral("vessel"),       QStringLiteral("of"),
        QStringLiteral("the"),         QStringLiteral("documents"),    QStringLiteral("elements."),
        QStringLiteral("with"),        QStringLiteral("information."), QStringLiteral("[HTML5]."),
        QStringLiteral("reference"),   QStringLiteral("in"),           QStringLiteral("weather"),
        QStringLiteral("publication"), QStringLiteral("and"),          QStringLiteral("resources"),
    };
    QStringList out;
    for (int i = 0; i < words; ++i)
        out.append(vocabulary.at((seed * 5 + i * 7 + i * i) % vocabulary.size()));
    return out.join(QLatin1Char(' '));
}

// Each indented kind begins with a word of its own, so the texts drawing
// the first line of a paragraph of it can be told.
struct Kind
{
    QString marker;
    double leftEm; // how far in its first line starts, in em; < 0: not a CSS indent
};

const QList<Kind> &kinds()
{
    static const QList<Kind> list {
        {QStringLiteral("Defined"), 2}, {QStringLiteral("Margined"), 3},
        {QStringLiteral("Padded"), 2},  {QStringLiteral("Narrowed"), 1},
        {QStringLiteral("Log"), 3},     {QStringLiteral("Quoted"), -1},
        {QStringLiteral("释义"), 2},    {QStringLiteral("第一"), 2},
    };
    return list;
}

// How many paragraphs set in by a first-line indent the chapter has, each
// of other words and a word longer than the one before: at any font size
// some of them need a line more for their indent.
constexpr int kIndentedByFirstLine = 30;
// The paragraphs of chapterBody() that begin with a kind's word.
constexpr int kMarkedParagraphs = kIndentedByFirstLine + 9;

QString chapterBody()
{
    QString body = QStringLiteral("<h1>Terms</h1><dl>");
    for (int i = 0; i < 3; ++i)
        body += QStringLiteral("<dt>Term %1</dt><dd><p>Defined %1: %2</p></dd>")
                    .arg(QString::number(i), prose(40 + 9 * i, i));
    body += QStringLiteral("</dl><blockquote><p>Quoted: %1</p></blockquote>").arg(prose(70, 3));
    body += QStringLiteral("<p style=\"margin-left: 3em\">Margined: %1</p>").arg(prose(60, 4));
    body += QStringLiteral("<p style=\"padding-left: 2em\">Padded: %1</p>").arg(prose(55, 5));
    body += QStringLiteral("<p style=\"margin-left: 1em; margin-right: 2em\">Narrowed: %1</p>")
                .arg(prose(50, 6));
    for (int i = 0; i < kIndentedByFirstLine; ++i)
        body += QStringLiteral("<p style=\"text-indent: 3em\">Log %1: %2</p>")
                    .arg(QString::number(i), prose(18 + i, 7 + i));
    const QString chinese = QStringLiteral(
        "港口的守夜人每天清晨记下潮水的高低，风从北方吹来，灯塔的光照着停泊的船只，"
        "他把每一条船的名字和来往的时间写进厚厚的日志里，日志上还有天气、货物和水手们讲的故事。");
    body += QStringLiteral("<dl><dt>日志</dt><dd>释义：%1</dd></dl>").arg(chinese);
    body += QStringLiteral("<p style=\"text-indent: 2em\">第一段：%1%1</p>").arg(chinese);
    body += QStringLiteral("<p>The end.</p>");
    return body;
}

// What a reading view drew of the chapter: the characters whose glyphs
// stand outside its column, and how far in the first line of each marked
// paragraph starts from the column's left edge, by the paragraph's first
// ten characters.
struct Drawn
{
    QStringList outside;
    QMap<QString, double> indents;
    // The first ten characters of every text drawn.
    QStringList starts;
    // The words narrower than the column (less a quote's indent) that are
    // broken over lines.
    QStringList broken;
    int views = 0;
};

// Notes what one view's texts draw at a font size; `column` is its column,
// `bottom` the lowest its lines may reach.
void note(Drawn &drawn, const PageTextSelection &selection, double fontSize, double left,
          double right, double bottom, const QString &where, const QList<LayoutItem> &items = {})
{
    const QFontMetricsF metrics(QtTextMeasurer::font(fontSize));
    for (const SelectableText &text : selection.texts()) {
        const PageTextBlock &block = *text.block;
        const QString &content = block.text();
        for (qsizetype start = 0; start < content.size();) {
            qsizetype end = start;
            while (end < content.size() && !content.at(end).isSpace())
                ++end;
            const QString word = content.mid(start, end - start);
            // (a quote's text is set in a little from the column's edges)
            if (!word.isEmpty()
                && metrics.horizontalAdvance(word)
                    < right - left - PageLayoutEngine::kQuoteWidthReduction
                && block.rangeRects(int(start), int(end)).size() > 1)
                drawn.broken.append(QStringLiteral("%1: \"%2\"").arg(where, word));
            start = end + 1;
        }
        // A page's text is drawn in no more lines than the page was cut for.
        const auto *item = text.isTextItem && text.itemIndex >= 0 && text.itemIndex < items.size()
            ? std::get_if<LayoutTextItem>(&items.at(text.itemIndex))
            : nullptr;
        if (item && block.lineCount() > item->lineCount)
            drawn.outside.append(QStringLiteral("%1: \"%2\" drawn in %3 lines, cut for %4")
                                     .arg(where, content.left(30),
                                          QString::number(block.lineCount()),
                                          QString::number(item->lineCount)));
        if (text.origin.y() + block.height() > bottom + 0.5)
            drawn.outside.append(QStringLiteral("%1: the lines of \"%2\" reach %3 below %4")
                                     .arg(where, content.left(30),
                                          QString::number(text.origin.y() + block.height()),
                                          QString::number(bottom)));
        for (int i = 0; i < content.size(); ++i) {
            if (content.at(i).isSpace())
                continue;
            const QList<QRectF> boxes = block.rangeRects(i, i + 1);
            if (boxes.isEmpty())
                drawn.outside.append(QStringLiteral("%1: \"%2\" of \"%3\" is not drawn")
                                         .arg(where, QString(content.at(i)), content.left(30)));
            for (const QRectF &box : boxes) {
                const QRectF placed = box.translated(text.origin);
                if (placed.right() > right + 0.5 || placed.left() < left - 0.5)
                    drawn.outside.append(
                        QStringLiteral("%1: \"%2\" at %3 in \"%4\", column %5 to %6")
                            .arg(where, content.mid(i, 12), QString::number(placed.right()),
                                 content.left(30), QString::number(left), QString::number(right)));
            }
        }
        drawn.starts.append(content.left(10));
        for (const Kind &kind : kinds()) {
            const QList<QRectF> first = block.rangeRects(0, 1);
            if (content.startsWith(kind.marker) && !first.isEmpty())
                drawn.indents.insert(content.left(10),
                                     first.first().left() + text.origin.x() - left);
        }
    }
    ++drawn.views;
}

bool settledScrolled(EpubV3ReaderScreen *screen)
{
    V3ScrolledViewport *view = screen->scrolledViewport();
    return view->isVisible() && view->extentsKnown()
        && view->chapterIndex() == screen->pageWindow().currentChapterIndex()
        && !view->isAnimating() && !view->isTransitionInProgress()
        && !screen->pageWindow().isRebuilding();
}

const LayoutPage &currentPage(EpubV3ReaderScreen *screen)
{
    const EpubPageWindow &window = screen->pageWindow();
    return window.pages().at(window.currentPageIndex());
}

// The page view showing the current page, once it does.
V3PageView *shownPage(EpubV3ReaderScreen *screen)
{
    const LayoutPage &page = currentPage(screen);
    for (V3PageView *view : screen->viewport()->pageViews()) {
        if (view->isVisible() && view->inputs().page.chapterIndex == page.chapterIndex
            && view->inputs().page.pageIndex == page.pageIndex)
            return view;
    }
    return nullptr;
}

// Every page of the current chapter from the one shown on, turned with the
// keys; `shot` names a picture of the first page showing `shotText`.
Drawn walkPages(EpubV3ReaderScreen *screen, const QString &shotText = QString(),
                const QString &shot = QString())
{
    Drawn drawn;
    EpubPageWindow &window = screen->pageWindow();
    const int chapter = currentPage(screen).chapterIndex;
    bool shotTaken = shot.isEmpty();
    for (int turn = 0; turn < 80; ++turn) {
        V3PageView *view = nullptr;
        if (!QTest::qWaitFor([&] { return (view = shownPage(screen)); }, TestWait::kLimitMs)) {
            drawn.outside.append(
                QStringLiteral("page %1 is not shown").arg(window.currentPageIndex()));
            break;
        }
        const QRectF card = view->cardRect();
        const QMarginsF insets = V3PageView::itemInsets(view->inputs().side);
        note(drawn, view->textSelection(), screen->fontSize(), card.left() + insets.left(),
             card.right() - insets.right(), card.bottom(),
             QStringLiteral("page %1").arg(view->inputs().page.pageIndex),
             view->inputs().page.items);
        if (!shotTaken) {
            for (const SelectableText &text : view->textSelection().texts()) {
                if (text.block->text().startsWith(shotText)) {
                    grabTo(*screen, shot);
                    shotTaken = true;
                    break;
                }
            }
        }
        const int before = window.currentPageIndex();
        if (before + 1 >= window.pages().size()
            || window.pages().at(before + 1).chapterIndex != chapter)
            break;
        QTest::keyClick(screen->viewport(), Qt::Key_PageDown);
        if (!QTest::qWaitFor([&] { return window.currentPageIndex() != before; },
                             TestWait::kLimitMs)) {
            drawn.outside.append(QStringLiteral("no page after %1").arg(before));
            break;
        }
    }
    return drawn;
}

Drawn scrolledColumn(EpubV3ReaderScreen *screen)
{
    Drawn drawn;
    ScrolledChapterView *view = screen->scrolledViewport()->chapterView();
    note(drawn, view->textSelection(), screen->fontSize(), ScrolledChapterView::kMarginH,
         view->layoutWidth() - ScrolledChapterView::kMarginH, view->contentHeight(),
         QStringLiteral("scrolled"));
    return drawn;
}

// A chapter of a hostile book: indents far wider than any column, negative
// ones, two that add up past what a double holds, a word longer than a line,
// a picture leading an indented line and a paragraph set 750 containers
// deep. Each paragraph begins with a word of its own (hostileMarkers()).
QString hostileBody()
{
    QString body = QStringLiteral("<p>Opening words.</p>");
    body += QStringLiteral(
                "<p style=\"margin-left: 1000em; margin-right: 1000em; text-indent: 9999em\">"
                "Far: %1</p>")
                .arg(prose(14, 1));
    body += QStringLiteral("<p style=\"margin-left: 1e308em; padding-left: 1e308em; "
                           "text-indent: -50em\">Huge: %1</p>")
                .arg(prose(12, 2));
    body += QStringLiteral("<p style=\"margin-left: -20em; padding-left: 99999px; margin-right: "
                           "-5em; text-indent: 9999em\">Long: "
                           "Pneumonoultramicroscopicsilicovolcanoconiosis %1</p>")
                .arg(prose(8, 3));
    body += QStringLiteral("<p style=\"text-indent: 9999em; padding-left: 9999em\"><img "
                           "src=\"dot.png\" width=\"12\" height=\"12\" alt=\"dot\"/>Pic: %1</p>")
                .arg(prose(10, 4));
    QString deep;
    for (int i = 0; i < 250; ++i)
        deep += QStringLiteral("<blockquote><dl><dd>");
    deep += QStringLiteral("<p style=\"margin-right: 1000em\">Deep: %1</p>").arg(prose(10, 5));
    for (int i = 0; i < 250; ++i)
        deep += QStringLiteral("</dd></dl></blockquote>");
    body += deep;
    body += QStringLiteral("<p>The end.</p>");
    return body;
}

const QStringList &hostileMarkers()
{
    static const QStringList list {
        QStringLiteral("Opening"),  QStringLiteral("Far:"), QStringLiteral("Huge:"),
        QStringLiteral("Long:"),    QStringLiteral("Pic:"), QStringLiteral("Deep:"),
        QStringLiteral("The end."),
    };
    return list;
}

} // namespace

class TestEpubReaderIndents : public QObject
{
    Q_OBJECT

private:
    // The book of chapterBody(), stored (no id when it could not be written).
    static Book storeBook(EpubReaderSession &session, const QStringList &bodies = {chapterBody()})
    {
        Book book;
        book.title = QStringLiteral("Harbour terms");
        book.format = QStringLiteral("epub");
        book.filePath = session.env.path(QStringLiteral("terms.epub"));
        if (EpubFixture::writeBook(book.filePath, book.title, bodies))
            awaitTask(session.container.repository().saveBook(book));
        return book;
    }

    // The book open in a mode at a font size, its chapter laid out; null
    // when it does not get there.
    static EpubV3ReaderScreen *openIn(EpubReaderSession &session, const Book &book,
                                      const QString &mode, double fontSize)
    {
        PreferenceStore &preferences = session.container.preferences();
        preferences.setString(V3ReadingPrefs::kPageTurnAnimationKey, QStringLiteral("off"));
        preferences.setString(V3ReadingPrefs::kReaderModeKey, mode);
        preferences.setDouble(V3ReadingPrefs::kFontSizeKey, fontSize);
        EpubV3ReaderScreen *screen = session.openScreen<EpubV3ReaderScreen>(book);
        if (!screen)
            return nullptr;
        const bool scrolled = mode == QLatin1String("scrolled");
        if (!QTest::qWaitFor(
                [&] {
                    if (!screen->allChaptersReady())
                        return false;
                    if (scrolled)
                        return settledScrolled(screen)
                            && screen->scrolledViewport()->chapterView()->layoutWidth() > 0;
                    return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                        && !screen->pageWindow().isRebuilding() && shownPage(screen);
                },
                TestWait::kLimitMs))
            return nullptr;
        return screen;
    }

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }
    // A book's later chapters may still be laid out in the background when
    // the last test ends; as the program does at quit, let that work end
    // while the application and its fonts are still there.
    void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(); }

    void everyWordIsDrawnInsideTheColumn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<double>("fontSize");
        QTest::newRow("paged, 14") << QStringLiteral("paginated") << 14.0;
        QTest::newRow("paged, 17") << QStringLiteral("paginated") << 17.0;
        QTest::newRow("paged, 24") << QStringLiteral("paginated") << 24.0;
        QTest::newRow("scrolled, 14") << QStringLiteral("scrolled") << 14.0;
        QTest::newRow("scrolled, 24") << QStringLiteral("scrolled") << 24.0;
    }

    // Paged, every page of the chapter is turned to: each character of its
    // texts is drawn between the column's edges and above the card's foot.
    // Scrolled, the same holds for the whole column.
    void everyWordIsDrawnInsideTheColumn()
    {
        QFETCH(QString, mode);
        QFETCH(double, fontSize);
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 1000), false);
        session.start();
        const Book book = storeBook(session);
        QVERIFY(book.id > 0);
        EpubV3ReaderScreen *screen = openIn(session, book, mode, fontSize);
        QVERIFY(screen);
        const bool scrolled = mode == QLatin1String("scrolled");
        Drawn drawn;
        if (scrolled) {
            drawn = scrolledColumn(screen);
        } else {
            QVERIFY(!screen->isPaginatedSpread());
            // The chapter holds paragraphs whose first-line indent takes
            // them a line more than they would need without it: the case
            // where the lines drawn and the lines measured part most.
            const V3PageView *view = shownPage(screen);
            const double width = view->inputs().pageWidth - 1;
            const QList<InlinePictures::Room> indent {{0, 3 * fontSize, 0}};
            int longer = 0;
            for (const ChapterBlockEntry &entry :
                 chapterBlockEntries(0, screen->chapters().at(0))) {
                const QString text = blockLayoutText(*entry.block);
                if (!text.startsWith(QLatin1String("Log ")))
                    continue;
                const QtTextMeasurer &measurer = QtTextMeasurer::instance();
                longer += measurer.measureWithRoom(text, width, fontSize, 1.75, indent).lines.size()
                        > measurer.measure(text, width, fontSize, 1.75).lines.size()
                    ? 1
                    : 0;
            }
            QVERIFY2(longer > 0, "no paragraph takes a line more for its first-line indent");
            drawn = walkPages(screen, QStringLiteral("第一"),
                              fontSize == 17 ? QStringLiteral("indents-chinese-paged.png")
                                             : QString());
            QVERIFY2(drawn.views >= 3, qPrintable(QString::number(drawn.views)));
        }
        QVERIFY2(
            drawn.outside.isEmpty(),
            qPrintable(QStringLiteral("%1 outside, first: %2")
                           .arg(QString::number(drawn.outside.size()), drawn.outside.value(0))));
        QCOMPARE(drawn.indents.size(), kMarkedParagraphs);
    }

    void pagedAndScrolledIndentAlike_data()
    {
        QTest::addColumn<double>("fontSize");
        QTest::newRow("14") << 14.0;
        QTest::newRow("24") << 24.0;
    }

    // Each kind's first line starts as far in, paged and scrolled: a
    // definition 2 em, a left margin or padding as much as it says, a
    // first-line indent its own width more.
    void pagedAndScrolledIndentAlike()
    {
        QFETCH(double, fontSize);
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 1000), false);
        session.start();
        const Book book = storeBook(session);
        QVERIFY(book.id > 0);
        EpubV3ReaderScreen *screen = openIn(session, book, QStringLiteral("paginated"), fontSize);
        QVERIFY(screen);
        const Drawn paged = walkPages(screen);
        QVERIFY(session.close());
        screen = openIn(session, book, QStringLiteral("scrolled"), fontSize);
        QVERIFY(screen);
        const Drawn scrolled = scrolledColumn(screen);
        QCOMPARE(paged.indents.size(), kMarkedParagraphs);
        QCOMPARE(scrolled.indents.keys(), paged.indents.keys());
        QStringList unlike;
        for (auto it = paged.indents.cbegin(); it != paged.indents.cend(); ++it) {
            const auto kind = std::find_if(kinds().cbegin(), kinds().cend(), [&](const Kind &each) {
                return it.key().startsWith(each.marker);
            });
            const double shownScrolled = scrolled.indents.value(it.key());
            const double wanted = kind->leftEm >= 0 ? kind->leftEm * fontSize : shownScrolled;
            if (std::abs(it.value() - shownScrolled) >= 0.5 || std::abs(it.value() - wanted) >= 0.5)
                unlike.append(QStringLiteral("%1: paged %2, scrolled %3, not %4")
                                  .arg(it.key(), QString::number(it.value()),
                                       QString::number(shownScrolled), QString::number(wanted)));
        }
        QVERIFY2(unlike.isEmpty(), qPrintable(unlike.join(QStringLiteral("; "))));
    }

    // A reader pages into the second of two chapters of indented text,
    // makes the type larger there and closes the book: it opens again on
    // the text left, paged and scrolled.
    void placeAmongIndentedTextHoldsThroughFontSizeAndReopening()
    {
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 1000), false);
        session.start();
        const Book book = storeBook(session, {chapterBody(), chapterBody()});
        QVERIFY(book.id > 0);
        EpubV3ReaderScreen *screen = openIn(session, book, QStringLiteral("paginated"), 17);
        QVERIFY(screen);
        EpubPageWindow &window = screen->pageWindow();
        while (currentPage(screen).chapterIndex < 1 || currentPage(screen).pageIndex < 2) {
            const LayoutPage before = currentPage(screen);
            QTest::keyClick(screen->viewport(), Qt::Key_PageDown);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return !window.isRebuilding()
                        && (currentPage(screen).chapterIndex != before.chapterIndex
                            || currentPage(screen).pageIndex != before.pageIndex);
                },
                TestWait::kLimitMs));
            if (currentPage(screen).chapterIndex == before.chapterIndex)
                QVERIFY(currentPage(screen).startOffset > before.startOffset);
        }
        const int offset = window.currentCharOffset();
        const int rebuilds = window.rebuildCount();
        screen->tools()->settings().stepFontSize(7);
        QVERIFY(QTest::qWaitFor(
            [&] { return window.rebuildCount() > rebuilds && !window.isRebuilding(); },
            TestWait::kLimitMs));
        QCOMPARE(screen->fontSize(), 24.0);
        QCOMPARE(currentPage(screen).chapterIndex, 1);
        QVERIFY(EpubPageWindow::pageHoldsOffset(currentPage(screen), offset));
        const LayoutPage place = currentPage(screen);
        QVERIFY(QTest::qWaitFor([&] { return shownPage(screen); }, TestWait::kLimitMs));
        QVERIFY(session.close());
        std::optional<Book> stored;
        QVERIFY(QTest::qWaitFor(
            [&] {
                stored = awaitTask(session.container.repository().getBookById(book.id));
                return stored && stored->epubCfi && !stored->epubCfi->isEmpty();
            },
            TestWait::kLimitMs));

        screen = openIn(session, *stored, QStringLiteral("paginated"), 24);
        QVERIFY(screen);
        QCOMPARE(currentPage(screen).chapterIndex, 1);
        QCOMPARE(currentPage(screen).pageIndex, place.pageIndex);
        QCOMPARE(currentPage(screen).startOffset, place.startOffset);
        QVERIFY(session.close());

        screen = openIn(session, *stored, QStringLiteral("scrolled"), 24);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        QCOMPARE(screen->pageWindow().currentCharOffset(), place.startOffset);
    }

    void hostileIndentsKeepTheTextInTheColumn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("window");
        QTest::newRow("paged") << QStringLiteral("paginated") << QSize(300, 640);
        QTest::newRow("scrolled") << QStringLiteral("scrolled") << QSize(300, 640);
    }

    // A book whose indents are wider than the column at the largest font
    // size, in the smallest window: every paragraph is still shown, every
    // character of it inside the column, on a bounded number of pages.
    void hostileIndentsKeepTheTextInTheColumn()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, window);
        EpubReaderSession session(QStringLiteral("en"), window, false);
        session.start();
        Book book;
        book.title = QStringLiteral("Hostile");
        book.format = QStringLiteral("epub");
        book.filePath = session.env.path(QStringLiteral("hostile.epub"));
        QVERIFY(EpubFixture::writeBook(book.filePath, book.title, {hostileBody()}));
        awaitTask(session.container.repository().saveBook(book));
        QVERIFY(book.id > 0);
        EpubV3ReaderScreen *screen = openIn(session, book, mode, 40);
        QVERIFY(screen);
        Drawn drawn;
        if (mode == QLatin1String("scrolled")) {
            drawn = scrolledColumn(screen);
        } else {
            drawn = walkPages(screen, QStringLiteral("Far:"), QStringLiteral("hostile-far.png"));
            // Bounded by the text: a page holds at least a few words.
            QVERIFY2(screen->pageWindow().pages().size() <= 60,
                     qPrintable(QString::number(screen->pageWindow().pages().size())));
        }
        QVERIFY2(
            drawn.outside.isEmpty(),
            qPrintable(QStringLiteral("%1 outside, first: %2")
                           .arg(QString::number(drawn.outside.size()), drawn.outside.value(0))));
        // Its lines keep a width to be read in: no word that the column
        // holds is broken over two lines.
        QVERIFY2(drawn.broken.isEmpty(), qPrintable(drawn.broken.join(QStringLiteral(", "))));
        for (const QString &marker : hostileMarkers())
            QVERIFY2(std::any_of(drawn.starts.cbegin(), drawn.starts.cend(),
                                 [&](const QString &start) { return start.startsWith(marker); }),
                     qPrintable(marker));
    }

    // The definitions of the "Terminology" chapter of the sample book
    // epub30-spec.epub, paged at the default size, each drawn whole.
    void terminologyDefinitionsAreDrawnWhole()
    {
        BRINDOVA_REQUIRE_CORPUS();
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 1000), false);
        session.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                                  QStringLiteral("off"));
        session.start();
        const Book book = session.storedBook(QStringLiteral("epub30-spec.epub"));
        EpubV3ReaderScreen *screen = session.open(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        int chapter = -1;
        for (int i = 0; i < screen->chapters().size() && chapter < 0; ++i) {
            const std::optional<NormalizedChapter> &each = screen->chapters().at(i);
            if (each
                && chapterLayoutText(each->blocks).contains(QLatin1String("HTML5 forms elements")))
                chapter = i;
        }
        QVERIFY(chapter >= 0);
        EpubPageWindow &window = screen->pageWindow();
        while (currentPage(screen).chapterIndex < chapter) {
            const int before = window.currentPageIndex();
            QTest::keyClick(screen->viewport(), Qt::Key_PageDown);
            QVERIFY(QTest::qWaitFor(
                [&] { return window.currentPageIndex() != before && !window.isRebuilding(); },
                TestWait::kLimitMs));
        }
        QCOMPARE(currentPage(screen).chapterIndex, chapter);
        const Drawn drawn
            = walkPages(screen, QStringLiteral("An EPUB Content Document that includes scripting"),
                        QStringLiteral("indents-terminology-paged.png"));
        QVERIFY2(drawn.views >= 2, qPrintable(QString::number(drawn.views)));
        QVERIFY2(
            drawn.outside.isEmpty(),
            qPrintable(QStringLiteral("%1 outside, first: %2")
                           .arg(QString::number(drawn.outside.size()), drawn.outside.value(0))));
    }
};

QTEST_MAIN(TestEpubReaderIndents)
#include "tst_epub_reader_indents.moc"
