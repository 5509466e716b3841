// What a reading screen and its pictures leave waiting when the program
// quits: the event loop has stopped, then the windows go. A coroutine still
// waiting then is woken by nothing, and keeps its frame and all it holds for
// ever (what the leak check of the sanitizer build reports). Every such wait
// ends with its owner.

#include "app/app_container.h"
#include "epub_v3/layout/chapter_page_store.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "l10n/app_localizations.h"
#include "models/book.h"
#include "storage/preference_store.h"
#include "screens/readers/v3/epub_page_window.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/v3_image_block.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

// Set when the frame it lives in is destroyed: the coroutine has ended.
struct FrameMark
{
    std::shared_ptr<bool> ended;
    ~FrameMark() { *ended = true; }
};

// Waits, as the search sheet and the scrolled view do, for every chapter of
// the screen's book.
QCoro::Task<void> untilAllChapters(EpubV3ReaderScreen *screen, std::shared_ptr<bool> ended)
{
    const FrameMark mark {std::move(ended)};
    auto waiting = screen->waitForAllChapters();
    co_await std::move(waiting);
}

// Waits, as a page turn does, for a chapter's pages.
QCoro::Task<void> untilLaidOut(ChapterPageStore *store, int chapter, std::shared_ptr<bool> ended)
{
    const FrameMark mark {std::move(ended)};
    auto laying = store->ensureChapter(chapter);
    co_await std::move(laying);
}

// Jumps, as the contents do, to the start of a chapter.
QCoro::Task<void> untilJumped(EpubV3ReaderScreen *screen, int chapter, std::shared_ptr<bool> ended)
{
    const FrameMark mark {std::move(ended)};
    auto jumping = screen->scrollToChapterOffset(chapter, 0, false);
    co_await std::move(jumping);
}

// Every thread of the global pool taken until it goes: work queued
// meanwhile (a chapter's layout) waits. A wait started then for that work
// suspends for sure, however fast the machine would have done it, and once
// suspended it goes on only from the event loop.
class HeldPool
{
public:
    HeldPool()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_threads; ++i) {
            QThreadPool::globalInstance()->start([this] {
                m_taken.release();
                m_released.acquire();
            });
        }
        m_taken.acquire(m_threads);
    }
    ~HeldPool() { m_released.release(m_threads); }
    HeldPool(const HeldPool &) = delete;
    HeldPool &operator=(const HeldPool &) = delete;

private:
    const int m_threads;
    QSemaphore m_taken;
    QSemaphore m_released;
};

// A chapter of `paragraphs` paragraphs of some 190 characters each.
NormalizedChapter chapterOf(int paragraphs)
{
    NormalizedChapter chapter;
    for (int i = 0; i < paragraphs; ++i) {
        auto paragraph = std::make_shared<TextParagraph>();
        TextRun run;
        run.text = QStringLiteral("Harbour lights and the long road home. ").repeated(5);
        paragraph->runs = {run};
        chapter.blocks.append(paragraph);
    }
    return chapter;
}

const QByteArray kPage
    = "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='400' viewBox='0 0 300 400'>"
      "<rect x='20' y='40' width='260' height='60' fill='#000000'/></svg>";

} // namespace

