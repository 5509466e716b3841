#include "app/app_container.h"
#include "epub_v3/progress/reader_navigation_rules.h"
#include "epub_v3/progress/reading_progress.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QTest>

namespace {

QCoro::Task<void> openBook(QWidget *context, AppContainer &container, Book book,
                           std::optional<QString> jumpToCfi = std::nullopt,
                           std::optional<double> jumpToProgress = std::nullopt)
{
    co_await openBookFrom(context, container, std::move(book), std::move(jumpToCfi), jumpToProgress);
}

void wheelPixels(V3ScrolledViewport *view, double down)
{
    const QPointF at(100, 100);
    QWheelEvent event(at, view->viewport()->mapToGlobal(at), QPoint(0, -int(down)), QPoint(0, 0), Qt::NoButton,
                      Qt::NoModifier, Qt::ScrollUpdate, false);
    QCoreApplication::sendEvent(view->viewport(), &event);
}

QString shotsDir()
{
    const QString dir = qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR")
                            ? qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                            : QDir::tempPath() + QStringLiteral("/brindova-reader-shots");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestEpubReaderScrolled : public QObject
{
    Q_OBJECT

private:
    struct Fixture
    {
        TestEnvironment env;
        AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
        Navigator navigator;
        QWidget *root = new QWidget;
        std::vector<std::unique_ptr<QCoro::Task<void>>> openings;

        explicit Fixture(const QString &mode = QStringLiteral("scrolled"))
        {
            container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
            container.locale().setSystemLanguages({QStringLiteral("en-US")});
            container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
            awaitTask(container.repository().init());
            navigator.replace(root);
            navigator.resize(700, 900);
            navigator.show();
        }

        Book storedBook(const QString &file, double progress = 0)
        {
            Book book;
            book.title = QFileInfo(file).completeBaseName();
            book.format = QStringLiteral("epub");
            book.filePath = TestPaths::corpusBook(file);
            book.progress = progress;
            awaitTask(container.repository().saveBook(book));
            return book;
        }

        EpubV3ReaderScreen *screen() const
        {
            return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
        }

        // Opens the book and waits for its first pages and, in scrolled
        // mode, for the chapter view to show the current chapter.
        EpubV3ReaderScreen *open(const Book &book, std::optional<QString> cfi = std::nullopt,
                                 std::optional<double> progress = std::nullopt)
        {
            openings.push_back(std::make_unique<QCoro::Task<void>>(
                openBook(root, container, book, std::move(cfi), progress)));
            if (!QTest::qWaitFor([&] { return screen() != nullptr; }, TestWait::kLimitMs))
                return nullptr;
            EpubV3ReaderScreen *s = screen();
            if (!QTest::qWaitFor([&] { return s->bodyState() == EpubV3ReaderScreen::BodyState::pages; }, TestWait::kLimitMs))
                return nullptr;
            if (s->readerMode() == QLatin1String("scrolled")
                && !QTest::qWaitFor([&] { return settled(s); }, TestWait::kLimitMs))
                return nullptr;
            return s;
        }

        void close()
        {
            navigator.pop();
            QVERIFY2(QTest::qWaitFor([&] { return navigator.currentScreen() == root; }, TestWait::kLimitMs), "not closed");
        }

        std::optional<Book> reload(qint64 id) { return awaitTask(container.repository().getBookById(id)); }
    };

    // The view shows the window's chapter, laid out, and nothing moves.
    static bool settled(EpubV3ReaderScreen *screen)
    {
        V3ScrolledViewport *view = screen->scrolledViewport();
        return view->isVisible() && view->extentsKnown()
               && view->chapterIndex() == screen->pageWindow().currentChapterIndex() && !view->isAnimating()
               && !view->isTransitionInProgress() && !screen->pageWindow().isRebuilding();
    }

    // The entry of the block at the reading line.
    static const ChapterBlockEntry &entryAtLine(EpubV3ReaderScreen *screen)
    {
        V3ScrolledViewport *view = screen->scrolledViewport();
        return view->inputs().entries.at(view->blockAtReadingLine());
    }

    static QList<int> textLengths(EpubV3ReaderScreen *screen)
    {
        QList<int> lengths;
        for (const std::optional<NormalizedChapter> &chapter : screen->chapters())
            lengths.append(chapter ? int(chapterPlainText(chapter->blocks).size()) : 0);
        return lengths;
    }

    // Where each chapter's pictures that stand as blocks lie in its layout
    // text.
    static QList<QList<int>> pictureOffsets(EpubV3ReaderScreen *screen)
    {
        QList<QList<int>> result;
        for (const std::optional<NormalizedChapter> &chapter : screen->chapters()) {
            QList<int> places;
            int offset = 0;
            for (const ContentBlockPtr &block : chapter ? chapter->blocks : BlockList()) {
                if (block->kind() == BlockKind::Image)
                    places << offset;
                offset += int(blockLayoutText(*block).size());
            }
            result << places;
        }
        return result;
    }

private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    // Page Down from the first line to the last line of the book, across
    // every chapter; the place only ever moves forward, and the book opens
    // again where the reading stopped.
    void readThroughAndReopen()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("trees.epub"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        QCOMPARE(screen->readerMode(), QStringLiteral("scrolled"));
        V3ScrolledViewport *view = screen->scrolledViewport();
        EpubPageWindow &window = screen->pageWindow();
        int lastWithBlocks = -1;
        for (int i = 0; i < screen->chapters().size(); ++i)
            if (screen->chapters().at(i) && !screen->chapters().at(i)->blocks.isEmpty())
                lastWithBlocks = i;
        QVERIFY(lastWithBlocks > 0);

        QList<int> visited {window.currentChapterIndex()};
        int chapter = window.currentChapterIndex();
        int offset = window.currentCharOffset();
        double progress = screen->currentProgress();
        int value = view->verticalScrollBar()->value();
        int stuck = 0;
        QTRY_COMPARE(QApplication::focusWidget(), view);
        for (int press = 0; press < 300 && stuck < 2; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
            QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
            const int nowChapter = window.currentChapterIndex();
            const int nowOffset = window.currentCharOffset();
            const int nowValue = view->verticalScrollBar()->value();
            QVERIFY2(nowChapter > chapter || (nowChapter == chapter && nowOffset >= offset),
                     qPrintable(QStringLiteral("moved back to %1/%2").arg(nowChapter).arg(nowOffset)));
            QVERIFY(screen->currentProgress() >= progress);
            if (nowChapter != chapter)
                visited.append(nowChapter);
            if (nowChapter == chapter && nowOffset == offset && nowValue == value) {
                ++stuck;
                QTest::qWait(850); // the cool-down after a switch, or the end of the book
            } else {
                stuck = 0;
            }
            chapter = nowChapter;
            offset = nowOffset;
            value = nowValue;
            progress = screen->currentProgress();
        }
        QCOMPARE(chapter, lastWithBlocks);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        for (int i = 1; i < visited.size(); ++i)
            QVERIFY(visited.at(i) > visited.at(i - 1));
        QVERIFY(visited.size() >= 2);
        const QList<int> lengths = textLengths(screen);
        const double lastChapterStart = ReadingProgress::scrolledProgress(lastWithBlocks, 0, lengths);
        QVERIFY(progress > lastChapterStart);
        QCOMPARE(entryAtLine(screen).startOffset, offset);
        screen->grab().save(shotsDir() + QStringLiteral("/scrolled-book-end.png"));

        f.close(); // within the save delay of the last move: flushed
        std::optional<Book> stored;
        QTRY_VERIFY((stored = f.reload(book.id)) && stored->epubCfi && !stored->epubCfi->isEmpty()
                    && std::abs(stored->progress - progress) < 1e-9);

        screen = f.open(*stored);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QCOMPARE(screen->pageWindow().currentCharOffset(), offset);
        QCOMPARE(entryAtLine(screen).startOffset, offset);
        f.close();
    }

    // The place is the block at the reading line; it keeps its place when
    // the window changes size, and reopening at the new size finds it.
    void positionProgressAndResize()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.4);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3ScrolledViewport *view = screen->scrolledViewport();
        EpubPageWindow &window = screen->pageWindow();
        const QList<int> lengths = textLengths(screen);

        // The opening place: the progress mapped to a chapter offset, with
        // the block holding it at the reading line.
        const ChapterPosition opening = screen->resolveInitialReadingPosition();
        QCOMPARE(window.currentChapterIndex(), opening.chapterIndex);
        const ChapterBlockEntry &first = entryAtLine(screen);
        QVERIFY2(first.startOffset <= opening.charOffset && opening.charOffset < first.endOffset,
                 qPrintable(QStringLiteral("%1 not in [%2, %3)")
                                .arg(opening.charOffset)
                                .arg(first.startOffset)
                                .arg(first.endOffset)));

        // Scroll a little further: the position follows the reading line,
        // the progress counts the chapters before it plus the block start,
        // and it is stored 400 ms later.
        for (int i = 0; i < 12; ++i)
            QTest::keyClick(view, Qt::Key_Down);
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        const int chapter = window.currentChapterIndex();
        const int offset = window.currentCharOffset();
        QCOMPARE(entryAtLine(screen).startOffset, offset);
        QVERIFY(offset > first.startOffset);
        // Each picture standing as a block weighs as much as a page of text.
        const QList<QList<int>> pictures = pictureOffsets(screen);
        const auto weight = [&](int i) {
            return lengths.at(i) + double(ReadingProgress::kPictureWeight) * pictures.at(i).size();
        };
        double before = 0;
        for (int i = 0; i < chapter; ++i)
            before += weight(i);
        for (int place : pictures.at(chapter))
            before += place <= offset ? ReadingProgress::kPictureWeight : 0;
        double total = 0;
        for (int i = 0; i < lengths.size(); ++i)
            total += weight(i);
        QCOMPARE(screen->currentProgress(), (before + offset) / total);
        QVERIFY(screen->progressSaver().isPending());
        QTRY_VERIFY_WITH_TIMEOUT(!screen->progressSaver().isPending(), TestWait::kLimitMs);
        std::optional<Book> stored;
        QTRY_VERIFY((stored = f.reload(book.id)) && stored->epubCfi && !stored->epubCfi->isEmpty()
                    && std::abs(stored->progress - screen->currentProgress()) < 1e-9);
        screen->grab().save(shotsDir() + QStringLiteral("/scrolled-mid-chapter.png"));

        // Narrow and wide windows reflow the chapter; the block stays.
        for (const QSize &size : {QSize(460, 820), QSize(1280, 720)}) {
            f.navigator.resize(size);
            QTRY_VERIFY(view->viewport()->width() < size.width() && view->viewport()->width() > size.width() - 40);
            QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
            QTest::qWait(50);
            QCOMPARE(window.currentChapterIndex(), chapter);
            QCOMPARE(window.currentCharOffset(), offset);
            QCOMPARE(entryAtLine(screen).startOffset, offset);
        }
        f.close();
        QTRY_VERIFY((stored = f.reload(book.id)) && stored->progress < 0.45);

        // Reopened at the wide size: the same block at the reading line.
        screen = f.open(*stored);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QCOMPARE(entryAtLine(screen).startOffset, offset);
        QCOMPARE(screen->pageWindow().currentCharOffset(), offset);
        f.close();
    }

