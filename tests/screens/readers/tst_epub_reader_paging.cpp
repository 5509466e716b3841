// The paginated reading screen as a reader uses it: the bars and their
// buttons, the tap zones, keys, drags and page turns across chapter ends with
// each turn effect, and spreads.

#include "app/app_container.h"
#include "epub_v3/progress/reader_navigation_rules.h"
#include "epub_v3/progress/reading_progress.h"
#include "epub_v3/selection/selection_host.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "storage/preference_store.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

Book corpusBook(const QString &file)
{
    Book book;
    book.id = 5;
    book.title = QFileInfo(file).completeBaseName();
    book.format = QStringLiteral("epub");
    book.filePath = TestPaths::corpusBook(file);
    return book;
}

struct Fixture
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    QWidget *root = new QWidget;
    EpubV3ReaderScreen *screen = nullptr;
    std::optional<QCoro::Task<QVariant>> pushed;

    explicit Fixture(QSize size, const QString &effect = QStringLiteral("standard"))
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, effect);
        navigator.replace(root);
        navigator.resize(size);
        navigator.show();
    }
    ~Fixture()
    {
        if (navigator.currentScreen() != root)
            navigator.pop();
    }

    EpubV3ReaderScreen *open(const QString &file, std::optional<double> progress = std::nullopt)
    {
        screen = new EpubV3ReaderScreen(container, {corpusBook(file), progress, std::nullopt, {}});
        pushed.emplace(navigator.push(screen));
        return screen;
    }

    bool waitForPages() const
    {
        return QTest::qWaitFor(
            [this] {
                return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                       && !screen->pageWindow().isRebuilding();
            },
            TestWait::kLimitMs);
    }

    // Small books: waits until every chapter is in the window, so that no
    // chapter coming in shifts the page indexes during the test.
    bool waitForWholeBook() const
    {
        return QTest::qWaitFor(
            [this] {
                const ChapterPageStore *store = window().pageStore();
                for (int i = 0; i < screen->chapters().size(); ++i)
                    if (!store || !store->isChapterCached(i))
                        return false;
                return window().loadedChapterIndexes().size() == screen->chapters().size();
            },
            TestWait::kLimitMs);
    }

    int lastChapterWithPages() const
    {
        for (int i = int(screen->chapters().size()) - 1; i >= 0; --i)
            if (!window().pageStore()->pagesForChapter(i).isEmpty())
                return i;
        return -1;
    }

    EpubPageWindow &window() const { return screen->pageWindow(); }
    const LayoutPage &current() const { return window().pages().at(window().currentPageIndex()); }

    // Waits until no chapter switch or turn is running.
    void settle() const
    {
        QTest::qWait(20);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->viewport()->turnOverlay()->isPlaying(), TestWait::kLimitMs);
    }

    // A click in the body at x (window coordinates; the body spans the window).
    void tapAt(double x) const
    {
        V3PagedViewport *viewport = screen->viewport();
        const QPoint inViewport(int(x), viewport->height() / 2);
        QWidget *target = viewport->childAt(inViewport);
        if (!target)
            target = viewport;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(viewport, inViewport));
    }
};

} // namespace

