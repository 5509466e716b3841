// What a reading screen and its pictures leave waiting when the program
// quits: the event loop has stopped, then the windows go. A coroutine still
// waiting then is woken by nothing, and keeps its frame and all it holds for
// ever (what the leak check of the sanitizer build reports). Every such wait
// ends with its owner.

#include "app/app_container.h"
#include "models/book.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"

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
};

QTEST_MAIN(TestWaitsAtQuit)
#include "tst_waits_at_quit.moc"
