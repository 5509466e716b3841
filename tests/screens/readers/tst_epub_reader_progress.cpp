#include "app/app_container.h"
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_opening_policy.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QScopeGuard>
#include <QTest>

#include <cmath>

namespace {

QCoro::Task<void> openBook(QWidget *context, AppContainer &container, Book book)
{
    co_await openBookFrom(context, container, std::move(book), std::nullopt, std::nullopt);
}

// An English container with an open store, and moby-dick as a book not yet
// stored.
Book prepare(AppContainer &container)
{
    container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
    container.locale().setSystemLanguages({QStringLiteral("en-US")});
    awaitTask(container.repository().init());
    Book book;
    book.title = QStringLiteral("Moby Dick");
    book.format = QStringLiteral("epub");
    book.filePath = TestPaths::corpusBook(QStringLiteral("moby-dick.epub"));
    return book;
}

// Opens every book chapter first, whatever its size, with the rest of the
// book held back until released; puts the defaults back when it goes.
struct ChapterFirstOpening
{
    const qint64 defaultMinBytes = EpubOpeningPolicy::chapterFirstMinBytes();

    ChapterFirstOpening()
    {
        EpubOpeningPolicy::setChapterFirstMinBytes(0);
        EpubOpeningPolicy::setBackgroundLoadingHeld(true);
    }
    ~ChapterFirstOpening()
    {
        EpubOpeningPolicy::setChapterFirstMinBytes(defaultMinBytes);
        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
    }
    ChapterFirstOpening(const ChapterFirstOpening &) = delete;
    ChapterFirstOpening &operator=(const ChapterFirstOpening &) = delete;
};

// A paragraph of a few lines, the stuff of the crafted books below.
const QString kParagraph = QStringLiteral(
    "<p>The river ran slow and brown past the mill, and the miller's children counted "
    "the boats that went down to the sea each morning before the bell rang.</p>");

// A window with an empty first page that opens books in the reader and
// waits until the book's page shows.
struct ReaderStage
{
    explicit ReaderStage(AppContainer &owner)
        : container(owner)
    {
        navigator.replace(root);
        navigator.resize(700, 900);
        navigator.show();
    }

    EpubV3ReaderScreen *screen() const
    {
        return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
    }

    bool openAndWait(const Book &target)
    {
        auto opened = std::make_shared<QCoro::Task<void>>(openBook(root, container, target));
        return QTest::qWaitFor(
                   [&] {
                       return screen() && screen()->bodyState() == EpubV3ReaderScreen::BodyState::pages
                           && !screen()->pageWindow().isRebuilding();
                   },
                   TestWait::kLimitMs)
            && opened;
    }

    AppContainer &container;
    Navigator navigator;
    QWidget *root = new QWidget;
};

} // namespace

