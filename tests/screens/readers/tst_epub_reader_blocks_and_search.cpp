// What a reader sees of tables, definition lists and in-book search in the
// real reading screen: a table row taller than a page goes on over the next
// pages with every word shown, a label column stays narrow, each term and
// definition of a list is a block of its own, and search finds nothing that
// runs from one block into the next.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_search_nav_bar.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

namespace {

constexpr int kEntries = 90;

// One note of many sentences, each numbered: far taller than a page.
QString longNote()
{
    QString note;
    for (int i = 0; i < kEntries; ++i)
        note += QStringLiteral("Entry %1: the harbour keeps its own hours and the boats come "
                               "in with the tide. ")
                    .arg(i);
    return note.trimmed();
}

QStringList chapterBodies()
{
    return {
        QStringLiteral("<h1>Field notes</h1><p>The table below is from the harbour master's "
                       "book.</p><table><tr><th>Term</th><th>Note</th></tr><tr><td>Note</td>"
                       "<td>")
            + longNote()
            + QStringLiteral("</td></tr><tr><td>Tide</td><td>High at noon.</td></tr></table>"
                             "<p>After the table.</p>"),
        QStringLiteral(
            "<h1>Glossary</h1><dl><dt>Bight</dt><dd>A bend in a coast forming an open bay."
            "</dd><dt>Fathom</dt><dd>Six feet of depth, measured with a line.</dd>"
            "<dt>Lee</dt><dt>Leeward</dt><dd><p>The side sheltered from the wind.</p>"
            "<p>Opposite of windward.</p></dd></dl><p>End of the glossary.</p>"),
        QStringLiteral("<h1>Letters</h1><p>He was hugging me.</p><p>My sensations were "
                       "strange, and the harbour was quiet.</p><p>The harbour woke at six; "
                       "the harbour slept at ten.</p>"),
    };
}

struct Fixture
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    EpubV3ReaderScreen *screen = nullptr;
    std::optional<QCoro::Task<QVariant>> pushed;

    explicit Fixture(QSize size, const QString &language = QStringLiteral("en-US"))
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({language});
        container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                          QStringLiteral("off"));
        navigator.replace(new QWidget);
        navigator.resize(size);
        navigator.show();
    }
    ~Fixture()
    {
        while (navigator.canPop())
            navigator.pop();
    }

    bool open()
    {
        const QString path = QDir(env.documentsDir()).filePath(QStringLiteral("harbour.epub"));
        if (!EpubFixture::writeBook(path, QStringLiteral("Harbour book"), chapterBodies()))
            return false;
        Book book;
        book.id = 5;
        book.title = QStringLiteral("Harbour book");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        screen = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, {}});
        pushed.emplace(navigator.push(screen));
        return QTest::qWaitFor(
            [this] {
                if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
                    || screen->pageWindow().isRebuilding() || !screen->allChaptersReady())
                    return false;
                const ChapterPageStore *store = screen->pageWindow().pageStore();
                for (int i = 0; i < screen->chapters().size(); ++i)
                    if (!store || !store->isChapterCached(i))
                        return false;
                return screen->pageWindow().loadedChapterIndexes().size()
                    == screen->chapters().size();
            },
            TestWait::kLimitMs);
    }

    QList<LayoutPage> onScreen() const
    {
        QList<LayoutPage> shown;
        for (V3PageView *view : screen->viewport()->pageViews())
            if (view->isVisible() && !view->inputs().page.items.isEmpty())
                shown.append(view->inputs().page);
        return shown;
    }

    // Turns to the first page of a chapter (through the keys).
    void showChapter(int chapter)
    {
        EpubPageWindow &window = screen->pageWindow();
        while (window.currentChapterIndex() < chapter) {
            const int before = window.currentPageIndex();
            QTest::keyClick(screen->viewport(), Qt::Key_PageDown);
            QTRY_VERIFY(window.currentPageIndex() != before
                        || window.currentChapterIndex() >= chapter);
        }
        QTest::qWait(200);
    }
};

// The words an item shows (repeated table headers left out).
QStringList itemWords(const LayoutItem &item)
{
    QStringList texts;
    if (const auto *text = std::get_if<LayoutTextItem>(&item))
        texts << text->text;
    else if (const auto *table = std::get_if<LayoutTableItem>(&item))
        for (qsizetype r = table->repeatedHeaderRows; r < table->rows.size(); ++r)
            texts << table->rows.at(r);
    QStringList words;
    for (const QString &text : std::as_const(texts))
        words += text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return words;
}

QString shotsDir()
{
    return qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
}

// The shown page view drawing `word`, and the text of it holding the word.
std::pair<V3PageView *, SelectableText> shownText(const Fixture &f, const QString &word)
{
    for (V3PageView *view : f.screen->viewport()->pageViews()) {
        if (!view->isVisible())
            continue;
        for (const SelectableText &text : view->textSelection().texts()) {
            if (text.block->text().contains(word))
                return {view, text};
        }
    }
    return {nullptr, {}};
}

