/*
 * Drives the remote EPUB catalog screen from outside, as a user would, and checks the texts,
 * tiles, query, server requests and stored books that result. Most tests store a server address in
 * the preferences, put the screen in a Navigator, wait until its page load ends, and then act
 * through widgets or the screen's own methods. The server is a real catalog over a folder of books
 * where content matters, or one with scripted replies where delays and failures matter. Opening a
 * book is replaced by a recorder, except in the shelf test, which goes through the main screen's
 * own hooks into the reader. Environment and container are made anew for each test, while the
 * catalog over the sample books and the temporary folder are shared by the whole run.
 */
#include "app/app_container.h"
#include "models/assistant_event.h"
#include "repositories/assistant_event_logger.h"
#include "screens/brindova_app.h"
#include "screens/library/book_list_model.h"
#include "screens/library/library_screen.h"
#include "screens/library/remote_epub/remote_epub_book_detail_screen.h"
#include "screens/library/remote_epub/remote_epub_catalog_screen.h"
#include "screens/library/remote_epub/remote_epub_filter_sheet.h"
#include "screens/library/remote_epub/remote_epub_widgets.h"
#include "screens/main_tab_screen.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "services/assistant_event_store.h"
#include "services/book_import_service.h"
#include "services/remote_epub_catalog_client.h"
#include "storage/data_repository.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/catalog_servers.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/storage_helper.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Gives an empty string when the label is missing, when it or a parent up to the window is hidden,
// and when its text is empty. A comparison with QString() therefore means "nothing to read here",
// not "the label is there and blank".
QString labelText(const QWidget *root, const QString &objectName)
{
    // Lets queued updates run first, so that the text read is the one the screen has settled on.
    QCoreApplication::processEvents();
    const auto *label = root->findChild<QLabel *>(objectName);
    return label && label->isVisibleTo(root->window()) ? label->text() : QString();
}

// Titles in the order of tiles(), which the sort test relies on.
QStringList tileTitles(const RemoteEpubCatalogScreen &screen)
{
    QStringList titles;
    for (RemoteEpubBookTile *tile : screen.tiles())
        titles.append(tile->card().title);
    return titles;
}

// Returns true at once if nothing is loading, so it must be called after the action that starts
// the load. False means that the time ran out, which callers turn into a failure with QVERIFY.
bool waitForLoad(RemoteEpubCatalogScreen &screen)
{
    if (!screen.isLoading())
        return true;
    // The spy is made before the event loop runs again, so an end that comes during the wait
    // cannot be missed. If the screen is loading again once the first end has arrived, as when a
    // newer query follows an older one, one more end is awaited, for up to 15 seconds.
    QSignalSpy ended(&screen, &RemoteEpubCatalogScreen::pageLoadEnded);
    return ended.wait(TestWait::kLimitMs) && (screen.isLoading() ? ended.wait(15000) : true);
}

// A reader showing pages with no layout running.
bool settled(EpubV3ReaderScreen *reader)
{
    // The null check lets callers pass the result of a failed qobject_cast straight in while they
    // poll for the reader to become the current screen.
    return reader && reader->bodyState() == EpubV3ReaderScreen::BodyState::pages
        && !reader->pageWindow().isRebuilding();
}

} // namespace

// QSKIP ends only the function it is written in, so this is a macro: the
// test itself stops when the sample catalog is not up.
#define REQUIRE_SAMPLE_CATALOG()                                                                   \
    do {                                                                                           \
        if (!m_corpusUp)                                                                           \
            QSKIP("The shared sample books are not beside this checkout");                         \
    } while (false)

// The slots whose names end in _data supply the rows for the test of the same name without that
// ending, which then runs once for each row. The members below are declared so that, even without
// cleanup(), the navigator would be destroyed before the container and the container before the
// environment.
class TestRemoteEpubCatalogScreen : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<Navigator> m_navigator;
    // TMPDIR points here during the run, so tests can look for leftover download files in a folder
    // that is their own.
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    // One server for the whole run, started in initTestCase(). Tests that need a server they can
    // stop, or a different set of books, start their own.
    CatalogBackend m_corpus;
    // Stays false when there are no sample books or the server did not start;
    // REQUIRE_SAMPLE_CATALOG then skips the test.
    bool m_corpusUp = false;
    // Books handed to the openBook hook, in order. It stays empty in the shelf test, which does
    // not use openScreen().
    QList<Book> m_opened;
    // The snackbar text at the moment each book was opened, one entry for each entry in m_opened,
    // and empty if no bar was up. It proves that the message was shown before the book opened,
    // which a look at the bar afterwards could not.
    QStringList m_messagesAtOpen;

    // Shows a catalog screen on the given server and returns while the first page may still be
    // loading, so callers follow it with waitForLoad() or check the loading state first. A second
    // call within a test would destroy the previous navigator.
    RemoteEpubCatalogScreen *openScreen(const QString &baseUrl, QSize size = QSize(900, 1000))
    {
        // Stored before the screen is built, so the address is in place whenever the screen comes
        // to read it.
        m_container->preferences().setString(RemoteEpubCatalogClient::kBaseUrlKey, baseUrl);
        auto *screen = new RemoteEpubCatalogScreen(*m_container);
        // Stands in for the reader. It captures this, which outlives the screen, and finishes
        // without suspending, so the book is already recorded when the screen carries on after the
        // call.
        screen->openBook = [this](QWidget *context, Book book) -> QCoro::Task<void> {
            Snackbar *bar = Snackbar::current(context);
            m_messagesAtOpen.append(bar ? bar->text() : QString());
            m_opened.append(book);
            co_return;
        };
        m_navigator = std::make_unique<Navigator>();
        m_navigator->replace(screen);
        m_navigator->resize(size);
        m_navigator->show();
        return screen;
    }

    // Sets the language in the container, which is discarded after the test, and the theme, which
    // is global and is put back by cleanup(). Call it before openScreen() so the screen is built
    // with both.
    void setLook(const QString &language, bool dark)
    {
        m_container->locale().setLocale(language);
        ActiveTheme::apply(dark ? AppTheme::darkThemeFor(AppThemeStyle::darkElegant)
                                : AppTheme::lightThemeFor(AppThemeStyle::warmScholarly));
    }

