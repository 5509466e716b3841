// Reads small books of the shared corpus from the first page to the last, in
// single pages and in spreads, and reopens them where the reader left off.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_opening_policy.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "widgets/navigator.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTest>

#include <limits>

namespace {

struct Place
{
    int chapter = 0;
    int offset = 0;
    bool operator<(const Place &other) const
    {
        return chapter != other.chapter ? chapter < other.chapter : offset < other.offset;
    }
};

class Reader
{
public:
    Reader()
    {
        m_container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        m_container.locale().setSystemLanguages({QStringLiteral("en-US")});
        m_container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, QStringLiteral("off"));
        awaitTask(m_container.repository().init());
        m_navigator.replace(m_root);
        m_navigator.show();
    }
    ~Reader()
    {
        if (m_navigator.currentScreen() != m_root)
            m_navigator.pop();
    }

    Book store(const QString &file)
    {
        Book book;
        book.title = QFileInfo(file).completeBaseName();
        book.format = QStringLiteral("epub");
        book.filePath = TestPaths::corpusBook(file);
        awaitTask(m_container.repository().saveBook(book));
        return book;
    }
    std::optional<Book> stored(qint64 id) { return awaitTask(m_container.repository().getBookById(id)); }

    EpubV3ReaderScreen *open(const Book &book, QSize size)
    {
        m_navigator.resize(size);
        m_screen = new EpubV3ReaderScreen(m_container, {book, std::nullopt, std::nullopt, {}});
        m_pushed.emplace(m_navigator.push(m_screen));
        const bool ready = QTest::qWaitFor(
            [this] {
                return m_screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                       && !m_screen->pageWindow().isRebuilding();
            },
            30000);
        return ready ? m_screen : nullptr;
    }
    // Closes the screen within the save delay: the place is stored on close.
    void close()
    {
        m_navigator.pop();
        QTRY_VERIFY(m_navigator.currentScreen() == m_root);
        m_screen = nullptr;
    }

    Place place() const
    {
        const EpubPageWindow &window = m_screen->pageWindow();
        const LayoutPage &page = window.pages().at(window.currentPageIndex());
        return {page.chapterIndex, page.startOffset};
    }

    // Presses "next" until the place moves; false when it no longer does
    // (the book's end). At the window's end "next" waits for the neighbouring
    // chapter to come in, so it is pressed again; only once every chapter is
    // in does a place that stays put mean the end (on a slow machine loading
    // the rest of the book can take far longer than a few presses).
    bool next()
    {
        const Place before = place();
        const QDeadlineTimer deadline(std::chrono::minutes(2));
        int stillWhileReady = 0;
        while (!deadline.hasExpired()) {
            QTest::keyClick(m_screen->viewport(), Qt::Key_Right);
            const bool moved = QTest::qWaitFor(
                [&] {
                    const Place now = place();
                    return now.chapter != before.chapter || now.offset != before.offset;
                },
                100);
            if (moved)
                return true;
            if (m_screen->allChaptersReady() && ++stillWhileReady >= 30)
                return false;
        }
        return false;
    }

private:
    TestEnvironment m_env;
    AppContainer m_container {AppContainer::Options {m_env.documentsDir(), m_env.preferencesFile()}};
    Navigator m_navigator;
    QWidget *m_root = new QWidget;
    EpubV3ReaderScreen *m_screen = nullptr;
    std::optional<QCoro::Task<QVariant>> m_pushed;
};

} // namespace

