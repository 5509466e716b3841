#include "app/app_container.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "repositories/assistant_event_logger.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "widgets/navigator.h"

#include <QDir>
#include <QLabel>
#include <QSignalSpy>

namespace {

Book corpusBook(const QString &file)
{
    Book book;
    book.id = 3;
    book.title = QFileInfo(file).completeBaseName();
    book.author = QStringLiteral("Corpus");
    book.format = QStringLiteral("epub");
    book.filePath = TestPaths::corpusBook(file);
    return book;
}

QString shotsDir()
{
    const QString dir = qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR")
                            ? qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                            : QDir::tempPath() + QStringLiteral("/brindova-reader-shots");
    QDir().mkpath(dir);
    return dir;
}

QCoro::Task<void> openAndFlag(QWidget *context, AppContainer &container, Book book,
                              std::shared_ptr<bool> finished)
{
    co_await openBookFrom(context, container, std::move(book), std::nullopt, 0.02);
    *finished = true;
}

} // namespace

class TestEpubReaderScreen : public QObject
{
    Q_OBJECT

private:
    struct Fixture
    {
        TestEnvironment env;
        AppContainer container{AppContainer::Options{env.documentsDir(), env.preferencesFile()}};
        Navigator navigator;
        QWidget *root = new QWidget;

        Fixture()
        {
            container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
            container.locale().setSystemLanguages({QStringLiteral("en-US")});
            navigator.replace(root);
            navigator.resize(1000, 760);
            navigator.show();
        }

        EpubV3ReaderScreen *screen() const
        {
            return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
        }
    };

    static bool waitForPages(EpubV3ReaderScreen *screen)
    {
        return QTest::qWaitFor(
            [screen] { return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages; }, TestWait::kLimitMs);
    }

    // The first page comes with the chapter of the place; the others follow.
    static bool waitForWholeBook(EpubV3ReaderScreen *screen)
    {
        return QTest::qWaitFor([screen] { return screen->allChaptersReady(); }, TestWait::kLimitMs);
    }

private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    void openBookShowsPagesAndCompletesOnClose()
    {
        Fixture f;
        auto finished = std::make_shared<bool>(false);
        auto task = openAndFlag(f.root, f.container, corpusBook(QStringLiteral("moby-dick.epub")), finished);
        QTRY_VERIFY(f.screen());
        EpubV3ReaderScreen *screen = f.screen();
        QSignalSpy states(screen, &EpubV3ReaderScreen::bodyStateChanged);
        QVERIFY(screen->bodyState() == EpubV3ReaderScreen::BodyState::loadingPrefs
                || screen->bodyState() == EpubV3ReaderScreen::BodyState::parsing);

        const QList<AssistantEvent> events = f.container.assistantEventLogger().store().loadRecentEvents(50);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().eventType, QStringLiteral("book.opened"));
        QCOMPARE(events.first().metadata.value(QStringLiteral("jump_to_progress")).toDouble(), 0.02);

        QVERIFY(waitForPages(screen));
        EpubPageWindow &window = screen->pageWindow();
        const int chapter = window.currentChapterIndex();
        QVERIFY(chapter > 0); // the progress jump moved past the front matter
        QCOMPARE(window.loadedChapterIndexes(), QList<int>{chapter});
        const int chapterPages = int(window.pages().size());

        // Neighbours arrive within the page budget, and the page on screen stays.
        QTRY_VERIFY_WITH_TIMEOUT(window.loadedChapterIndexes().size() > 1, TestWait::kLimitMs);
        QTest::qWait(300);
        // Preloading stops once the budget is reached; the chapter that reaches
        // it and the adjacent loads come on top.
        int largest = 0;
        for (int index : window.loadedChapterIndexes())
            largest = std::max(largest, int(window.pageStore()->pagesForChapter(index).size()));
        QVERIFY(window.pageStore()->totalLoadedPageCount()
                < EpubPageWindow::kPageBudget + chapterPages + 2 * largest);
        QVERIFY(window.pageStore()->totalLoadedPageCount() >= EpubPageWindow::kPageBudget / 2);
        QCOMPARE(window.pages().at(window.currentPageIndex()).chapterIndex, chapter);

        // Turning pages moves the window's position.
        const int before = window.currentPageIndex();
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        // A spread pairs pages by their place in the window: the next one
        // starts at the next even index.
        QCOMPARE(window.currentPageIndex(), screen->viewport()->isSpread() ? (before / 2 + 1) * 2 : before + 1);

