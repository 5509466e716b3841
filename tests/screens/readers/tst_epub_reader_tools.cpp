/*
 * Drives the reader's tools on real books and checks that each action reaches the page window, the
 * drawn view and the stored preferences. A test builds its own Fixture, sets preferences before
 * opening a book where the start state matters, then acts through sheets, keys or the controllers
 * behind screen->tools(). Layout, parsing, searching and sheet closing go on in the event loop, so
 * the tests poll with QTRY macros and compare only after settled() or sheetGone() has held. The
 * place in a book is checked by chapter index and character offset, because page numbers shift
 * with each layout.
 */
#include "app/app_container.h"
#include "models/image_ocr_page.h"
#include "screens/brindova_app.h"
#include "screens/home/chat_assistant_bridge.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_debug_sheet.h"
#include "screens/readers/v3/epub_link_targets.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "screens/readers/v3/epub_reading_settings_sheet.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_search_nav_bar.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_toc_controller.h"
#include "screens/readers/v3/epub_toc_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "services/image_book_builder.h"
#include "services/reader_engine_prefs.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_reader_session.h"
#include "support/in_memory_secure_key_store.h"
#include "support/reader_fixtures.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

using namespace EpubLinkTargets;

// Lets screenshots_data() carry a style in a test table column and screenshots() fetch it, since
// Qt Test keeps table values by meta type. The macro specialises a Qt template, so it has to stand
// outside the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(AppThemeStyle)

namespace {

// Creates the directory when needed and returns it without a trailing slash, so callers add names
// that begin with one. Callers check that the variable is set before they come here.
QString shotsDir()
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    QDir().mkpath(dir);
    return dir;
}

using Fixture = EpubReaderSession;

// Both halves are needed: no layout is running, and the body shows pages rather than another
// state. It can still be true just after a change whose layout has not begun, so tests that expect
// a new layout also read rebuildCount() beforehand and wait for it to grow.
bool settled(EpubV3ReaderScreen *screen)
{
    return !screen->pageWindow().isRebuilding()
        && screen->bodyState() == EpubV3ReaderScreen::BodyState::pages;
}

// Waits for a sheet to finish closing.
bool sheetGone(QPointer<BottomSheet> sheet)
{
    // A QPointer turns null when its object is destroyed, so this waits for the deletion and not
    // just for the sheet to be hidden. qWaitFor keeps the event loop running meanwhile, which the
    // closing needs. The result is false if the time limit passes first, and true at once for a
    // pointer that is already null.
    return QTest::qWaitFor([&] { return sheet.isNull(); }, TestWait::kLimitMs);
}