class TestEpubReaderProgress : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    // A page turned just before closing is stored, and reopening returns to it.
    void lastTurnIsStoredOnCloseAndRestored()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Book book = prepare(container);
        book.progress = 0.3;
        awaitTask(container.repository().saveBook(book));
        QVERIFY(book.id > 0);

        Navigator navigator;
        auto *root = new QWidget;
        navigator.replace(root);
        navigator.resize(700, 900);
        navigator.show();

        auto opened = openBook(root, container, book);
        auto screenOf = [&] { return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen()); };
        QTRY_VERIFY(screenOf());
        QVERIFY(QTest::qWaitFor(
            [&] { return screenOf()->bodyState() == EpubV3ReaderScreen::BodyState::pages; }, TestWait::kLimitMs));
        EpubV3ReaderScreen *screen = screenOf();
        const double opening = screen->currentProgress();
        QVERIFY2(opening > 0.25 && opening < 0.35, qPrintable(QString::number(opening)));
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        QVERIFY(screen->progressSaver().isPending());
        const int chapter = screen->pageWindow().currentChapterIndex();
        const int offset = screen->pageWindow().currentCharOffset();
        navigator.pop(); // well within the save delay
        QTRY_VERIFY(navigator.currentScreen() == root);

        std::optional<Book> stored;
        QTRY_VERIFY_WITH_TIMEOUT((stored = awaitTask(container.repository().getBookById(book.id)))
                                     && stored->epubCfi && !stored->epubCfi->isEmpty(),
                                 TestWait::kLimitMs);
        QVERIFY(stored->progress > 0.25 && stored->progress < 0.35);
        QVERIFY(stored->progress < 1);

        // Reopened from the stored record: the same chapter and offset.
        auto reopened = openBook(root, container, *stored);
        QTRY_VERIFY(screenOf());
        QVERIFY(QTest::qWaitFor(
            [&] { return screenOf()->bodyState() == EpubV3ReaderScreen::BodyState::pages; }, TestWait::kLimitMs));
        EpubPageWindow &window = screenOf()->pageWindow();
        QCOMPARE(window.currentChapterIndex(), chapter);
        const LayoutPage &shown = window.pages().at(window.currentPageIndex());
        QVERIFY(shown.startOffset <= offset && offset <= shown.endOffset);
        // The stored place is the page's start, which is also the previous
        // page's end: the page that starts there is shown, not the one before.
        QCOMPARE(shown.startOffset, offset);
        navigator.pop();
        QTRY_VERIFY(navigator.currentScreen() == root);
    }
    // An open book keeps one copy of its text, the blocks' runs: its chapters
    // hold no plain text and its text indexes no texts. The progress weights
    // and the stored place are still those of the whole text.
    void openBookKeepsOneCopyOfItsText()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Book book = prepare(container);
        book.progress = 0.4;
        awaitTask(container.repository().saveBook(book));

        Navigator navigator;
        auto *root = new QWidget;
        navigator.replace(root);
        navigator.resize(700, 900);
        navigator.show();
        auto opened = openBook(root, container, book);
        auto screenOf = [&] {
            return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
        };
        QTRY_VERIFY(screenOf());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return screenOf()->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && screenOf()->allChaptersReady() && !screenOf()->pageWindow().isRebuilding();
            },
            TestWait::kLimitMs));
        EpubV3ReaderScreen *screen = screenOf();

        // The same book read afresh, every text kept.
        const ParsedEpub parsed = EpubParser::parseSync(QStringLiteral("test"), book.filePath, {});
        QCOMPARE(screen->chapters().size(), parsed.chapters.size());
        QList<std::optional<ChapterTextIndex>> fullIndexes;
        int withText = 0;
        for (int i = 0; i < parsed.chapters.size(); ++i) {
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(parsed, parsed.chapters.at(i).href);
            QVERIFY(bytes);
            const NormalizedChapter fresh
                = ChapterXhtmlParser::parse(parsed.chapters.at(i).href, *bytes);
            fullIndexes.append(ChapterTextIndexer::build(*bytes));
            const std::optional<NormalizedChapter> &kept = screen->chapters().at(i);
            QVERIFY(kept);
            QVERIFY(kept->plainText.isEmpty());
            QCOMPARE(chapterLayoutText(kept->blocks), chapterLayoutText(fresh.blocks));
            QCOMPARE(screen->chapterTextLengths().at(i), int(fresh.plainText.size()));
            withText += fresh.plainText.isEmpty() ? 0 : 1;
            const std::optional<ChapterTextIndex> &index = screen->textIndexes().at(i);
            QVERIFY(index);
            QCOMPARE(index->entries().size(), fullIndexes.last()->entries().size());
            for (const TextNodeEntry &entry : index->entries())
                QVERIFY(entry.text.isEmpty());
        }
        QVERIFY(withText > 10);

        // A turned-to place is stored as the full index writes it.
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        const int chapter = screen->pageWindow().currentChapterIndex();
        const int offset = screen->pageWindow().currentCharOffset();
        navigator.pop();
        QTRY_VERIFY(navigator.currentScreen() == root);
        std::optional<Book> stored;
        QTRY_VERIFY_WITH_TIMEOUT((stored = awaitTask(container.repository().getBookById(book.id)))
                                     && stored->epubCfi && !stored->epubCfi->isEmpty(),
                                 TestWait::kLimitMs);
        QCOMPARE(*stored->epubCfi,
                 EpubCfiCodec::generate(parsed, *fullIndexes.at(chapter), {chapter, offset}));
        QVERIFY2(stored->progress > 0.35 && stored->progress < 0.45,
                 qPrintable(QString::number(stored->progress)));
    }

    void placeTurnedWhileChaptersLoadIsStored_data()
    {
        QTest::addColumn<bool>("loadingEndsWhileOpen");
        QTest::newRow("closed while loading") << false;
        QTest::newRow("loading ends while open") << true;
    }

    // In a book opened chapter first, a page turned before the other
    // chapters are in is stored with the location it has once they are, and
    // reopening returns to it; the progress follows exactly once they are in.
    void placeTurnedWhileChaptersLoadIsStored()
    {
        QFETCH(bool, loadingEndsWhileOpen);
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Book book = prepare(container);
        book.progress = 0.5;
        awaitTask(container.repository().saveBook(book));

        ReaderStage stage(container);
        Navigator &navigator = stage.navigator;
        QWidget *root = stage.root;
        auto screenOf = [&] { return stage.screen(); };
        auto openAndWait = [&](const Book &target) { return stage.openAndWait(target); };
        auto turn = [&](int pages) {
            for (int i = 0; i < pages; ++i)
                QTest::keyClick(screenOf()->viewport(), Qt::Key_Right);
        };
        auto close = [&] {
            navigator.pop();
            return QTest::qWaitFor([&] { return navigator.currentScreen() == root; }, TestWait::kLimitMs);
        };
        auto storedBook = [&] {
            return awaitTask(container.repository().getBookById(book.id));
        };

        // A place in the middle of the book, then the place two pages on,
        // both with the whole book loaded.
        QVERIFY(openAndWait(book));
        QVERIFY(screenOf()->allChaptersReady());
        turn(1);
        QVERIFY(close());
        std::optional<Book> start;
        QTRY_VERIFY_WITH_TIMEOUT(
            (start = storedBook()) && start->epubCfi && !start->epubCfi->isEmpty(), TestWait::kLimitMs);
        QVERIFY(openAndWait(*start));
        QVERIFY(QTest::qWaitFor([&] { return screenOf()->allChaptersReady(); }, TestWait::kLimitMs));
        turn(2);
        QVERIFY(close());
        std::optional<Book> loaded;
        QTRY_VERIFY_WITH_TIMEOUT(
            (loaded = storedBook()) && loaded->epubCfi && loaded->epubCfi != start->epubCfi, TestWait::kLimitMs);

        // The same two turns from the same stored place while only the
        // opening chapter is in.
        awaitTask(container.repository().saveBook(*start));
        QCOMPARE(storedBook()->epubCfi, start->epubCfi);
        const ChapterFirstOpening chapterFirst;
        QVERIFY(openAndWait(*start));
        EpubV3ReaderScreen *screen = screenOf();
        QVERIFY(!screen->allChaptersReady());
        const int chapter = screen->pageWindow().currentChapterIndex();
        turn(2);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        const int offset = screen->pageWindow().currentCharOffset();
        std::optional<Book> stored;
        if (loadingEndsWhileOpen) {
            QTRY_VERIFY_WITH_TIMEOUT((stored = storedBook()) && stored->epubCfi == loaded->epubCfi,
                                     TestWait::kLimitMs);
            QVERIFY(!screen->allChaptersReady());
            EpubOpeningPolicy::setBackgroundLoadingHeld(false);
            QTRY_VERIFY_WITH_TIMEOUT(screen->allChaptersReady(), TestWait::kLimitMs);
            QTRY_VERIFY_WITH_TIMEOUT(
                (stored = storedBook()) && stored->progress == loaded->progress, TestWait::kLimitMs);
            QVERIFY(close());
        } else {
            QVERIFY(screen->progressSaver().isPending());
            QVERIFY(close());
            QTRY_VERIFY_WITH_TIMEOUT((stored = storedBook()) && stored->epubCfi != start->epubCfi,
                                     TestWait::kLimitMs);
        }
        QVERIFY(stored);
        QCOMPARE(stored->epubCfi, loaded->epubCfi);
        QVERIFY2(stored->progress > 0.3 && stored->progress < 0.7,
                 qPrintable(QString::number(stored->progress)));

        // Reopened from the stored record, chapter first: the turned-to page.
        QVERIFY(openAndWait(*stored));
        EpubPageWindow &window = screenOf()->pageWindow();
        QCOMPARE(window.currentChapterIndex(), chapter);
        QCOMPARE(window.pages().at(window.currentPageIndex()).startOffset, offset);
        QVERIFY(close());
    }
    // A book well under a megabyte or two opened at a stored place in a
    // later chapter shows that chapter's page before the rest of the book is
    // read (held back here until the page is checked), and keeps it once
    // the rest comes.
    void smallBookOpensOnItsPlacesChapterFirst()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Book book = prepare(container);
        book.progress = 0.5;
        awaitTask(container.repository().saveBook(book));

        ReaderStage stage(container);
        Navigator &navigator = stage.navigator;
        QWidget *root = stage.root;
        auto screenOf = [&] { return stage.screen(); };
        auto openAndWait = [&](const Book &target) { return stage.openAndWait(target); };
        auto close = [&] {
            navigator.pop();
            return QTest::qWaitFor([&] { return navigator.currentScreen() == root; }, TestWait::kLimitMs);
        };

        // A progress alone needs the whole book; the page it finds is stored
        // as a location string once the page is turned.
        QVERIFY(openAndWait(book));
        QVERIFY(screenOf()->allChaptersReady());
        QTest::keyClick(screenOf()->viewport(), Qt::Key_Right);
        const int chapter = screenOf()->pageWindow().currentChapterIndex();
        const int offset = screenOf()->pageWindow().currentCharOffset();
        QVERIFY(chapter > 0);
        QVERIFY(close());
        std::optional<Book> stored;
        QTRY_VERIFY_WITH_TIMEOUT((stored = awaitTask(container.repository().getBookById(book.id)))
                                     && stored->epubCfi && !stored->epubCfi->isEmpty(),
                                 TestWait::kLimitMs);

        const auto release = qScopeGuard([] { EpubOpeningPolicy::setBackgroundLoadingHeld(false); });
        EpubOpeningPolicy::setBackgroundLoadingHeld(true);
        // Closed before the rest comes, it keeps its stored place and progress.
        QVERIFY(openAndWait(*stored));
        QVERIFY(!screenOf()->allChaptersReady());
        QVERIFY(close());
        const std::optional<Book> kept = awaitTask(container.repository().getBookById(book.id));
        QVERIFY(kept);
        QCOMPARE(kept->epubCfi, stored->epubCfi);
        QCOMPARE(kept->progress, stored->progress);

        QVERIFY(openAndWait(*stored));
        EpubV3ReaderScreen *screen = screenOf();
        QVERIFY2(!screen->allChaptersReady(), "the whole book was read before the first page");
        EpubPageWindow &window = screen->pageWindow();
        QCOMPARE(window.currentChapterIndex(), chapter);
        QCOMPARE(window.pages().at(window.currentPageIndex()).startOffset, offset);

        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        QVERIFY(QTest::qWaitFor([&] { return !window.isRebuilding(); }, TestWait::kLimitMs));
        QCOMPARE(window.currentChapterIndex(), chapter);
        QCOMPARE(window.pages().at(window.currentPageIndex()).startOffset, offset);
        QVERIFY(std::abs(screen->currentProgress() - stored->progress) < 0.01);
        QVERIFY(close());
    }

    // A book closed while only the chapter of its place was in stored an
    // estimated progress. Reopened, once the rest is in, the exact progress
    // of the place replaces it in the store without a page being turned.
    void estimatedProgressIsSettledOnReopening()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        prepare(container);
        // Two long chapters before the place's, two short ones after: the
        // estimate (each chapter still loading as long as the one that is
        // in) is far from the truth.
        const QString path = env.path(QStringLiteral("uneven.epub"));
        QVERIFY(EpubFixture::writeBook(path, QStringLiteral("Uneven"),
                                       {kParagraph.repeated(120), kParagraph.repeated(120),
                                        kParagraph.repeated(14), kParagraph, kParagraph}));
        const ParsedEpub parsed = EpubParser::parseSync(QStringLiteral("test"), path, {});
        const std::optional<QByteArray> placeBytes
            = EpubAssetResolver::loadBytesSync(parsed, parsed.chapters.at(2).href);
        QVERIFY(placeBytes);
        Book book;
        book.title = QStringLiteral("Uneven");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        book.epubCfi
            = EpubCfiCodec::generate(parsed, ChapterTextIndexer::build(*placeBytes), {2, 0});
        awaitTask(container.repository().saveBook(book));

        const ChapterFirstOpening chapterFirst;
        ReaderStage stage(container);
        auto close = [&] {
            stage.navigator.pop();
            return QTest::qWaitFor([&] { return stage.navigator.currentScreen() == stage.root; },
                                   TestWait::kLimitMs);
        };
        auto storedBook = [&] {
            return awaitTask(container.repository().getBookById(book.id));
        };

        // A page turned and the book closed while only chapter 2 is in.
        QVERIFY(stage.openAndWait(book));
        QVERIFY(!stage.screen()->allChaptersReady());
        QCOMPARE(stage.screen()->pageWindow().currentChapterIndex(), 2);
        QTest::keyClick(stage.screen()->viewport(), Qt::Key_Right);
        QCOMPARE(stage.screen()->pageWindow().currentChapterIndex(), 2);
        QVERIFY(close());
        std::optional<Book> estimated;
        QTRY_VERIFY_WITH_TIMEOUT((estimated = storedBook()) && estimated->epubCfi != book.epubCfi,
                                 TestWait::kLimitMs);

        // Reopened there; the rest comes while nothing is touched.
        QVERIFY(stage.openAndWait(*estimated));
        EpubV3ReaderScreen *screen = stage.screen();
        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
        QVERIFY(QTest::qWaitFor(
            [&] { return screen->allChaptersReady() && !screen->pageWindow().isRebuilding(); },
            TestWait::kLimitMs));
        const double exact = screen->currentProgress();
        QVERIFY2(exact - estimated->progress > 0.2,
                 qPrintable(
                     QStringLiteral("estimated %1, exact %2").arg(estimated->progress).arg(exact)));
        std::optional<Book> settled;
        QTRY_VERIFY_WITH_TIMEOUT((settled = storedBook())
                                     && qFuzzyCompare(settled->progress, exact),
                                 TestWait::kLimitMs);
        // The place stays the one stored.
        QCOMPARE(settled->epubCfi, estimated->epubCfi);
        QVERIFY(!screen->progressSaver().isPending());
        QVERIFY(close());
        QCOMPARE(storedBook()->progress, settled->progress);
    }

    // A stored place that no longer resolves (written for another edition of
    // the book) opens at the stored figure. That figure is left as it is:
    // stored as the end of the page shown, the book would open a page further
    // on at every opening without a page being turned.
    void unresolvedPlaceOpensAtTheSamePageEachTime()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        prepare(container);
        const QString path = env.path(QStringLiteral("edition.epub"));
        QVERIFY(EpubFixture::writeBook(path, QStringLiteral("Edition"),
                                       {kParagraph.repeated(30), kParagraph.repeated(30),
                                        kParagraph.repeated(30)}));
        Book book;
        book.title = QStringLiteral("Edition");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        book.epubCfi = QStringLiteral("epubcfi(/6/4!/4/98/1:0)");
        book.progress = 0.5;
        awaitTask(container.repository().saveBook(book));

        ReaderStage stage(container);
        struct Shown
        {
            int chapter = -1;
            int start = -1;
            double stored = -1;
        };
        auto openAndClose = [&](Shown &shown) {
            const std::optional<Book> stored
                = awaitTask(container.repository().getBookById(book.id));
            QVERIFY(stored);
            QVERIFY(stage.openAndWait(*stored));
            EpubV3ReaderScreen *screen = stage.screen();
            EpubPageWindow &window = screen->pageWindow();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return screen->allChaptersReady() && !window.isRebuilding()
                        && !window.isPreloading();
                },
                TestWait::kLimitMs));
            const LayoutPage &page = window.pages().at(window.currentPageIndex());
            shown = {page.chapterIndex, page.startOffset, stored->progress};
            stage.navigator.pop();
            QTRY_VERIFY(stage.navigator.currentScreen() == stage.root);
        };
        Shown first, second, third;
        openAndClose(first);
        QCOMPARE(first.stored, 0.5);
        QVERIFY2(first.chapter == 1 && first.start > 0, "not opened at the stored figure");
        openAndClose(second);
        openAndClose(third);
        QCOMPARE(second.chapter, first.chapter);
        QCOMPARE(second.start, first.start);
        QCOMPARE(third.start, first.start);
        QCOMPARE(third.stored, 0.5);
    }

    // A progress that falls exactly on a chapter's end opens that chapter's
    // last page, not the next chapter's first.
    void progressOnAChapterEndOpensItsLastPage()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Book book = prepare(container);
        awaitTask(container.repository().saveBook(book));

        ReaderStage stage(container);
        Navigator &navigator = stage.navigator;
        QWidget *root = stage.root;
        auto screenOf = [&] { return stage.screen(); };
        auto openAndWait = [&](const Book &target) { return stage.openAndWait(target); };

        QVERIFY(openAndWait(book));
        // The book opens on its first chapter; the lengths come with the rest.
        QVERIFY(QTest::qWaitFor([&] { return screenOf()->allChaptersReady(); }, TestWait::kLimitMs));
        const QList<int> lengths = screenOf()->chapterTextLengths();
        navigator.pop();
        QTRY_VERIFY(navigator.currentScreen() == root);

        // A chapter in the middle of the book long enough for several pages.
        int chapter = int(lengths.size()) / 2;
        while (chapter < lengths.size() && lengths.at(chapter) < 20000)
            ++chapter;
        QVERIFY(chapter < lengths.size());
        qint64 before = 0, total = 0;
        for (int i = 0; i < lengths.size(); ++i) {
            total += lengths.at(i);
            if (i <= chapter)
                before += lengths.at(i);
        }
        book.progress = double(before) / double(total);
        book.epubCfi.reset();
        QVERIFY(openAndWait(book));
        EpubPageWindow &window = screenOf()->pageWindow();
        QCOMPARE(window.currentChapterIndex(), chapter);
        const LayoutPage &shown = window.pages().at(window.currentPageIndex());
        QCOMPARE(shown.chapterIndex, chapter);
        QVERIFY2(shown.startOffset > 0, "the chapter's first page was shown");
        const int next = window.currentPageIndex() + 1;
        QVERIFY2(next >= window.pages().size() || window.pages().at(next).chapterIndex != chapter,
                 "a page of the chapter follows the one shown");
        navigator.pop();
        QTRY_VERIFY(navigator.currentScreen() == root);
    }
};

QTEST_MAIN(TestEpubReaderProgress)
#include "tst_epub_reader_progress.moc"