class TestWaitsAtQuit : public QObject
{
    Q_OBJECT

private slots:
    // The screen goes while its book is still being read and a wait for all
    // its chapters is pending: nothing of it is left waiting, its book
    // (whose author's name stands for it here) held by none.
    void loadingWaitsEndWithTheirScreen()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        const QString path = env.path(QStringLiteral("harbour.epub"));
        QVERIFY(EpubFixture::writeBook(path, QStringLiteral("Harbour"),
                                       {QStringLiteral("<p>One.</p>"), QStringLiteral("<p>Two.</p>")}));
        // A name of its own, not shared with any literal, so that whoever
        // holds the book holds it.
        const QString author = QStringLiteral("Author of ") + path;
        {
            Book book;
            book.id = 7;
            book.title = QStringLiteral("Harbour");
            book.author = author;
            book.format = QStringLiteral("epub");
            book.filePath = path;
            auto *screen = new EpubV3ReaderScreen(container, {std::move(book), {}, {}, {}});
            QVERIFY(!screen->allChaptersReady());
            auto allChaptersWaitEnded = std::make_shared<bool>(false);
            untilAllChapters(screen, allChaptersWaitEnded);
            QVERIFY(!*allChaptersWaitEnded);
            QVERIFY(!author.isDetached());

            // No event is delivered in between, as after the event loop has
            // stopped.
            delete screen;
            QVERIFY2(author.isDetached(), "the wait for the book's parse still holds the book");
            QVERIFY2(*allChaptersWaitEnded, "the wait for all chapters is left suspended");
        }
        // The reading itself ran on: it ends before its folder goes.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window of pages goes (with its screen) while a chapter is laid
    // out on a worker thread and a page turn waits for it.
    void layoutWaitsEndWithTheirWindow()
    {
        auto window = std::make_unique<EpubPageWindow>();
        QList<std::optional<NormalizedChapter>> chapters;
        for (int i = 0; i < 4; ++i)
            chapters.append(chapterOf(40));
        window->setChapters(chapters);
        window->handleViewportChanged(QSizeF(300, 300));
        QTRY_VERIFY(window->pageStore() != nullptr);
        ChapterPageStore *store = window->pageStore();
        constexpr int kLast = 3; // far from the first, not laid out ahead yet
        QVERIFY(!store->isChapterCached(kLast));
        auto ended = std::make_shared<bool>(false);
        {
            const HeldPool held;
            untilLaidOut(store, kLast, ended);
        }
        QVERIFY(!*ended);

        window.reset();
        QVERIFY2(*ended, "the wait for a chapter's pages is left suspended");
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The same through the reading screen: it goes while a jump to a chapter
    // waits for the chapter's pages.
    void aJumpEndsWithItsScreen()
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey,
                                          QStringLiteral("scrolled"));
        const QString path = env.path(QStringLiteral("harbour.epub"));
        const QString paragraph
            = QStringLiteral("<p>%1</p>")
                  .arg(QStringLiteral("Harbour lights and the long road home. ").repeated(5));
        QVERIFY(EpubFixture::writeBook(path, QStringLiteral("Harbour"),
                                       QStringList(4, paragraph.repeated(40))));
        Book book;
        book.id = 8;
        book.title = QStringLiteral("Harbour");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        auto *screen = new EpubV3ReaderScreen(container, {book, {}, {}, {}});
        screen->resize(700, 1000);
        screen->show();
        QVERIFY(QTest::qWaitFor(
            [screen] {
                return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && screen->allChaptersReady() && !screen->pageWindow().isRebuilding();
            },
            TestWait::kLimitMs));
        constexpr int kLast = 3;
        QVERIFY(screen->pageWindow().pageStore());
        QVERIFY(!screen->pageWindow().pageStore()->isChapterCached(kLast));
        auto ended = std::make_shared<bool>(false);
        {
            const HeldPool held;
            untilJumped(screen, kLast, ended);
        }
        QVERIFY(!*ended);

        delete screen;
        QVERIFY2(*ended, "the jump is left suspended");
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A picture of a book whose file is not open yet (the book was closed
    // meanwhile): its block goes while the file is opened, and leaves
    // nothing waiting that holds the book.
    void pictureLoadEndsWithItsBlock()
    {
        TestEnvironment env;
        const QString path = env.path(QStringLiteral("pictures.epub"));
        QVERIFY(EpubFixture::pictureBook(QStringLiteral("Pictures"),
                                         {{QStringLiteral("images/p1.svg"),
                                           QStringLiteral("image/svg+xml"), kPage}},
                                         false)
                    .write(path));
        auto book = std::make_shared<const ParsedEpub>(
            EpubParser::parseSync(QStringLiteral("9"), path, QStringLiteral("Pictures")));
        EpubAssetResolver::clearBook(path);
        LayoutImageItem item;
        item.src = QStringLiteral("images/p1.svg");
        auto *block = new V3ImageBlock(lookupAppLocalizations(u"en"), item, book, 200, false);
        QVERIFY(book.use_count() > 2); // the block's and its loading's
        delete block;
        QCOMPARE(book.use_count(), 1);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EpubAssetResolver::clearBook(path);
    }

    // Last: the program stops drawing for good. Pictures queued for the
    // drawing pool when the program quits are not drawn; the coroutines
    // waiting for them end with their viewers, and none is counted as work
    // on pictures any longer, so what closed books held goes back.
    void queuedDrawingsEndWithTheirViewers()
    {
        const AppLocalizations &l10n = lookupAppLocalizations(u"en");
        // Far more than the pool's threads (at most four): most wait in its
        // queue.
        constexpr int kViewers = 12;
        QList<FullScreenImageViewer *> viewers;
        for (int i = 0; i < kViewers; ++i)
            viewers.append(new FullScreenImageViewer(l10n, kPage, true));
        // As the program quits: the drawings stop, then the windows go, with
        // no event delivered in between.
        ImageDecoding::stopDrawing();
        qDeleteAll(viewers);
        viewers.clear();

        QSignalSpy givenBack(ImageDecoding::closedBooks(),
                             &ImageDecoding::ClosedBooks::memoryGivenBack);
        ImageDecoding::closedBooks()->bookClosed(QString());
        QVERIFY2(givenBack.wait(TestWait::kLimitMs),
                 "work on pictures is still counted: a wait for a drawing never ended");
    }
};

QTEST_MAIN(TestWaitsAtQuit)
#include "tst_waits_at_quit.moc"
