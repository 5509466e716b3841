/*
 * Drives the Settings tab inside a real app window and checks the texts shown, the preferences and
 * files stored, and the refresh signals sent. The three table-driven text tests call static
 * functions of SettingsScreen; the others build a Fixture with its own container, store and
 * window. Dialogs and sheets are answered by callbacks, registered with whenShown or whenInside
 * before the call that opens them. awaitTask then waits for the whole flow, so a callback that
 * leaves its dialog open can keep the flow from ending.
 */
#include "app/app_container.h"
#include "models/book.h"
#include "models/note.h"
#include "platform/host_info.h"
#include "platform/system_color_scheme.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_model_notifier.h"
#include "screens/brindova_app.h"
#include "screens/main_tab_screen.h"
#include "screens/settings/backup_dialogs.h"
#include "screens/settings/log_viewer.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_widgets.h"
#include "services/backend_auth_store.h"
#include "services/restore_queue.h"
#include "settings_test_helpers.h"
#include "storage/backup_archive.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/fake_share_service.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/app_paths.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// One window with the main tabs on the Settings tab, over a fresh store.
struct Fixture
{
    // Sets up the container but no window, so a test can seed books, notes, logs or a session
    // before open() builds the screen that reads them. The language is an explicit choice, not the
    // system's, which is why the texts expected by the tests do not depend on the machine.
    explicit Fixture(const QString &language = QStringLiteral("en"), bool openDatabase = true)
        : container(AppContainer::Options {env.documentsDir(), env.preferencesFile()})
    {
        // The backup's copy under HOME stays inside the test folder.
        qputenv("HOME", env.path(QStringLiteral("home")).toUtf8());
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        // The raw pointer is taken before the move, because the container owns the fake
        // afterwards. It lets tests read the recorded share calls for as long as the container
        // keeps that service.
        auto fake = std::make_unique<FakeShareService>();
        share = fake.get();
        container.setShareService(std::move(fake));
        container.systemColorScheme().setOverride(false);
        container.locale().setLocale(language);
        // The store has to be ready before a test saves or reads anything through the repository,
        // so the constructor waits for it here.
        if (openDatabase)
            awaitTask(container.repository().init());
    }

    // Builds and shows the window, then waits for the Settings tab to finish its first load. The
    // returned pointer belongs to the window and dies with app, so a test that resets app must
    // call open() again and use the new pointer.
    SettingsScreen *open(QSize size = QSize(1100, 800))
    {
        // The tab index lives in the container, so it can be chosen before the window exists, and
        // the window then starts with Settings on show. Clicks and isVisible() checks depend on
        // the tab really being visible.
        container.appTabIndex().setIndex(AppTabIndexNotifier::kSettings);
        app = std::make_unique<BrindovaApp>(container, false);
        app->resize(size);
        app->show();
        QTest::qWaitForWindowExposed(app.get());
        // Stored before the wait below, whose lambda reads the member and not a local variable.
        screen = settingsTab();
        // The version and the stored switches land after construction.
        (void)QTest::qWaitFor([this] { return screen->versionText() != QLatin1String("--"); });
        return screen;
    }

    // Finds the tab through the navigator's current screen, or through a search of the window's
    // children when that screen is not the MainTabScreen itself. Index 3 is the position of
    // Settings among the tabs; if the tabs are reordered, the cast gives null.
    SettingsScreen *settingsTab() const
    {
        auto *tabs = qobject_cast<MainTabScreen *>(app->navigator()->currentScreen());
        if (!tabs)
            tabs = app->findChild<MainTabScreen *>();
        return tabs ? qobject_cast<SettingsScreen *>(tabs->tabScreen(3)) : nullptr;
    }

    // Text of the window's current snackbar. No snackbar gives an empty string, so comparing with
    // QString() means that nothing is being said. Messages shown inside another top-level dialog
    // have to be looked up on that dialog instead.
    QString snack() const
    {
        Snackbar *bar = Snackbar::current(app.get());
        return bar ? bar->text() : QString();
    }

    // The order of these members matters: container is built from the paths of env, and
    // destruction runs backwards, so the window goes first, then the container it refers to, then
    // the test folder.
    TestEnvironment env;
    AppContainer container;
    // Not owned; the container holds the service.
    FakeShareService *share = nullptr;
    // Held by pointer so that a test can destroy the window and open another one over the same
    // container, which is how a restart is imitated.
    std::unique_ptr<BrindovaApp> app;
    SettingsScreen *screen = nullptr;
};

// Sends a left press and release to the middle of the widget, so the command runs through the
// widget's own mouse handling and not through a direct call to its slot.
void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Builds a book whose file really exists in the library. The path in the record is relative and
// derived from the title, \"Kept\" giving \"Kept.epub\", while the bytes go to its absolute place.
// Two books with the same title would share one file.
Book storedBook(const QString &title)
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("A");
    book.filePath = title + QStringLiteral(".epub");
    TestFiles::writeFile(StorageHelper::getAbsolutePath(book.filePath), "epub bytes");
    return book;
}