        QVERIFY(!*finished);
        f.navigator.pop();
        QTRY_VERIFY(*finished);
        QVERIFY(!EpubAssetResolver::hasCachedArchive(corpusBook(QStringLiteral("moby-dick.epub")).filePath));
    }

    // The package is read from the moment the screen is made: a screen
    // closed before the read ends lets it finish unseen, and the book opens
    // again.
    void closedWhileThePackageIsReadOpensAgain()
    {
        Fixture f;
        const Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        {
            auto task = openBookFrom(f.root, f.container, book);
            QTRY_VERIFY(f.screen());
            QVERIFY(f.screen()->bodyState() != EpubV3ReaderScreen::BodyState::pages);
            f.navigator.pop();
            QTRY_VERIFY(!f.screen());
        }
        QTest::qWait(300);
        auto again = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QVERIFY(waitForPages(f.screen()));
        QVERIFY(!f.screen()->pageWindow().pages().isEmpty());
        f.navigator.pop();
    }

    void brokenFileShowsTheError()
    {
        Fixture f;
        const QString path = f.env.path(QStringLiteral("broken.epub"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a zip archive");
        file.close();
        Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        book.filePath = path;
        auto task = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QTRY_COMPARE_WITH_TIMEOUT(f.screen()->bodyState(), EpubV3ReaderScreen::BodyState::error, TestWait::kLimitMs);
        QVERIFY(!f.screen()->bodyText().isEmpty());
        QVERIFY(f.screen()->pageWindow().pages().isEmpty());
        f.navigator.pop();
    }

    void bookWithoutPagesSaysSoInTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("English") << "en"
                                 << "This book has no pages to show.";
        QTest::newRow("Chinese") << "zh"
                                 << "这本书没有可以显示的页面。";
    }

    // A book stored before books without a chapter were refused (its spine
    // holds only a picture and an SVG page) opens on a plain message in the
    // interface language.
    void bookWithoutPagesSaysSoInTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        Fixture f;
        f.container.locale().setLocale(language);
        const QString path = f.env.path(QStringLiteral("pictures.epub"));
        QVERIFY(EpubFixture::withoutChapters(QStringLiteral("Pictures")).write(path));
        Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        book.filePath = path;
        auto task = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QTRY_COMPARE_WITH_TIMEOUT(f.screen()->bodyState(), EpubV3ReaderScreen::BodyState::empty,
                                  TestWait::kLimitMs);
        QCOMPARE(f.screen()->bodyText(), message);
        auto *shown = f.screen()->findChild<QLabel *>(QStringLiteral("readerBodyMessage"));
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->text(), message);
        grabTo(f.navigator, QStringLiteral("reader-book-without-pages-%1.png").arg(language));
        f.navigator.pop();
    }

    // A chapter that is not well-formed XML fails the book with the parser's
    // own message on the screen and in the log, not "std::exception".
    void malformedChapterShowsItsReason()
    {
        Fixture f;
        const QString path = f.env.path(QStringLiteral("malformed.epub"));
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("EPUB/package.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Malformed</dc:title>"),
                             QStringLiteral("<item id=\"c1\" href=\"content_001.xhtml\" "
                                            "media-type=\"application/xhtml+xml\"/>"),
                             QStringLiteral("<itemref idref=\"c1\"/>")));
        fixture.add(QStringLiteral("EPUB/content_001.xhtml"),
                    EpubFixture::xhtml(QStringLiteral("<p>An <em>unclosed tag</p>")));
        QVERIFY(fixture.write(path));
        Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        book.filePath = path;
        auto task = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QTRY_COMPARE_WITH_TIMEOUT(f.screen()->bodyState(), EpubV3ReaderScreen::BodyState::error,
                                  TestWait::kLimitMs);
        const QString shown = f.screen()->bodyText();
        QVERIFY2(shown.startsWith(QStringLiteral("Malformed XML in content_001.xhtml: ")),
                 qPrintable(shown));
        bool logged = false;
        for (const QString &line : Logger::sessionLogs())
            logged = logged || line.endsWith(QStringLiteral("[EpubV3][Parser][Error] ") + shown);
        QVERIFY(logged);
        f.navigator.pop();
    }

    void preferencesAreNormalised()
    {
        Fixture f;
        PreferenceStore &prefs = f.container.preferences();
        prefs.setDouble(QStringLiteral("epub_v3_font_size"), 50);
        prefs.setDouble(QStringLiteral("epub_v3_line_height"), 1.0);
        prefs.setString(QStringLiteral("epub_v3_reader_mode"), QStringLiteral("vertical"));
        prefs.setBool(QStringLiteral("is_dev_mode"), true);
        auto *screen = new EpubV3ReaderScreen(f.container, {corpusBook(QStringLiteral("trees.epub")), {}, QString(), {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QCOMPARE(screen->fontSize(), 40.0);
        QCOMPARE(screen->lineHeight(), 1.2);
        QCOMPARE(screen->readerMode(), QStringLiteral("paginated"));
        QVERIFY(screen->isDevMode());
        QVERIFY(waitForWholeBook(screen));
        QVERIFY(screen->firstReadableCfi().has_value());
        f.navigator.pop();
    }

    // A late result for an earlier source never replaces the current one.
    void imageBlockKeepsTheNewestSource()
    {
        Fixture f;
        auto *screen = new EpubV3ReaderScreen(
            f.container, {corpusBook(QStringLiteral("childrens-literature.epub")), {}, {}, {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        std::optional<QString> src;
        for (const auto &chapter : screen->chapters()) {
            for (const ContentBlockPtr &block : chapter ? chapter->blocks : BlockList()) {
                if (const auto *image = blockAs<ImageBlock>(block); image && !src)
                    src = image->src;
            }
        }
        QVERIFY(src);
        LayoutImageItem item;
        item.src = *src;
        item.height = 200;
        V3ImageBlock block(f.container.l10n(), item, screen->parsedEpub(), 200, false);
        block.resize(300, 200);
        LayoutImageItem missing = item;
        missing.src = QStringLiteral("images/not-there.png");
        block.setSource(missing, screen->parsedEpub()); // before the first load has finished
        QTRY_VERIFY(block.loadFailed());
        QTest::qWait(300);
        QVERIFY(block.loadFailed());
        QVERIFY(!block.hasBytes());
        QCOMPARE(block.placeholderLines().first(), QStringLiteral("Image load failed"));

        block.setSource(item, screen->parsedEpub());
        QTRY_VERIFY(block.hasBytes());
        QTRY_VERIFY(!block.decodedImage().isNull());
        QVERIFY(block.decodedImage().width() <= ImageDecoding::decodeWidth(300, block.devicePixelRatioF()));
        f.navigator.pop();
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("progress");
        QTest::newRow("moby-dick") << QStringLiteral("moby-dick.epub") << 0.01;
        QTest::newRow("childrens-literature") << QStringLiteral("childrens-literature.epub") << 0.0;
        QTest::newRow("linear-algebra") << QStringLiteral("linear-algebra.epub") << 0.0;
        // verse: one line per line, stanzas apart
        QTest::newRow("wasteland") << QStringLiteral("wasteland.epub") << 0.08;
    }

    static void shoot(Fixture &f, EpubV3ReaderScreen *screen, const QString &file, AppThemeStyle style,
                      int index, const LayoutPage &page)
    {
        screen->viewport()->jumpToDisplayIndex(screen->viewport()->isSpread() ? index / 2 : index);
        QTest::qWait(400); // image decodes finish off the UI thread
        const QImage shot = f.navigator.grab().toImage();
        QVERIFY(!shot.isNull());
        const QString name = QStringLiteral("%1/%2-%3-c%4p%5.png")
                                 .arg(shotsDir(), QFileInfo(file).completeBaseName(),
                                      AppThemeStyles::name(style))
                                 .arg(page.chapterIndex)
                                 .arg(page.pageIndex);
        QVERIFY(shot.save(name));
    }

    // Pages of real books in a light and a dark theme, saved for a person to look at.
    void screenshots()
    {
        QFETCH(QString, file);
        QFETCH(double, progress);
        for (const AppThemeStyle style : {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant}) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            Fixture f;
            f.navigator.resize(900, 1000); // portrait: one page
            EpubV3ReaderScreen::Arguments arguments{corpusBook(file), std::nullopt, std::nullopt, {}};
            if (progress > 0)
                arguments.jumpToProgress = progress;
            auto *screen = new EpubV3ReaderScreen(f.container, arguments);
            auto push = f.navigator.push(screen);
            QVERIFY(waitForPages(screen));
            QVERIFY(waitForWholeBook(screen));
            EpubPageWindow &window = screen->pageWindow();
            QTRY_VERIFY_WITH_TIMEOUT(window.loadedChapterIndexes().size() > 1
                                         || window.pageStore()->chapterCount() == 1,
                                     TestWait::kLimitMs);
            QTest::qWait(300);

            // One page of each kind worth seeing: the first block of each kind
            // in the book, brought into the window by a chapter jump.
            shoot(f, screen, file, style, window.currentPageIndex(), window.pages().at(window.currentPageIndex()));
            for (const BlockKind kind : {BlockKind::Heading, BlockKind::List, BlockKind::BlockQuote,
                                         BlockKind::Table, BlockKind::Image}) {
                std::optional<ChapterPosition> found;
                for (int c = 0; c < screen->chapters().size() && !found; ++c) {
                    if (!screen->chapters().at(c))
                        continue;
                    int offset = 0;
                    for (const ContentBlockPtr &block : screen->chapters().at(c)->blocks) {
                        if (block->kind() == kind && (kind != BlockKind::Heading || c > 2)) {
                            found = ChapterPosition{c, offset};
                            break;
                        }
                        offset += int(layoutBlockText(*block).size());
                    }
                }
                if (!found)
                    continue;
                const int index = awaitTask(window.ensureChapterLoaded(found->chapterIndex, true, false,
                                                                       found->charOffset));
                if (index >= 0) {
                    const LayoutPage page = window.pages().at(index);
                    shoot(f, screen, file, style, index, page);
                }
            }
            f.navigator.pop();
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Books whose structure is nested: chapter headings inside a header,
    // verse lines in nested divs, a note and a story inside sections. Saved
    // for a person to check that headings and paragraphs read right.
    void nestedStructureScreenshots_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("text");
        QTest::newRow("moby-dick chapter 1") << QStringLiteral("moby-dick.epub")
                                             << QStringLiteral("chapter_001.xhtml")
                                             << QStringLiteral("Chapter 1. Loomings.");
        QTest::newRow("wasteland verse") << QStringLiteral("wasteland.epub")
                                         << QStringLiteral("wasteland-content.xhtml")
                                         << QStringLiteral("April is the cruellest month");
        QTest::newRow("childrens-literature story")
            << QStringLiteral("childrens-literature.epub") << QStringLiteral("s04.xhtml")
            << QStringLiteral("Transcriber's Note");
    }
    void nestedStructureScreenshots()
    {
        QFETCH(QString, file);
        QFETCH(QString, href);
        QFETCH(QString, text);
        for (const AppThemeStyle style : {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant}) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            Fixture f;
            f.navigator.resize(900, 1000);
            auto *screen = new EpubV3ReaderScreen(
                f.container,
                EpubV3ReaderScreen::Arguments{corpusBook(file), std::nullopt, std::nullopt, {}});
            auto push = f.navigator.push(screen);
            QVERIFY(waitForPages(screen));
            QVERIFY(waitForWholeBook(screen));
            std::optional<ChapterPosition> found;
            for (int c = 0; c < screen->chapters().size() && !found; ++c) {
                const std::optional<NormalizedChapter> &chapter = screen->chapters().at(c);
                if (!chapter || !chapter->href.endsWith(href))
                    continue;
                const qsizetype offset = chapterLayoutText(chapter->blocks).indexOf(text);
                QVERIFY2(offset >= 0, qPrintable(text));
                found = ChapterPosition{c, int(offset)};
                // the passage's own kind of block: a heading stays a heading
                int start = 0;
                for (const ContentBlockPtr &block : chapter->blocks) {
                    const int length = int(blockLayoutText(*block).size());
                    if (offset >= start && offset < start + length) {
                        QCOMPARE(int(block->kind()), int(href.startsWith(QLatin1String("chapter"))
                                                             ? BlockKind::Heading
                                                             : BlockKind::TextParagraph));
                        break;
                    }
                    start += length;
                }
            }
            QVERIFY(found);
            EpubPageWindow &window = screen->pageWindow();
            const int index = awaitTask(
                window.ensureChapterLoaded(found->chapterIndex, true, false, found->charOffset));
            QVERIFY(index >= 0);
            // A copy: the window replaces its pages while the shot is drawn.
            const LayoutPage page = window.pages().at(index);
            shoot(f, screen, file, style, index, page);
            f.navigator.pop();
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

QTEST_MAIN(TestEpubReaderScreen)
#include "tst_epub_reader_screen.moc"
