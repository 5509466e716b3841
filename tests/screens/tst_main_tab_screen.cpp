/*
 * Runs the main window and its four tabs through first and later launches, tab changes, resizing,
 * and live changes of language and theme. The container holds the shared state: a click on the
 * navigation writes the tab index there, and a change of that index from elsewhere moves the
 * screen. The window's proportions choose between a rail and a bottom bar, and the tests hold on
 * to the tab widgets' addresses to show that a switch between the two does not rebuild them. Work
 * that ends later, such as loading notes or searching, is awaited or polled before it is checked.
 */
#include "app/app_container.h"
#include "platform/system_color_scheme.h"
#include "screens/brindova_app.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/main_tab_screen.h"
#include "screens/notes/note_card.h"
#include "screens/notes/note_detail_view.h"
#include "screens/notes/notes_list_view.h"
#include "screens/notes/notes_screen.h"
#include "screens/onboarding/theme_onboarding_screen.h"
#include "screens/tab_placeholder_screen.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigation_bar.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

class TestMainTabScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void firstLaunchShowsOnboardingThenTabs()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        // Stands in for the desktop's language list, so the English text below does not depend on
        // the machine. The explicit setLocale() further down takes precedence over it.
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        BrindovaApp app(container, true);
        app.show();
        auto *onboarding = qobject_cast<ThemeOnboardingScreen *>(app.navigator()->currentScreen());
        QVERIFY(onboarding);
        QCOMPARE(onboarding->startButton()->text(), QStringLiteral("Get Started"));
        container.locale().setLocale(QStringLiteral("zh"));
        // The same button is read again: an open screen has to change its texts without being
        // rebuilt.
        QCOMPARE(onboarding->startButton()->text(), QStringLiteral("开始使用"));

        QTest::mouseClick(onboarding->startButton(), Qt::LeftButton);
        QCOMPARE(container.preferences().getBool(QStringLiteral("theme_onboarding_done")),
                 std::optional<bool>(true));
        auto *tabs = qobject_cast<MainTabScreen *>(app.navigator()->currentScreen());
        QVERIFY(tabs);
        QCOMPARE(app.navigator()->depth(), 1);
        QCOMPARE(tabs->currentTab(), 0);
    }

    void laterLaunchShowsHome()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        BrindovaApp app(container, false);
        // The window is not shown here; the first screen is already in place when the constructor
        // returns.
        auto *tabs = qobject_cast<MainTabScreen *>(app.navigator()->currentScreen());
        QVERIFY(tabs);
        QCOMPARE(tabs->currentTab(), AppTabIndexNotifier::kHome);
        QCOMPARE(app.windowTitle(), QStringLiteral("Brindova"));
    }

    void layoutFollowsProportions_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("bottomBar");
        // The bar is used when the width is not greater than the height: 700 x 700 still has it,
        // 701 x 700 has the rail.
        QTest::newRow("square") << QSize(700, 700) << true;
        QTest::newRow("one pixel wider") << QSize(701, 700) << false;
        QTest::newRow("portrait") << QSize(480, 900) << true;
        QTest::newRow("landscape") << QSize(1200, 800) << false;
    }

    void layoutFollowsProportions()
    {
        QFETCH(QSize, size);
        QFETCH(bool, bottomBar);
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(screen.isBottomBarLayout(), bottomBar);
        // Both types are asked for, so the flag and the widget really in use cannot disagree.
        QCOMPARE(qobject_cast<NavigationBar *>(screen.navigation()) != nullptr, bottomBar);
        QCOMPARE(qobject_cast<NavigationRail *>(screen.navigation()) != nullptr, !bottomBar);
    }

    // Goes from rail to bar and back. The selection made on one side has to show on the other, and
    // the navigation that is new after each crossing has to react to clicks.
    void crossingMovesOnlyTheNavigation()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(1000, 700);
        screen.show();
        QVERIFY(!screen.isBottomBarLayout());
        // itemRect() is used as a rectangle in the navigation's own coordinates, which is what
        // mouseClick() expects.
        QTest::mouseClick(screen.navigation(), Qt::LeftButton, {},
                          screen.navigation()->itemRect(2).center());
        QCOMPARE(container.appTabIndex().value(), 2);
        // Equal addresses after the resize show that the tab screens were kept and not built
        // again.
        QList<QWidget *> tabs;
        for (int i = 0; i < 4; ++i)
            tabs << screen.tabScreen(i);

        screen.resize(700, 700);
        // There is no wait after the resize: the layout must have switched by the time resize()
        // returns.
        QVERIFY(screen.isBottomBarLayout());
        // navigation() is asked again after each crossing, because the rail and the bar are
        // different widgets and an old pointer would not be the one in use.
        QVERIFY(qobject_cast<NavigationBar *>(screen.navigation()));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(screen.tabScreen(i), tabs.at(i));
        QCOMPARE(screen.currentTab(), 2);
        QCOMPARE(screen.navigation()->selectedIndex(), 2);
        QVERIFY(screen.tabScreen(2)->isVisible());
        // The bar sits below the tabs.
        QVERIFY(screen.navigation()->geometry().top() >= screen.tabScreen(2)->height());

        // The new bar switches tabs.
        QTest::mouseClick(screen.navigation(), Qt::LeftButton, {},
                          screen.navigation()->itemRect(3).center());
        QCOMPARE(screen.currentTab(), 3);
        screen.resize(1000, 700);
        QVERIFY(qobject_cast<NavigationRail *>(screen.navigation()));
        // Tab 3 was chosen on the bar, so the rail has to take its selection from the shared index
        // and not from what it showed before.
        QCOMPARE(screen.navigation()->selectedIndex(), 3);
        QTest::mouseClick(screen.navigation(), Qt::LeftButton, {},
                          screen.navigation()->itemRect(1).center());
        QCOMPARE(screen.currentTab(), 1);
        QCOMPARE(screen.tabScreen(1), tabs.at(1));
    }

    // What the user did in the tabs outlives the window crossing the square,
    // both ways: the notes tab's search, chosen tag, grouping, open group and
    // selected note, an open detail sheet whose buttons still act, and the
    // text typed to Pemmo.
    void crossingTheSquareKeepsWhatTheUserDid()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        DataRepository &repository = container.repository();
        Book dune;
        dune.title = QStringLiteral("Dune");
        dune.format = QStringLiteral("epub");
        dune.filePath = QStringLiteral("dune.epub");
        // Awaited before the notes are made, since they refer to the book by its id.
        awaitTask(repository.saveBook(dune));
        const Tag study = awaitTask(
            repository.getOrCreateTag(QStringLiteral("study"), QStringLiteral("school")));
        // Stores one note on the book and gives it back after the save, because its id is what the
        // later checks look for. The tag is attached in a second step, once the note is stored.
        const auto store = [&](const QString &text, bool tagged) {
            Note note;
            note.bookId = dune.id;
            note.bookTitle = dune.title;
            note.setBlocks({NoteBlock::makeText(text)});
            awaitTask(repository.saveNote(note));
            if (tagged)
                awaitTask(repository.updateNoteTags(note, {study}));
            return note;
        };
        // The three notes are chosen so that no single filter is enough: "spice" finds the first
        // two, the tag is on the first and the third, and only the first passes both. "sand" finds
        // the second and the third.
        const Note spice = store(QStringLiteral("The spice must flow"), true);
        const Note spiceAndSand = store(QStringLiteral("Spice and sand"), false);
        store(QStringLiteral("Sand everywhere"), true);

        BrindovaApp app(container, false);
        // Wider than high, so the test starts with the rail and with the notes tab in two panes.
        app.resize(1200, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto *tabs = qobject_cast<MainTabScreen *>(app.navigator()->currentScreen());
        QVERIFY(tabs);
        auto *chat = qobject_cast<PemmoChatScreen *>(tabs->tabScreen(AppTabIndexNotifier::kHome));
        QVERIFY(chat);
        // The text is typed but not sent, so it exists only in this field and would be lost with
        // the widget.
        chat->inputField()->setPlainText(QStringLiteral("Half a question about"));
        QTest::mouseClick(tabs->navigation(), Qt::LeftButton, {},
                          tabs->navigation()->itemRect(AppTabIndexNotifier::kNotes).center());
        auto *notes = qobject_cast<NotesScreen *>(tabs->tabScreen(AppTabIndexNotifier::kNotes));
        QVERIFY(notes);
        // The notes are loaded in the background, and the cards have to be ready too before rows
        // can be clicked.
        QTRY_VERIFY_WITH_TIMEOUT(notes->notes().size() == 3 && notes->cardsReady(),
                                 TestWait::kLimitMs);

        // The assistant searched; the user then replaced its search by one of
        // their own.
        container.notesSearchCommand().issue(QStringLiteral("sand"));
        // Waits until the command has been applied. Otherwise it could arrive after the typing
        // below and replace the user's search.
        QTRY_COMPARE_WITH_TIMEOUT(notes->searchQuery(), QStringLiteral("sand"), TestWait::kLimitMs);
        notes->searchField()->clear();
        QTest::keyClicks(notes->searchField(), QStringLiteral("spice"));
        // A set, because the order of the notes does not matter here.
        const auto found = [notes] {
            QSet<qint64> ids;
            for (const Note &note : notes->notes())
                ids.insert(note.id);
            return ids;
        };
        // Query and result are checked together: the list may still show the earlier search while
        // the query has already changed.
        QTRY_VERIFY_WITH_TIMEOUT(notes->searchQuery() == QStringLiteral("spice")
                                     && found() == (QSet<qint64> {spice.id, spiceAndSand.id}),
                                 TestWait::kLimitMs);
        // From here the filters leave one note, and opening the book's group makes its card
        // visible.
        notes->toggleTag(study.id);
        notes->toggleGroup(dune.id);
        QCOMPARE(notes->listView()->rowCount(), 2); // the book's header, its one card
        // Row 0 is the header, so row 1 is the card of the spice note.
        auto *card = qobject_cast<NoteCard *>(notes->listView()->rowWidget(1));
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(notes->selectedNote()->id, spice.id);
        QVERIFY(notes->detailPane());

        // A failing QCOMPARE in here returns from the lambda only. The caller therefore has to ask
        // currentTestFailed() after each call, or the test would run on with a broken state.
        const auto keptEverything = [&] {
            QCOMPARE(tabs->tabScreen(AppTabIndexNotifier::kNotes), static_cast<QWidget *>(notes));
            QCOMPARE(tabs->tabScreen(AppTabIndexNotifier::kHome), static_cast<QWidget *>(chat));
            QCOMPARE(tabs->currentTab(), int(AppTabIndexNotifier::kNotes));
            QCOMPARE(notes->searchField()->text(), QStringLiteral("spice"));
            QCOMPARE(notes->searchQuery(), QStringLiteral("spice"));
            QCOMPARE(notes->selectedTagIds(), QSet<qint64> {study.id});
            QVERIFY(notes->groupByBook());
            QVERIFY(notes->isGroupExpanded(dune.id));
            // Checked before the next line dereferences it.
            QVERIFY(notes->selectedNote());
            QCOMPARE(notes->selectedNote()->id, spice.id);
            QCOMPARE(chat->inputField()->toPlainText(), QStringLiteral("Half a question about"));
        };

        // Higher than wide: the bar replaces the rail and the notes tab falls back to one pane.
        app.resize(700, 900);
        QTRY_VERIFY(tabs->isBottomBarLayout());
        QVERIFY(!notes->isTwoPane());
        // Time for a search that a new tab would apply again.
        QTest::qWait(NotesScreen::kSearchDebounceMs + 200);
        keptEverything();
        if (QTest::currentTestFailed())
            return;

        // One pane: the card opens the detail sheet.
        card = qobject_cast<NoteCard *>(notes->listView()->rowWidget(1));
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
        // A QPointer turns null when its object is deleted, so the check after the next crossing
        // can accept a sheet that is hidden as well as one that is gone.
        QPointer<BottomSheet> sheet = app.findChild<BottomSheet *>();
        QVERIFY(sheet);
        QPointer<NoteDetailView> detail = sheet->findChild<NoteDetailView *>();
        QVERIFY(detail);

        // Crosses back while the sheet is open, which is the case where the same note could end up
        // in two places.
        app.resize(1200, 800);
        QTRY_VERIFY(!tabs->isBottomBarLayout());
        QVERIFY(notes->isTwoPane());
        // The same wait as on the way out, so a delayed search has had time to spoil the state
        // before it is checked.
        QTest::qWait(NotesScreen::kSearchDebounceMs + 200);
        keptEverything();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(notes->detailPane());
        // Nobody clicked the card again: the pane has to take up the selected note by itself.
        QCOMPARE(notes->detailPane()->note().id, spice.id);
        // The pane beside the list shows the note now, so its sheet goes.
        QTRY_VERIFY_WITH_TIMEOUT(sheet.isNull() || !sheet->isVisible(), TestWait::kLimitMs);
        grabTo(app, QStringLiteral("main_crossed_into_detail_pane.png"));

        // The pane's buttons work on the same note.
        detail = notes->detailPane();
        QVERIFY(detail->isVisible());
        // Set up before the click, since a dialog that runs its own event loop would keep click()
        // from returning until it is closed.
        whenShown<QDialog>(
            [](QDialog *dialog) {
                dialog->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("kept"));
                dialog->findChild<QPushButton *>(QStringLiteral("noteCommentSave"))->click();
            },
            QStringLiteral("noteCommentDialog"));
        detail->editCommentButton()->click();
        QTRY_VERIFY(Snackbar::current(notes));
        QCOMPARE(Snackbar::current(notes)->text(), QStringLiteral("Note saved"));
        // The comment must reach the tab's own copy of the selected note, which may happen after
        // the message appears. The optional also tells no comment from an empty one.
        QTRY_VERIFY_WITH_TIMEOUT(notes->selectedNote()->comment()
                                     == std::optional<QString>(QStringLiteral("kept")),
                                 TestWait::kLimitMs);

        // And the rail still switches tabs, to the chat with its text.
        QTest::mouseClick(tabs->navigation(), Qt::LeftButton, {},
                          tabs->navigation()->itemRect(AppTabIndexNotifier::kHome).center());
        QCOMPARE(tabs->currentTab(), int(AppTabIndexNotifier::kHome));
        QVERIFY(chat->isVisible());
        QCOMPARE(chat->inputField()->toPlainText(), QStringLiteral("Half a question about"));
    }

    void choosingTabs()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(1000, 700);
        screen.show();
        // The size never crosses the square in this test, so this pointer stays the navigation in
        // use.
        NavigationView *nav = screen.navigation();
        // The spies are attached after the screen is built, so signals from its construction are
        // not counted.
        QSignalSpy home(&container.assistantHomeRefresh(), &RefreshSignal::changed);
        QSignalSpy tab(&container.appTabIndex(), &AppTabIndexNotifier::changed);

        // Home while Home is selected still raises the refresh.
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(0).center());
        // The refresh follows the click and not the change of tab: clicking Home on Home makes it
        // 1, going to tab 3 leaves it at 1, and coming back makes it 2. The index itself stayed at
        // 0 here, so its signal is silent.
        QCOMPARE(home.count(), 1);
        QCOMPARE(tab.count(), 0);

        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(3).center());
        QCOMPARE(screen.currentTab(), 3);
        QCOMPARE(home.count(), 1);
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(0).center());
        QCOMPARE(screen.currentTab(), 0);
        QCOMPARE(home.count(), 2);

        // Another part of the program switching the tab moves the screen too.
        container.appTabIndex().setIndex(1);
        // The index is set without a click, and both the screen and the navigation have to follow.
        // The target is not Home, so the refresh count stays at 2.
        QCOMPARE(screen.currentTab(), 1);
        QCOMPARE(nav->selectedIndex(), 1);
        QCOMPARE(home.count(), 2);
    }

    void labelsFollowTheLanguage()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        // French stands first, yet the labels are expected in English, the second entry.
        container.locale().setSystemLanguages({QStringLiteral("fr-FR"), QStringLiteral("en-US")});
        MainTabScreen screen(container);
        QStringList labels;
        for (const auto &d : screen.navigation()->destinations())
            labels << d.label;
        // The order counts as well: these positions are the tab indexes, so Notes is tab 2 below.
        QCOMPARE(labels, (QStringList {"Home", "Library", "Notes", "Settings"}));
        container.locale().setLocale(QStringLiteral("zh"));
        labels.clear();
        // The destinations are read again from the navigation, because the strings collected
        // before are copies.
        for (const auto &d : screen.navigation()->destinations())
            labels << d.label;
        QCOMPARE(labels, (QStringList {"主页", "书架", "笔记", "设置"}));
        auto *notes = qobject_cast<NotesScreen *>(screen.tabScreen(2));
        QVERIFY(notes);
        // A title inside a tab is checked too, as the navigation's labels could change without the
        // screens following.
        QCOMPARE(notes->titleLabel()->text(), QStringLiteral("笔记"));
    }

    void themeAndLanguageSwitchLive()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        // Pins the system to light; a dark desktop would otherwise turn the default style dark and
        // fail the first checks.
        container.systemColorScheme().setOverride(false);
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        BrindovaApp app(container, false);
        app.show();
        // Nothing is stored in a new environment, so this is the default style.
        QCOMPARE(ActiveTheme::data().style, AppThemeStyle::cleanMinimal);
        QVERIFY(!ActiveTheme::data().isDark());

        container.appTheme().setStyle(AppThemeStyle::warmScholarly);
        QCOMPARE(ActiveTheme::data().style, AppThemeStyle::warmScholarly);
        // The palette is compared as well as the theme data, since ordinary Qt widgets take their
        // colours from the palette.
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0xF5, 0xF0, 0xE8));

        // The light styles follow the system into dark mode and back.
        container.systemColorScheme().setOverride(true);
        QVERIFY(ActiveTheme::data().isDark());
        // The style stays warmScholarly and only its variant changes, so the colour is compared
        // with the dark theme of that same style.
        QCOMPARE(ActiveTheme::data().scheme.primary,
                 AppTheme::darkThemeFor(AppThemeStyle::warmScholarly).scheme.primary);
        container.systemColorScheme().setOverride(false);
        QVERIFY(!ActiveTheme::data().isDark());

        // darkElegant stays dark on a light system.
        container.appTheme().setStyle(AppThemeStyle::darkElegant);
        QVERIFY(ActiveTheme::data().isDark());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x0F, 0x0F, 0x1A));

        // Qt looks up the texts of its standard dialog buttons in the context QPlatformTheme, so
        // this shows whether Qt's own buttons follow the chosen language.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        container.locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        // nullopt takes the explicit choice back, and the language falls to the system list again,
        // here en-US.
        container.locale().setLocale(std::nullopt);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    }

    // Saves the screens in every style and language when
    // BRINDOVA_SCREENSHOT_DIR is set (for looking at them, not a check).
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        // Creates missing parent folders as well; QPixmap::save() does not create folders.
        QDir().mkpath(dir);
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
            for (AppThemeStyle style : AppThemeStyles::all) {
                // One size for each side of the square: 1200 x 800 shows the rail, 600 x 900 the
                // bottom bar.
                for (const QSize size : {QSize(1200, 800), QSize(600, 900)}) {
                    // A new environment and container for each picture, so no style, language or
                    // window geometry carries over from the one before.
                    TestEnvironment env;
                    AppContainer container(options(env));
                    container.systemColorScheme().setOverride(false);
                    container.locale().setLocale(lang);
                    container.appTheme().setStyle(style);
                    BrindovaApp app(container, false);
                    app.resize(size);
                    app.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&app));
                    QTest::qWait(50);
                    // The last part of the name follows the same comparison of width and height as
                    // the layout, so "wide" pictures show the rail and "tall" ones the bar.
                    const QString name = QStringLiteral("%1/main_%2_%3_%4.png")
                                             .arg(dir, AppThemeStyles::name(style), lang,
                                                  size.width() > size.height() ? "wide" : "tall");
                    QVERIFY(app.grab().save(name));
                }
            }
            TestEnvironment env;
            AppContainer container(options(env));
            container.systemColorScheme().setOverride(false);
            container.locale().setLocale(lang);
            // One onboarding picture for each language, in the default style, because no style is
            // set on this container.
            BrindovaApp app(container, true);
            app.resize(1200, 800);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            QVERIFY(app.grab().save(QStringLiteral("%1/onboarding_%2.png").arg(dir, lang)));
        }
        // The generated dark variant of a light style.
        TestEnvironment env;
        AppContainer container(options(env));
        // Forces the system to dark, which a light style follows; the loops above pin it to light
        // and so do not show this variant.
        container.systemColorScheme().setOverride(true);
        container.appTheme().setStyle(AppThemeStyle::warmScholarly);
        BrindovaApp app(container, false);
        app.resize(1200, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.grab().save(QStringLiteral("%1/main_warmScholarly_system_dark.png").arg(dir)));
    }

private:
    static AppContainer::Options options(const TestEnvironment &env)
    {
        // Documents folder and preferences file both belong to the test's own environment, so the
        // tests do not share stored settings with one another.
        return AppContainer::Options {env.documentsDir(), env.preferencesFile()};
    }
};

QTEST_MAIN(TestMainTabScreen)
#include "tst_main_tab_screen.moc"
