/*
 * Runs PdfReaderScreen on real PDF files and checks which page it opens at, when it stores the
 * reading position, and how its zones, page list and error path behave. Tests start from
 * storedBook(), which writes the file and saves the record; most then wait for documentReady
 * before touching pages. Results are read back from the session's store, not from the Book the
 * test holds. Pages and the document load through the event loop, so many checks poll instead of
 * comparing once.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/pdf_reader_screen.h"
#include "screens/readers/reader_page_drawer.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "utils/storage_helper.h"
#include "widgets/navigator.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QSignalSpy>
#include <QToolButton>

namespace {

// Writes a PDF of `pages` pages into the library folder; returns the
// stored name.
QString writePdf(int pages, const QString &name = QStringLiteral("book.pdf"))
{
    ReaderFixtures::writePdf(StorageHelper::getLibraryPath() + QLatin1Char('/') + name, pages);
    return name;
}

} // namespace

class TestPdfReaderScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // Runs before each test and each data row, so no stored position carries over from one to the
    // next.
    void init()
    {
        m_session = std::make_unique<ReaderFixtures::Session>();
        m_container = &m_session->container();
    }

    // The test's local screens are already destroyed here, so none outlives the container it was
    // given.
    void cleanup() { m_session.reset(); }

    void opensAtTheStoredOrJumpedPage_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<qint64>("storedPage");
        QTest::addColumn<double>("jump"); // -1: none
        QTest::addColumn<int>("expectedPage");
        // Stored pages count from 1, and 0 stands for a book not opened yet, which still opens at
        // page 1.
        QTest::newRow("never read") << 10 << qint64(0) << -1.0 << 1;
        QTest::newRow("stored page 12") << 20 << qint64(12) << -1.0 << 12;
        // A jump of 0 is a real target: it beats the stored page 5 and opens page 1.
        QTest::newRow("jump 0") << 10 << qint64(5) << 0.0 << 1;
        QTest::newRow("jump 1") << 10 << qint64(5) << 1.0 << 10;
        QTest::newRow("jump 0.5 of 45") << 45 << qint64(5) << 0.5 << 23;
    }
    void opensAtTheStoredOrJumpedPage()
    {
        QFETCH(int, pages);
        QFETCH(qint64, storedPage);
        QFETCH(double, jump);
        QFETCH(int, expectedPage);
        Book book = storedBook(pages);
        book.currentPage = storedPage;
        // Any negative value becomes "no jump", while 0.0 stays a jump to the start.
        const auto jumpTo = jump < 0 ? std::nullopt : std::optional<double>(jump);
        PdfReaderScreen screen(*m_container, book, jumpTo);
        screen.resize(480, 720);
        screen.show();
        // wait() needs a signal emitted after the spy exists, so this relies on documentReady
        // arriving from the event loop and not from within show().
        QSignalSpy ready(&screen, &PdfReaderScreen::documentReady);
        QVERIFY(ready.wait(TestWait::kLimitMs));
        QCOMPARE(screen.totalPages(), pages);
        QTRY_COMPARE(screen.currentPage(), expectedPage);
        // The Qt navigator counts pages from 0 and the screen from 1, so stored page 12 is 11
        // here.
        QTRY_COMPARE(screen.view()->pageNavigator()->currentPage(), expectedPage - 1);
        QCOMPARE(screen.pageIndicatorText(), QStringLiteral("%1 / %2").arg(expectedPage).arg(pages));
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("pdfPageIndicator"))->text(),
                 screen.pageIndicatorText());
    }

    void debouncedSaveThenSaveOnLeave()
    {
        Book book = storedBook(10);
        Navigator navigator;
        navigator.resize(480, 720);
        // Gives the navigator a bottom screen, so that leaving the reader has something to return
        // to and the depth ends at 1.
        navigator.replace(new QWidget);
        navigator.show();
        auto *screen = new PdfReaderScreen(*m_container, book);
        // Turns null when the screen is deleted, which lets the test see the deletion without
        // touching a dead pointer.
        QPointer<PdfReaderScreen> guard(screen);
        int saves = 0;
        const ReaderChrome::BookSaver real = ReaderChrome::repositorySaver(*m_container);
        // Counts the calls and still performs the real save, so both the number of saves and the
        // stored values can be checked.
        screen->setBookSaver([&saves, real](Book &b) {
            ++saves;
            return real(b);
        });
        auto pushed = navigator.push(screen);
        QSignalSpy ready(screen, &PdfReaderScreen::documentReady);
        QVERIFY(ready.wait(TestWait::kLimitMs));
        QCOMPARE(screen->pageIndicatorText(), QStringLiteral("1 / 10"));

        QSignalSpy home(&m_container->assistantHomeRefresh(),
                        &AssistantHomeRefreshNotifier::changed);
        // Quick page turns store once, 2 s after the last one, without the
        // assistant-home signal.
        screen->nextPage();
        QTRY_COMPARE(screen->currentPage(), 2);
        // Shorter than the save delay, so the first turn's save is still pending when the second
        // turn comes and has to be put off by it.
        QTest::qWait(600);
        QElapsedTimer sinceLastTurn;
        // Started before the turn, so the measured time can't come out shorter than the real wait.
        // With a delay of 2000 ms the limit below is 1900 ms; a timer still running from the first
        // turn would fire after about 1400 ms and fail it.
        sinceLastTurn.start();
        screen->nextPage();
        QTRY_COMPARE(screen->currentPage(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(saves, 1, TestWait::kLimitMs);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(sinceLastTurn.elapsed() >= PdfReaderScreen::kSaveDelayMs * 95 / 100,
                 qPrintable(QString::number(sinceLastTurn.elapsed())));
        // The counter rises before the real save runs, so the stored page may lag behind it and is
        // polled.
        QTRY_COMPARE(storedPage(book.id), qint64(3));
        // Progress is the page number over the page count: 3 / 10.
        QCOMPARE(storedProgress(book.id), 0.3);
        // Leaves time for a second save, which would show the two turns were not merged.
        QTest::qWait(300);
        QCOMPARE(saves, 1);
        QCOMPARE(home.count(), 0);

        // Leaving stores at once, raises the signal and pops the screen.
        screen->goToPage(10);
        QTRY_COMPARE(screen->currentPage(), 10);
        // The turn to page 10 has a debounced save pending as well, yet leaving must bring the
        // count to 2 and not 3.
        awaitTask(screen->leave());
        QCOMPARE(saves, 2);
        QCOMPARE(navigator.depth(), 1);
        // Polled because the deletion may come after leave() has finished.
        QTRY_VERIFY(!guard);
        QCOMPARE(storedPage(book.id), qint64(10));
        QCOMPARE(storedProgress(book.id), 1.0);
        const auto stored = awaitTask(m_container->repository().getBookById(book.id));
        QCOMPARE(stored->totalPages, qint64(10));
        QCOMPARE(home.count(), 1);
        // The debounce of the last turn died with the screen.
        QTest::qWait(PdfReaderScreen::kSaveDelayMs + 200);
        QCOMPARE(saves, 2);
    }

    void closingFlushesAPendingSave()
    {
        Book book = storedBook(10);
        auto screen = std::make_unique<PdfReaderScreen>(*m_container, book);
        screen->resize(480, 720);
        screen->show();
        QSignalSpy ready(screen.get(), &PdfReaderScreen::documentReady);
        QVERIFY(ready.wait(TestWait::kLimitMs));
        screen->goToPage(4);
        QTRY_COMPARE(screen->currentPage(), 4);
        // Gone before the debounce ran (the navigator deleting it).
        QSignalSpy home(&m_container->assistantHomeRefresh(),
                        &AssistantHomeRefreshNotifier::changed);
        screen.reset();
        // The write may finish after the destructor has returned, so the store is polled. Unlike
        // the debounced save, this one also raises the home signal.
        QTRY_COMPARE(storedPage(book.id), qint64(4));
        QCOMPARE(storedProgress(book.id), 0.4);
        QTRY_COMPARE(home.count(), 1);
    }

    void pendingJumpSavesNothing()
    {
        Book book = storedBook(10);
        book.currentPage = 7;
        book.progress = 0.7;
        // Page 7 and 0.7 differ from what a jump to 0.5 would give, so a save made by mistake
        // would be visible in the record.
        awaitTask(m_container->repository().saveBook(book));
        auto screen = std::make_unique<PdfReaderScreen>(*m_container, book, 0.5);
        QVERIFY(screen->isPendingJump());
        // While the jump is pending the page is -1, a value that must not reach the store.
        QCOMPARE(screen->currentPage(), -1);
        // Closed before the document reported any page.
        screen.reset();
        // Gives an unwanted save time to land before the record is read.
        QTest::qWait(100);
        QCOMPARE(storedPage(book.id), qint64(7));
        QCOMPARE(storedProgress(book.id), 0.7);
    }

    void landscapeZonesStopAtTheEnds()
    {
        Book book = storedBook(3);
        PdfReaderScreen screen(*m_container, book);
        screen.resize(1100, 700);
        screen.show();
        QSignalSpy ready(&screen, &PdfReaderScreen::documentReady);
        QVERIFY(ready.wait(TestWait::kLimitMs));
        QVERIFY(screen.isLandscape());
        auto *previous = screen.findChild<QToolButton *>(QStringLiteral("pdfPreviousZone"));
        auto *next = screen.findChild<QToolButton *>(QStringLiteral("pdfNextZone"));
        QVERIFY(previous->isVisible() && next->isVisible());
        QVERIFY(!screen.findChild<QWidget *>(QStringLiteral("pdfReaderTopBar"))->isVisible());
        // The window is 1100 wide, but the page area stays capped at 800.
        QVERIFY(screen.findChild<QWidget *>(QStringLiteral("pdfReaderBody"))->width() <= 800);

        // On page 1 the previous zone does nothing. The three clicks on the next zone then give 2,
        // 3 and again 3, the last page.
        QTest::mouseClick(previous, Qt::LeftButton);
        QCOMPARE(screen.currentPage(), 1);
        QTest::mouseClick(next, Qt::LeftButton);
        QTRY_COMPARE(screen.currentPage(), 2);
        QTest::mouseClick(next, Qt::LeftButton);
        QTRY_COMPARE(screen.currentPage(), 3);
        QTest::mouseClick(next, Qt::LeftButton);
        // Without this pause a late change past the end would go unnoticed, since the page already
        // reads 3.
        QTest::qWait(50);
        QCOMPARE(screen.currentPage(), 3);
        grabTo(screen, QStringLiteral("pdf_reader_landscape.png"));
    }

    void pageListJumps()
    {
        Book book = storedBook(45);
        PdfReaderScreen screen(*m_container, book);
        screen.resize(480, 720);
        screen.show();
        QVERIFY(!screen.findChild<QWidget *>(QStringLiteral("pdfReaderRail"))->isVisible());
        QCOMPARE(screen.pageIndicatorText(), QString());
        QSignalSpy ready(&screen, &PdfReaderScreen::documentReady);
        QVERIFY(ready.wait(TestWait::kLimitMs));
        QTest::mouseClick(screen.findChild<QToolButton *>(QStringLiteral("pdfPageListMenu")),
                          Qt::LeftButton);
        QVERIFY(screen.drawer()->isOpen());
        QListWidget *list = screen.drawer()->list();
        // The entries checked here fit a step of three pages plus the last page: 1, 4, 7 up to 43
        // make 15 entries, and 45 is the sixteenth.
        QCOMPARE(list->count(), 16);
        QCOMPARE(list->item(1)->text(), QStringLiteral("Page 4"));
        QCOMPARE(list->item(15)->text(), QStringLiteral("Page 45"));
        grabTo(screen, QStringLiteral("pdf_reader_drawer.png"));
        // The item has to be in view first, as visualItemRect() gives viewport coordinates. For
        // the same reason the click goes to the viewport and not to the list.
        list->scrollToItem(list->item(2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(2)).center());
        QVERIFY(!screen.drawer()->isOpen());
        QTRY_COMPARE(screen.currentPage(), 7);
        QCOMPARE(screen.pageIndicatorText(), QStringLiteral("7 / 45"));
        grabTo(screen, QStringLiteral("pdf_reader_portrait.png"));
    }

    void brokenFileShowsAnError()
    {
        const QString name = QStringLiteral("broken.pdf");
        QFile file(StorageHelper::getLibraryPath() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a pdf at all");
        file.close();
        Book book = storedBook(1);
        // Changes this copy alone; the saved record still names the valid file. The screen
        // therefore has to open the path of the Book it is given.
        book.filePath = name;
        PdfReaderScreen screen(*m_container, book);
        screen.resize(480, 720);
        screen.show();
        QSignalSpy failed(&screen, &PdfReaderScreen::documentFailed);
        QVERIFY(failed.wait(TestWait::kLimitMs));
        QVERIFY(failed.first().first().toString().startsWith(QStringLiteral("Could not open")));
        QCOMPARE(screen.totalPages(), 0);
    }

private:
    Book storedBook(int pages)
    {
        Book book;
        book.title = QStringLiteral("Field Notes");
        book.author = QStringLiteral("Tester");
        book.format = QStringLiteral("pdf");
        book.filePath = writePdf(pages);
        book.lastReadAt = Timestamp::now();
        // Must finish before the Book is returned, because callers look the record up by its id.
        awaitTask(m_container->repository().saveBook(book));
        return book;
    }

    qint64 storedPage(qint64 id) { return m_session->storedBook(id).currentPage; }
    double storedProgress(qint64 id) { return m_session->storedBook(id).progress; }

    std::unique_ptr<ReaderFixtures::Session> m_session;
    // Points into m_session, so it is valid from init() until cleanup().
    AppContainer *m_container = nullptr;
};

QTEST_MAIN(TestPdfReaderScreen)
#include "tst_pdf_reader_screen.moc"