// Call it once the pages are settled: at() needs an index inside the list. The result is a
// reference, so use it at once and take it afresh after a new layout.
const LayoutPage &currentPage(EpubV3ReaderScreen *screen)
{
    return screen->pageWindow().pages().at(screen->pageWindow().currentPageIndex());
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the test of the same name, which then runs once per row. Apart from the setup and the tables,
// each slot builds its own Fixture, so no test leans on a book or setting left by another.
class TestEpubReaderTools : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. The application is prepared before any
    // Fixture creates widgets, and the corpus is asked for here because the tests open its books
    // by file name.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    // A nested entry of the contents leads to its chapter and, when its
    // fragment names a block, to the page holding it.
    void contentsJumpToNestedEntry()
    {
        Fixture f;
        EpubV3ReaderScreen *screen
            = f.open(f.storedBook(QStringLiteral("childrens-literature.epub")));
        QVERIFY(screen);
        QVERIFY(screen->topActions()->toc()->isVisibleTo(screen));
        QPointer<BottomSheet> sheet = screen->tools()->toc().showTocSheet();
        QVERIFY(sheet);
        auto *content = qobject_cast<EpubTocSheet *>(sheet->content());
        QVERIFY(content);
        // Looks for the first row that is nested and has a fragment instead of fixing a row
        // number. If the book has none, the check after the loop stops the test with a message,
        // before -1 can be used as an index.
        int chosen = -1;
        for (int i = 0; i < content->rows().size(); ++i) {
            if (content->rows()[i].depth >= 1 && content->rows()[i].entry.href.contains(u'#')) {
                chosen = i;
                break;
            }
        }
        QVERIFY2(chosen >= 0, "no nested entry with a fragment");
        // A copy, because the row is read again after the sheet has closed and its content is
        // gone.
        const TocRow row = content->rows()[chosen];
        // Rows and row widgets run in parallel, so the same index serves both lists. The left
        // margin shows the depth, computed by the same function here and on the sheet.
        QWidget *rowWidget = content->rowWidgets()[chosen];
        QCOMPARE(rowWidget->layout()->contentsMargins().left(), tocRowIndent(row.depth));
        // Waits until the panel has slid to its final place, so that the key press meets a sheet
        // at rest.
        QTRY_VERIFY(sheet->panel()->geometry() == sheet->panelGeometry());
        content->rowWidgets()[chosen]->setFocus();
        QTest::keyClick(rowWidget, Qt::Key_Return);
        QVERIFY(sheetGone(sheet));
        // Works out the goal apart from the sheet: the href is split into path and fragment, the
        // path gives the chapter, and a negative index would mean that no chapter has that path.
        const HrefParts parts = splitTocHref(row.entry.href);
        const int chapter = chapterIndexForPath(screen->parsedEpub()->chapters, parts.path);
        QVERIFY(chapter >= 0);
        QTRY_COMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        const QList<LayoutPage> &pages = screen->pageWindow().pages();
        // A fragment that names no block gives a negative index, and then the chapter's first page
        // is the right goal. With an anchored index of 12 and a first page of 9, page 12 is
        // expected; with -1 it is page 9.
        const int anchored = anchoredPageIndex(pages, chapter, parts.fragment);
        const int expected = anchored >= 0 ? anchored : firstPageOfChapter(pages, chapter);
        QTRY_COMPARE(screen->pageWindow().currentPageIndex(), expected);
        // The window's page and the page the viewport shows are held separately, so the jump has
        // to reach both.
        QCOMPARE(screen->viewport()->displayIndex(), screen->currentDisplayIndex());
        QVERIFY(f.close());
    }

    // Links inside the book move the reader; a link to a web address does not.
    void inlineLinks()
    {
        // Each mode gets a new Fixture inside the loop, and the mode is stored before the book is
        // opened, so the reader starts in it.
        for (const QString &mode : {QStringLiteral("paginated"), QStringLiteral("scrolled")}) {
            Fixture f;
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
            EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("internallinks.epub")));
            QVERIFY(screen);
            // A chapter's slot stays empty until it is parsed. Without this wait the scan below
            // would pass over late chapters and might find no anchor.
            QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
            // The last block anchor of a later chapter: an id on a wrapper
            // element is no block anchor, so look at what the parser kept.
            int target = -1;
            QString anchor;
            // Scans from the back and stops at the first block with an anchor. Chapter 0 and the
            // first block of a chapter are left out, and so are chapters of fewer than 8 blocks,
            // so that the target lies some way past a chapter's start and a jump to the chapter
            // alone would show up as wrong.
            for (int c = int(screen->chapters().size()) - 1; c > 0 && target < 0; --c) {
                const std::optional<NormalizedChapter> &chapter = screen->chapters().at(c);
                if (!chapter || chapter->blocks.size() < 8)
                    continue;
                for (int b = int(chapter->blocks.size()) - 1; b > 0 && target < 0; --b) {
                    if (const std::optional<QString> id = blockAnchorId(*chapter->blocks.at(b))) {
                        target = c;
                        anchor = *id;
                    }
                }
            }
            QVERIFY(target > 0);
            const QString href = screen->chapters().at(target)->href;
            // Joins chapter href and anchor the way a link in the book writes them, and waits for
            // the tap to be handled before looking at the layout.
            awaitTask(screen->tools()->toc().handleInlineLinkTap(href + u'#' + anchor));
            QTRY_VERIFY(settled(screen));
            QCOMPARE(screen->pageWindow().currentChapterIndex(), target);
            if (mode == QLatin1String("paginated")) {
                const int anchored
                    = anchoredPageIndex(screen->pageWindow().pages(), target, anchor);
                // Makes sure the target is a page after the chapter's first one; otherwise a
                // reader that ignored the fragment would pass too.
                QVERIFY(anchored > firstPageOfChapter(screen->pageWindow().pages(), target));
                QCOMPARE(screen->pageWindow().currentPageIndex(), anchored);
            } else {
                // The counterpart for scrolling: an offset above 0 shows that the view went past
                // the chapter's start.
                QVERIFY(screen->pageWindow().currentCharOffset() > 0);
            }
            // Once the scroll to the anchor has come to rest.
            QTRY_VERIFY(!screen->scrolledViewport()->isAnimating());
            // The chapter and offset read next are the baseline for the links below, so late
            // updates of the place get a little more time to arrive first.
            QTest::qWait(100);
            const int chapter = screen->pageWindow().currentChapterIndex();
            const int offset = screen->pageWindow().currentCharOffset();
            // Four links that lead nowhere in the book: a web address that ends like a chapter
            // file, a mail address, a file the book lacks, and a fragment no block carries. After
            // each one both chapter and offset must equal the baseline; the short wait gives a
            // wrongly started jump time to show.
            for (const QString href :
                 {QStringLiteral("https://example.com/0007.xhtml"),
                  QStringLiteral("mailto:someone@example.com"), QStringLiteral("missing.xhtml#x"),
                  QStringLiteral("#no-such-anchor")}) {
                awaitTask(screen->tools()->toc().handleInlineLinkTap(href));
                QTest::qWait(20);
                QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
                QCOMPARE(screen->pageWindow().currentCharOffset(), offset);
            }
            QVERIFY(f.close());
        }
    }

    // Font size, line height, mode and turn effect apply at once, keep the
    // place, are stored, and are in force when the book opens again.
    void settingsApplyLiveAndAreKept()
    {
        Fixture f;
        const Book book = f.storedBook(QStringLiteral("moby-dick.epub"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        // Somewhere inside a chapter.
        awaitTask(screen->tools()->toc().jumpToTocEntry(
            TocEntry {QString(), screen->parsedEpub()->chapters.at(5).href, {}}));
        // Goes one page on from the chapter's start, so that a reader which fell back to the
        // chapter's beginning after a new layout would not pass for one that kept its place.
        screen->goToNextPage();
        QTRY_VERIFY(settled(screen));
        const int chapter = screen->pageWindow().currentChapterIndex();
        const int offset = screen->pageWindow().currentCharOffset();

        QPointer<BottomSheet> sheet = screen->tools()->showReaderSettingsSheet();
        auto *content = qobject_cast<EpubReadingSettingsSheet *>(sheet->content());
        QVERIFY(content);
        // Nothing is stored yet in this Fixture, so the sheet opens with the defaults, 17 and
        // 1.75.
        QCOMPARE(content->fontSizeLabel()->text(), QStringLiteral("17"));
        QCOMPARE(content->lineHeightLabel()->text(), QStringLiteral("1.75"));
        // Read before the click, since the wait below needs a count from before the change.
        const int rebuilds = screen->pageWindow().rebuildCount();
        QTest::mouseClick(content->fontPlus(), Qt::LeftButton);
        QCOMPARE(screen->fontSize(), 18.0);
        QCOMPARE(content->fontSizeLabel()->text(), QStringLiteral("18"));
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kFontSizeKey).value_or(-1),
                 18.0);
        // Waits for the count to grow and for the pages to settle. The second condition alone
        // could hold before the new layout has started, and the place would then be checked on the
        // old pages.
        QTRY_VERIFY(screen->pageWindow().rebuildCount() > rebuilds && settled(screen));
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        // Larger type moves the text to other page numbers, so the test asks whether the current
        // page still contains the old offset instead of comparing page indexes.
        QVERIFY(EpubPageWindow::pageHoldsOffset(currentPage(screen), offset));

        // The slider stores its value when let go (or at a key press).
        const int beforeLineHeight = screen->pageWindow().rebuildCount();
        // End takes the slider to its top value, which is line height 2.4; the label shows it with
        // two decimals. QCOMPARE allows for rounding in doubles, so a value computed from a slider
        // step can be compared with 2.4.
        content->lineHeightSlider()->setFocus();
        QTest::keyClick(content->lineHeightSlider(), Qt::Key_End);
        QCOMPARE(screen->lineHeight(), 2.4);
        QCOMPARE(content->lineHeightLabel()->text(), QStringLiteral("2.40"));
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kLineHeightKey).value_or(-1),
                 2.4);
        QTRY_VERIFY(screen->pageWindow().rebuildCount() > beforeLineHeight && settled(screen));
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QVERIFY(EpubPageWindow::pageHoldsOffset(currentPage(screen), offset));

        // The effect changes without a new layout.
        const int before = screen->pageWindow().rebuildCount();
        QTest::mouseClick(content->animationChip(QStringLiteral("physical")), Qt::LeftButton);
        QCOMPARE(screen->viewport()->turnEffect(), QStringLiteral("physical"));
        QCOMPARE(f.container.preferences()
                     .getString(V3ReadingPrefs::kPageTurnAnimationKey)
                     .value_or(QString()),
                 QStringLiteral("physical"));
        QVERIFY(content->animationChip(QStringLiteral("physical"))->isChecked());
        // Runs the event loop for a moment, so that a layout wrongly queued by the click would
        // have begun and raised the count.
        QTest::qWait(50);
        QCOMPARE(screen->pageWindow().rebuildCount(), before);

        // Scrolled: no effect chips, the place kept.
        QTest::mouseClick(content->modeChip(QStringLiteral("scrolled")), Qt::LeftButton);
        QCOMPARE(screen->readerMode(), QStringLiteral("scrolled"));
        QVERIFY(!content->animationRow()->isVisible());
        QCOMPARE(
            f.container.preferences().getString(V3ReadingPrefs::kReaderModeKey).value_or(QString()),
            QStringLiteral("scrolled"));
        QTRY_VERIFY(settled(screen));
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        // The offset is taken from another kind of view after the switch, so it is held to a range
        // and not to one page. From an offset of 3000, anything from 1001 to 4999 counts as the
        // same place.
        QVERIFY(std::abs(screen->pageWindow().currentCharOffset() - offset) < 2000);
        sheet->pop();
        QVERIFY(sheetGone(sheet));

        QVERIFY(f.close());
        // The loop reads the book afresh on each try until its position has been stored. The
        // second part of the condition is reached only when a book was found. Reopening with this
        // copy, not with the one from the start, is what brings the reader back to the place.
        std::optional<Book> stored;
        QTRY_VERIFY((stored = awaitTask(f.container.repository().getBookById(book.id)))
                    && stored->epubCfi);
        screen = f.open(*stored);
        QVERIFY(screen);
        QCOMPARE(screen->fontSize(), 18.0);
        QCOMPARE(screen->lineHeight(), 2.4);
        QCOMPARE(screen->readerMode(), QStringLiteral("scrolled"));
        QCOMPARE(screen->pageTurnAnimation(), QStringLiteral("physical"));
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QVERIFY(f.close());
    }

    // Starts one step below the upper limit, so one key press reaches 40 and the next one meets
    // the limit. The keys and the settings object are both used, as both lead to the same stored
    // size.
    void fontSizeBoundsAndKeys()
    {
        Fixture f;
        f.container.preferences().setDouble(V3ReadingPrefs::kFontSizeKey, 39);
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        QCOMPARE(screen->fontSize(), 39.0);
        // Key events go to the focused widget, so the shortcut is sent only after the focus has
        // arrived somewhere inside the reader.
        QTRY_VERIFY(QApplication::focusWidget()
                    && screen->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(screen->fontSize(), 40.0);
        // Removes the stored size, so that finding 40 there again proves the next press wrote it
        // although the size did not change.
        f.container.preferences().remove(V3ReadingPrefs::kFontSizeKey);
        // At the limit the size stays, and is still stored.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(screen->fontSize(), 40.0);
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kFontSizeKey).value_or(-1),
                 40.0);
        // Mode, turn effect and line height were not set in this test. They are found in the store
        // with their defaults because a font step writes the four settings together.
        QCOMPARE(
            f.container.preferences().getString(V3ReadingPrefs::kReaderModeKey).value_or(QString()),
            QStringLiteral("paginated"));
        QCOMPARE(f.container.preferences()
                     .getString(V3ReadingPrefs::kPageTurnAnimationKey)
                     .value_or(QString()),
                 QStringLiteral("standard"));
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kLineHeightKey).value_or(-1),
                 1.75);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(screen->fontSize(), 39.0);
        // From 39, 27 steps down reach 12, and the 13 that are left over must change nothing.
        for (int i = 0; i < 40; ++i)
            screen->tools()->settings().stepFontSize(-1);
        QCOMPARE(screen->fontSize(), 12.0);
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kFontSizeKey).value_or(-1),
                 12.0);
        QTRY_VERIFY(settled(screen));
        QVERIFY(f.close());
    }

    // Dragging the line-height thumb shows each value it passes on the open
    // book, paginated and scrolled, without storing it or laying the book out
    // again; letting go stores the last value and lays the book out.
    void lineHeightPreviewsWhileDragging_data()
    {
        // The mode picks the start setting and the view to look at, and it is also part of the
        // screenshot's file name.
        QTest::addColumn<QString>("mode");
        QTest::newRow("paginated") << QStringLiteral("paginated");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void lineHeightPreviewsWhileDragging()
    {
        QFETCH(QString, mode);
        Fixture f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        QCOMPARE(screen->readerMode(), mode);
        // A page of text.
        awaitTask(screen->tools()->toc().jumpToTocEntry(
            TocEntry {QString(), screen->parsedEpub()->chapters.at(5).href, {}}));
        QTRY_VERIFY(settled(screen));
        const bool scrolled = mode == QLatin1String("scrolled");
        // Reads the line height handed to the view that draws the text, not the reader's setting,
        // so a preview that changed the setting but not the page would be caught. Only the view of
        // the current mode is asked.
        auto drawn = [&] {
            return scrolled ? screen->scrolledViewport()->inputs().lineHeight
                            : screen->viewport()->pageViews().first()->inputs().lineHeight;
        };
        QPointer<BottomSheet> sheet = screen->tools()->showReaderSettingsSheet();
        auto *content = qobject_cast<EpubReadingSettingsSheet *>(sheet->content());
        QVERIFY(content);
        QSlider *slider = content->lineHeightSlider();
        QTRY_VERIFY(sheet->panel()->geometry() == sheet->panelGeometry());
        // The count and the signature are both kept from before the drag. During it neither may
        // change: an equal count means no new layout, and an equal signature means the present one
        // still belongs to the settings it was made for.
        const int rebuilds = screen->pageWindow().rebuildCount();
        const std::optional<QString> layout = screen->pageWindow().layoutSignature();

        // Marks the slider as held, so the moves in the loop count as a drag and not as finished
        // changes. The release further down is what has to store the value.
        slider->setSliderDown(true);
        // The values go above and below the default of 1.75 and change direction. Each is turned
        // into a whole slider step first, as a QSlider holds integers.
        for (const double value : {2.2, 1.3, 1.9}) {
            slider->setSliderPosition(EpubReadingSettings::stepForLineHeight(value));
            QCOMPARE(content->lineHeightLabel()->text(), QString::number(value, 'f', 2));
            QCOMPARE(screen->lineHeight(), value);
            QCOMPARE(drawn(), value);
            // Gives a queued layout the chance to start, so the three checks that follow are not
            // passed merely because no event was handled yet.
            QCoreApplication::processEvents();
            QVERIFY(!screen->pageWindow().isRebuilding());
            QCOMPARE(screen->pageWindow().rebuildCount(), rebuilds);
            QCOMPARE(screen->pageWindow().layoutSignature(), layout);
            // Nothing was stored at the start, so an empty result shows that the drag has not
            // written a value so far.
            QVERIFY(!f.container.preferences().getDouble(V3ReadingPrefs::kLineHeightKey));
            if (value == 2.2 && qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
                f.navigator.grab().save(shotsDir() + QStringLiteral("/reader-line-height-preview-")
                                        + mode + QStringLiteral(".png"));
        }
        slider->setSliderDown(false);
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kLineHeightKey).value_or(-1),
                 1.9);
        QCOMPARE(screen->lineHeight(), 1.9);
        // Only the paginated book must show a further rebuild here; for the scrolled one the test
        // goes on as soon as it is settled and draws 1.9.
        if (!scrolled)
            QTRY_VERIFY(screen->pageWindow().rebuildCount() > rebuilds);
        QTRY_VERIFY(settled(screen));
        QCOMPARE(drawn(), 1.9);
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        QVERIFY(f.close());
    }

    // The settings sheet shows all of its content above the window's bottom
    // edge once it has slid up, also after a mode switch shows or hides the
    // page-turn chips, in a tall and in a short window.
    void settingsSheetIsNotCutOff_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        // Two modes by two window sizes give four rows. addRow() formats the row names as printf
        // does, which is why the mode is a plain C string here and is converted for the column.
        for (const char *mode : {"paginated", "scrolled"}) {
            QTest::addRow("%s, tall", mode) << QString::fromLatin1(mode) << QSize(900, 1000);
            QTest::addRow("%s, wide", mode) << QString::fromLatin1(mode) << QSize(1100, 700);
        }
    }

    void settingsSheetIsNotCutOff()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        Fixture f(QStringLiteral("en"), size);
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        QPointer<BottomSheet> sheet = screen->tools()->showReaderSettingsSheet();
        auto *content = qobject_cast<EpubReadingSettingsSheet *>(sheet->content());
        QVERIFY(content);
        auto *scroll = sheet->panel()->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // Polled until the panel rests at its final place. Then the content must need no
        // scrolling, the panel must end inside the sheet and the last label must keep 16 pixels
        // free below it. In a sheet 700 high that label may end at 684 at most. QRect::bottom() is
        // the last row inside the rectangle, so a panel flush with the edge gives 699, which is
        // still less than 700.
        auto wholeContentShows = [&] {
            if (sheet->panel()->geometry() != sheet->panelGeometry())
                return false; // still sliding
            // Lets pending layout work finish before anything is measured, since a mode switch
            // shows or hides a row of chips.
            QCoreApplication::processEvents();
            const QWidget *last = content->lineHeightLabel();
            const int lastBottom = last->mapTo(sheet, QPoint(0, last->height())).y();
            return scroll->verticalScrollBar()->maximum() == 0
                && sheet->panel()->geometry().bottom() < sheet->height()
                && lastBottom <= sheet->height() - 16;
        };
        QTRY_VERIFY(wholeContentShows());
        // Switching to the other mode and back makes the chips appear and disappear once each,
        // whichever mode the row began with, so the panel has to fit after growing and after
        // shrinking.
        const QString other = mode == QLatin1String("scrolled") ? QStringLiteral("paginated")
                                                                : QStringLiteral("scrolled");
        QTest::mouseClick(content->modeChip(other), Qt::LeftButton);
        QTRY_VERIFY(wholeContentShows());
        QTest::mouseClick(content->modeChip(mode), Qt::LeftButton);
        QTRY_VERIFY(wholeContentShows());
        QTRY_VERIFY(settled(screen));
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        QVERIFY(f.close());
    }

    // The chat opened from the reader slides up over the book from one full
    // height below, and slides back down when it is closed.
    void chatSlidesUpOverTheBook()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        // The book's own opening may still be in transition. It is waited for and the spy is
        // emptied, so that the signals awaited later belong to the chat.
        QSignalSpy finished(&f.navigator, &Navigator::transitionFinished);
        if (f.navigator.isTransitioning())
            QVERIFY(finished.wait(TestWait::kLimitMs));
        finished.clear();
        ChatAssistantBridge bridge(f.container);
        // The task is kept and not awaited yet. Waiting here would hold the test up before it
        // could look at the slide and close the chat; the task is awaited after the pop.
        QCoro::Task<void> chat = bridge.openChat(screen);
        auto *chatScreen = qobject_cast<PemmoChatScreen *>(f.navigator.currentScreen());
        QVERIFY(chatScreen);
        QVERIFY(f.navigator.isTransitioning());
        // Before the first step of the slide the chat lies exactly one window height below the
        // top.
        QCOMPARE(chatScreen->pos(), QPoint(0, f.navigator.height()));

        // Halfway, as a reader sees it.
        auto *slide
            = f.navigator.findChild<QVariantAnimation *>(QString(), Qt::FindDirectChildrenOnly);
        // The search is limited to the navigator's direct children, so an animation deeper inside
        // one of the screens cannot be picked up by mistake.
        QVERIFY(slide);
        // Pausing and setting the time by hand makes the picture independent of the machine's
        // speed. A third of the way in, the chat must already have covered more than half the
        // height, so the slide has to start fast: at an even pace in a window 900 high it would be
        // at 600, over the limit of 450.
        slide->pause();
        slide->setCurrentTime(Navigator::kTransitionMs / 3);
        QCOMPARE(chatScreen->x(), 0);
        QVERIFY(chatScreen->y() > 0 && chatScreen->y() < f.navigator.height() / 2);
        if (qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
            f.navigator.grab().save(shotsDir() + QStringLiteral("/reader-chat-slides-up.png"));
        slide->resume();
        QVERIFY(finished.wait(TestWait::kLimitMs));
        QCOMPARE(chatScreen->geometry(), f.navigator.rect());

        // The screen is deleted some time after the pop, so it is watched through a QPointer; the
        // plain pointer could not tell when that has happened.
        QPointer<PemmoChatScreen> closing = chatScreen;
        f.navigator.pop();
        QCOMPARE(f.navigator.currentScreen(), screen);
        QVERIFY(f.navigator.isTransitioning());
        QVERIFY(finished.wait(TestWait::kLimitMs));
        awaitTask(std::move(chat));
        QTRY_VERIFY(closing.isNull());
        QVERIFY(f.close());
    }

    // The font buttons stay enabled at 12 and 40: a press there keeps the
    // size, stores all four settings and lays the book out again.
    void fontSizeButtonsAtTheLimits_data()
    {
        // The limit and the button belong together: plus is pressed at 40 and minus at 12, where
        // neither can change the size.
        QTest::addColumn<double>("limit");
        QTest::addColumn<bool>("plus");
        QTest::newRow("plus at 40") << 40.0 << true;
        QTest::newRow("minus at 12") << 12.0 << false;
    }

    void fontSizeButtonsAtTheLimits()
    {
        QFETCH(double, limit);
        QFETCH(bool, plus);
        Fixture f;
        f.container.preferences().setDouble(V3ReadingPrefs::kFontSizeKey, limit);
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        QTRY_VERIFY(settled(screen));
        QPointer<BottomSheet> sheet = screen->tools()->showReaderSettingsSheet();
        auto *content = qobject_cast<EpubReadingSettingsSheet *>(sheet->content());
        QVERIFY(content);
        QPushButton *button = plus ? content->fontPlus() : content->fontMinus();
        QVERIFY(button->isEnabled());
        // The size was stored before opening, so it is removed here; only the press can bring it
        // back.
        f.container.preferences().remove(V3ReadingPrefs::kFontSizeKey);
        const int rebuilds = screen->pageWindow().rebuildCount();
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(screen->fontSize(), limit);
        QCOMPARE(content->fontSizeLabel()->text(), QString::number(limit, 'f', 0));
        QVERIFY(button->isEnabled());
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kFontSizeKey).value_or(-1),
                 limit);
        QCOMPARE(f.container.preferences().getDouble(V3ReadingPrefs::kLineHeightKey).value_or(-1),
                 1.75);
        QCOMPARE(
            f.container.preferences().getString(V3ReadingPrefs::kReaderModeKey).value_or(QString()),
            QStringLiteral("paginated"));
        // The count has to grow although size and line height are the same as before. This is the
        // sign that the press was carried out and not ignored at the limit.
        QTRY_VERIFY(screen->pageWindow().rebuildCount() > rebuilds);
        QTRY_VERIFY(settled(screen));
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        QVERIFY(f.close());
    }

    // Compares the debug sheet with the parsed book itself. The labels are found by object name
    // and read by position, so adding or moving a fact on the sheet means changing the indexes
    // here too.
    void debugSheetOnARealBook()
    {
        Fixture f;
        // Stored before the book opens, as the debug button is expected to be visible in the
        // finished screen.
        f.container.preferences().setBool(V3ReadingPrefs::kDevModeKey, true);
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        // The sheet counts the parsed chapters: every one of them.
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        QVERIFY(screen->topActions()->debug()->isVisibleTo(screen));
        const ParsedEpub &book = *screen->parsedEpub();
        QPointer<BottomSheet> sheet = screen->tools()->showDebugSheet();
        auto *content = qobject_cast<EpubDebugSheet *>(sheet->content());
        QVERIFY(content);
        QStringList shown;
        for (QLabel *label : content->findChildren<QLabel *>(QStringLiteral("debugFact")))
            shown.append(label->text());
        // Ten facts are expected. Most are compared in full, the sample position by its beginning,
        // and the one at index 8 is just counted.
        QCOMPARE(shown.size(), 10);
        QCOMPARE(shown[0], QStringLiteral("标题：") + book.title);
        QCOMPARE(shown[1], QStringLiteral("作者：") + book.author.value_or(QStringLiteral("--")));
        QCOMPARE(shown[2], QStringLiteral("OPF：") + book.opfPath);
        QCOMPARE(shown[3],
                 QStringLiteral("spine 章节数：") + QString::number(book.chapters.size()));
        QCOMPARE(shown[4], QStringLiteral("toc 项数：") + QString::number(book.toc.size()));
        QCOMPARE(shown[5], QStringLiteral("固定版面：否"));
        QCOMPARE(shown[6], QStringLiteral("已解析章节：") + QString::number(book.chapters.size()));
        QCOMPARE(shown[7],
                 QStringLiteral("当前窗口分页：")
                     + QString::number(screen->pageWindow().pages().size()));
        QVERIFY(shown[9].startsWith(QStringLiteral("示例 CFI：epubcfi(")));
        QStringList chapters;
        for (QLabel *label : content->findChildren<QLabel *>(QStringLiteral("debugChapter")))
            chapters.append(label->text());
        // The sheet lists the first two chapters, numbered from 0. A chapter without a title is
        // listed under its href.
        QCOMPARE(chapters.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const SpineChapter &c = book.chapters.at(i);
            QCOMPARE(chapters[i], QStringLiteral("- %1: %2").arg(i).arg(c.title.value_or(c.href)));
        }
        // A switch has to act in two places, on the open reader and in the stored preferences, so
        // both are read after each click.
        content->layoutSwitch()->click();
        QVERIFY(screen->debugLayout());
        QVERIFY(ReaderEnginePrefs::getDebugLayout(f.container.preferences()));
        content->selectionSwitch()->click();
        QVERIFY(screen->debugSelection());
        QVERIFY(ReaderEnginePrefs::getDebugSelection(f.container.preferences()));
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        QVERIFY(f.close());
    }

    // Ctrl+F, "whale", a hit, then F3 / Shift+F3 and Escape.
    void searchAndStepThroughHits()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        EpubSearchController &search = screen->tools()->search();
        QTRY_VERIFY(QApplication::focusWidget()
                    && screen->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(search.sheet());
        QPointer<BottomSheet> sheet = search.openSheet();
        EpubSearchSheet *content = search.sheet();
        // QTRY_COMPARE needs both sides to have the same type, hence the cast from the field's own
        // class.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(content->field()));
        QTest::keyClicks(content->field(), QStringLiteral("Whale"));
        QCOMPARE(content->status()->text(), QStringLiteral("Search…"));
        QVERIFY(content->clearButton()->isVisibleTo(content));
        // Searching a whole long book can take longer than the macro's default wait, so the common
        // test limit is given here.
        QTRY_VERIFY_WITH_TIMEOUT(!search.notifier().state().isSearching, TestWait::kLimitMs);
        // A copy that serves as the yardstick for the rest of the test, while the notifier's state
        // goes on changing.
        const QList<EpubSearchResult> results = search.notifier().state().results;
        QVERIFY(results.size() > 1000);
        QCOMPARE(content->status()->text(),
                 QString::number(results.size()) + QStringLiteral(" result(s) found"));
        QCOMPARE(content->model()->rowCount(), results.size());
        QVERIFY(search.notifier().state().results.at(0).chapterIndex
                <= search.notifier().state().results.last().chapterIndex);

        // The third hit, chosen with the mouse.
        QTRY_VERIFY(sheet->panel()->geometry() == sheet->panelGeometry());
        // An item view takes mouse clicks on its viewport, and visualRect() answers in the
        // viewport's coordinates, so the centre of the row can be used without mapping. Index 2 is
        // the third hit.
        const QRect row = content->list()->visualRect(content->model()->index(2));
        QTest::mouseClick(content->list()->viewport(), Qt::LeftButton, {}, row.center());
        QVERIFY(sheetGone(sheet));
        QCOMPARE(search.notifier().state().activeIndex.value_or(-1), 2);
        EpubSearchNavBar *bar = search.navBar();
        QTRY_VERIFY(bar->isVisible());
        // The active index counts from 0 and the bar from 1, so index 2 is shown as 3.
        QCOMPARE(bar->positionLabel()->text(), QStringLiteral("3 / %1").arg(results.size()));
        // A hit is shown when the layout is at rest, the chapter is right and the current page
        // contains the hit's first character. The chapter has to be checked as well, since offsets
        // are compared within a chapter.
        auto showsHit = [&](int index) {
            const EpubSearchResult &hit = results.at(index);
            return settled(screen) && screen->pageWindow().currentChapterIndex() == hit.chapterIndex
                && EpubPageWindow::pageHoldsOffset(currentPage(screen), hit.start);
        };
        QTRY_VERIFY(showsHit(2));
        // Asks for the input the page is drawn from, to see that the marked range is exactly that
        // of the chosen hit and not just somewhere on the page.
        const V3PageViewInputs inputs
            = screen->pageInputs(screen->pageWindow().currentPageIndex(), V3PageSide::single);
        QVERIFY(inputs.searchHighlightRange);
        QCOMPARE(inputs.searchHighlightRange->start, results.at(2).start);
        QCOMPARE(inputs.searchHighlightRange->end, results.at(2).end);
        // The search icon has a colour of its own while results are kept. It must still have it
        // after Escape and lose it once the field is cleared, as checked further down.
        QVERIFY(screen->topActions()->search()->property("materialIconColor").isValid());

        QTRY_VERIFY(QApplication::focusWidget()
                    && screen->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F3);
        QCOMPARE(search.notifier().state().activeIndex.value_or(-1), 3);
        QTRY_VERIFY(showsHit(3));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F3, Qt::ShiftModifier);
        // The index moves with each key press, before the page has followed, so two presses in a
        // row take it from 3 to 1. The button then leads to 0, where there is nothing before and
        // the button is disabled.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(search.notifier().state().activeIndex.value_or(-1), 1);
        QTest::mouseClick(bar->previousButton(), Qt::LeftButton);
        QCOMPARE(search.notifier().state().activeIndex.value_or(-1), 0);
        QVERIFY(!bar->previousButton()->isEnabled());
        QVERIFY(bar->nextButton()->isEnabled());
        QTRY_VERIFY(showsHit(0));

        // Escape closes the bar, not the book; the results stay.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QCOMPARE(f.screen(), screen);
        QCOMPARE(search.notifier().state().results.size(), results.size());
        QVERIFY(screen->topActions()->search()->property("materialIconColor").isValid());
        // Closing the bar takes the mark off the page although the results are kept.
        QVERIFY(!screen->pageInputs(screen->pageWindow().currentPageIndex(), V3PageSide::single)
                     .searchHighlightRange);
        // The sheet opens again under an empty field, without the kept
        // results (which the hit keys still step through).
        awaitTask(search.openSearchSheet());
        QVERIFY(search.sheet());
        // The list on the sheet and the notifier's results are separate: the new sheet starts with
        // no rows while the old results are still held. The clear button then empties the results
        // too.
        QCOMPARE(search.sheet()->model()->rowCount(), 0);
        QCOMPARE(search.notifier().state().results.size(), results.size());
        search.sheet()->clearButton()->click();
        QVERIFY(search.notifier().state().results.isEmpty());
        QCOMPARE(search.sheet()->status()->text(), QString());
        search.openSheet()->pop();
        QVERIFY(sheetGone(search.openSheet()));
        QVERIFY(!screen->topActions()->search()->property("materialIconColor").isValid());
        QVERIFY(f.close());
    }

    // Enter right after typing goes to the typed word's first hit, not to a
    // hit of the search before; the sheet opened again lists nothing of that
    // search. Enter, Shift+Enter: the first or the last hit.
    void enterSearchesForWhatIsTyped_data()
    {
        QTest::addColumn<bool>("forward");
        QTest::newRow("Enter") << true;
        QTest::newRow("Shift+Enter") << false;
    }

    void enterSearchesForWhatIsTyped()
    {
        QFETCH(bool, forward);
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        EpubSearchController &search = screen->tools()->search();
        // With no delay after typing, the first search runs at once. It is there to leave results
        // behind that the second search must not mix up with its own.
        search.notifier().setDebounceInterval(0);
        awaitTask(search.openSearchSheet());
        QVERIFY(search.sheet());
        QTest::keyClicks(search.sheet()->field(), QStringLiteral("whale"));
        QTRY_VERIFY_WITH_TIMEOUT(!search.notifier().isBusy()
                                     && !search.notifier().state().isSearching,
                                 TestWait::kLimitMs);
        // Kept so that the second search's count can be told from this one.
        const int whales = int(search.notifier().state().results.size());
        QVERIFY(whales > 100);
        QTest::keyClick(search.sheet()->field(), Qt::Key_Return);
        QTRY_COMPARE(search.notifier().state().activeIndex.value_or(-1), 0);
        QVERIFY(sheetGone(search.openSheet()));

        awaitTask(search.openSearchSheet());
        EpubSearchSheet *content = search.sheet();
        QVERIFY(content);
        QCOMPARE(content->field()->text(), QString());
        QCOMPARE(content->model()->rowCount(), 0);
        QCOMPARE(content->status()->text(), QString());

        // No search starts by itself: Enter has to run it.
        search.notifier().setDebounceInterval(600000);
        QTest::keyClicks(content->field(), QStringLiteral("Ahab"));
        QCOMPARE(content->model()->rowCount(), 0);
        QTest::keyClick(content->field(), Qt::Key_Return,
                        forward ? Qt::NoModifier : Qt::ShiftModifier);
        // An index left over from the first search would end this wait at once. The checks that
        // follow would then fail, as the query, the count and the text of each hit must belong to
        // the new word.
        QTRY_VERIFY_WITH_TIMEOUT(search.notifier().state().activeIndex.has_value(),
                                 TestWait::kLimitMs);
        const EpubSearchState state = search.notifier().state();
        QCOMPARE(state.query, QStringLiteral("Ahab"));
        QVERIFY(!state.isSearching);
        QVERIFY(state.results.size() > 10);
        QVERIFY(state.results.size() != whales);
        // The two snippet positions mark the match with its end excluded: 10 and 14 take the four
        // characters from 10 to 13. The text is put in lower case because a match may be written
        // differently in the book.
        for (const EpubSearchResult &hit : state.results)
            QCOMPARE(
                hit.snippet.mid(hit.snippetMatchStart, hit.snippetMatchEnd - hit.snippetMatchStart)
                    .toLower(),
                QStringLiteral("ahab"));
        // With 500 hits, Enter goes to index 0 and the bar shows 1 / 500, while Shift+Enter goes
        // to 499 and shows 500 / 500.
        const int first = forward ? 0 : int(state.results.size()) - 1;
        QCOMPARE(*state.activeIndex, first);
        QVERIFY(sheetGone(search.openSheet()));
        EpubSearchNavBar *bar = search.navBar();
        QTRY_VERIFY(bar->isVisible());
        QCOMPARE(bar->positionLabel()->text(),
                 QStringLiteral("%1 / %2").arg(first + 1).arg(state.results.size()));
        auto showsHit = [&](int index) {
            const EpubSearchResult &hit = state.results.at(index);
            return settled(screen) && screen->pageWindow().currentChapterIndex() == hit.chapterIndex
                && EpubPageWindow::pageHoldsOffset(currentPage(screen), hit.start);
        };
        QTRY_VERIFY(showsHit(first));

        // On to the next hit of the same word.
        QTRY_VERIFY(QApplication::focusWidget()
                    && screen->isAncestorOf(QApplication::focusWidget()));
        // Goes on in the direction the search began, so there is a neighbour to move to: from 0 to
        // 1, or with 500 hits from 499 to 498. The query is read again afterwards to show that
        // stepping did not bring the old search back.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F3,
                        forward ? Qt::NoModifier : Qt::ShiftModifier);
        const int next = forward ? 1 : first - 1;
        QCOMPARE(search.notifier().state().activeIndex.value_or(-1), next);
        QTRY_VERIFY(showsHit(next));
        QCOMPARE(search.notifier().state().query, QStringLiteral("Ahab"));
        QVERIFY(f.close());
    }

    // A book of photographed pages is searched in its recognised text; a hit
    // names the picture, which leads to the page made from it (the second
    // picture is missing, so picture 3 is the book's second page).
    void imageBookSearchByRecognisedText()
    {
        Fixture f;
        const QString dir = f.env.documentsDir() + QStringLiteral("/photos");
        QDir().mkpath(dir);
        // The middle path is named but no file is made for it, which opens the gap between picture
        // numbers and chapter numbers that this test is about.
        const QStringList images = {ReaderFixtures::drawImage(dir, QStringLiteral("a.png"), 1),
                                    dir + QStringLiteral("/missing.png"),
                                    ReaderFixtures::drawImage(dir, QStringLiteral("c.png"), 3)};
        Book book;
        book.title = QStringLiteral("Photos");
        // The book is replaced by the one the builder returns. That one is saved and opened, and
        // its id ties the recognised text to it.
        book = awaitTask(ImageBookBuilder::compileBookAsEpub(book, images));
        awaitTask(f.container.repository().saveBook(book));
        QList<ImageOcrPage> pages;
        // The index counts the pictures in the list above, the missing one included, so the third
        // picture has index 2. The word appears once with a small and once with a capital letter,
        // and both must be found.
        for (const auto &[index, text] :
             {std::pair {0, QStringLiteral("A quiet harbour at dawn")},
              std::pair {2, QStringLiteral("Ships leave the Harbour")}}) {
            ImageOcrPage page;
            page.bookId = book.id;
            page.pageIndex = index;
            page.contentKey = QStringLiteral("photos-page-%1").arg(index);
            page.status = QStringLiteral("succeeded");
            page.text = text;
            pages.append(page);
        }
        awaitTask(f.container.repository().saveImageOcrPages(pages));

        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        // Three pictures were given, but the missing one makes no chapter.
        QCOMPARE(int(screen->parsedEpub()->chapters.size()), 2);
        EpubSearchController &search = screen->tools()->search();
        awaitTask(search.openSearchSheet());
        QVERIFY(search.sheet());
        QTest::keyClicks(search.sheet()->field(), QStringLiteral("harbour"));
        QTRY_VERIFY(!search.notifier().state().isSearching);
        const QList<EpubSearchResult> results = search.notifier().state().results;
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].chapterTitle, QStringLiteral("第 1 页"));
        // For a book of pictures a result's chapterIndex holds the picture's index, not the
        // chapter's. It must be mapped before it is used to turn pages: picture 2 gives chapter 1,
        // and picture 1, which has no page, gives -1.
        QCOMPARE(results[1].chapterIndex, 2);
        QCOMPARE(results[1].chapterTitle, QStringLiteral("第 3 页"));
        QCOMPARE(EpubSearchController::imagePageChapterIndex(*screen->parsedEpub(), 2), 1);
        QCOMPARE(EpubSearchController::imagePageChapterIndex(*screen->parsedEpub(), 1), -1);

        QTest::keyClick(search.sheet()->field(), Qt::Key_Return); // the first hit
        QTRY_COMPARE(search.notifier().state().activeIndex.value_or(-1), 0);
        QTRY_COMPARE(screen->pageWindow().currentChapterIndex(), 0);
        QTRY_VERIFY(QApplication::focusWidget()
                    && screen->isAncestorOf(QApplication::focusWidget()));
        // The second hit has picture index 2 and the book has just chapters 0 and 1, so arriving
        // at chapter 1 shows that the index was mapped on the way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F3);
        QTRY_VERIFY(settled(screen) && screen->pageWindow().currentChapterIndex() == 1);
        QVERIFY(f.close());
    }

    // The sheets and the hit bar as a reader sees them.
    void screenshots_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        QTest::addColumn<QString>("language");
        // Two styles by two languages give four rows, and both names go into the row's name.
        for (AppThemeStyle style : {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant})
            for (const char *language : {"en", "zh"})
                QTest::addRow("%s-%s", qPrintable(AppThemeStyles::name(style)), language)
                    << style << QString::fromLatin1(language);
    }

    void screenshots()
    {
        // The skip comes before the theme and the Fixture are set up, so a run without pictures
        // costs nothing and leaves the theme as it was.
        if (!qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
            QSKIP("Set BRINDOVA_SCREENSHOT_DIR to look at the reader's tools");
        QFETCH(AppThemeStyle, style);
        QFETCH(QString, language);
        // The theme is applied before the Fixture is built, so the screens are created under it.
        // It is shared by the whole program, which is why the last line of this test applies
        // cleanMinimal again.
        ActiveTheme::apply(AppTheme::lightThemeFor(style));
        Fixture f(language, QSize(900, 1000));
        const QString tag
            = QStringLiteral("/reader-tools-") + AppThemeStyles::name(style) + u'-' + language;
        EpubV3ReaderScreen *screen = f.open(f.storedBook(QStringLiteral("moby-dick.epub")));
        QVERIFY(screen);
        // Waits a moment so that slides and repaints are finished, then grabs the whole navigator,
        // with sheet and book together. The tag begins with a slash, and the name ends it, as in
        // style-en-contents.png.
        auto snap = [&](const QString &name) {
            QTest::qWait(300);
            f.navigator.grab().save(shotsDir() + tag + u'-' + name + QStringLiteral(".png"));
        };
        QPointer<BottomSheet> sheet = screen->tools()->toc().showTocSheet();
        snap(QStringLiteral("contents"));
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        sheet = screen->tools()->showReaderSettingsSheet();
        snap(QStringLiteral("settings"));
        sheet->pop();
        QVERIFY(sheetGone(sheet));
        EpubSearchController &search = screen->tools()->search();
        awaitTask(search.openSearchSheet());
        QTest::keyClicks(search.sheet()->field(), QStringLiteral("whale"));
        // Enter should act on finished results, and the picture of the sheet should show them, so
        // the search has to end first.
        QTRY_VERIFY(!search.notifier().state().isSearching);
        snap(QStringLiteral("search"));
        QTest::keyClick(search.sheet()->field(), Qt::Key_Return);
        QVERIFY(sheetGone(search.openSheet()));
        QTRY_VERIFY(search.navBar()->isVisible() && settled(screen));
        snap(QStringLiteral("navigation"));
        QVERIFY(f.close());
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

// Supplies main() with the application object the widgets need. The class with Q_OBJECT is
// declared in a source file, not a header, so its generated moc code has to be included after it.
QTEST_MAIN(TestEpubReaderTools)
#include "tst_epub_reader_tools.moc"