private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
        // Kept so that cleanupTestCase() can put it back after the run.
        m_oldTmp = qgetenv("TMPDIR");
        // Set before the server starts and before any download, so temporary files made later in
        // this process land in m_tmp.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        if (!TestPaths::corpusBooks().isEmpty())
            m_corpusUp = m_corpus.start(TestPaths::corpusDir());
    }

    // Runs once after the last test. The shared server is stopped while m_tmp still exists, since
    // that folder goes only with the test object.
    void cleanupTestCase()
    {
        m_corpus.stop();
        qputenv("TMPDIR", m_oldTmp);
    }

    // Runs before each test, and before each row of a test with data. The two records are cleared
    // here because they belong to the test object, which lives through the run; without that,
    // counts such as m_opened.size() would carry over.
    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_container = makeTestContainer(*m_env);
        m_opened.clear();
        m_messagesAtOpen.clear();
    }

    // The order matters: the screens were built on a reference to the container, and the container
    // on the environment, so each goes before what it refers to. The theme is set back last, so a
    // test that called setLook() does not affect the next one.
    void cleanup()
    {
        m_navigator.reset();
        m_container.reset();
        m_env.reset();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Walks one screen through listing, suggestions, an empty search, clearing and sorting. Each
    // step starts from the state the last one left, so the steps cannot be reordered freely.
    void browseSearchAndSort()
    {
        REQUIRE_SAMPLE_CATALOG();
        RemoteEpubCatalogScreen *screen = openScreen(m_corpus.baseUrl());
        // Has to come before waitForLoad(), which runs the event loop and lets the page arrive.
        QCOMPARE(screen->shownContent(), QStringLiteral("loading"));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
        const int total = int(TestPaths::corpusBooks().size());
        QCOMPARE(labelText(screen, QStringLiteral("catalogTotal")),
                 QStringLiteral("%1 books").arg(total));
        // Holds only while the sample books fit on one page, as the footer check below also
        // requires.
        QCOMPARE(screen->tiles().size(), total);
        QCOMPARE(labelText(screen, QStringLiteral("catalogFooter")),
                 QStringLiteral("No more books"));
        QCOMPARE(screen->appBar()->title(), QStringLiteral("Download EPUBs from Library"));

        // Suggestions come once typing pauses.
        screen->searchField()->setText(QStringLiteral("wa"));
        // Made after setText(), so it counts only the answers to the two calls below. They come
        // one straight after the other, as in quick typing, and must lead to a single change of
        // the suggestions, the one for "wa".
        QSignalSpy suggested(screen, &RemoteEpubCatalogScreen::suggestionsChanged);
        screen->onSearchChanged(QStringLiteral("w"));
        screen->onSearchChanged(QStringLiteral("wa"));
        QVERIFY(suggested.wait(TestWait::kLimitMs));
        QCOMPARE(suggested.size(), 1);
        QVERIFY(screen->suggestionBox()->isVisible());
        QCOMPARE(screen->suggestions().first().title, QStringLiteral("The Waste Land"));
        auto *entry = screen->suggestionBox()->findChild<QToolButton *>(
            QStringLiteral("catalogSuggestion"));
        QVERIFY(entry);
        // Choosing an entry closes the box and fills in the title before the search it starts has
        // been answered, so those two are checked before waiting.
        entry->click();
        QVERIFY(!screen->suggestionBox()->isVisible());
        QCOMPARE(screen->searchField()->text(), QStringLiteral("The Waste Land"));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(tileTitles(*screen), QStringList({QStringLiteral("The Waste Land")}));

        // The spaces around the text are cut off both in the field and in the search; those
        // between the words stay.
        screen->submitSearch(QStringLiteral("   nothing like this   "));
        QCOMPARE(screen->searchField()->text(), QStringLiteral("nothing like this"));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("empty"));
        QCOMPARE(labelText(screen, QStringLiteral("catalogEmpty")),
                 QStringLiteral("No matching books found"));

        // The close button clears the search and lists everything again.
        QAction *clear
            = screen->searchField()->findChild<QAction *>(QStringLiteral("catalogSearchClear"));
        QVERIFY(clear && clear->isVisible());
        clear->trigger();
        QVERIFY(waitForLoad(*screen));
        // A cleared search is no search text at all, not an empty text.
        QCOMPARE(screen->query().q, std::nullopt);
        QCOMPARE(screen->tiles().size(), total);

        screen->findChild<QPushButton *>(QStringLiteral("sort_title"))->click();
        QCOMPARE(screen->query().sort, QStringLiteral("title"));
        QVERIFY(waitForLoad(*screen));
        // Folded to one case before comparing, because QString compares by character code: "Zebra"
        // would sort before "apple", as Z is 90 and a is 97, while the catalog's title order is
        // expected to ignore case.
        QStringList titles = tileTitles(*screen);
        for (QString &title : titles)
            title = title.toCaseFolded();
        QVERIFY(std::is_sorted(titles.begin(), titles.end()));
        grabTo(*m_navigator, QStringLiteral("catalog_browser_title_sort_en.png"));
    }

    // Sixty links to one book make three pages of 24, 24 and 12. The window is kept small so that
    // a page does not fit into it and scrolling is needed to get further.
    void pagesWhileScrolling()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QTemporaryDir folder;
        if (makeLinkedCatalogFolder(folder, TestPaths::corpusBook(QStringLiteral("wasteland.epub")),
                                    60)
                .isEmpty())
            QSKIP("links cannot be made here");
        // Declared after the folder, so it is destroyed first and does not outlive the files it
        // serves.
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        RemoteEpubCatalogScreen *screen = openScreen(backend.baseUrl(), QSize(700, 800));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->tiles().size(), 24);
        // While more pages remain, the footer shows no closing text.
        QCOMPARE(labelText(screen, QStringLiteral("catalogFooter")), QString());
        QScrollBar *bar = screen->scrollArea()->verticalScrollBar();
        // Each scroll to the end brings the next page (the layout may ask
        // for one more on its own while the end is still near).
        for (int round = 0; round < 5 && screen->tiles().size() < 60; ++round) {
            // The count before the scroll is what the check below compares with. waitForLoad() may
            // return before the scroll has started a load, so the growth itself is polled for.
            const qsizetype before = screen->tiles().size();
            bar->setValue(bar->maximum());
            QVERIFY(waitForLoad(*screen));
            QTRY_VERIFY(screen->tiles().size() > before);
            // Pages arrive whole: the count may be 24, 48 or 60. The last is no multiple of 24 (60
            // % 24 is 12), hence the second condition.
            QCOMPARE(screen->tiles().size() % 24 == 0 || screen->tiles().size() == 60, true);
        }
        QCOMPARE(screen->tiles().size(), 60);
        QCOMPARE(screen->page()->page, qint64(3));
        QCOMPARE(labelText(screen, QStringLiteral("catalogFooter")),
                 QStringLiteral("No more books"));
        // Scrolling to the end again after the last page must not ask for a fourth. The short wait
        // gives a wrongly started request the time to show up.
        bar->setValue(bar->maximum());
        QTest::qWait(100);
        QVERIFY(!screen->isLoading());
    }

    // The empty-search text is checked in both languages, while the book titles stay the same.
    void pickedSuggestionFindsItsBook_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("emptyText");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("No matching books found");
        QTest::newRow("zh") << QStringLiteral("zh") << QStringLiteral("没有找到匹配的书籍");
    }

    void pickedSuggestionFindsItsBook()
    {
        QFETCH(QString, language);
        QFETCH(QString, emptyText);
        BRINDOVA_REQUIRE_CORPUS();
        // Copies of one book: the catalog tells them apart by numbers.
        QTemporaryDir folder;
        // Thirty copies are more than one page of 24, so the copy looked for need not be on the
        // first page and the search has to find it.
        if (makeLinkedCatalogFolder(folder, TestPaths::corpusBook(QStringLiteral("wasteland.epub")),
                                    30)
                .isEmpty())
            QSKIP("links cannot be made here");
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        // Before the screen is built, so its texts are made in the language of this row.
        setLook(language, false);
        RemoteEpubCatalogScreen *screen = openScreen(backend.baseUrl(), QSize(700, 800));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->tiles().size(), 24);
        // The open bracket is deliberate: "(3" also fits "(30)", so several suggestions may come
        // back and the right one must be picked by its full title.
        screen->searchField()->setText(QStringLiteral("waste land (3"));
        QSignalSpy suggested(screen, &RemoteEpubCatalogScreen::suggestionsChanged);
        screen->onSearchChanged(screen->searchField()->text());
        QVERIFY(suggested.wait(TestWait::kLimitMs));
        QToolButton *picked = nullptr;
        for (auto *entry : screen->suggestionBox()->findChildren<QToolButton *>(
                 QStringLiteral("catalogSuggestion"))) {
            // An entry holds the title, a line break and further text. Matching up to the line
            // break accepts "The Waste Land (3)" and rejects "The Waste Land (30)".
            if (entry->text().startsWith(QLatin1String("The Waste Land (3)\n")))
                picked = entry;
        }
        QVERIFY(picked);
        picked->click();
        QVERIFY(waitForLoad(*screen));
        // Only asks that the book be among the results, and prints the titles found if it is not.
        QVERIFY2(tileTitles(*screen).contains(QStringLiteral("The Waste Land (3)")),
                 qPrintable(tileTitles(*screen).join(QLatin1Char('|'))));

        // After a long list, a search that finds nothing says so where it
        // can be seen.
        screen->submitSearch(QString());
        QVERIFY(waitForLoad(*screen));
        QVERIFY(screen->tiles().size() >= 24);
        // There are only thirty copies, so number 99 matches none.
        screen->submitSearch(QStringLiteral("The Waste Land (99)"));
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("empty"));
        QCOMPARE(labelText(screen, QStringLiteral("catalogEmpty")), emptyText);
        const auto *empty = screen->findChild<QLabel *>(QStringLiteral("catalogEmpty"));
        QWidget *viewport = screen->scrollArea()->viewport();
        // Where the layouts put it once every pending layout has run (a
        // check while they are pending would see the old places).
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The centre of the message, measured in the visible part of the scroll area. It must lie
        // below the top edge and in the upper half: in a view 600 high, between 1 and 299. A
        // message placed below a long list, or left scrolled off the top, fails this.
        const QPoint message = empty->mapTo(viewport, empty->rect().center());
        QVERIFY2(message.y() > 0 && message.y() < viewport->height() / 2,
                 qPrintable(QStringLiteral("the message is at %1 in a view %2 high")
                                .arg(message.y())
                                .arg(viewport->height())));
        grabTo(*m_navigator, QStringLiteral("catalog_empty_search_%1.png").arg(language));
    }

    // Changes the query twice while the first page is still on its way. The screen must end with
    // both changes applied, and with two requests in all: the first one and one for the final
    // query, none for the state in between.
    void newestQueryWins()
    {
        CatalogFaultServer server;
        CatalogFaultServer::Reply slow = CatalogFaultServer::json(
            R"({"items":[{"id":"1","title":"One"}],"page":1,"total":1,"total_pages":1})");
        // Holds the first reply back long enough for both changes below to be made while it is
        // outstanding.
        slow.headerDelayMs = 400;
        server.set("/api/books", slow);
        RemoteEpubCatalogScreen *screen = openScreen(server.baseUrl());
        QVERIFY(screen->isLoading());
        // Typed and sorted while the first page still loads.
        screen->submitSearch(QStringLiteral("whale"));
        screen->changeSort(QStringLiteral("audience"));
        // Both conditions are needed: the second request is counted before its reply is in, and
        // the screen may stop loading only after that.
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount("/api/books") == 2 && !screen->isLoading(),
                                 TestWait::kLimitMs);
        QCOMPARE(screen->query().q, std::optional<QString>(QStringLiteral("whale")));
        QCOMPARE(screen->query().sort, QStringLiteral("audience"));
        // Compares the whole address, so a search text or sort order lost on the way, or a page
        // number other than 1, would show.
        QCOMPARE(server.targets().last(),
                 QByteArray("/api/books?q=whale&sort=audience&page=1&page_size=24"));
        QCOMPARE(screen->searchField()->text(), QStringLiteral("whale"));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
    }

    // Takes one screen from a failed first load to a list by way of the retry button, then lets a
    // refresh fail. The two failures differ in outcome: without a list the error takes the whole
    // screen, with one it does not.
    void errorAndRetry()
    {
        CatalogFaultServer server;
        server.set("/api/books", CatalogFaultServer::json("broken", 503));
        RemoteEpubCatalogScreen *screen = openScreen(server.baseUrl());
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("error"));
        QCOMPARE(labelText(screen, QStringLiteral("catalogErrorText")),
                 QStringLiteral("Failed to load the catalog. Please try again later."));
        // The scripted reply is replaced while the screen stays open, so the retry asks the same
        // address and gets a list.
        server.set("/api/books",
                   CatalogFaultServer::json(
                       R"({"items":[{"id":"1","title":"One"}],"total":1,"total_pages":0})"));
        screen->findChild<QPushButton *>(QStringLiteral("catalogRetry"))->click();
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
        // "total_pages" 0: nothing more to ask for.
        QCOMPARE(labelText(screen, QStringLiteral("catalogFooter")),
                 QStringLiteral("No more books"));
        // A failed refresh with a list on screen keeps the list.
        server.set("/api/books", CatalogFaultServer::json("broken", 503));
        screen->findChild<QToolButton *>(QStringLiteral("catalogRefresh"))->click();
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
    }

    // Only the language varies; the expected button text is chosen inside the test.
    void stoppedServer_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    // The server is started just to obtain an address and stopped again before the screen opens,
    // so the connection itself fails. errorAndRetry() covers the other case, a server that answers
    // with an error.
    void stoppedServer()
    {
        QFETCH(QString, language);
        BRINDOVA_REQUIRE_CORPUS();
        CatalogBackend backend;
        QVERIFY(backend.start(TestPaths::corpusDir()));
        const QString address = backend.baseUrl();
        backend.stop();
        m_container->locale().setLocale(language);
        RemoteEpubCatalogScreen *screen = openScreen(address);
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("error"));
        QCOMPARE(screen->findChild<QPushButton *>(QStringLiteral("catalogRetry"))->text(),
                 language == QLatin1String("en") ? QStringLiteral("Retry")
                                                 : QStringLiteral("重试"));
        grabTo(*m_navigator, QStringLiteral("catalog_error_%1.png").arg(language));
    }

    // The service goes down while its list is on screen: a refresh says so
    // and keeps the list.
    void refreshWithTheServiceDown_data()
    {
        // The message expected in the snackbar, which is the only place this failure is shown,
        // since the list stays.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("en") << QStringLiteral(
            "en") << QStringLiteral("Failed to load the catalog. Please try again later.");
        QTest::newRow("zh") << QStringLiteral("zh") << QStringLiteral("资源库加载失败，请稍后重试");
    }

    void refreshWithTheServiceDown()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        BRINDOVA_REQUIRE_CORPUS();
        // A catalog of one book starts quickly.
        QTemporaryDir folder;
        // Copied into a folder of its own; a failed copy stops the test here instead of leaving an
        // empty catalog.
        QVERIFY(QFile::copy(TestPaths::corpusBook(QStringLiteral("trees.epub")),
                            folder.filePath(QStringLiteral("trees.epub"))));
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        m_container->locale().setLocale(language);
        RemoteEpubCatalogScreen *screen = openScreen(backend.baseUrl());
        QVERIFY(waitForLoad(*screen));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
        // Kept for the comparison after the failed refresh. It must not be zero, or an emptied
        // list would pass as a kept one.
        const qsizetype shown = screen->tiles().size();
        QVERIFY(shown > 0);
        backend.stop();

        // In place before the click, so the end of this very refresh is awaited even if it comes
        // quickly.
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::pageLoadEnded);
        screen->findChild<QToolButton *>(QStringLiteral("catalogRefresh"))->click();
        QVERIFY(ended.wait(TestWait::kLimitMs));
        QCOMPARE(screen->shownContent(), QStringLiteral("list"));
        QCOMPARE(screen->tiles().size(), shown);
        QVERIFY(Snackbar::current(screen));
        QCOMPARE(Snackbar::current(screen)->text(), message);
        grabTo(*m_navigator, QStringLiteral("catalog_refresh_failed_%1.png").arg(language));
    }

    // The dialog is replaced by a function that returns a prepared answer, so this covers what the
    // screen does with the answer. The dialog itself is tested in filterSheet().
    void filters()
    {
        REQUIRE_SAMPLE_CATALOG();
        RemoteEpubCatalogScreen *screen = openScreen(m_corpus.baseUrl());
        QVERIFY(waitForLoad(*screen));
        // The facets may arrive later than the first page, so they are waited for separately.
        // Without them, the check that they were handed to the dialog would fail.
        QTRY_VERIFY(screen->facets().has_value());
        std::optional<RemoteEpubCatalogFacets> offered;
        // Writes through a reference to a local variable, which is sound because the call is
        // awaited within this function and the hook is replaced further down.
        screen->askFilters = [&offered](QWidget *, RemoteEpubCatalogQuery query,
                                        std::optional<RemoteEpubCatalogFacets> facets)
            -> QCoro::Task<std::optional<RemoteEpubCatalogQuery>> {
            offered = facets;
            // The page number 5 is there on purpose: new filters give a new list, so the screen
            // must begin at page 1 whatever number the answer carries.
            co_return query.copyWith({.language = QStringLiteral("ja"), .page = 5});
        };
        awaitTask(screen->openFilterSheet());
        QVERIFY(offered.has_value());
        QCOMPARE(screen->query().page, 1);
        QVERIFY(waitForLoad(*screen));
        // One book among the samples is listed under "ja".
        QCOMPARE(screen->tiles().size(), 1);
        QVERIFY(screen->activeFilters()->isVisible());
        QCOMPARE(labelText(screen, QStringLiteral("activeFilterChip")), QStringLiteral("ja"));
        // Clearing takes effect on the query at once, while the full list comes back only with the
        // load that follows.
        screen->findChild<QToolButton *>(QStringLiteral("clearFiltersChip"))->click();
        QVERIFY(!screen->query().hasFilters());
        QVERIFY(waitForLoad(*screen));
        QVERIFY(!screen->activeFilters()->isVisible());
        QCOMPARE(screen->tiles().size(), int(TestPaths::corpusBooks().size()));

        // Dismissed: nothing changes.
        screen->askFilters
            = [](QWidget *, RemoteEpubCatalogQuery, std::optional<RemoteEpubCatalogFacets>)
            -> QCoro::Task<std::optional<RemoteEpubCatalogQuery>> {
            co_return std::nullopt;
        };
        // An answer of nothing means the dialog was dismissed. The query must equal this copy and
        // no load may start, or dismissing would fetch the list again.
        const RemoteEpubCatalogQuery before = screen->query();
        awaitTask(screen->openFilterSheet());
        QCOMPARE(screen->query(), before);
        QVERIFY(!screen->isLoading());
    }

    // Works on the dialog without a screen or a server: first on an object that is never shown, by
    // clicking its chips, then through ask(), which shows one and returns the choice.
    void filterSheet()
    {
        RemoteEpubCatalogFacets facets;
        // Forty tags with counts from 40 down to 1, more than the sheet offers.
        for (int i = 0; i < 40; ++i)
            facets.tags.append({QStringLiteral("t%1").arg(i), 40 - i});
        facets.languages = {{QStringLiteral("en"), 9}, {QStringLiteral("ja"), 1}};
        RemoteEpubCatalogQuery query;
        query.q = QStringLiteral("keep");
        query.language = QStringLiteral("en");
        RemoteEpubFilterSheet sheet(query, facets, m_container->l10n());
        // The tags are cut to 32 and both languages are kept, which makes 34 chips.
        QCOMPARE(sheet.chips().size(), 32 + 2);
        QToolButton *ja = nullptr;
        QToolButton *en = nullptr;
        // A chip shows the value and its number of books, so "ja 1" is the language ja with one
        // book.
        for (QToolButton *chip : sheet.chips()) {
            if (chip->text() == QLatin1String("ja 1"))
                ja = chip;
            if (chip->text() == QLatin1String("en 9"))
                en = chip;
        }
        QVERIFY(ja && en);
        QVERIFY(en->isChecked());
        // Within a group one choice replaces the other: picking ja releases en. Picking ja again
        // takes the choice back, leaving no language at all.
        ja->click();
        QCOMPARE(sheet.draft().language, std::optional<QString>(QStringLiteral("ja")));
        QVERIFY(!en->isChecked());
        ja->click();
        QCOMPARE(sheet.draft().language, std::nullopt);
        // Sets a second filter besides the language, so that clearing is tried with more than one
        // in the draft. The search text is not a filter and has to survive.
        ja->click();
        sheet.chips().first()->click();
        sheet.findChild<QPushButton *>(QStringLiteral("filterSheetClear"))->click();
        QVERIFY(!sheet.draft().hasFilters());
        QCOMPARE(sheet.draft().q, query.q);

        // Confirm returns the draft; any other way out returns nothing.
        whenShown<RemoteEpubFilterSheet>([](RemoteEpubFilterSheet *shown) {
            for (QToolButton *chip : shown->chips()) {
                if (chip->text() == QLatin1String("ja 1"))
                    chip->click();
            }
            shown->findChild<QPushButton *>(QStringLiteral("filterSheetConfirm"))->click();
        });
        // The action for the shown sheet was registered above, before this call, because nothing
        // after it runs until the sheet has been answered.
        const auto confirmed
            = awaitTask(RemoteEpubFilterSheet::ask(nullptr, query, facets, m_container->l10n()));
        QVERIFY(confirmed);
        QCOMPARE(confirmed->language, std::optional<QString>(QStringLiteral("ja")));
        // A chip is clicked before leaving, so the draft differs from the query. The result must
        // still be nothing, which shows that changes are dropped unless confirmed.
        whenShown<RemoteEpubFilterSheet>([](RemoteEpubFilterSheet *shown) {
            shown->chips().last()->click();
            shown->reject();
        });
        QCOMPARE(awaitTask(RemoteEpubFilterSheet::ask(nullptr, query, facets, m_container->l10n())),
                 std::nullopt);
    }

    // Downloads the same book twice. The first time it is added and opened; the second time the
    // stored one is found and opened, with a different message and no new entry.
    void downloadOpensThenFindsAgain()
    {
        REQUIRE_SAMPLE_CATALOG();
        RemoteEpubCatalogScreen *screen = openScreen(m_corpus.baseUrl());
        QVERIFY(waitForLoad(*screen));
        // Counts the notices that tell other screens to read the shelf again; adding one book must
        // give exactly one.
        QSignalSpy refreshed(&m_container->booksRefresh(), &BooksRefreshNotifier::changed);
        RemoteEpubBookTile *tile = nullptr;
        for (RemoteEpubBookTile *candidate : screen->tiles()) {
            if (candidate->card().title == QLatin1String("Trees"))
                tile = candidate;
        }
        QVERIFY(tile);
        // A copy, used to ask about this download by its id and to request it again directly.
        const RemoteEpubBookCard card = tile->card();
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::downloadEnded);
        tile->downloadButton()->click();
        // Checked straight after the click, with no wait: the book is marked and its button
        // disabled before the download has had time to finish, which is what stops a second press.
        QVERIFY(screen->isDownloading(card.id));
        QVERIFY(!tile->downloadButton()->isEnabled());
        // A second press while it runs does nothing.
        awaitTask(screen->downloadBook(card));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, TestWait::kLimitMs);
        // One opening although the download was requested twice.
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_messagesAtOpen.last(), QStringLiteral("Downloaded to shelf"));
        QCOMPARE(m_opened.first().title, QStringLiteral("Trees"));
        QVERIFY(m_opened.first().isStored());
        QCOMPARE(refreshed.size(), 1);
        // The mark and the disabled button must go once the download ends, or the second round
        // could not start.
        QVERIFY(!screen->isDownloading(card.id));
        QVERIFY(tile->downloadButton()->isEnabled());

        tile->downloadButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, TestWait::kLimitMs);
        QCOMPARE(m_opened.size(), 2);
        // The same id shows that it is the stored book that opens, not a new entry with the same
        // title.
        QCOMPARE(m_opened.last().id, m_opened.first().id);
        QCOMPARE(m_messagesAtOpen.last(), QStringLiteral("This book is already on your shelf"));
        QCOMPARE(awaitTask(m_container->repository().getAllBooks()).size(), 1);
        const QList<AssistantEvent> events
            = m_container->assistantEventLogger().store().loadRecentEvents(10);
        // One event for each finished download, with none for the press that was ignored. The
        // later one comes last and carries the duplicate mark.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.last().metadata.value(QStringLiteral("duplicate")).toBool(), true);
        QCOMPARE(events.last().metadata.value(QStringLiteral("source")).toString(),
                 QStringLiteral("remote_epub_catalog"));
    }

    // A book whose bytes are on the shelf already (here imported from a
    // file before) is not added a second time: the one there opens.
    void downloadOfABookOnTheShelfOpensIt()
    {
        BRINDOVA_REQUIRE_CORPUS();
        const QString source = TestPaths::corpusBook(QStringLiteral("trees.epub"));
        // A catalog of this one book starts quickly.
        QTemporaryDir folder;
        QVERIFY(QFile::copy(source, folder.filePath(QStringLiteral("trees.epub"))));
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        // Puts the book on the shelf by way of a file import, so nothing recorded about it comes
        // from the catalog. Only its contents can show that the download is the same book.
        Book mine = awaitTask(BookImportService::buildImportedBook(QStringLiteral("epub"), source,
                                                                   QStringLiteral("trees.epub")));
        awaitTask(m_container->repository().saveBook(mine));
        // The stored id is needed below to recognise the book that opens.
        QVERIFY(mine.isStored());

        RemoteEpubCatalogScreen *screen = openScreen(backend.baseUrl());
        QVERIFY(waitForLoad(*screen));
        RemoteEpubBookTile *tile = nullptr;
        for (RemoteEpubBookTile *candidate : screen->tiles()) {
            if (candidate->card().title == QLatin1String("Trees"))
                tile = candidate;
        }
        QVERIFY(tile);
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::downloadEnded);
        tile->downloadButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, TestWait::kLimitMs);
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened.first().id, mine.id);
        QCOMPARE(m_messagesAtOpen.last(), QStringLiteral("This book is already on your shelf"));
        const QList<Book> books = awaitTask(m_container->repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        // Just one file in the library folder: the downloaded copy was not kept beside the
        // imported one.
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files).size(), 1);
        // The temporary download file has to be gone as well. The folder is shared by the run, so
        // a file left behind by an earlier test would also be found here.
        QCOMPARE(QDir(m_tmp.path()).entryList({QStringLiteral("remote_epub_*")}, QDir::Files),
                 QStringList());
    }

    // Downloaded from the catalog and read on in the catalog's reader, the
    // book opens from the shelf at the place that reader stored, although
    // the shelf listed it when it came in (with no place yet); reading there
    // keeps the place instead of writing the start of the book over it.
    void shelfOpensADownloadedBookAtItsPlace()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QTemporaryDir folder;
        QVERIFY(QFile::copy(TestPaths::corpusBook(QStringLiteral("wasteland.epub")),
                            folder.filePath(QStringLiteral("wasteland.epub"))));
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        // Set by hand, since this test does not go through openScreen(); the screen is built by
        // the shelf's hook instead, and books open in the real reader.
        m_container->preferences().setString(RemoteEpubCatalogClient::kBaseUrlKey,
                                             backend.baseUrl());
        // The Library tab as the main screen builds it, with its own hooks:
        // the catalog it opens and the reader router behind both.
        auto *shelf = qobject_cast<LibraryScreen *>(
            MainTabScreen::createTabScreen(AppTabIndexNotifier::kLibrary, *m_container));
        QVERIFY(shelf);
        m_navigator = std::make_unique<Navigator>();
        m_navigator->replace(shelf);
        m_navigator->resize(600, 800);
        m_navigator->show();
        QVERIFY(shelf->hooks().openCatalog);
        shelf->hooks().openCatalog(shelf);
        RemoteEpubCatalogScreen *catalog = nullptr;
        // The hook may show the catalog only after the event loop has run, so the current screen
        // is polled. The assignment inside the condition keeps the pointer from the last try.
        QTRY_VERIFY(
            (catalog = qobject_cast<RemoteEpubCatalogScreen *>(m_navigator->currentScreen())));
        QVERIFY(waitForLoad(*catalog));
        QCOMPARE(catalog->tiles().size(), 1);
        catalog->tiles().first()->downloadButton()->click();
        EpubV3ReaderScreen *reader = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            settled(reader = qobject_cast<EpubV3ReaderScreen *>(m_navigator->currentScreen())),
            TestWait::kLimitMs);
        // The key for reading the book back from storage later, and for checking that the shelf
        // opens this same book.
        const qint64 id = reader->book().id;
        QVERIFY(id >= 1);
        // The shelf has listed the new book, as it was when it came in.
        QTRY_COMPARE(shelf->model().rowCount(), 1);
        // This is the outdated copy the test is about: the shelf's row has no place stored, and
        // opening from it must still lead to the later one.
        QVERIFY(!shelf->model().bookAt(0)->epubCfi);

        // Each turn waits for the layout to finish, so that no key press falls into a rebuild.
        // Moving several pages on makes a wrong return to the start of the book plain to see.
        for (int turn = 0; turn < 4; ++turn) {
            QTest::keyClick(reader->viewport(), Qt::Key_PageDown);
            QTRY_VERIFY(settled(reader));
        }
        QTRY_VERIFY(reader->currentDisplayIndex() >= 3);
        // Three views of the same place, all taken before leaving the reader: the chapter, the
        // offset in its text, and the page number shown. Each is compared after reopening.
        const int chapter = reader->pageWindow().currentChapterIndex();
        const int offset = reader->pageWindow().currentCharOffset();
        const int shown = reader->currentDisplayIndex();
        m_navigator->pop();
        QTRY_COMPARE(m_navigator->currentScreen(), static_cast<QWidget *>(catalog));
        std::optional<QString> place;
        // The place may reach storage only after the reader has closed, so the book is read again
        // until it has one. A book that is not found counts as one without a place.
        QTRY_VERIFY_WITH_TIMEOUT(
            (place = awaitTask(m_container->repository().getBookById(id)).value_or(Book()).epubCfi),
            TestWait::kLimitMs);
        m_navigator->pop();
        QTRY_COMPARE(m_navigator->currentScreen(), static_cast<QWidget *>(shelf));
        QCOMPARE(shelf->model().rowCount(), 1);

        // Opened from the shelf as a reader opens it: a click on the book.
        QListView *view
            = shelf->shownBody() == QLatin1String("grid") ? shelf->gridView() : shelf->listView();
        QTRY_VERIFY(view->isVisible());
        // The rectangle is in the coordinates of the view's viewport, which is why the click below
        // is sent there and not to the view itself.
        const QRect cell = view->visualRect(shelf->model().index(0));
        QVERIFY(cell.isValid());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        EpubV3ReaderScreen *again = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            settled(again = qobject_cast<EpubV3ReaderScreen *>(m_navigator->currentScreen())),
            TestWait::kLimitMs);
        QCOMPARE(again->book().id, id);
        // The reader was given the stored place, not the empty one from the shelf's row.
        QCOMPARE(again->book().epubCfi, place);
        QTRY_VERIFY(settled(again) && again->currentDisplayIndex() == shown);
        QCOMPARE(again->pageWindow().currentChapterIndex(), chapter);
        // The same page number alone could hide a shift in the text, so the page must also contain
        // the offset that was current before.
        QVERIFY(EpubPageWindow::pageHoldsOffset(
            again->pageWindow().pages().at(again->pageWindow().currentPageIndex()), offset));
        // Reading there (a page on and back) stores that place again.
        QTest::keyClick(again->viewport(), Qt::Key_PageDown);
        // One page on and one back, each waited for, so the reader has really moved and ends on
        // the page it started from.
        QTRY_VERIFY(settled(again) && again->currentDisplayIndex() == shown + 1);
        QTest::keyClick(again->viewport(), Qt::Key_PageUp);
        QTRY_VERIFY(settled(again) && again->currentDisplayIndex() == shown);
        m_navigator->pop();
        QTRY_COMPARE(m_navigator->currentScreen(), static_cast<QWidget *>(shelf));
        QTRY_COMPARE(awaitTask(m_container->repository().getBookById(id)).value_or(Book()).epubCfi,
                     place);
    }

    // Only the list of books has a scripted reply, so the list loads and the download then fails.
    // The failure must be reported, the book must be free for another try, and nothing may be
    // opened.
    void downloadFailure()
    {
        CatalogFaultServer server;
        server.set("/api/books",
                   CatalogFaultServer::json(
                       R"({"items":[{"id":"1","title":"One"}],"total":1,"total_pages":1})"));
        RemoteEpubCatalogScreen *screen = openScreen(server.baseUrl());
        QVERIFY(waitForLoad(*screen));
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::downloadEnded);
        screen->tiles().first()->downloadButton()->click();
        QVERIFY(ended.wait(TestWait::kLimitMs));
        QCOMPARE(Snackbar::current(screen)->text(),
                 QStringLiteral("Download or import failed. Please try again later."));
        QVERIFY(!screen->isDownloading(QStringLiteral("1")));
        QVERIFY(m_opened.isEmpty());
    }

    void downloadOfABookWithoutChaptersIsRefused_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        // Plain literals fit here because QTest stores them as QString, the type of both columns.
        QTest::newRow("English")
            << "en"
            << "Not a readable EPUB book: Pictures (it has no chapter the reader can show)";
        QTest::newRow("Chinese") << "zh"
                                 << "无法阅读的 EPUB 图书：Pictures（书中没有阅读器能显示的章节）";
    }

    // A downloaded book whose spine holds only a picture and an SVG page is
    // refused with that reason, in the interface language and under its
    // title, rather than with a "try again later"; nothing of it is kept.
    void downloadOfABookWithoutChaptersIsRefused()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        // Set before the download, so the reason for the refusal is put together in the language
        // of the row.
        setLook(language, false);
        CatalogFaultServer server;
        server.set("/api/books",
                   CatalogFaultServer::json(
                       R"({"items":[{"id":"1","title":"Pictures"}],"total":1,"total_pages":1})"));
        CatalogFaultServer::Reply book;
        // A complete EPUB, so the transfer itself succeeds and the refusal comes from examining
        // the book.
        book.body = EpubFixture::withoutChapters(QStringLiteral("Pictures")).toBytes();
        server.set("/ebook/download/epub", book);
        RemoteEpubCatalogScreen *screen = openScreen(server.baseUrl());
        QVERIFY(waitForLoad(*screen));
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::downloadEnded);
        screen->tiles().first()->downloadButton()->click();
        QVERIFY(ended.wait(TestWait::kLimitMs));
        QCOMPARE(Snackbar::current(screen)->text(), message);
        QVERIFY(m_opened.isEmpty());
        // Neither an entry on the shelf, nor a file in the library folder, nor a temporary
        // download may remain after the refusal.
        QVERIFY(awaitTask(m_container->repository().getAllBooks()).isEmpty());
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(m_tmp.path()).entryList({QStringLiteral("remote_epub_*")}, QDir::Files),
                 QStringList());
    }

    // Goes from the list into the detail screen, waits for its preview, and downloads from there.
    // The end of that download is signalled by the list screen, so that one must stay alive
    // beneath the detail screen.
    void detailFromTheList()
    {
        REQUIRE_SAMPLE_CATALOG();
        RemoteEpubCatalogScreen *screen = openScreen(m_corpus.baseUrl());
        QVERIFY(waitForLoad(*screen));
        screen->submitSearch(QStringLiteral("Moby"));
        QVERIFY(waitForLoad(*screen));
        RemoteEpubBookTile *tile = screen->tiles().first();
        // A click on the tile away from its top left corner, at 100 across and 20 down, opens the
        // details. The new screen must be the current one right after the click, as there is no
        // polling here.
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(100, 20));
        auto *detail = qobject_cast<RemoteEpubBookDetailScreen *>(m_navigator->currentScreen());
        QVERIFY(detail);
        // The preview may have finished already, and waiting for a signal that has been sent would
        // then run into the time limit.
        if (!detail->isPreviewLoaded()) {
            QSignalSpy done(detail, &RemoteEpubBookDetailScreen::previewFinished);
            QVERIFY(done.wait(TestWait::kLimitMs));
        }
        QVERIFY(!detail->findChildren<TocNodeView *>().isEmpty());
        QVERIFY(detail->findChildren<TocNodeView *>().size() >= 24);
        QVERIFY(!labelText(detail, QStringLiteral("chapterText")).isEmpty());
        QCOMPARE(detail->downloadButton()->text(), QStringLiteral("Download to Shelf"));
        // Watches the catalog screen, not the detail screen that holds the button.
        QSignalSpy ended(screen, &RemoteEpubCatalogScreen::downloadEnded);
        detail->downloadButton()->click();
        QVERIFY(ended.wait(TestWait::kLimitMs));
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened.first().title, QStringLiteral("Moby-Dick"));
    }

    // Both languages in both themes, four rows that give three pictures each.
    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("dark");
        QTest::newRow("en light") << QStringLiteral("en") << false;
        QTest::newRow("zh light") << QStringLiteral("zh") << false;
        QTest::newRow("en dark") << QStringLiteral("en") << true;
        QTest::newRow("zh dark") << QStringLiteral("zh") << true;
    }

    void screenshots()
    {
        QFETCH(QString, language);
        QFETCH(bool, dark);
        REQUIRE_SAMPLE_CATALOG();
        // Without a folder to put them in, the pictures would be of no use, so the slow steps are
        // left out.
        if (qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        setLook(language, dark);
        // Keeps the rows from overwriting each other's pictures, for example "zh_dark" in
        // catalog_browser_zh_dark.png.
        const QString suffix
            = language + (dark ? QStringLiteral("_dark") : QStringLiteral("_light"));
        RemoteEpubCatalogScreen *screen = openScreen(m_corpus.baseUrl(), QSize(820, 1000));
        QVERIFY(waitForLoad(*screen));
        QTRY_VERIFY(screen->facets().has_value());
        // Answers the filter dialog with a language, so that the first picture shows an active
        // filter.
        screen->askFilters
            = [](QWidget *, RemoteEpubCatalogQuery query, std::optional<RemoteEpubCatalogFacets>)
            -> QCoro::Task<std::optional<RemoteEpubCatalogQuery>> {
            co_return query.copyWith({.language = QStringLiteral("en")});
        };
        awaitTask(screen->openFilterSheet());
        QVERIFY(waitForLoad(*screen));
        // The field is filled for the picture, and the call below asks for the suggestions that
        // belong to it.
        screen->searchField()->setText(QStringLiteral("t"));
        QSignalSpy suggested(screen, &RemoteEpubCatalogScreen::suggestionsChanged);
        screen->onSearchChanged(QStringLiteral("t"));
        QVERIFY(suggested.wait(TestWait::kLimitMs));
        grabTo(*m_navigator, QStringLiteral("catalog_browser_%1.png").arg(suffix));

        // A separate sheet, shown without waiting for an answer so it can be captured. It has the
        // navigator as parent but lives on the stack; that works because it is destroyed at the
        // end of this function, before cleanup() destroys the navigator.
        RemoteEpubFilterSheet sheet(screen->query(), screen->facets(), m_container->l10n(),
                                    m_navigator.get());
        sheet.show();
        grabTo(sheet, QStringLiteral("catalog_filter_sheet_%1.png").arg(suffix));
        sheet.close();

        screen->submitSearch(QStringLiteral("Children"));
        QVERIFY(waitForLoad(*screen));
        // Opened by a direct call, since the click on a tile is already tested in
        // detailFromTheList().
        screen->openDetail(screen->tiles().first()->card());
        auto *detail = qobject_cast<RemoteEpubBookDetailScreen *>(m_navigator->currentScreen());
        QVERIFY(detail);
        if (!detail->isPreviewLoaded()) {
            QSignalSpy done(detail, &RemoteEpubBookDetailScreen::previewFinished);
            QVERIFY(done.wait(TestWait::kLimitMs));
        }
        grabTo(*m_navigator, QStringLiteral("catalog_detail_%1.png").arg(suffix));
    }
};

// Supplies main() with a QApplication, as the tests use widgets. The moc file is included after it
// because a class with Q_OBJECT that is defined in a source file needs its generated code in that
// same file.
QTEST_MAIN(TestRemoteEpubCatalogScreen)
#include "tst_remote_epub_catalog_screen.moc"
