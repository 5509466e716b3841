// The reading screen on first use: keys turn pages as soon as a book is open
// (and again when the reader comes back to the front), without a click on the
// page first; and in a wide window every page of a spread, also the only page
// of a short chapter, is half the spread wide.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "screens/readers/v3/epub_toc_controller.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

namespace {

QString paragraphs(const QString &label, int count)
{
    QString body;
    for (int i = 1; i <= count; ++i)
        body += QStringLiteral("<p>%1, paragraph %2. The river ran on past the mill and the "
                               "orchard, under the bridge where the children fished, and on into "
                               "the fields where nobody had counted the hours since spring.</p>")
                    .arg(label)
                    .arg(i);
    return body;
}

// A long chapter, a chapter of one short paragraph, and another long one.
QStringList bookWithShortChapter()
{
    return {QStringLiteral("<h1>Chapter One</h1>") + paragraphs(QStringLiteral("One"), 30),
            QStringLiteral("<h1>Interlude</h1><p>A chapter of a single page.</p>"),
            QStringLiteral("<h1>Chapter Three</h1>") + paragraphs(QStringLiteral("Three"), 30)};
}

// Long chapters with chapters of a page or a few between them, so that a
// spread often holds the end of one chapter and the start of the next.
QStringList bookOfMixedChapters()
{
    return {QStringLiteral("<h1>Chapter One</h1>") + paragraphs(QStringLiteral("One"), 24),
            QStringLiteral("<h1>Interlude</h1><p>A chapter of a single page.</p>"),
            QStringLiteral("<h1>Chapter Three</h1>") + paragraphs(QStringLiteral("Three"), 40),
            QStringLiteral("<h1>Letter</h1><p>A short letter.</p>"),
            QStringLiteral("<h1>Chapter Five</h1>") + paragraphs(QStringLiteral("Five"), 24),
            QStringLiteral("<h1>Chapter Six</h1>") + paragraphs(QStringLiteral("Six"), 9)};
}

// A window like the main one: a screen with a search field and a button
// under the reader, the way the shelf is.
struct Fixture
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    QWidget *root = new QWidget;
    QLineEdit *search = new QLineEdit(root);
    EpubV3ReaderScreen *screen = nullptr;
    std::optional<QCoro::Task<QVariant>> pushed;

