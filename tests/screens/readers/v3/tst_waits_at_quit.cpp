// What a reading screen and its pictures leave waiting when the program
// quits: the event loop has stopped, then the windows go. A coroutine still
// waiting then is woken by nothing, and keeps its frame and all it holds for
// ever (what the leak check of the sanitizer build reports). Every such wait
// ends with its owner.

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "models/book.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/v3_image_block.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"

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