class TestEpubReaderReadThrough : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    void readToTheEndAndReopen_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("reopenSize");
        // Chapter first: the book opens on the chapter of the reading place
        // and reads the others in the background, as every book does by
        // default; without it the whole book is read first.
        QTest::addColumn<bool>("chapterFirst");
        QTest::newRow("trees, single pages") << QStringLiteral("trees.epub") << QSize(700, 1000) << QSize(1300, 800) << false;
        QTest::newRow("trees, spreads") << QStringLiteral("trees.epub") << QSize(1400, 900) << QSize(800, 1000) << false;
        QTest::newRow("wasteland, spreads") << QStringLiteral("wasteland.epub") << QSize(1300, 800) << QSize(700, 900) << false;
        QTest::newRow("trees, chapter first") << QStringLiteral("trees.epub") << QSize(700, 1000) << QSize(1300, 800) << true;
        QTest::newRow("wasteland, spreads, chapter first") << QStringLiteral("wasteland.epub") << QSize(1300, 800) << QSize(700, 900) << true;
    }

    void readToTheEndAndReopen()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QFETCH(QSize, reopenSize);
        QFETCH(bool, chapterFirst);
        const qint64 defaultMinBytes = EpubOpeningPolicy::chapterFirstMinBytes();
        const auto restore = qScopeGuard([defaultMinBytes] { EpubOpeningPolicy::setChapterFirstMinBytes(defaultMinBytes); });
        // Otherwise the whole book is read before the first page, as a place
        // given by a progress alone still is.
        EpubOpeningPolicy::setChapterFirstMinBytes(chapterFirst ? 0 : std::numeric_limits<qint64>::max());
        Reader reader;
        const Book book = reader.store(file);
        EpubV3ReaderScreen *screen = reader.open(book, size);
        QVERIFY(screen);
        QCOMPARE(screen->viewport()->isSpread(), size.width() > size.height());

        // One turn with each effect, the rest without one.
        QList<Place> places {reader.place()};
        for (const QString &effect : {QStringLiteral("standard"), QStringLiteral("physical")}) {
            screen->setPageTurnAnimation(effect);
            QVERIFY(reader.next());
            QVERIFY(screen->viewport()->turnOverlay()->isPlaying());
            QTRY_VERIFY(!screen->viewport()->turnOverlay()->isPlaying());
            places << reader.place();
        }
        screen->setPageTurnAnimation(QStringLiteral("off"));
        while (reader.next()) {
            places << reader.place();
            QVERIFY2(places.size() < 2000, "the book never ends");
        }
        for (int i = 1; i < places.size(); ++i)
            QVERIFY2(places.at(i - 1) < places.at(i),
                     qPrintable(QStringLiteral("turn %1 went back: %2:%3 -> %4:%5")
                                    .arg(i)
                                    .arg(places.at(i - 1).chapter)
                                    .arg(places.at(i - 1).offset)
                                    .arg(places.at(i).chapter)
                                    .arg(places.at(i).offset)));
        // Every chapter with pages was read.
        const ChapterPageStore *pages = screen->pageWindow().pageStore();
        for (int chapter = 0; chapter < screen->chapters().size(); ++chapter) {
            if (!pages->isChapterCached(chapter) || pages->pagesForChapter(chapter).isEmpty())
                continue;
            QVERIFY2(std::any_of(places.begin(), places.end(),
                                 [chapter](const Place &p) { return p.chapter == chapter; }),
                     qPrintable(QStringLiteral("chapter %1 skipped").arg(chapter)));
        }
        QTRY_VERIFY(screen->allChaptersReady());
        QCOMPARE(screen->currentProgress(), 1.0);
        QCOMPARE(screen->statusLine()->rightText(), QStringLiteral("100.0%"));
        const Place end = reader.place();
        reader.close();
        std::optional<Book> saved;
        QTRY_VERIFY((saved = reader.stored(book.id)) && saved->epubCfi && saved->progress == 1.0);

        // Reopened: the same page.
        screen = reader.open(*saved, size);
        QVERIFY(screen);
        QCOMPARE(reader.place().chapter, end.chapter);
        QCOMPARE(reader.place().offset, end.offset);

        // A place in the middle, reopened at another window size: the page
        // that holds it.
        QTest::keyClick(screen->viewport(), Qt::Key_Home, Qt::ControlModifier);
        QTRY_VERIFY(reader.place().chapter == places.first().chapter
                    && reader.place().offset == places.first().offset
                    && !screen->pageWindow().isRebuilding());
        QTest::qWait(50);
        // A spread turns two pages where the first read may have turned one
        // (a chapter coming in beside a lone page): a quarter of the turns.
        for (int i = 0; i < std::max(1, int(places.size()) / 4); ++i)
            QVERIFY(reader.next());
        const Place middle = reader.place();
        QVERIFY2(middle < end, qPrintable(QStringLiteral("%1 turns").arg(places.size())));
        const QString endLocation = *saved->epubCfi;
        reader.close();
        QTRY_VERIFY((saved = reader.stored(book.id)) && saved->epubCfi != endLocation);
        screen = reader.open(*saved, reopenSize);
        QVERIFY(screen);
        const EpubPageWindow &window = screen->pageWindow();
        const LayoutPage &shown = window.pages().at(window.currentPageIndex());
        QCOMPARE(shown.chapterIndex, middle.chapter);
        QVERIFY2(EpubPageWindow::pageHoldsOffset(shown, middle.offset),
                 qPrintable(QStringLiteral("%1 not in %2..%3").arg(middle.offset).arg(shown.startOffset).arg(shown.endOffset)));

        // Without the location string the progress decides.
        Book byProgress = *saved;
        byProgress.epubCfi.reset();
        reader.close();
        screen = reader.open(byProgress, reopenSize);
        QVERIFY(screen);
        QVERIFY(screen->allChaptersReady());
        QVERIFY(std::abs(screen->currentProgress() - saved->progress) < 0.2);
    }
};

QTEST_MAIN(TestEpubReaderReadThrough)
#include "tst_epub_reader_read_through.moc"