    Fixture(QSize size, const QString &mode = QStringLiteral("paginated"))
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                          QStringLiteral("off"));
        auto *layout = new QVBoxLayout(root);
        layout->addWidget(search);
        layout->addWidget(new QPushButton(QStringLiteral("Import"), root));
        navigator.replace(root);
        navigator.resize(size);
        navigator.show();
        navigator.activateWindow();
        // The reader was typing in the shelf's search field before opening.
        search->setFocus();
    }
    ~Fixture()
    {
        while (navigator.canPop())
            navigator.pop();
    }

    bool open(const QStringList &bodies)
    {
        const QString path = QDir(env.documentsDir()).filePath(QStringLiteral("book.epub"));
        if (!EpubFixture::writeBook(path, QStringLiteral("Keys and spreads"), bodies))
            return false;
        Book book;
        book.id = 9;
        book.title = QStringLiteral("Keys and spreads");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        screen = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, {}});
        pushed.emplace(navigator.push(screen));
        const bool scrolled = container.preferences().getString(V3ReadingPrefs::kReaderModeKey)
            == QStringLiteral("scrolled");
        return QTest::qWaitFor(
            [this, scrolled] {
                if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
                    || screen->pageWindow().isRebuilding())
                    return false;
                if (scrolled) // the scrolled view loads one chapter at a time
                    return screen->scrolledViewport()->extentsKnown();
                const ChapterPageStore *store = screen->pageWindow().pageStore();
                for (int i = 0; i < screen->chapters().size(); ++i)
                    if (!store || !store->isChapterCached(i))
                        return false;
                return screen->pageWindow().loadedChapterIndexes().size()
                    == screen->chapters().size();
            },
            TestWait::kLimitMs);
    }

    // A key pressed on the keyboard: it goes to whatever holds the focus.
    // Returns once the page or the scrolled text has come to rest.
    void press(Qt::Key key)
    {
        QTest::keyClick(navigator.windowHandle(), key);
        int last = -1;
        for (int i = 0; i < 40 && position() != last; ++i) {
            last = position();
            QTest::qWait(60);
        }
    }

    // The pages the reader sees now, left to right.
    QList<LayoutPage> onScreen() const
    {
        QList<LayoutPage> shown;
        if (!screen->viewport()->isVisible())
            return shown;
        for (V3PageView *view : screen->viewport()->pageViews()) {
            if (view->isVisible() && !view->inputs().page.items.isEmpty())
                shown.append(view->inputs().page);
        }
        return shown;
    }

    // The paginated body has come to rest: laid out, the neighbours in.
    bool settled(const QString &font = QString())
    {
        EpubPageWindow &window = screen->pageWindow();
        const bool ready = QTest::qWaitFor(
            [&] {
                return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && !window.isRebuilding() && window.layoutSignature()
                    && (font.isEmpty() || window.layoutSignature()->split(u'|').at(2) == font);
            },
            TestWait::kLimitMs);
        // The neighbouring chapters come in after a layout.
        return ready
            && QTest::qWaitFor([&] { return !window.isRebuilding() && !window.isPreloading(); },
                               TestWait::kLimitMs);
    }

    // Whether the page holding the reader's place is one of those on screen.
    bool placeOnScreen() const
    {
        const EpubPageWindow &window = screen->pageWindow();
        for (const LayoutPage &page : onScreen()) {
            if (page.chapterIndex == window.currentChapterIndex()
                && EpubPageWindow::pageHoldsOffset(page, window.currentCharOffset()))
                return true;
        }
        return false;
    }

    // What the status line must say for the pages on screen.
    QString expectedStatus() const
    {
        const QList<LayoutPage> shown = onScreen();
        const auto title = [this](int chapter) {
            return screen->parsedEpub()->chapters.at(chapter).title.value_or(
                QStringLiteral("Chapter %1").arg(chapter + 1));
        };
        if (shown.size() == 2 && shown[0].chapterIndex == shown[1].chapterIndex)
            return title(shown[0].chapterIndex)
                + QStringLiteral(" · Pages %1\u2013%2").arg(shown[0].pageIndex + 1).arg(shown[1].pageIndex + 1);
        QStringList parts;
        for (const LayoutPage &page : shown)
            parts << title(page.chapterIndex) + QStringLiteral(" · Page %1").arg(page.pageIndex + 1);
        return parts.join(QStringLiteral(" | "));
    }

    bool readingViewHasFocus() const
    {
        const QWidget *focused = QApplication::focusWidget();
        return focused == screen->viewport() || focused == screen->scrolledViewport();
    }

    int position() const
    {
        if (screen->scrolledViewport()->isVisible())
            return screen->scrolledViewport()->verticalScrollBar()->value();
        return screen->pageWindow().currentPageIndex();
    }
};

} // namespace

class TestEpubReaderKeysAndSpreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void keysWorkWithoutAClick_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<Qt::Key>("forward");
        QTest::addColumn<Qt::Key>("backward");
        QTest::newRow("paged") << QStringLiteral("paginated") << QSize(700, 1000) << Qt::Key_Right
                               << Qt::Key_Left;
        QTest::newRow("spread") << QStringLiteral("paginated") << QSize(1400, 900) << Qt::Key_Right
                                << Qt::Key_Left;
        QTest::newRow("scrolled") << QStringLiteral("scrolled") << QSize(700, 1000) << Qt::Key_Down
                                  << Qt::Key_Up;
    }
    void keysWorkWithoutAClick()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        QFETCH(Qt::Key, forward);
        QFETCH(Qt::Key, backward);
        Fixture f(size, mode);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QVERIFY(f.search->hasFocus());
        QVERIFY(f.open(bookWithShortChapter()));
        QTRY_VERIFY(f.readingViewHasFocus());

        // Right after opening: the arrow and Space move on, the other arrow back.
        const int start = f.position();
        f.press(forward);
        QTRY_VERIFY(f.position() > start);
        const int afterRight = f.position();
        f.press(Qt::Key_Space);
        QTRY_VERIFY(f.position() > afterRight);
        QVERIFY(f.screen->isVisible()); // Space did not press the back button
        const int afterSpace = f.position();
        f.press(backward);
        QTRY_VERIFY(f.position() < afterSpace);

        // Another screen over the reader, with its own button in focus, and
        // back: the keys are the reader's again.
        auto *over = new QPushButton(QStringLiteral("Over"));
        std::optional<QCoro::Task<QVariant>> overPushed;
        overPushed.emplace(f.navigator.push(over));
        over->setFocus();
        QTRY_VERIFY(over->hasFocus());
        f.navigator.pop();
        QTRY_VERIFY(f.readingViewHasFocus());
        const int back = f.position();
        f.press(forward);
        QTRY_VERIFY(f.position() > back);
    }

    // A wide window keeps spreads through a chapter of a single page: every
    // page is laid out and drawn half the spread wide, and the last page of a
    // book with an odd page count sits in the left half.
    void onePageChapterStaysInItsHalf_data()
    {
        QTest::addColumn<QStringList>("bodies");
        QTest::newRow("short chapter between long ones") << bookWithShortChapter();
        QTest::newRow("a book of one page")
            << QStringList {QStringLiteral("<h1>Note</h1><p>A book of a single page.</p>")};
    }
    void onePageChapterStaysInItsHalf()
    {
        QFETCH(QStringList, bodies);
        Fixture f(QSize(1400, 900));
        QVERIFY(f.open(bodies));
        EpubV3ReaderScreen *screen = f.screen;
        V3PagedViewport *viewport = screen->viewport();
        EpubPageWindow &window = screen->pageWindow();
        const double pageWidth = window.viewportSize()->width();
        QVERIFY2(pageWidth <= V3PagedViewport::pageContentWidth(viewport->width(), true),
                 qPrintable(QString::number(pageWidth)));

        bool sawLonePage = false;
        bool sawOnePageChapter = false;
        for (int step = 0; step < 40; ++step) {
            QVERIFY(screen->isPaginatedSpread());
            QVERIFY(viewport->isSpread());
            QCOMPARE(window.viewportSize()->width(), pageWidth);
            const int index = window.currentPageIndex();
            for (int shown = index; shown < std::min(index + 2, int(window.pages().size()));
                 ++shown) {
                const int chapter = window.pages().at(shown).chapterIndex;
                if (window.pageStore()->pagesForChapter(chapter).size() == 1)
                    sawOnePageChapter = true;
            }
            const QList<V3PageView *> views = viewport->pageViews();
            QCOMPARE(views.size(), 2);
            QCOMPARE(views.at(0)->geometry(),
                     QRect(0, 0, viewport->width() / 2, viewport->height()));
            if (index / 2 * 2 + 1 >= window.pages().size()) {
                QVERIFY(!views.at(1)->isVisible());
                sawLonePage = true;
            } else {
                QVERIFY(views.at(1)->isVisible());
                QCOMPARE(views.at(1)->width(), viewport->width() - viewport->width() / 2);
            }
            const int before = window.currentPageIndex();
            QTest::keyClick(viewport, Qt::Key_PageDown);
            QTest::qWait(20);
            if (window.currentPageIndex() == before)
                break;
        }
        QVERIFY(sawOnePageChapter);
        QCOMPARE(sawLonePage, window.pages().size() % 2 == 1);
    }


    // Type steps there and back, and a change of mode, keep the reader's
    // place: the same character of the book stays on screen, on whichever
    // page of the spread it falls, and the place does not creep back with
    // each new layout.
    void placeKeptOverFontStepsAndModeSwitch()
    {
        Fixture f(QSize(1400, 900));
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QVERIFY(f.open(bookOfMixedChapters()));
        QTRY_VERIFY(f.readingViewHasFocus());
        EpubPageWindow &window = f.screen->pageWindow();
        QVERIFY(f.screen->isPaginatedSpread());
        // Into the middle of the long third chapter.
        while (!(window.currentChapterIndex() == 2
                 && window.pages().at(window.currentPageIndex()).pageIndex >= 2)) {
            const int before = window.currentPageIndex();
            const int chapter = window.currentChapterIndex();
            f.press(Qt::Key_PageDown);
            QVERIFY(window.currentPageIndex() != before || window.currentChapterIndex() != chapter);
        }
        QVERIFY(f.settled());
        const int chapter = window.currentChapterIndex();
        const int place = window.currentCharOffset();
        const QList<LayoutPage> before = f.onScreen();
        QVERIFY(f.placeOnScreen());

        auto checkPlace = [&](const char *step) {
            QVERIFY2(window.currentChapterIndex() == chapter && window.currentCharOffset() == place,
                     qPrintable(QStringLiteral("%1: place %2/%3, was %4/%5")
                                    .arg(QLatin1String(step))
                                    .arg(window.currentChapterIndex())
                                    .arg(window.currentCharOffset())
                                    .arg(chapter)
                                    .arg(place)));
            QVERIFY2(f.placeOnScreen(), step);
            QCOMPARE(f.screen->statusLine()->leftText(), f.expectedStatus());
        };
        double font = f.screen->fontSize();
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(f.navigator.windowHandle(), Qt::Key_Equal, Qt::ControlModifier);
            font += 1;
            QVERIFY(f.settled(QString::number(font, 'f', 1)));
            checkPlace("larger");
        }
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(f.navigator.windowHandle(), Qt::Key_Minus, Qt::ControlModifier);
            font -= 1;
            QVERIFY(f.settled(QString::number(font, 'f', 1)));
            checkPlace("smaller");
        }
        // Back at the first size, the place is on the same page as before.
        bool samePage = false;
        for (const LayoutPage &page : f.onScreen())
            for (const LayoutPage &old : before)
                samePage = samePage || (page.chapterIndex == old.chapterIndex
                                        && page.pageIndex == old.pageIndex
                                        && EpubPageWindow::pageHoldsOffset(page, place));
        QVERIFY(samePage);

        // Scrolled and back: the block at the reading line holds the place,
        // and the pages come back with it.
        EpubReadingSettings &settings = f.screen->tools()->settings();
        settings.switchReaderMode(QStringLiteral("scrolled"));
        V3ScrolledViewport *scrolled = f.screen->scrolledViewport();
        QTRY_VERIFY_WITH_TIMEOUT(scrolled->isVisible() && scrolled->extentsKnown()
                                     && !window.isRebuilding(), TestWait::kLimitMs);
        QTest::qWait(400);
        QCOMPARE(window.currentChapterIndex(), chapter);
        QCOMPARE(window.currentCharOffset(), place);
        QCOMPARE(scrolled->chapterIndex(), chapter);
        // The block at the reading line holds the place.
        const ChapterBlockEntry &atLine = scrolled->inputs().entries.at(scrolled->blockAtReadingLine());
        QVERIFY2(atLine.startOffset <= place && place < atLine.endOffset,
                 qPrintable(QStringLiteral("block %1..%2, place %3")
                                .arg(atLine.startOffset)
                                .arg(atLine.endOffset)
                                .arg(place)));
        QVERIFY(scrolled->verticalScrollBar()->value() > 0);
        settings.switchReaderMode(QStringLiteral("paginated"));
        QTRY_VERIFY_WITH_TIMEOUT(f.screen->viewport()->isVisible(), TestWait::kLimitMs);
        QVERIFY(f.settled());
        checkPlace("back from scrolled");
    }

    // The status line names the pages on screen: after a jump that puts a
    // chapter's first page on the right of a spread, after turning back from
    // there, and while text is selected on the right page.
    void spreadLabelNamesThePagesOnScreen()
    {
        Fixture f(QSize(1400, 900));
        QVERIFY(f.open(bookOfMixedChapters()));
        EpubV3ReaderScreen *screen = f.screen;
        EpubPageWindow &window = screen->pageWindow();
        ReaderStatusLine *status = screen->statusLine();
        bool sawFirstPageOnTheRight = false;
        for (int chapter = 1; chapter < screen->chapters().size(); ++chapter) {
            const TocEntry entry {QStringLiteral("jump"),
                                  screen->parsedEpub()->chapters.at(chapter).href, {}};
            QCoro::Task<bool> jump = screen->tools()->toc().jumpToTocEntry(entry);
            QVERIFY(QTest::qWaitFor([&] { return jump.isReady(); }, TestWait::kLimitMs));
            QVERIFY(f.settled());
            const QList<LayoutPage> shown = f.onScreen();
            QVERIFY(!shown.isEmpty());
            QCOMPARE(window.currentChapterIndex(), chapter);
            QCOMPARE(window.pages().at(window.currentPageIndex()).pageIndex, 0);
            QVERIFY(f.placeOnScreen());
            QCOMPARE(status->leftText(), f.expectedStatus());
            if (shown.size() == 2 && shown[1].chapterIndex == chapter && shown[1].pageIndex == 0) {
                sawFirstPageOnTheRight = true;
                // Text pressed on the right page: no page turns, the label stays.
                const QString label = status->leftText();
                V3PageView *right = screen->viewport()->pageViews().at(1);
                const QPoint onText = right->mapFrom(screen->viewport(), QPoint(1000, 200));
                QTest::mousePress(right, Qt::LeftButton, {}, onText);
                QTest::mouseMove(right, onText + QPoint(60, 0));
                QTest::mouseRelease(right, Qt::LeftButton, {}, onText + QPoint(60, 0));
                QTest::qWait(100);
                QCOMPARE(f.onScreen().size(), 2);
                QCOMPARE(f.onScreen()[1].pageIndex, 0);
                QCOMPARE(status->leftText(), label);
                screen->selectionHost().clearSelectionIfActive();
            }
            // One spread back shows other pages, named as they are.
            f.press(Qt::Key_Left);
            QVERIFY(f.settled());
            const QList<LayoutPage> back = f.onScreen();
            QVERIFY(!back.isEmpty());
            QVERIFY2(back.first().chapterIndex != shown.first().chapterIndex
                         || back.first().pageIndex != shown.first().pageIndex,
                     qPrintable(QStringLiteral("chapter %1: still page %2 of chapter %3")
                                    .arg(chapter)
                                    .arg(back.first().pageIndex + 1)
                                    .arg(back.first().chapterIndex)));
            QVERIFY(f.placeOnScreen());
            QCOMPARE(status->leftText(), f.expectedStatus());
        }
        QVERIFY(sawFirstPageOnTheRight);
    }

    // Saved for a person to look at when BRINDOVA_SCREENSHOT_DIR is set: the
    // spread that holds the one-page chapter, and a one-page book, in a light
    // and a dark theme.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        QDir().mkpath(dir);
        for (const AppThemeStyle style :
             {AppThemeStyle::cleanMinimal, AppThemeStyle::darkElegant}) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            const QString theme = AppThemeStyles::name(style);
            {
                Fixture f(QSize(1400, 900));
                QVERIFY(f.open(bookWithShortChapter()));
                EpubPageWindow &window = f.screen->pageWindow();
                auto showsInterlude = [&window] {
                    const int left = window.currentPageIndex() / 2 * 2;
                    for (int i = left; i < std::min(left + 2, int(window.pages().size())); ++i)
                        if (window.pages().at(i).chapterIndex == 1)
                            return true;
                    return false;
                };
                while (!showsInterlude()) {
                    const int before = window.currentPageIndex();
                    QTest::keyClick(f.screen->viewport(), Qt::Key_PageDown);
                    QTRY_VERIFY(window.currentPageIndex() != before);
                }
                QTest::qWait(300);
                QVERIFY(f.navigator.grab().save(QDir(dir).filePath(
                    QStringLiteral("spread-one-page-chapter-%1.png").arg(theme))));
            }
            {
                Fixture f(QSize(1400, 900));
                QVERIFY(f.open({QStringLiteral("<h1>Note</h1><p>A book of a single page.</p>")}));
                QTest::qWait(300);
                QVERIFY(f.navigator.grab().save(
                    QDir(dir).filePath(QStringLiteral("spread-one-page-book-%1.png").arg(theme))));
            }
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

QTEST_MAIN(TestEpubReaderKeysAndSpreads)
#include "tst_epub_reader_keys_and_spreads.moc"