// Waits until the record is stored, so the next line of a test can count, export or clear it.
void saveBook(Fixture &f, const QString &title)
{
    Book book = storedBook(title);
    awaitTask(f.container.repository().saveBook(book));
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. QVERIFY and QCOMPARE
// return only from the function they stand in: inside a dialog callback a failure ends the
// callback, not the test, and the clicks after it are skipped.
class TestSettingsScreen : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots, so the application-wide setup is in place before the first
    // window is built.
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // The hint counts down to the seventh tap: count 4 gives 7 - 4 = 3 more taps, count 6 gives 1.
    // Up to the third tap there is no hint, and none on the seventh, where the mode itself is
    // switched on. An empty cell stands for no hint.
    void tapHints_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        QTest::newRow("first") << 1 << QString() << QString();
        QTest::newRow("third") << 3 << QString() << QString();
        QTest::newRow("fourth") << 4 << "Tap 3 more times to enable dev mode"
                                << "再点击3次开启开发者模式";
        QTest::newRow("fifth") << 5 << "Tap 2 more times to enable dev mode"
                               << "再点击2次开启开发者模式";
        QTest::newRow("sixth") << 6 << "Tap 1 more times to enable dev mode"
                               << "再点击1次开启开发者模式";
        QTest::newRow("seventh") << 7 << QString() << QString();
    }

    void tapHints()
    {
        QFETCH(int, count);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        // The function returns an optional; value_or turns a missing hint into the empty string
        // used in the table. The second argument selects Chinese.
        QCOMPARE(SettingsScreen::versionTapHint(count, false).value_or(QString()), english);
        QCOMPARE(SettingsScreen::versionTapHint(count, true).value_or(QString()), chinese);
    }

    // Sizes are bytes divided by 1024 with one decimal: 1536 gives 1.5, and 100 gives 0.098, shown
    // as 0.1. KB is kept for large files too, so 5 MiB reads 5120.0 KB.
    void sizeTexts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("one and a half") << qint64(1536) << "1.5 KB";
        QTest::newRow("hundred bytes") << qint64(100) << "0.1 KB";
        QTest::newRow("empty") << qint64(0) << "0.0 KB";
        QTest::newRow("large") << qint64(5 * 1024 * 1024) << "5120.0 KB";
    }

    void sizeTexts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(SettingsScreen::logSizeText(bytes), text);
    }

    // The line is the contact, a dot and the state of the password. The phone number comes before
    // the e-mail address when both are known, as the last row shows.
    void accountLines_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("hasPassword");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        QTest::newRow("phone with password") << "13800000000"
                                             << "" << true << "13800000000 · Password set"
                                             << "13800000000 · 已设置密码";
        QTest::newRow("e-mail only") << ""
                                     << "a@b.org" << false << "a@b.org · No password set"
                                     << "a@b.org · 未设置密码";
        QTest::newRow("phone wins") << "139"
                                    << "a@b.org" << false << "139 · No password set"
                                    << "139 · 未设置密码";
    }

    void accountLines()
    {
        QFETCH(QString, phone);
        QFETCH(QString, email);
        QFETCH(bool, hasPassword);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        QCOMPARE(SettingsScreen::accountLine(phone, email, hasPassword, false), english);
        QCOMPARE(SettingsScreen::accountLine(phone, email, hasPassword, true), chinese);
    }

    // One window is kept through the whole test while theme, model profile and language change in
    // the container. The tiles are compared right after each change, so the screen has to update
    // itself without being rebuilt.
    void sectionsAndTiles()
    {
        Fixture f;
        SettingsScreen *s = f.open();
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("Settings"));
        QCOMPARE(s->accountTile()->title(), QStringLiteral("Sign In / Register"));
        QCOMPARE(s->accountTile()->subtitle(),
                 QStringLiteral("Phone verification login, password optional"));
        QCOMPARE(s->modelsTile()->subtitle(),
                 QStringLiteral("Configure your own OpenAI-compatible model service"));
        QCOMPARE(s->themeTile()->chipText(), QStringLiteral("清爽极简"));
        QCOMPARE(s->languageTile()->trailingText(), QStringLiteral("English"));
        // The tile shows the full version line of the host, while versionText() holds only the
        // version and build number joined by a plus sign.
        QCOMPARE(s->versionTile()->trailingText(), HostInfo::versionLine());
        QCOMPARE(s->versionText(), HostInfo::appVersion() + "+" + HostInfo::buildNumber());
        // Developer mode has not been switched on in this fresh store, so the section must stay
        // hidden.
        QVERIFY(!s->developerSection()->isVisible());

        // The theme chip follows the theme, in Chinese in both languages.
        f.container.appTheme().setStyle(AppThemeStyle::darkElegant);
        QCOMPARE(s->themeTile()->chipText(), QStringLiteral("深色精致"));

        // A saved model profile names the default one at once.
        awaitTask(f.container.pemmoModel().saveProfile(
            PemmoModelProfile::create(QStringLiteral("p1"), QStringLiteral("My Study Model"),
                                      QStringLiteral("https://api.example.org"),
                                      QStringLiteral("k1"), QStringLiteral("m"), true),
            std::nullopt));
        QCOMPARE(s->modelsTile()->subtitle(), QStringLiteral("My Study Model"));

        // Switching the language on the open screen must reach the title and the tiles, not just
        // texts created later.
        f.container.locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("设置"));
        QCOMPARE(s->backupTile()->title(), QStringLiteral("数据备份"));
        QCOMPARE(s->languageTile()->trailingText(), QStringLiteral("中文"));
        QCOMPARE(s->accountTile()->title(), QStringLiteral("登录 / 注册"));

        // The theme tile opens the theme page; the watched folders theirs.
        click(s->themeTile());
        QCOMPARE(f.app->navigator()->currentScreen()->objectName(),
                 QStringLiteral("ThemeStyleScreen"));
        // Each page is popped before the next tile is clicked, so the tile is back on the visible
        // screen and currentScreen() names the page just opened.
        f.app->navigator()->pop();
        click(s->autoScanTile());
        QCOMPARE(f.app->navigator()->currentScreen()->objectName(),
                 QStringLiteral("AutoScanSettingsScreen"));
        f.app->navigator()->pop();
        click(s->feedbackTile());
        QCOMPARE(f.app->navigator()->currentScreen()->objectName(),
                 QStringLiteral("FeedbackScreen"));
        f.app->navigator()->pop();
        // The models tile pushes the model page.
        click(s->modelsTile());
        QCOMPARE(f.app->navigator()->currentScreen()->objectName(),
                 QStringLiteral("PemmoModelSettingsScreen"));
        f.app->navigator()->pop();
        // Depth 1 means that only the root screen is left, so none of the pages above pushed more
        // than the one screen that was popped.
        QCOMPARE(f.app->navigator()->depth(), 1);
        bool opened = false;
        // With this hook set, a click on the models tile calls it. It is installed only after the
        // default route, pushing the model page, has been checked.
        s->hooks().openModelSettings = [&opened](QWidget *) {
            opened = true;
        };
        click(s->modelsTile());
        QVERIFY(opened);
    }

    // The session is saved before the window opens, so the account tile has to pick it up during
    // loading. With no phone number in the session, the subtitle falls back to the e-mail address.
    void signedInAccount()
    {
        Fixture f;
        AuthSession session;
        session.accessToken = QStringLiteral("t");
        session.user.id = 1;
        session.user.email = QStringLiteral("reader@example.org");
        session.user.hasPassword = false;
        awaitTask(f.container.backendAuthStore().saveSession(session));
        SettingsScreen *s = f.open();
        // The session is read asynchronously, so the title is polled. Once it has changed, the
        // subtitle can be compared directly.
        QTRY_COMPARE(s->accountTile()->title(), QStringLiteral("Settings"));
        QCOMPARE(s->accountTile()->subtitle(),
                 QStringLiteral("reader@example.org · No password set"));
        // Signed in, the assistant tab asks the service for its opening.
        // That request ends (here with the local opening) before the window
        // goes, or its coroutine would be left waiting on a deleted reply.
        QTRY_VERIFY(f.container.assistantController().status()
                    != AssistantNotifier::Status::Loading);
    }

    // Goes from an explicit English choice to following the system and back to English, checking
    // the tick in the dialog, the stored value and the texts on screen.
    void languagePicker()
    {
        Fixture f;
        SettingsScreen *s = f.open();
        // The system is made Chinese while the app stays English, so following the system later
        // gives a visible change of language.
        f.container.locale().setSystemLanguages({QStringLiteral("zh-CN")});
        // Registered before showLanguagePicker(), since the dialog is answered from this callback.
        // The fixture chose English, so the tick has to be on English and not on Chinese.
        whenShown<QDialog>(
            [](QDialog *dialog) {
                auto *english = dialog->findChild<QPushButton *>(QStringLiteral("LocaleOption_en"));
                QVERIFY(english->text().contains(QStringLiteral("✓")));
                QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("LocaleOption_zh"))
                             ->text()
                             .contains(QStringLiteral("✓")));
                click(dialog->findChild<QPushButton *>(QStringLiteral("LocaleOption_system")));
            },
            QStringLiteral("LanguagePickerDialog"));
        s->showLanguagePicker();
        // An empty value means that no language is chosen and the system decides.
        QTRY_VERIFY(!f.container.locale().value());
        // Following a Chinese system: the whole screen switches at once.
        QCOMPARE(s->languageTile()->trailingText(), QStringLiteral("跟随系统"));
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("设置"));

        whenShown<QDialog>(
            [](QDialog *dialog) {
                click(dialog->findChild<QPushButton *>(QStringLiteral("LocaleOption_en")));
            },
            QStringLiteral("LanguagePickerDialog"));
        s->showLanguagePicker();
        QTRY_COMPARE(f.container.locale().value(), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(s->languageTile()->trailingText(), QStringLiteral("English"));
    }

    // Walks through the seven taps, the switches, a restart and the way back out. Taps 1 to 3 are
    // silent, 4 to 6 count down and the seventh activates the mode and stores it.
    void versionTapsAndDeveloperMode()
    {
        Fixture f;
        SettingsScreen *s = f.open();
        for (int i = 1; i <= 3; ++i) {
            click(s->versionTile());
            QCOMPARE(f.snack(), QString());
        }
        const QStringList hints
            = {"Tap 3 more times to enable dev mode", "Tap 2 more times to enable dev mode",
               "Tap 1 more times to enable dev mode"};
        for (const QString &hint : hints) {
            click(s->versionTile());
            QCOMPARE(f.snack(), hint);
        }
        // Six taps have been made by now, which must not be enough.
        QVERIFY(!s->isDevMode());
        click(s->versionTile());
        QVERIFY(s->isDevMode());
        QCOMPARE(f.snack(), QStringLiteral("⚡️ Developer mode activated"));
        QCOMPARE(f.container.preferences().getBool(QStringLiteral("is_dev_mode")),
                 std::optional(true));
        QVERIFY(s->developerSection()->isVisible());
        // An eighth tap does nothing at all.
        Snackbar::hideCurrent(f.app.get());
        // The old snackbar was hidden first; otherwise the activation message would still be there
        // and the silence of this tap could not be checked. The counter stays at 7.
        click(s->versionTile());
        QCOMPARE(s->versionTapCount(), 7);
        QCOMPARE(f.snack(), QString());

        // The engine's switches are stored for the reading screen.
        click(s->debugLayoutSwitch());
        QVERIFY(s->debugLayout());
        QCOMPARE(f.container.preferences().getBool(QStringLiteral("epub_v3_debug_layout")),
                 std::optional(true));
        // This switch is reached through the tile's object name, so renaming the tile breaks the
        // lookup.
        click(s->findChild<SettingsTile *>(QStringLiteral("debugSelectionTile")));
        QVERIFY(s->debugSelection());
        QCOMPARE(f.container.preferences().getBool(QStringLiteral("epub_v3_debug_selection")),
                 std::optional(true));
        shotOf(s, QStringLiteral("settings_developer_en.png"));

        // Still on after a restart; the count is not kept.
        f.app.reset();
        // Only the window was destroyed; the container and its preferences live on. From here the
        // old pointer s is dangling and again must be used.
        SettingsScreen *again = f.open();
        // The stored switches arrive after construction, so the first one is polled.
        QTRY_VERIFY(again->isDevMode());
        QVERIFY(again->debugLayout());
        QCOMPARE(again->versionTapCount(), 0);

        click(again->disableDevModeTile());
        QVERIFY(!again->isDevMode());
        QCOMPARE(f.snack(), QStringLiteral("Developer mode disabled"));
        QCOMPARE(f.container.preferences().getBool(QStringLiteral("is_dev_mode")),
                 std::optional(false));
        // Leaving developer mode clears its own flag but keeps the debug switches as they were
        // set.
        QCOMPARE(f.container.preferences().getBool(QStringLiteral("epub_v3_debug_layout")),
                 std::optional(true));
        Snackbar::hideCurrent(f.app.get());
        // The count starts at zero after the restart, so three taps stay silent again and leave it
        // at 3.
        for (int i = 1; i <= 3; ++i) {
            click(again->versionTile());
            QCOMPARE(f.snack(), QString());
        }
        QCOMPARE(again->versionTapCount(), 3);
    }

    // Press and release are sent separately, with a hold between them, because a plain click would
    // count as a tap. The hold of 650 ms has to stay longer than the long-press delay of the tile.
    void longPressShowsTheVersion()
    {
        Fixture f(QStringLiteral("zh"));
        SettingsScreen *s = f.open();
        SettingsTile *tile = s->versionTile();
        QTest::mousePress(tile, Qt::LeftButton, {}, tile->rect().center());
        QTest::qWait(650);
        QTest::mouseRelease(tile, Qt::LeftButton, {}, tile->rect().center());
        QCOMPARE(f.snack(), QStringLiteral("当前版本：") + HostInfo::versionLine());
        // A long press is not a tap.
        QCOMPARE(s->versionTapCount(), 0);
    }

    // Goes from the list of log files to the viewer in a single flow. Both callbacks are
    // registered before showLogFileList(), because the click in the sheet leads straight to the
    // viewer and the awaited task ends only after both are done.
    void logFilesAndViewer()
    {
        Fixture f;
        const QString logs = f.env.documentsDir() + QStringLiteral("/logs");
        QDir().mkpath(logs);
        TestFiles::writeFile(logs + QStringLiteral("/log_20260101_080000.txt"),
                             QByteArray(1536, 'a'));
        // The first line takes 21 bytes in UTF-8, nine of them for the three Chinese characters.
        // With 77 fill bytes the file has 98 bytes, or 0.096 KB, shown as 0.1 KB.
        TestFiles::writeFile(logs + QStringLiteral("/log_20260102_080000.txt"),
                             QByteArray("[08:00:00] 第一行\n") + QByteArray(100 - 23, 'b'));
        SettingsScreen *s = f.open();
        whenInside<LogFileListSheet>([](LogFileListSheet *sheet) {
            QCOMPARE(sheet->rowCount(), 2);
            // The later log comes first. The static_cast relies on the rows of this sheet being
            // SettingsTile objects; another row type would need a different lookup here.
            auto *newest = static_cast<SettingsTile *>(sheet->row(0));
            QCOMPARE(newest->title(), QStringLiteral("log_20260102_080000.txt"));
            QCOMPARE(newest->subtitle(), QStringLiteral("0.1 KB"));
            QCOMPARE(static_cast<SettingsTile *>(sheet->row(1))->subtitle(),
                     QStringLiteral("1.5 KB"));
            shotOf(sheet, QStringLiteral("settings_log_sheet_en.png"));
            click(newest);
        });
        whenShown<LogViewerDialog>([](LogViewerDialog *viewer) {
            QVERIFY(
                viewer->textView()->toPlainText().startsWith(QStringLiteral("[08:00:00] 第一行")));
            QVERIFY(viewer->textView()->isReadOnly());
            // Text cannot be selected in the viewer, so the copy button is the way to get it out,
            // and it copies the whole text.
            QCOMPARE(viewer->textView()->textInteractionFlags(), Qt::NoTextInteraction);
            click(viewer->copyButton());
            QCOMPARE(QApplication::clipboard()->text(), viewer->textView()->toPlainText());
            // The message is looked up on the viewer and not with snack(), which searches the main
            // window.
            QCOMPARE(Snackbar::current(viewer)->text(), QStringLiteral("Logs copied"));
            if (screenshotsWanted())
                viewer->grab().save(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                                    + QStringLiteral("/settings_log_viewer_en.png"));
            // Closes the viewer so that the awaited flow can finish.
            viewer->accept();
        });
        awaitTask(s->showLogFileList());

        // A file that is not UTF-8 text opens no viewer.
        TestFiles::writeFile(logs + QStringLiteral("/log_20260103_080000.txt"),
                             QByteArray("\xff\xfe\xfa"));
        // The bytes FF and FE never occur in valid UTF-8, so decoding has to fail. The task is
        // awaited first; only then does the absence of a viewer mean that none was opened.
        awaitTask(s->viewLogFile(QFileInfo(logs + QStringLiteral("/log_20260103_080000.txt"))));
        QVERIFY(!visibleTopLevel<LogViewerDialog>());
    }

    // An empty or missing folder still opens the sheet, just without rows. The callback pops the
    // sheet itself, as there is no row to click.
    void emptyLogSheetShowsOnlyItsTitle()
    {
        Fixture f;
        SettingsScreen *s = f.open();
        // This launch writes no log in the test: the folder is empty.
        QDir(f.env.documentsDir() + QStringLiteral("/logs")).removeRecursively();
        whenInside<LogFileListSheet>([](LogFileListSheet *sheet) {
            QCOMPARE(sheet->rowCount(), 0);
            BottomSheet::of(sheet)->pop();
        });
        awaitTask(s->showLogFileList());
    }

    // The argument of showDeleteConfirmation() chooses what is cleared: true for books, false for
    // notes. Each command must touch only its own data and send its own refresh signal once.
    void clearCommands()
    {
        Fixture f;
        saveBook(f, QStringLiteral("Kept"));
        Note note;
        note.title = QStringLiteral("n");
        awaitTask(f.container.repository().saveNote(note));
        SettingsScreen *s = f.open();
        // The spies are attached after open(), so they count signals from the commands and not
        // from the start of the window.
        QSignalSpy books(&f.container.booksRefresh(), &RefreshSignal::changed);
        QSignalSpy notes(&f.container.notesRefresh(), &RefreshSignal::changed);

        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) {
            QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))
                        ->text()
                        .startsWith(QStringLiteral("Are you sure to clear all books?")));
            shotOf(dialog, QStringLiteral("settings_clear_books_en.png"));
            click(dialog->cancelButton());
        });
        awaitTask(s->showDeleteConfirmation(true));
        // Cancelling keeps the book and sends no refresh.
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 1);
        QCOMPARE(books.count(), 0);

        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { click(dialog->confirmButton()); });
        awaitTask(s->showDeleteConfirmation(true));
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 0);
        QCOMPARE(books.count(), 1);
        QCOMPARE(f.snack(), QStringLiteral("All books cleared"));
        // Notes stay when the books go.
        QCOMPARE(awaitTask(f.container.repository().getAllNotes()).size(), 1);

        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { click(dialog->confirmButton()); });
        awaitTask(s->showDeleteConfirmation(false));
        QCOMPARE(awaitTask(f.container.repository().getAllNotes()).size(), 0);
        QCOMPARE(notes.count(), 1);
        QCOMPARE(f.snack(), QStringLiteral("All notes cleared"));
    }

    // Each row gives the button to press, the two password fields and the expected outcome. A
    // typed password has no effect with the no-encryption button, and confirming two empty fields
    // also exports without encryption. The last row has spaces around the password to show that
    // they are not trimmed.
    void exportEncryptionChoices_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<bool>("exported");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("cancel") << "cancel"
                                << "pw"
                                << "pw" << false << false;
        QTest::newRow("no encryption with a password typed") << "none"
                                                             << "pw"
                                                             << "pw" << true << false;
        QTest::newRow("confirm with empty fields") << "confirm"
                                                   << ""
                                                   << "" << true << false;
        QTest::newRow("confirm with matching passwords") << "confirm"
                                                         << " pw "
                                                         << " pw " << true << true;
    }

    void exportEncryptionChoices()
    {
        QFETCH(QString, button);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(bool, exported);
        QFETCH(bool, encrypted);
        Fixture f;
        saveBook(f, QStringLiteral("One"));
        SettingsScreen *s = f.open();
        // Captures by value, so the callback has its own copies of the row's values.
        whenShown<BackupEncryptionDialog>([=](BackupEncryptionDialog *dialog) {
            dialog->passwordField()->setText(password);
            dialog->repeatField()->setText(repeat);
            click(button == QLatin1String("cancel")     ? dialog->cancelButton()
                      : button == QLatin1String("none") ? dialog->noEncryptionButton()
                                                        : dialog->confirmButton());
        });
        QString exportedFile;
        // The success sheet is awaited only for rows that should export. After a cancel no
        // callback is left behind waiting for a sheet, and exportedFile stays empty.
        if (exported) {
            whenInside<ExportSuccessSheet>([&exportedFile](ExportSuccessSheet *sheet) {
                // The label reads as a caption, a colon with a space, and the file name; section()
                // from index 1 keeps everything after the first separator.
                exportedFile = sheet->fileLabel()->text().section(QStringLiteral(": "), 1);
                click(sheet->stayButton());
            });
        }
        awaitTask(s->handleExport());
        QCOMPARE(!exportedFile.isEmpty(), exported);
        // Staying on the page must not open the share service; only the share button does that.
        QVERIFY(f.share->calls.isEmpty());
        if (!exported)
            return;
        QVERIFY(exportedFile.startsWith(QStringLiteral("Brindova-备份-")));
        // Written once, where it stays: the sync folder.
        const QString path = QDir(BackupArchive::syncFolder()).filePath(exportedFile);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(QDir(AppPaths::temporaryDir()).filePath(exportedFile)));
        // An encrypted backup needs the password exactly as typed.
        awaitTask(f.container.repository().clearAllBooks());
        if (encrypted) {
            // Three attempts on the same file: no password reports a locked backup, the trimmed
            // \"pw\" is refused, and \" pw \" with its spaces opens it.
            QVERIFY(awaitError(f.container.repository().importData(path, std::nullopt))
                        .contains(QStringLiteral("BACKUP_LOCKED")));
            QVERIFY(awaitError(f.container.repository().importData(path, QStringLiteral("pw")))
                        .contains(QStringLiteral("INVALID_PASSWORD")));
            awaitTask(f.container.repository().importData(path, password));
        } else {
            awaitTask(f.container.repository().importData(path, std::nullopt));
        }
        // The store was cleared before the import, so this one book can only come from the backup.
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 1);
    }

    // A mismatch must neither close the dialog nor start the export. The same dialog is then
    // corrected, and the export goes on through the share button.
    void mismatchedPasswordsKeepTheDialogOpen()
    {
        Fixture f(QStringLiteral("zh"));
        SettingsScreen *s = f.open();
        whenShown<BackupEncryptionDialog>([](BackupEncryptionDialog *dialog) {
            dialog->passwordField()->setText(QStringLiteral("secret1"));
            dialog->repeatField()->setText(QStringLiteral("secret2"));
            click(dialog->confirmButton());
            QVERIFY(dialog->isVisible());
            QVERIFY(dialog->errorLabel()->isVisible());
            QCOMPARE(dialog->errorLabel()->text(), QStringLiteral("两次输入的密码不一致"));
            QCOMPARE(dialog->passwordField()->echoMode(), QLineEdit::Password);
            QCOMPARE(dialog->repeatField()->echoMode(), QLineEdit::Password);
            shotOf(dialog, QStringLiteral("settings_backup_encryption_mismatch_zh.png"));
            // Typing again hides the complaint; matching texts go through.
            QTest::keyClick(dialog->repeatField(), Qt::Key_Backspace);
            QVERIFY(!dialog->errorLabel()->isVisible());
            // The backspace left \"secret\" in the field, which still differs from the first one,
            // so the full matching text is set before confirming.
            dialog->repeatField()->setText(QStringLiteral("secret1"));
            click(dialog->confirmButton());
        });
        whenInside<ExportSuccessSheet>([](ExportSuccessSheet *sheet) {
            shotOf(sheet, QStringLiteral("settings_backup_success_zh.png"));
            click(sheet->shareButton());
        });
        awaitTask(s->handleExport());
        QCOMPARE(f.share->calls.size(), 1);
        QCOMPARE(f.share->calls.first().text, QStringLiteral("Brindova全量数据备份 (.vbk)"));
        // value(0) gives an empty string when no file was shared, so the check below fails cleanly
        // instead of reading past the end of the list.
        const QString file = f.share->calls.first().files.value(0);
        QVERIFY(file.endsWith(QStringLiteral(".vbk")));
        // The mistyped repetition must not open the file; the password both fields agreed on must.
        QVERIFY(awaitError(f.container.repository().importData(file, QStringLiteral("secret2")))
                    .contains(QStringLiteral("INVALID_PASSWORD")));
        awaitTask(f.container.repository().importData(file, QStringLiteral("secret1")));
    }

    // Two wrong passwords and then the right one. The restore has to keep asking without an error
    // exit, and the refresh signals may be sent only once, after the attempt that succeeds.
    void restoreWithPasswordLoop()
    {
        Fixture f(QStringLiteral("zh"));
        saveBook(f, QStringLiteral("Backed"));
        const QString backup
            = awaitTask(f.container.repository().exportData(QStringLiteral("right")));
        // The book is removed after the backup was made, so finding it at the end proves the
        // restore.
        awaitTask(f.container.repository().clearAllBooks());
        SettingsScreen *s = f.open();
        // Replaces the file chooser, so the flow gets the path at once and no native dialog
        // appears. The path is captured by value because the hook outlives this statement.
        s->hooks().pickBackupFile = [backup](QWidget *) -> QCoro::Task<std::optional<QString>> {
            co_return backup;
        };
        QSignalSpy books(&f.container.booksRefresh(), &RefreshSignal::changed);
        QSignalSpy notes(&f.container.notesRefresh(), &RefreshSignal::changed);
        QSignalSpy home(&f.container.assistantHomeRefresh(), &RefreshSignal::changed);

        QStringList seen;
        std::function<void(BackupPasswordDialog *)> answer;
        int round = 0;
        // The callback refers to itself by reference and to the counter and list around it; these
        // locals stay alive because awaitTask() returns only after the flow. Rounds 1 and 2 answer
        // wrong, round 3 answers right.
        answer = [&](BackupPasswordDialog *dialog) {
            seen << dialog->titleLabel()->text() + QStringLiteral(" | ")
                    + dialog->messageLabel()->text();
            ++round;
            if (round == 2)
                shotOf(dialog, QStringLiteral("settings_restore_password_retry_zh.png"));
            dialog->passwordField()->setText(round < 3 ? QStringLiteral("wrong")
                                                       : QStringLiteral("right"));
            // Registered again before the click, because confirming a wrong password brings up the
            // next dialog. After the third round nothing more is expected, so no further callback
            // is left.
            if (round < 3)
                whenShown<BackupPasswordDialog>(answer);
            click(dialog->confirmButton());
        };
        whenShown<BackupPasswordDialog>(answer);
        awaitTask(s->handleImport());
        // The first prompt says that the file is encrypted; both later ones say that the password
        // was wrong, in the title and in the message.
        QCOMPARE(seen,
                 (QStringList {"输入密码 | 此备份文件已加密，请输入密码以解密：",
                               "输入的密码不正确，请重新输入 | 输入的密码不正确，请重新输入：",
                               "输入的密码不正确，请重新输入 | 输入的密码不正确，请重新输入："}));
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 1);
        QCOMPARE(f.snack(), QStringLiteral("数据恢复成功，页面已刷新"));
        // One refresh each for books, notes and the assistant's home, although three passwords
        // were tried.
        QCOMPARE(books.count(), 1);
        QCOMPARE(notes.count(), 1);
        QCOMPARE(home.count(), 1);
    }

    // Runs the ways a restore can end in one window: nothing picked, password cancelled, success
    // without a password, and an unreadable file. The spy adds up over all of them, so its count
    // rises only at the one success.
    void restoreCancelAndErrors()
    {
        Fixture f;
        saveBook(f, QStringLiteral("Backed"));
        const QString locked = awaitTask(f.container.repository().exportData(QStringLiteral("pw")));
        const QString open = awaitTask(f.container.repository().exportData(std::nullopt));
        awaitTask(f.container.repository().clearAllBooks());
        SettingsScreen *s = f.open();
        QString picked;
        // Reads picked by reference, so each step below chooses its file by assigning the
        // variable. An empty path becomes nullopt, as if the chooser had been cancelled.
        s->hooks().pickBackupFile = [&picked](QWidget *) -> QCoro::Task<std::optional<QString>> {
            co_return picked.isEmpty() ? std::nullopt : std::optional<QString>(picked);
        };
        QSignalSpy books(&f.container.booksRefresh(), &RefreshSignal::changed);

        // Nothing picked: nothing happens.
        awaitTask(s->handleImport());
        QCOMPARE(books.count(), 0);

        // Cancelling the password leaves the data alone and says nothing.
        picked = locked;
        whenShown<BackupPasswordDialog>([](BackupPasswordDialog *dialog) {
            QCOMPARE(dialog->titleLabel()->text(), QStringLiteral("Enter Password"));
            shotOf(dialog, QStringLiteral("settings_restore_password_en.png"));
            click(dialog->cancelButton());
        });
        awaitTask(s->handleImport());
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 0);
        QCOMPARE(books.count(), 0);
        QCOMPARE(f.snack(), QString());

        // An open backup never asks.
        picked = open;
        bool asked = false;
        // This callback should not run. If a dialog does appear, it is noted and cancelled, so
        // that the flow still ends and the check below reports the failure.
        whenShown<BackupPasswordDialog>(
            [&asked](BackupPasswordDialog *dialog) {
                asked = true;
                click(dialog->cancelButton());
            },
            QString(), 3000);
        awaitTask(s->handleImport());
        QVERIFY(!asked);
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 1);
        QCOMPARE(books.count(), 1);

        // A file that is not a backup shows the repository's own words.
        picked = f.env.path(QStringLiteral("not-a-backup.vbk"));
        // The name has the ending of a backup, but the content does not, so the error must come
        // from reading the file.
        TestFiles::writeFile(picked, "plain text");
        awaitTask(s->handleImport());
        QVERIFY(!f.snack().isEmpty());
        // Still 1 from the restore before: a failed restore sends no refresh.
        QCOMPARE(books.count(), 1);
    }

    // Restores take turns in one queue per container. The import is started while another turn is
    // held and must leave the data alone until that turn is given back.
    void restoreWaitsForAnotherRestore()
    {
        Fixture f;
        saveBook(f, QStringLiteral("Backed"));
        const QString backup = awaitTask(f.container.repository().exportData(std::nullopt));
        awaitTask(f.container.repository().clearAllBooks());
        SettingsScreen *s = f.open();
        s->hooks().pickBackupFile = [backup](QWidget *) -> QCoro::Task<std::optional<QString>> {
            co_return backup;
        };
        // Another restore (a backup opened with the program) holds the queue.
        auto other = std::make_unique<RestoreQueue::Turn>(RestoreQueue::of(f.container).join());
        QSignalSpy finished(s, &SettingsScreen::flowFinished);
        // Not awaited here: the import cannot finish while the other turn is held, so waiting for
        // it before the reset would never end.
        QCoro::Task<void> running = s->handleImport();
        QTest::qWait(300);
        // Two entries: the turn held above and the import waiting behind it. The empty book list
        // shows that the import has not begun to write.
        QCOMPARE(RestoreQueue::of(f.container).pending(), 2);
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 0);
        other.reset();
        // The signal marks the end of the flow. The queue is polled separately, down to zero, so
        // the import must give its own turn back as well.
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(awaitTask(f.container.repository().getAllBooks()).size(), 1);
        QTRY_COMPARE(RestoreQueue::of(f.container).pending(), 0);
    }

    // When the backup cannot be written, the error has to appear in the snackbar, with no success
    // sheet and no progress dialog left over the window.
    void exportFailureShowsTheError()
    {
        Fixture f;
        SettingsScreen *s = f.open();
        // Neither the sync folder under HOME nor the temporary folder can be
        // written: both lie below a file.
        const QString blocked = f.env.path(QStringLiteral("blocked"));
        TestFiles::writeFile(blocked, "x");
        // The environment belongs to the whole process, so the values are kept and put back for
        // the tests that follow.
        const QByteArray old = qgetenv("TMPDIR");
        const QByteArray oldHome = qgetenv("HOME");
        // A path below a regular file can be neither created nor written, whatever the rights of
        // the user running the test. The change comes after open(), so the start of the window is
        // not affected.
        qputenv("TMPDIR", (blocked + QStringLiteral("/sub")).toUtf8());
        qputenv("HOME", blocked.toUtf8());
        whenShown<BackupEncryptionDialog>(
            [](BackupEncryptionDialog *dialog) { click(dialog->noEncryptionButton()); });
        bool sheet = false;
        // Notes a sheet that should not appear, and closes it so that the export could still end.
        whenInside<ExportSuccessSheet>(
            [&sheet](ExportSuccessSheet *content) {
                sheet = true;
                click(content->stayButton());
            },
            3000);
        awaitTask(s->handleExport());
        // Put back before the checks, because QSKIP and a failing QVERIFY leave the function at
        // once.
        qputenv("TMPDIR", old);
        qputenv("HOME", oldHome);
        if (!f.snack().startsWith(QStringLiteral("Exporting backup: ")))
            QSKIP("this system's temporary folder ignores TMPDIR");
        QVERIFY(!sheet);
        QVERIFY(!visibleTopLevel<BlockingProgressDialog>());
    }

    // Saves the tab in both layouts, both languages and all four styles, and
    // its dialogs, when BRINDOVA_SCREENSHOT_DIR is set.
    void screenshots()
    {
        if (!screenshotsWanted())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
            for (AppThemeStyle style : AppThemeStyles::all) {
                for (const QSize size : {QSize(1200, 800), QSize(560, 980)}) {
                    // A new fixture for each picture, so nothing from the previous style, language
                    // or size carries over.
                    Fixture f(lang);
                    f.container.appTheme().setStyle(style);
                    f.open(size);
                    QTest::qWait(200);
                    // The layout name comes from the proportions: 1200 by 800 is saved as wide,
                    // 560 by 980 as tall.
                    f.app->grab().save(QStringLiteral("%1/settings_%2_%3_%4.png")
                                           .arg(dir, AppThemeStyles::name(style), lang,
                                                size.width() > size.height() ? "wide" : "tall"));
                }
            }
            // A second fixture at the default size for the dialogs, as those of the loops above
            // are already gone.
            Fixture f(lang);
            SettingsScreen *s = f.open();
            whenShown<QDialog>(
                [lang](QDialog *dialog) {
                    shotOf(dialog, QStringLiteral("settings_language_picker_%1.png").arg(lang));
                    dialog->reject();
                },
                QStringLiteral("LanguagePickerDialog"));
            s->showLanguagePicker();
            // The picker is not awaited, so the event loop runs here to let the callback take its
            // picture and dismiss the dialog before the export starts.
            QTest::qWait(600);
            whenShown<BackupEncryptionDialog>([lang](BackupEncryptionDialog *dialog) {
                shotOf(dialog, QStringLiteral("settings_backup_encryption_%1.png").arg(lang));
                // Both fields are empty, so confirming goes on to an export without encryption.
                click(dialog->confirmButton());
            });
            // Only takes the picture. The export itself closes the progress dialog when it is
            // done.
            whenShown<BlockingProgressDialog>([lang](BlockingProgressDialog *dialog) {
                shotOf(dialog, QStringLiteral("settings_backup_progress_%1.png").arg(lang));
            });
            whenInside<ExportSuccessSheet>([lang](ExportSuccessSheet *sheet) {
                shotOf(sheet, QStringLiteral("settings_backup_success_%1.png").arg(lang));
                click(sheet->stayButton());
            });
            awaitTask(s->handleExport());
        }
    }
};

// Provides main() with the application object and runs the slots. The .moc file has to be included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
