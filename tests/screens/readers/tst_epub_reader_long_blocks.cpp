// Pages that begin inside a long list or block quote, in the real reading
// screen: each has a place of its own, the progress moves on from page to
// page through them, a place stored on one of them reopens that page (opened
// paged, or scrolled and then paged again), and an ordered list counts on
// across its pages. Scrolled, the place deep inside such a block is the text
// at the reading line: the progress moves on through the block, and the book
// reopens with that text at the line (scrolled) or on its page (paged).

#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/preference_store.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/ui_test_helpers.h"

#include <QRegularExpression>
#include <QScrollBar>

namespace {

constexpr int kReferences = 120;
constexpr int kSentences = 300;

// A bibliography of 120 numbered references, then a letter quoted whole:
// 300 sentences in three paragraphs.
QStringList chapterBodies()
{
    QString references;
    for (int i = 1; i <= kReferences; ++i)
        references += QStringLiteral("<li>Reference %1: records of the northern harbour, "
                                     "volume %2, with the keeper's notes.</li>")
                          .arg(i)
                          .arg(i % 9 + 1);
    QString letter;
    for (int i = 1; i <= kSentences; ++i) {
        if (i % 100 == 1)
            letter += QStringLiteral("<p>");
        letter += QStringLiteral("Sentence %1 of the letter tells of the tide. ").arg(i);
        if (i % 100 == 0)
            letter += QStringLiteral("</p>");
    }
    return {
        QStringLiteral("<h1>Bibliography</h1><p>Works cited in this book.</p><ol>") + references
            + QStringLiteral("</ol><p>End of the bibliography.</p>"),
        QStringLiteral("<h1>Letters</h1><p>From the harbour master:</p><blockquote>") + letter
            + QStringLiteral("</blockquote><p>After the letter.</p>"),
    };
}

struct Seen
{
    LayoutPage page;
    double progress = 0;
};

} // namespace

class TestEpubReaderLongBlocks : public QObject
{
    Q_OBJECT

private:
    static const LayoutPage &current(EpubV3ReaderScreen *screen)
    {
        const EpubPageWindow &window = screen->pageWindow();
        return window.pages().at(window.currentPageIndex());
    }

    // The first item of a page, when it goes on from the page before.
    static bool continuesList(const LayoutPage &page)
    {
        const auto *list = std::get_if<LayoutListItem>(&page.items.first());
        return list && list->firstNumber > 1;
    }
    static bool continuesQuote(const LayoutPage &page)
    {
        const auto *quote = std::get_if<LayoutQuoteItem>(&page.items.first());
        return quote && !quote->anchorId && page.pageIndex > 1;
    }

    // Starts the session in a reading mode, page turns without animation,
    // with the book of `bodies` stored (no id when it could not be written).
    static Book startWithBook(EpubReaderSession &session, const QString &mode, const QStringList &bodies)
    {
        PreferenceStore &preferences = session.container.preferences();
        preferences.setString(V3ReadingPrefs::kPageTurnAnimationKey, QStringLiteral("off"));
        preferences.setString(V3ReadingPrefs::kReaderModeKey, mode);
        session.start();
        Book book;
        const QString path = session.env.path(QStringLiteral("harbour.epub"));
        if (!EpubFixture::writeBook(path, QStringLiteral("Harbour"), bodies))
            return book;
        book.title = QStringLiteral("Harbour");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        awaitTask(session.container.repository().saveBook(book));
        return book;
    }