class TestEpubReaderPaging : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    // The top bar's buttons and the status line follow the screen's state.
    void chromeFollowsTheState()
    {
        Fixture f(QSize(800, 1000));
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("trees.epub"));
        EpubReaderTopActions *actions = screen->topActions();
        // While the book is parsing: no search and no read-aloud, but the
        // settings open; no contents before there is a parsed book.
        QVERIFY(!actions->search()->isEnabled());
        QVERIFY(!actions->readAloud()->isEnabled());
        QVERIFY(actions->settings()->isEnabled());
        QVERIFY(actions->toc()->isHidden());
        QVERIFY(actions->debug()->isHidden());
        QSignalSpy settings(screen, &EpubV3ReaderScreen::settingsRequested);
        actions->settings()->click();
        QCOMPARE(settings.size(), 1);
        QVERIFY(!screen->statusLine()->isContentShown());

        QVERIFY(f.waitForPages());
        // The book's progress is known once every chapter is in.
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        QVERIFY(actions->search()->isEnabled());
        QVERIFY(actions->readAloud()->isEnabled());
        QCOMPARE(actions->toc()->isHidden(), screen->parsedEpub()->toc.isEmpty());
        QVERIFY(actions->debug()->isHidden());
        QCOMPARE(screen->appBar()->title(), screen->parsedEpub()->title);
        QCOMPARE(actions->readAloud()->toolTip(), QStringLiteral("Listen"));
        QVERIFY(!actions->search()->property("materialIconColor").value<QColor>().isValid());

        ReaderStatusLine *status = screen->statusLine();
        QVERIFY(status->isVisible() && status->isContentShown());
        QCOMPARE(status->leftText(), screen->currentChapterLabel() + QStringLiteral(" · ") + QStringLiteral("Page 1"));
        QCOMPARE(status->rightText(), ReaderNavigation::progressText(screen->currentProgress()));
        QVERIFY(status->rightText().endsWith(QLatin1Char('%')));

        // Other features tell the bars what they do.
        screen->setSearchQueryActive(true);
        QVERIFY(actions->search()->property("materialIconColor").value<QColor>().isValid());
        screen->setReadAloudActive(true);
        QCOMPARE(actions->readAloud()->toolTip(), QStringLiteral("Stop Reading"));
        screen->setReadAloudActive(false);
        QCOMPARE(actions->readAloud()->toolTip(), QStringLiteral("Listen"));

        // The status line moves with the page.
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        QTRY_COMPARE(status->leftText(), screen->currentChapterLabel() + QStringLiteral(" · ")
                                             + screen->pageStatusLabel());
        QCOMPARE(status->rightText(), ReaderNavigation::progressText(screen->currentProgress()));
    }

    void debugButtonOnlyInDeveloperMode()
    {
        Fixture f(QSize(800, 1000));
        f.container.preferences().setBool(V3ReadingPrefs::kDevModeKey, true);
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("trees.epub"));
        QVERIFY(f.waitForPages());
        QVERIFY(!screen->topActions()->debug()->isHidden());
        QCOMPARE(screen->topActions()->debug()->toolTip(), QStringLiteral("调试信息"));
        QSignalSpy debug(screen, &EpubV3ReaderScreen::debugRequested);
        screen->topActions()->debug()->click();
        QCOMPARE(debug.size(), 1);
    }

    // On a window 1000 wide: x < 300 turns back, x > 700 forward, the band
    // between shows or hides the bars; a shown selection is only cleared.
    void tapZones()
    {
        Fixture f(QSize(1000, 1300));
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("wasteland.epub"), 0.5);
        QVERIFY(f.waitForPages());
        QVERIFY(f.waitForWholeBook());
        QVERIFY(!screen->viewport()->isSpread());
        const int start = f.window().currentPageIndex();
        QVERIFY(start > 0);

        f.tapAt(701);
        QCOMPARE(f.window().currentPageIndex(), start + 1);
        f.settle();
        f.tapAt(299);
        QCOMPARE(f.window().currentPageIndex(), start);
        f.settle();
        QVERIFY(screen->showChrome());
        f.tapAt(300);
        QVERIFY(!screen->showChrome());
        QVERIFY(screen->appBar()->isHidden());
        QVERIFY(screen->statusLine()->isHidden());
        QCOMPARE(f.window().currentPageIndex(), start);
        f.tapAt(700);
        QVERIFY(screen->showChrome());
        QVERIFY(!screen->appBar()->isHidden());
        QVERIFY(!screen->statusLine()->isHidden());
        QVERIFY(f.waitForPages()); // the body changed size: laid out again
        QVERIFY(f.waitForWholeBook());
        const int here = f.window().currentPageIndex();

        // A selection on the page: the tap removes it and does nothing else;
        // meanwhile a drag cannot turn the page.
        SelectionHostController &selection = screen->selectionHost();
        int cleared = 0;
        QObject owner;
        selection.registerClearSelection(&owner, [&] {
            ++cleared;
            selection.setHasSelection(false);
        });
        selection.setHasSelection(true);
        QVERIFY(!screen->viewport()->swipeEnabled());
        f.tapAt(900);
        QCOMPARE(cleared, 1);
        QCOMPARE(f.window().currentPageIndex(), here);
        QVERIFY(screen->showChrome());
        QVERIFY(screen->viewport()->swipeEnabled());
        f.tapAt(900);
        QCOMPARE(f.window().currentPageIndex(), here + 1);
    }

    // Next from a chapter's last page shows the next chapter's first page,
    // previous from there the chapter's last page again, with every effect.
    void nextAndPreviousCrossChapterEnds_data()
    {
        QTest::addColumn<QString>("effect");
        QTest::newRow("off") << QStringLiteral("off");
        QTest::newRow("standard") << QStringLiteral("standard");
        QTest::newRow("physical") << QStringLiteral("physical");
    }
    void nextAndPreviousCrossChapterEnds()
    {
        QFETCH(QString, effect);
        Fixture f(QSize(700, 1000), effect);
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("trees.epub"));
        QVERIFY(f.waitForPages());
        QCOMPARE(screen->usePhysicalPageTurn(), effect == QLatin1String("physical"));
        QCOMPARE(f.current().chapterIndex, 0);
        QTest::keyClick(screen->viewport(), Qt::Key_End);
        f.settle();
        const LayoutPage last = f.current();
        QCOMPARE(last.pageIndex + 1, int(f.window().pageStore()->pagesForChapter(last.chapterIndex).size()));

        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        QTRY_VERIFY(f.current().chapterIndex > last.chapterIndex);
        QCOMPARE(f.current().pageIndex, 0);
        QCOMPARE(f.window().currentChapterIndex(), f.current().chapterIndex);
        QCOMPARE(screen->viewport()->turnOverlay()->isPlaying(), effect != QLatin1String("off"));
        QCOMPARE(screen->viewport()->turnOverlay()->view()->effect(),
                 PageTurnView::effectFromName(effect));
        f.settle();

        QTest::keyClick(screen->viewport(), Qt::Key_Left);
        QTRY_COMPARE(f.current().chapterIndex, last.chapterIndex);
        QCOMPARE(f.current().pageIndex, last.pageIndex);
        f.settle();

        // The book's first page: previous does nothing.
        QTest::keyClick(screen->viewport(), Qt::Key_Home, Qt::ControlModifier);
        QTRY_COMPARE(f.window().currentPageIndex(), 0);
        f.settle();
        QTest::keyClick(screen->viewport(), Qt::Key_Left);
        QTest::qWait(50);
        QCOMPARE(f.current().chapterIndex, 0);
        QCOMPARE(f.current().pageIndex, 0);
    }

    // Wider than tall: two pages side by side, turned two at a time; the
    // right page can be made current, and the status line names both pages.
    void spreadsPairPagesAndTurnByTwo()
    {
        Fixture f(QSize(1400, 900));
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("wasteland.epub"), 0.3);
        QVERIFY(f.waitForPages());
        QVERIFY(f.waitForWholeBook());
        QVERIFY(screen->isPaginatedSpread());
        QVERIFY(screen->viewport()->isSpread());
        QCOMPARE(screen->viewport()->pageViews().size(), 2);
        // The window pairs its pages so that the page opened begins its
        // spread (EpubPageWindow::spreadOffset).
        const auto display = [&f](int page) {
            return ReadingProgress::displayIndexFor(page, true, f.window().spreadOffset());
        };
        int index = f.window().currentPageIndex();
        QCOMPARE(ReadingProgress::spreadLeftPage(index, f.window().spreadOffset()), index);
        QCOMPARE(screen->currentDisplayIndex(), display(index));
        QCOMPARE(screen->viewport()->displayIndex(), display(index));

        QTest::keyClick(screen->viewport(), Qt::Key_PageDown);
        QCOMPARE(f.window().currentPageIndex(), index + 2);
        f.settle();
        index = f.window().currentPageIndex();
        QCOMPARE(ReadingProgress::spreadLeftPage(index, f.window().spreadOffset()), index);
        QVERIFY2(index + 1 < f.window().pages().size(),
                 qPrintable(QStringLiteral("page %1 of %2").arg(index).arg(f.window().pages().size())));
        const LayoutPage left = f.current();
        const LayoutPage right = f.window().pages().at(index + 1);
        if (right.chapterIndex == left.chapterIndex)
            QCOMPARE(screen->pageStatusLabel(),
                     QStringLiteral("Pages %1\u2013%2").arg(left.pageIndex + 1).arg(right.pageIndex + 1));

        // Pressing the right page makes it current; the spread stays.
        V3PageView *rightView = screen->viewport()->pageViews().at(1);
        const QPoint inRightZone = rightView->mapFrom(screen->viewport(), QPoint(1300, 400));
        QTest::mousePress(rightView, Qt::LeftButton, {}, inRightZone);
        QCOMPARE(f.window().currentPageIndex(), index + 1);
        QCOMPARE(screen->viewport()->displayIndex(), display(index));
        // The tap in the right zone then moves to the next spread.
        QTest::mouseRelease(rightView, Qt::LeftButton, {}, inRightZone);
        QCOMPARE(f.window().currentPageIndex(), index + 2);
        QCOMPARE(screen->viewport()->displayIndex(), display(index) + 1);
        f.settle();
        QTest::keyClick(screen->viewport(), Qt::Key_Space, Qt::ShiftModifier);
        QCOMPARE(f.window().currentPageIndex(), index);
    }

    // A drag turns the page under the pointer; a short one springs back.
    void dragTurnsThePage_data()
    {
        QTest::addColumn<QString>("effect");
        QTest::newRow("off") << QStringLiteral("off");
        QTest::newRow("standard") << QStringLiteral("standard");
        QTest::newRow("physical") << QStringLiteral("physical");
    }
    void dragTurnsThePage()
    {
        QFETCH(QString, effect);
        Fixture f(QSize(700, 1000), effect);
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("wasteland.epub"), 0.4);
        QVERIFY(f.waitForPages());
        QVERIFY(f.waitForWholeBook());
        const int start = f.window().currentPageIndex();
        V3PageView *page = screen->viewport()->pageViews().first();
        auto drag = [&](int fromX, int toX) {
            QTest::mousePress(page, Qt::LeftButton, {}, QPoint(fromX, 500));
            const int step = toX > fromX ? 20 : -20;
            for (int x = fromX; step > 0 ? x < toX : x > toX; x += step)
                QTest::mouseMove(page, QPoint(x, 500));
            QTest::mouseMove(page, QPoint(toX, 500));
            QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(toX, 500));
        };
        drag(600, 560);
        f.settle();
        QCOMPARE(f.window().currentPageIndex(), start);
        QVERIFY(screen->showChrome()); // a drag is no tap

        drag(600, 200);
        QTRY_COMPARE(f.window().currentPageIndex(), start + 1);
        f.settle();
        // From the margin: a drag that starts on the text selects it.
        drag(30, 500);
        QTRY_COMPARE(f.window().currentPageIndex(), start);
        f.settle();
        QCOMPARE(screen->progressSaver().pending()->chapterIndex, f.current().chapterIndex);
        QCOMPARE(screen->progressSaver().pending()->charOffset, f.current().startOffset);
    }

    // Home and End keep to the chapter; with Ctrl they reach the book's ends,
    // where the progress reads 100 %.
    void keysReachChapterAndBookEdges()
    {
        Fixture f(QSize(700, 1000), QStringLiteral("off"));
        EpubV3ReaderScreen *screen = f.open(QStringLiteral("trees.epub"));
        QVERIFY(f.waitForPages());
        QVERIFY(f.waitForWholeBook());
        QTest::keyClick(screen->viewport(), Qt::Key_End, Qt::ControlModifier);
        QTRY_COMPARE(f.current().chapterIndex, f.lastChapterWithPages());
        const int lastChapterPages =
            int(f.window().pageStore()->pagesForChapter(f.current().chapterIndex).size());
        QCOMPARE(f.current().pageIndex, lastChapterPages - 1);
        QCOMPARE(screen->currentProgress(), 1.0);
        QCOMPARE(screen->statusLine()->rightText(), QStringLiteral("100.0%"));
        // Next on the book's last page stays there.
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        QTest::qWait(50);
        QCOMPARE(screen->currentProgress(), 1.0);

        QTest::keyClick(screen->viewport(), Qt::Key_Home);
        QCOMPARE(f.current().pageIndex, 0);
        QVERIFY(screen->currentProgress() < 1.0);
        QTest::keyClick(screen->viewport(), Qt::Key_End);
        QCOMPARE(f.current().pageIndex, lastChapterPages - 1);
    }

    // The paged view as a reader sees it, saved for a person to look at when
    // BRINDOVA_SCREENSHOT_DIR is set: bars shown, a spread, and a page curl
    // following the pointer.
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        QDir().mkpath(dir);
        auto save = [&](Fixture &f, const QString &name) {
            QTest::qWait(300); // pictures decode off the UI thread
            QVERIFY(f.navigator.grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
        };
        {
            Fixture f(QSize(900, 1100), QStringLiteral("physical"));
            EpubV3ReaderScreen *screen = f.open(QStringLiteral("moby-dick.epub"), 0.3);
            QVERIFY(f.waitForPages());
            save(f, QStringLiteral("paged-bars"));
            V3PageView *page = screen->viewport()->pageViews().first();
            QTest::mousePress(page, Qt::LeftButton, {}, QPoint(860, 900));
            int frame = 0;
            for (int x = 840; x >= 60; x -= 20) {
                QTest::mouseMove(page, QPoint(x, 900 - (860 - x) / 6));
                if (x == 700 || x == 520 || x == 340 || x == 160)
                    save(f, QStringLiteral("curl-%1").arg(++frame));
            }
            QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(60, 780));
            f.settle();
            save(f, QStringLiteral("paged-after-curl"));
        }
        {
            Fixture f(QSize(1400, 900), QStringLiteral("physical"));
            EpubV3ReaderScreen *screen = f.open(QStringLiteral("moby-dick.epub"), 0.3);
            QVERIFY(f.waitForPages());
            QVERIFY(screen->viewport()->isSpread());
            // The neighbouring chapters come in, so the spread under the curl is whole.
            QTRY_VERIFY_WITH_TIMEOUT(f.window().loadedChapterIndexes().size() > 2, TestWait::kLimitMs);
            f.settle();
            save(f, QStringLiteral("spread"));

            V3PageView *page = screen->viewport()->pageViews().last();
            QTest::mousePress(page, Qt::LeftButton, {}, QPoint(660, 780));
            for (int x = 640; x >= 100; x -= 20)
                QTest::mouseMove(page, QPoint(x, 760));
            save(f, QStringLiteral("spread-curl"));
            QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(100, 760));
            f.settle();
            screen->setPageTurnAnimation(QStringLiteral("standard"));
            QTest::mousePress(page, Qt::LeftButton, {}, QPoint(600, 500));
            for (int x = 580; x >= 300; x -= 20)
                QTest::mouseMove(page, QPoint(x, 500));
            save(f, QStringLiteral("spread-standard"));
            QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(300, 500));
            f.settle();
            QTest::keyClick(screen->viewport(), Qt::Key_Space);
            f.settle();
            f.tapAt(700);
            QVERIFY(f.waitForPages());
            save(f, QStringLiteral("spread-bars-hidden"));
        }
    }
};

QTEST_MAIN(TestEpubReaderPaging)
#include "tst_epub_reader_paging.moc"