// How many pixels of the glyphs of `word` in a text of a view carry the
// active search hit's pale yellow.
int searchTintedPixels(V3PageView *view, const SelectableText &text, const QString &word)
{
    const int at = int(text.block->text().indexOf(word));
    const QImage image = view->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    int tinted = 0;
    for (const QRectF &rect : text.block->rangeRects(at, at + int(word.size()))) {
        const QRect pixels
            = QRectF(rect.translated(text.origin).topLeft() * ratio, rect.size() * ratio)
                  .toAlignedRect()
                  .intersected(image.rect());
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                tinted += (image.pixel(x, y) & 0xFFFFFF) == 0xFFF3B0 ? 1 : 0;
    }
    return tinted;
}

} // namespace

class TestEpubReaderBlocksAndSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // Turning through the table page by page shows every word of the tall
    // row once and in order, and what follows the table.
    void tallTableRowShowsEveryWord()
    {
        Fixture f(QSize(700, 1000));
        QVERIFY(f.open());
        EpubPageWindow &window = f.screen->pageWindow();
        QVERIFY(!f.screen->isPaginatedSpread());
        QStringList seen;
        int tablePages = 0;
        int previousStart = -1;
        for (int step = 0; step < 40 && window.currentChapterIndex() == 0; ++step) {
            const QList<LayoutPage> shown = f.onScreen();
            QCOMPARE(shown.size(), 1);
            bool holdsTable = false;
            for (const LayoutItem &item : shown.first().items) {
                seen += itemWords(item);
                if (const auto *table = std::get_if<LayoutTableItem>(&item)) {
                    holdsTable = true;
                    // The label column takes a small share of the width.
                    for (const QList<double> &widths : table->columnWidths)
                        QVERIFY2(widths.size() == 2 && widths.at(0) < 0.3,
                                 qPrintable(QString::number(widths.value(0))));
                }
            }
            tablePages += holdsTable ? 1 : 0;
            // Every page has a place of its own (the place a re-layout or a
            // reopening comes back to), also inside the tall row.
            QVERIFY2(shown.first().startOffset > previousStart,
                     qPrintable(QStringLiteral("page %1 starts at %2")
                                    .arg(shown.first().pageIndex)
                                    .arg(shown.first().startOffset)));
            previousStart = shown.first().startOffset;
            const int before = window.currentPageIndex();
            QTest::keyClick(f.screen->viewport(), Qt::Key_PageDown);
            QTRY_VERIFY(window.currentPageIndex() != before);
        }
        QVERIFY2(tablePages >= 2, qPrintable(QString::number(tablePages)));
        const QStringList expected
            = (QStringLiteral("Field notes The table below is from the harbour "
                              "master's book. Term Note Note ")
               + longNote() + QStringLiteral(" Tide High at noon. After the table."))
                  .split(u' ', Qt::SkipEmptyParts);
        QCOMPARE(seen, expected);
    }

    // Each term and each definition stands on its own; definitions are
    // indented.
    void definitionListIsBlocks()
    {
        Fixture f(QSize(700, 1000));
        QVERIFY(f.open());
        f.showChapter(1);
        const QList<LayoutPage> shown = f.onScreen();
        QCOMPARE(shown.first().chapterIndex, 1);
        QStringList texts;
        QList<bool> indented;
        for (const LayoutItem &item : shown.first().items) {
            const auto *text = std::get_if<LayoutTextItem>(&item);
            QVERIFY(text);
            texts << text->text;
            indented << (text->leftIndentEm.value_or(0) > 0);
        }
        QCOMPARE(
            texts,
            (QStringList {
                QStringLiteral("Glossary"), QStringLiteral("Bight"),
                QStringLiteral("A bend in a coast forming an open bay."), QStringLiteral("Fathom"),
                QStringLiteral("Six feet of depth, measured with a line."), QStringLiteral("Lee"),
                QStringLiteral("Leeward"), QStringLiteral("The side sheltered from the wind."),
                QStringLiteral("Opposite of windward."), QStringLiteral("End of the glossary.")}));
        QCOMPARE(indented,
                 (QList<bool> {false, false, true, false, true, false, false, true, true, false}));
    }

    // Typed into the real search sheet: nothing is found across the end of
    // one paragraph and the start of the next, and a snippet shows where two
    // paragraphs meet as a space.
    void searchStaysInsideBlocks()
    {
        Fixture f(QSize(700, 1000));
        QVERIFY(f.open());
        EpubSearchController &search = f.screen->tools()->search();
        search.notifier().setDebounceInterval(0);
        QCoro::Task<void> opening = search.openSearchSheet();
        QTRY_VERIFY(search.sheet());
        EpubSearchSheet *sheet = search.sheet();
        QTest::keyClicks(sheet->field(), QStringLiteral("me.my"));
        QTRY_VERIFY(!search.notifier().isBusy() && !search.notifier().state().isSearching);
        QCOMPARE(search.notifier().state().results.size(), 0);
        QCOMPARE(sheet->status()->text(), QStringLiteral("No results found"));

        sheet->field()->clear();
        QTest::keyClicks(sheet->field(), QStringLiteral("hugging me."));
        QTRY_VERIFY(!search.notifier().isBusy() && !search.notifier().state().isSearching
                    && search.notifier().state().results.size() == 1);
        const EpubSearchResult hit = search.notifier().state().results.first();
        QCOMPARE(hit.chapterIndex, 2);
        QVERIFY2(hit.snippet.contains(QStringLiteral("hugging me. My sensations")),
                 qPrintable(hit.snippet));
        QCOMPARE(
            hit.snippet.mid(hit.snippetMatchStart, hit.snippetMatchEnd - hit.snippetMatchStart),
            QStringLiteral("hugging me."));
        search.openSheet()->pop();
    }

    // The active hit in a table cell is marked on the page that shows it,
    // in a short cell and in the part of a tall cell that goes on over the
    // next pages alike.
    void searchHitInATableCellIsMarked_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::newRow("a short cell") << QStringLiteral("en-US") << QStringLiteral("noon");
        QTest::newRow("a cell going on over pages")
            << QStringLiteral("zh-CN") << QStringLiteral("Entry 85:");
    }

    void searchHitInATableCellIsMarked()
    {
        QFETCH(QString, language);
        QFETCH(QString, query);
        Fixture f(QSize(700, 1000), language);
        QVERIFY(f.open());
        EpubSearchController &search = f.screen->tools()->search();
        search.notifier().setDebounceInterval(0);
        QCoro::Task<void> opening = search.openSearchSheet();
        QTRY_VERIFY(search.sheet());
        QTest::keyClicks(search.sheet()->field(), query);
        QTRY_VERIFY(!search.notifier().isBusy() && !search.notifier().state().isSearching
                    && search.notifier().state().results.size() == 1);
        QTest::keyClick(search.sheet()->field(), Qt::Key_Return);
        QTRY_VERIFY(search.navBar()->isVisible());
        QTRY_COMPARE(search.navBar()->positionLabel()->text(), QStringLiteral("1 / 1"));
        // The page with the hit is shown with the hit handed to it.
        QTRY_VERIFY(shownText(f, query).first
                    && shownText(f, query).first->inputs().searchHighlightRange);
        const auto [view, text] = shownText(f, query);
        const int tinted = searchTintedPixels(view, text, query);
        QVERIFY2(tinted > 20, qPrintable(QString::number(tinted)));
        if (!shotsDir().isEmpty()) {
            QDir().mkpath(shotsDir());
            QTest::qWait(300);
            QVERIFY(f.navigator.grab().save(
                QDir(shotsDir())
                    .filePath(
                        QStringLiteral("search-hit-in-table-cell-%1.png").arg(language.left(2)))));
        }
    }

    // Saved for a person to look at when BRINDOVA_SCREENSHOT_DIR is set: the
    // table going on over pages, the definition list, and a search hit with
    // its bar, in a light and a dark theme.
    void screenshots()
    {
        if (shotsDir().isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        QDir().mkpath(shotsDir());
        for (const AppThemeStyle style :
             {AppThemeStyle::cleanMinimal, AppThemeStyle::darkElegant}) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            const QString theme = AppThemeStyles::name(style);
            Fixture f(QSize(1400, 900));
            QVERIFY(f.open());
            const auto snap = [&](const QString &name) {
                QTest::qWait(300);
                QVERIFY(f.navigator.grab().save(
                    QDir(shotsDir()).filePath(name + u'-' + theme + QStringLiteral(".png"))));
            };
            snap(QStringLiteral("table-first-spread"));
            QTest::keyClick(f.screen->viewport(), Qt::Key_PageDown);
            snap(QStringLiteral("table-second-spread"));
            f.showChapter(1);
            snap(QStringLiteral("definition-list"));

            EpubSearchController &search = f.screen->tools()->search();
            search.notifier().setDebounceInterval(0);
            QCoro::Task<void> opening = search.openSearchSheet();
            QTRY_VERIFY(search.sheet());
            QTest::keyClicks(search.sheet()->field(), QStringLiteral("harbour"));
            QTRY_VERIFY(!search.notifier().isBusy()
                        && !search.notifier().state().results.isEmpty());
            snap(QStringLiteral("search-sheet"));
            QTest::keyClick(search.sheet()->field(), Qt::Key_Return);
            QTRY_VERIFY(search.navBar()->isVisible());
            QTRY_VERIFY(search.notifier().state().activeIndex.has_value());
            // A hit in the last chapter, where "harbour" is found thrice.
            search.notifier().activate(int(search.notifier().state().results.size()) - 2);
            const auto showsLastChapter = [&f] {
                const QList<LayoutPage> shown = f.onScreen();
                return std::any_of(shown.cbegin(), shown.cend(),
                                   [](const LayoutPage &page) { return page.chapterIndex == 2; });
            };
            QTRY_VERIFY(showsLastChapter());
            snap(QStringLiteral("search-bar"));
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

QTEST_MAIN(TestEpubReaderBlocksAndSearch)
#include "tst_epub_reader_blocks_and_search.moc"