    // A stored location string, a jump location and a jump to an offset
    // each bring the block that holds the place to the reading line.
    void jumpsLandAtTheReadingLine()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.6);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        EpubPageWindow &window = screen->pageWindow();
        const int chapter = window.currentChapterIndex() - 3;
        const QList<ChapterBlockEntry> entries = chapterBlockEntries(chapter, screen->chapters().at(chapter));
        QVERIFY(entries.size() > 20);
        const ChapterBlockEntry target = entries.at(entries.size() / 2);
        QVERIFY(target.endOffset - target.startOffset > 10);
        awaitTask(screen->scrollToChapterOffset(chapter, target.startOffset + 7));
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(window.currentChapterIndex(), chapter);
        QCOMPARE(window.currentCharOffset(), target.startOffset);
        QCOMPARE(entryAtLine(screen).blockIndex, target.blockIndex);

        // Within the chapter, animated.
        const ChapterBlockEntry later = entries.at(entries.size() / 2 + 8);
        awaitTask(screen->scrollToChapterOffset(chapter, later.endOffset - 1));
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(entryAtLine(screen).blockIndex, later.blockIndex);
        QCOMPARE(window.currentCharOffset(), later.startOffset);
        const double progress = screen->currentProgress();
        f.close();

        // The stored location string; a jump location wins over it.
        std::optional<Book> stored;
        QTRY_VERIFY((stored = f.reload(book.id)) && stored->epubCfi && !stored->epubCfi->isEmpty()
                    && std::abs(stored->progress - progress) < 1e-9);
        const QString location = *stored->epubCfi;
        Book other = *stored;
        other.epubCfi = std::nullopt;
        screen = f.open(other, location, 0.1);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QCOMPARE(entryAtLine(screen).blockIndex, later.blockIndex);
        f.close();
    }

    // At a chapter's end a push of more than 120 px opens the next chapter
    // at its top; at its top a push back opens the previous one at its end,
    // once the 800 ms cool-down is over.
    void chapterSwitchBothWays()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.3);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3ScrolledViewport *view = screen->scrolledViewport();
        QScrollBar *bar = view->verticalScrollBar();
        EpubPageWindow &window = screen->pageWindow();
        const int chapter = window.currentChapterIndex();
        // The cool-down is wall-clock time: the test moves the clock itself,
        // so a busy machine cannot run it out between two wheel turns.
        QDateTime clock = QDateTime::currentDateTimeUtc();
        view->setClock([&clock] { return clock; });

        QVERIFY(view->jumpToEdge(true));
        screen->grab().save(shotsDir() + QStringLiteral("/scrolled-chapter-end.png"));
        wheelPixels(view, 100);
        QTest::qWait(50);
        QCOMPARE(window.currentChapterIndex(), chapter);
        wheelPixels(view, 30);
        QTRY_COMPARE(window.currentChapterIndex(), chapter + 1);
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(bar->value(), 0);
        QVERIFY(bar->maximum() > 0);
        // At its very top the chapter's place is its start, though the
        // reading line stands lower, by a block or two.
        QCOMPARE(window.currentCharOffset(), view->inputs().entries.first().startOffset);
        QCOMPARE(view->currentBlockIndex(), 0);
        screen->grab().save(shotsDir() + QStringLiteral("/scrolled-next-chapter-top.png"));

        // Within the cool-down nothing switches.
        view->endGesture();
        wheelPixels(view, -200);
        QTest::qWait(100);
        QCOMPARE(window.currentChapterIndex(), chapter + 1);
        clock = clock.addMSecs(ReaderNavigation::OverscrollTracker::kCooldownMs);
        view->endGesture();
        wheelPixels(view, -200);
        QTRY_COMPARE(window.currentChapterIndex(), chapter);
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(window.currentCharOffset(), entryAtLine(screen).startOffset);
        view->setClock({});
        f.close();
    }

    // Pictures fill the column at their own proportions (never larger than
    // they are) once decoded, and the text after them moves down.
    void imagesTakeTheirProportions()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("cole-voyage-of-life.epub"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        int chapter = -1;
        int entryIndex = -1;
        for (int c = 0; c < screen->chapters().size() && chapter < 0; ++c) {
            const QList<ChapterBlockEntry> entries = chapterBlockEntries(c, screen->chapters().at(c));
            for (int e = 0; e < entries.size(); ++e) {
                if (blockAs<ImageBlock>(entries.at(e).block)) {
                    chapter = c;
                    entryIndex = e;
                    break;
                }
            }
        }
        QVERIFY(chapter >= 0);
        const int offset = chapterBlockEntries(chapter, screen->chapters().at(chapter)).at(entryIndex).startOffset;
        awaitTask(screen->scrollToChapterOffset(chapter, offset, false));
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        ScrolledChapterView *view = screen->scrolledViewport()->chapterView();
        QTRY_VERIFY_WITH_TIMEOUT(!view->imageBlocks().isEmpty()
                                     && !view->imageBlocks().first()->decodedImage().isNull(),
                                 TestWait::kLimitMs);
        QTest::qWait(50); // the relayout after decoding
        const QRectF rect = view->blockRects().at(entryIndex);
        const QSizeF natural = view->imageBlocks().first()->decodedImage().deviceIndependentSize();
        const double shown = std::min(rect.width(), natural.width());
        QVERIFY2(std::abs(rect.height() - shown * natural.height() / natural.width()) <= 1,
                 qPrintable(QStringLiteral("%1 for %2x%3").arg(rect.height()).arg(natural.width()).arg(natural.height())));
        QVERIFY(rect.height() != ScrolledChapterView::kImagePlaceholderHeight);
        if (entryIndex + 1 < view->blockRects().size())
            QVERIFY(view->blockRects().at(entryIndex + 1).top() >= rect.bottom() + 14 - 0.01);
        screen->grab().save(shotsDir() + QStringLiteral("/scrolled-image.png"));
        f.close();
    }

    // Every tap shows or hides the bars; a page of the window (a search hit,
    // read-aloud) is brought to the reading line.
    void tapsAndPageMoves()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.45);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3ScrolledViewport *view = screen->scrolledViewport();
        QVERIFY(screen->showChrome());
        const QPoint edge = view->chapterView()->mapFrom(view->viewport(), QPoint(4, 200));
        QTest::mouseClick(view->chapterView(), Qt::LeftButton, Qt::NoModifier, edge);
        QVERIFY(!screen->showChrome());
        QVERIFY(!screen->appBar()->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        const QPoint middle = view->chapterView()->mapFrom(view->viewport(), QPoint(300, 300));
        QTest::mouseClick(view->chapterView(), Qt::LeftButton, Qt::NoModifier, middle);
        QVERIFY(screen->showChrome());
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));

        EpubPageWindow &window = screen->pageWindow();
        const int target = std::min(window.currentPageIndex() + 3, int(window.pages().size()) - 2);
        QVERIFY(target > window.currentPageIndex());
        const LayoutPage page = window.pages().at(target);
        screen->moveReaderToPageIndex(target);
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        const ChapterBlockEntry entry = entryAtLine(screen);
        QVERIFY2(entry.startOffset <= page.startOffset && page.startOffset < entry.endOffset,
                 qPrintable(QStringLiteral("%1 not in [%2, %3)").arg(page.startOffset).arg(entry.startOffset).arg(entry.endOffset)));
        QCOMPARE(window.currentCharOffset(), entry.startOffset);
        f.close();
    }

    // A key or wheel scroll still under way when the chapter is laid out
    // again (its highlights arrive, as they do right after opening) gets as
    // far as it would have without the new layout.
    void scrollGoesOnThroughARelayout_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("arrow down") << int(Qt::Key_Down);
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("arrow up") << int(Qt::Key_Up);
        QTest::newRow("wheel notch") << 0;
    }
    void scrollGoesOnThroughARelayout()
    {
        QFETCH(int, key);
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.45);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3ScrolledViewport *view = screen->scrolledViewport();
        QScrollBar *bar = view->verticalScrollBar();
        const auto send = [&] {
            if (key) {
                QTest::keyClick(view, Qt::Key(key));
                return;
            }
            const QPointF at(100, 100);
            QWheelEvent notch(at, view->viewport()->mapToGlobal(at), QPoint(0, 0), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(view->viewport(), &notch);
        };
        // From the middle of a long chapter, far from either end.
        QVERIFY(bar->maximum() > 6 * bar->pageStep());
        bar->setValue(bar->maximum() / 2);
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));

        // How far one input goes when nothing else happens.
        int from = bar->value();
        send();
        QVERIFY(view->isAnimating());
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        const int distance = bar->value() - from;
        QVERIFY(distance != 0);

        // The same input with the highlights coming in while it runs.
        from = bar->value();
        send();
        QVERIFY(view->isAnimating());
        screen->setAnnotations({});
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(bar->value() - from, distance);
        f.close();
    }
    void chapterTopShowsOneFigure_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QStringLiteral("en-US");
        QTest::newRow("Chinese") << QStringLiteral("zh-CN");
    }

    // At the very top of a chapter the place is the chapter's start, and so
    // is the figure shown and stored: on opening, and again after paging
    // down three times and back up, though the blocks above the reading
    // line never reach it.
    void chapterTopShowsOneFigure()
    {
        QFETCH(QString, language);
        Fixture f;
        f.container.locale().setSystemLanguages({language});
        QStringList bodies;
        for (int chapter = 1; chapter <= 2; ++chapter) {
            QString body = QStringLiteral("<h1>Chapter %1</h1>").arg(chapter);
            for (int i = 1; i <= 80; ++i)
                body += QStringLiteral("<p>Paragraph %1. The river ran slow and brown past the "
                                       "mill, and the children counted the boats.</p>")
                            .arg(i);
            bodies << body;
        }
        const QString path = f.env.path(QStringLiteral("river.epub"));
        QVERIFY(EpubFixture::writeBook(path, QStringLiteral("River"), bodies));
        Book book;
        book.title = QStringLiteral("River");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        awaitTask(f.container.repository().saveBook(book));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady() && settled(screen); },
                                TestWait::kLimitMs));
        V3ScrolledViewport *view = screen->scrolledViewport();
        QScrollBar *bar = view->verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        QVERIFY(bar->maximum() > 4 * bar->pageStep());
        // Blocks stand above the reading line at the top.
        QVERIFY(view->blockAtReadingLine() > 0);
        const double top = screen->currentProgress();
        const QString shown = screen->statusLine()->rightText();
        QCOMPARE(shown, ReaderNavigation::progressText(top));
        screen->grab().save(shotsDir()
                            + QStringLiteral("/scrolled-chapter-top-opened-%1.png").arg(language.left(2)));

        QTRY_COMPARE(QApplication::focusWidget(), view);
        for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageUp}) {
            for (int i = 0; i < 3; ++i) {
                QTest::keyClick(view, key);
                QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
            }
            if (key == Qt::Key_PageDown)
                QVERIFY(screen->currentProgress() > top);
        }
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 0);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(screen->currentProgress(), top);
        QCOMPARE(screen->statusLine()->rightText(), shown);
        screen->grab().save(shotsDir()
                            + QStringLiteral("/scrolled-chapter-top-again-%1.png").arg(language.left(2)));
        f.close();
        std::optional<Book> stored;
        QTRY_VERIFY((stored = f.reload(book.id)) && stored->epubCfi
                    && std::abs(stored->progress - top) < 1e-9);
    }

    // Switching the mode preference while the book is open keeps the place.
    void modeSwitchKeepsThePlace()
    {
        Fixture f(QStringLiteral("paginated"));
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"), 0.5);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        EpubPageWindow &window = screen->pageWindow();
        QVERIFY(screen->viewport()->isVisible());
        const LayoutPage page = window.pages().at(window.currentPageIndex());

        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, QStringLiteral("scrolled"));
        QCOMPARE(screen->readerMode(), QStringLiteral("scrolled"));
        QVERIFY(QTest::qWaitFor([&] { return settled(screen); }, TestWait::kLimitMs));
        QCOMPARE(window.currentChapterIndex(), page.chapterIndex);
        const ChapterBlockEntry entry = entryAtLine(screen);
        // (At the chapter's top the line may sit lower than the page start.)
        if (screen->scrolledViewport()->verticalScrollBar()->value() > 0)
            QVERIFY(entry.startOffset <= page.startOffset && page.startOffset < entry.endOffset);

        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, QStringLiteral("paginated"));
        QTRY_VERIFY(screen->viewport()->isVisible());
        QTRY_VERIFY(!window.isRebuilding() && window.readerMode() == QLatin1String("paginated")
                    && window.pages().size() > 1);
        const LayoutPage &shown = window.pages().at(window.currentPageIndex());
        QCOMPARE(shown.chapterIndex, page.chapterIndex);
        // The place came back whole: the page it started on, not the one
        // holding the start of the paragraph at the reading line.
        QCOMPARE(shown.pageIndex, page.pageIndex);
        QVERIFY(EpubPageWindow::pageHoldsOffset(shown, window.currentCharOffset()));
        f.close();
    }
};

QTEST_MAIN(TestEpubReaderScrolled)
#include "tst_epub_reader_scrolled.moc"