    static bool settledScrolled(EpubV3ReaderScreen *screen)
    {
        V3ScrolledViewport *view = screen->scrolledViewport();
        return view->isVisible() && view->extentsKnown()
            && view->chapterIndex() == screen->pageWindow().currentChapterIndex()
            && !view->isAnimating() && !view->isTransitionInProgress()
            && !screen->pageWindow().isRebuilding();
    }

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void placeInsideALongBlockReopensThere_data()
    {
        QTest::addColumn<bool>("quote");
        QTest::addColumn<bool>("scrolled");
        QTest::newRow("list, reopened paged") << false << false;
        QTest::newRow("list, reopened scrolled") << false << true;
        QTest::newRow("quote, reopened paged") << true << false;
        QTest::newRow("quote, reopened scrolled") << true << true;
    }
    void placeInsideALongBlockReopensThere()
    {
        QFETCH(bool, quote);
        QFETCH(bool, scrolled);
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 900), false);
        PreferenceStore &preferences = session.container.preferences();
        const Book book = startWithBook(session, QStringLiteral("paginated"), chapterBodies());
        QVERIFY(book.id > 0);

        EpubV3ReaderScreen *screen = session.open(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        EpubPageWindow &window = screen->pageWindow();
        if (!quote && !scrolled)
            grabTo(*screen, QStringLiteral("long-list-first-page.png"));

        // Page by page to the end of the book: every page starts after the
        // one before and the progress grows with every turn.
        QList<Seen> seen {{current(screen), screen->currentProgress()}};
        for (int turn = 0; turn < 200; ++turn) {
            const LayoutPage before = current(screen);
            QTest::keyClick(screen->viewport(), Qt::Key_Right);
            const bool moved = QTest::qWaitFor(
                [&] {
                    const LayoutPage &now = current(screen);
                    return !window.isRebuilding()
                        && (now.chapterIndex != before.chapterIndex
                            || now.pageIndex != before.pageIndex);
                },
                1000);
            if (!moved)
                break;
            const Seen now {current(screen), screen->currentProgress()};
            const Seen &last = seen.last();
            if (now.page.chapterIndex == last.page.chapterIndex)
                QVERIFY2(now.page.startOffset > last.page.startOffset,
                         qPrintable(QStringLiteral("chapter %1 page %2 starts at %3, as page %4")
                                        .arg(now.page.chapterIndex)
                                        .arg(now.page.pageIndex)
                                        .arg(now.page.startOffset)
                                        .arg(last.page.pageIndex)));
            QVERIFY2(now.progress > last.progress,
                     qPrintable(QStringLiteral("progress %1 after %2 on chapter %3 page %4")
                                    .arg(now.progress)
                                    .arg(last.progress)
                                    .arg(now.page.chapterIndex)
                                    .arg(now.page.pageIndex)));
            seen.append(now);
        }
        QCOMPARE(seen.last().page.chapterIndex, 1);

        // The list counts on: each page's part starts one after the last
        // number shown before it.
        int number = 1;
        for (const Seen &entry : std::as_const(seen)) {
            for (const LayoutItem &item : entry.page.items) {
                if (const auto *list = std::get_if<LayoutListItem>(&item)) {
                    QVERIFY(list->ordered);
                    QCOMPARE(list->firstNumber, number);
                    number += int(list->items.size());
                }
            }
        }
        QCOMPARE(number, kReferences + 1);

        // The place: the last page that goes on with the block, deep inside it.
        qsizetype target = -1;
        for (qsizetype i = 0; i < seen.size(); ++i)
            if (quote ? continuesQuote(seen.at(i).page) : continuesList(seen.at(i).page))
                target = i;
        QVERIFY(target > 0);
        const Seen place = seen.at(target);
        QVERIFY2(place.page.pageIndex >= 3, qPrintable(QString::number(place.page.pageIndex)));

        // Back to it, page by page, and the book closed there.
        while (current(screen).chapterIndex != place.page.chapterIndex
               || current(screen).pageIndex != place.page.pageIndex) {
            const LayoutPage before = current(screen);
            QTest::keyClick(screen->viewport(), Qt::Key_Left);
            QTRY_VERIFY(!window.isRebuilding()
                        && (current(screen).chapterIndex != before.chapterIndex
                            || current(screen).pageIndex != before.pageIndex));
        }
        QCOMPARE(window.currentCharOffset(), place.page.startOffset);
        if (!quote && !scrolled) {
            // The list split over two pages, numbers going on.
            grabTo(*screen, QStringLiteral("long-list-page.png"));
            QTest::keyClick(screen->viewport(), Qt::Key_Left);
            QTRY_COMPARE(current(screen).pageIndex, place.page.pageIndex - 1);
            grabTo(*screen, QStringLiteral("long-list-page-before.png"));
            QTest::keyClick(screen->viewport(), Qt::Key_Right);
            QTRY_COMPARE(current(screen).pageIndex, place.page.pageIndex);
        }
        QVERIFY(session.close());
        std::optional<Book> stored;
        QTRY_VERIFY_WITH_TIMEOUT(
            (stored = awaitTask(session.container.repository().getBookById(book.id)))
                && stored->epubCfi && !stored->epubCfi->isEmpty()
                && std::abs(stored->progress - place.progress) < 1e-9,
            TestWait::kLimitMs);

        if (scrolled) {
            // Scrolled, the block holding the place is at the reading line and
            // the place stays inside it; paged again, the same page shows.
            preferences.setString(V3ReadingPrefs::kReaderModeKey, QStringLiteral("scrolled"));
            screen = session.openScreen<EpubV3ReaderScreen>(*stored);
            QVERIFY(screen);
            QVERIFY(QTest::qWaitFor([&] { return settledScrolled(screen); }, TestWait::kLimitMs));
            QCOMPARE(screen->pageWindow().currentChapterIndex(), place.page.chapterIndex);
            QCOMPARE(screen->pageWindow().currentCharOffset(), place.page.startOffset);
            preferences.setString(V3ReadingPrefs::kReaderModeKey, QStringLiteral("paginated"));
            QTRY_VERIFY(screen->viewport()->isVisible());
            QTRY_VERIFY(!screen->pageWindow().isRebuilding()
                        && screen->pageWindow().readerMode() == QLatin1String("paginated"));
        } else {
            screen = session.open(*stored);
            QVERIFY(screen);
        }
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        const LayoutPage &shown = current(screen);
        QCOMPARE(shown.chapterIndex, place.page.chapterIndex);
        QCOMPARE(shown.pageIndex, place.page.pageIndex);
        QCOMPARE(shown.startOffset, place.page.startOffset);
        QVERIFY2(std::abs(screen->currentProgress() - place.progress) < 1e-9,
                 qPrintable(QStringLiteral("%1, left at %2")
                                .arg(screen->currentProgress())
                                .arg(place.progress)));
        QVERIFY(session.close());
    }
    // Scrolled with the keys deep into the long list or quote (the first
    // chapter of its book), closed there, reopened scrolled and paged.
    void scrolledPlaceInsideALongBlockIsItsText_data()
    {
        QTest::addColumn<bool>("quote");
        QTest::newRow("list") << false;
        QTest::newRow("quote") << true;
    }
    void scrolledPlaceInsideALongBlockIsItsText()
    {
        QFETCH(bool, quote);
        EpubReaderSession session(QStringLiteral("en"), QSize(700, 900), false);
        PreferenceStore &preferences = session.container.preferences();
        QStringList bodies = chapterBodies();
        if (quote)
            bodies.swapItemsAt(0, 1);
        const Book book = startWithBook(session, QStringLiteral("scrolled"), bodies);
        QVERIFY(book.id > 0);

        EpubV3ReaderScreen *screen = session.openScreen<EpubV3ReaderScreen>(book);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady() && settledScrolled(screen); },
                                TestWait::kLimitMs));
        V3ScrolledViewport *view = screen->scrolledViewport();
        QScrollBar *bar = view->verticalScrollBar();
        const QList<ChapterBlockEntry> entries = view->inputs().entries;
        const BlockKind kind = quote ? BlockKind::BlockQuote : BlockKind::List;
        const auto found = std::find_if(entries.cbegin(), entries.cend(), [&](const ChapterBlockEntry &entry) {
            return entry.block && entry.block->kind() == kind;
        });
        QVERIFY(found != entries.cend());
        const int entry = int(found - entries.cbegin());
        const ChapterBlockEntry block = *found;
        QString chapterText;
        for (const ChapterBlockEntry &each : entries)
            chapterText += each.block ? blockLayoutText(*each.block) : QString();

        // The number of the list item or sentence a chapter offset lies in.
        const QRegularExpression numbered(quote ? QStringLiteral("Sentence (\\d+) ")
                                                : QStringLiteral("Reference (\\d+):"));
        const auto numberAt = [&](int offset) {
            QRegularExpressionMatch match;
            const qsizetype at = chapterText.lastIndexOf(numbered, offset, &match);
            return at >= block.startOffset && at < block.endOffset ? match.captured(1).toInt() : -1;
        };
        // The text at the start of the line the reading line crosses, as the
        // view's hit testing for the mouse finds it.
        const auto numberAtReadingLine = [&] {
            const PageTextSelection &texts = view->chapterView()->textSelection();
            const auto point = texts.pointAt(QPointF(1, view->readingLine() + bar->value()));
            return point ? numberAt(texts.texts().at(point->text).startOffset + point->offset) : -1;
        };
        const auto lineInBlock = [&](double share) {
            const QRectF rect = view->chapterView()->blockRects().at(entry);
            return view->readingLine() + bar->value() >= rect.top() + share * rect.height();
        };

        // Page down until the reading line is past the middle of the block:
        // every step inside it moves the place and the progress on.
        double progress = screen->currentProgress();
        int place = screen->pageWindow().currentCharOffset();
        int stepsInside = 0;
        while (!lineInBlock(0.6)) {
            const int before = bar->value();
            const bool inside = lineInBlock(0.0);
            QTest::keyClick(view, Qt::Key_PageDown);
            QTRY_VERIFY(bar->value() != before && !view->isAnimating());
            const int now = screen->pageWindow().currentCharOffset();
            if (inside) {
                ++stepsInside;
                QVERIFY2(now > place && screen->currentProgress() > progress,
                         qPrintable(QStringLiteral("offset %1 after %2, progress %3 after %4")
                                        .arg(now)
                                        .arg(place)
                                        .arg(screen->currentProgress())
                                        .arg(progress)));
            }
            place = now;
            progress = screen->currentProgress();
        }
        QVERIFY2(stepsInside >= 3, qPrintable(QString::number(stepsInside)));
        const int number = numberAtReadingLine();
        QVERIFY2(number > (quote ? kSentences : kReferences) / 3, qPrintable(QString::number(number)));
        QCOMPARE(numberAt(place), number);
        if (!quote)
            grabTo(*screen, QStringLiteral("long-list-scrolled.png"));

        // A narrower window and back: the text reflows, and the line at the
        // reading line still holds the place.
        const auto offsetAtReadingLine = [&](double below) {
            const PageTextSelection &texts = view->chapterView()->textSelection();
            const auto point = texts.pointAt(QPointF(1, view->readingLine() + bar->value() + below));
            return point ? texts.texts().at(point->text).startOffset + point->offset : -1;
        };
        const double pitch = view->inputs().fontSize * view->inputs().lineHeight;
        for (const int width : {520, 700}) {
            session.navigator.resize(width, 900);
            QTRY_VERIFY(view->chapterView()->layoutWidth() == view->viewport()->width()
                        && view->viewport()->width() < width && settledScrolled(screen));
            QCOMPARE(screen->pageWindow().currentCharOffset(), place);
            QVERIFY2(offsetAtReadingLine(0) <= place
                         && (place < offsetAtReadingLine(pitch) || place == offsetAtReadingLine(0)),
                     qPrintable(QStringLiteral("the line at the reading line runs from %1 to %2, the place is %3")
                                    .arg(offsetAtReadingLine(0))
                                    .arg(offsetAtReadingLine(pitch))
                                    .arg(place)));
        }
        QCOMPARE(numberAtReadingLine(), number);

        QVERIFY(session.close());
        std::optional<Book> stored;
        QTRY_VERIFY_WITH_TIMEOUT(
            (stored = awaitTask(session.container.repository().getBookById(book.id)))
                && stored->epubCfi && !stored->epubCfi->isEmpty()
                && std::abs(stored->progress - progress) < 1e-9,
            TestWait::kLimitMs);

        // Scrolled again: the same text at the reading line.
        screen = session.openScreen<EpubV3ReaderScreen>(*stored);
        QVERIFY(screen);
        view = screen->scrolledViewport();
        bar = view->verticalScrollBar();
        QVERIFY(QTest::qWaitFor(
            [&] { return screen->allChaptersReady() && settledScrolled(screen) && !view->hasPendingScroll(); },
            TestWait::kLimitMs));
        QCOMPARE(screen->pageWindow().currentCharOffset(), place);
        QCOMPARE(numberAtReadingLine(), number);
        QVERIFY(std::abs(screen->currentProgress() - progress) < 1e-9);
        QVERIFY(session.close());

        // Paged: the page that holds it.
        preferences.setString(V3ReadingPrefs::kReaderModeKey, QStringLiteral("paginated"));
        QTRY_VERIFY_WITH_TIMEOUT((stored = awaitTask(session.container.repository().getBookById(book.id)))
                                     && std::abs(stored->progress - progress) < 1e-9,
                                 TestWait::kLimitMs);
        screen = session.open(*stored);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        const LayoutPage &shown = current(screen);
        QCOMPARE(shown.chapterIndex, 0);
        QVERIFY2(shown.startOffset <= place && place < shown.endOffset,
                 qPrintable(QStringLiteral("page %1 holds %2 to %3, the place is %4")
                                .arg(shown.pageIndex)
                                .arg(shown.startOffset)
                                .arg(shown.endOffset)
                                .arg(place)));
        QVERIFY(session.close());
    }
};

QTEST_MAIN(TestEpubReaderLongBlocks)
#include "tst_epub_reader_long_blocks.moc"
