#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/settings/auto_scan_settings_screen.h"
#include "screens/settings/scan_progress_bar.h"
#include "storage/data_repository.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/app_error.h"
#include "utils/completion.h"
#include "widgets/app_bar.h"
#include "widgets/confirm_dialog.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QtTest>

#include <deque>
#include <memory>

namespace {

using TestFiles::writeFile;

// New rows are shown by a queued call of their layout: let it run first.
QStringList labelTexts(const QWidget *root, const QString &objectName = QString())
{
    QCoreApplication::processEvents();
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>()) {
        // Visibility is asked against the window and not against root, so the labels of a hidden
        // card are left out even when root is that card itself.
        if (!label->isVisibleTo(root->window()) || label->text().isEmpty())
            continue;
        if (objectName.isEmpty() || label->objectName() == objectName)
            texts.append(label->text());
    }
    return texts;
}

// Takes the first label found by that name. A missing label, a hidden one and one without text all
// give an empty string, so comparing with an empty text cannot tell them apart.
QString labelText(const QWidget *root, const QString &objectName)
{
    QCoreApplication::processEvents();
    const auto *label = root->findChild<QLabel *>(objectName);
    return label && label->isVisibleTo(root->window()) ? label->text() : QString();
}

} // namespace

// One object serves the whole run, so its members would carry over from test to test. Qt Test
// calls init() and cleanup() around each data row, and these rebuild the members and wait for the
// scan to end.
class TestAutoScanSettingsScreen : public QObject
{
    Q_OBJECT

private:
    // Declared before m_container, which is built from it: members are destroyed in reverse order,
    // so the container goes first, the same order cleanup() uses.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<QTemporaryDir> m_watched;
    // Answers for the directory picker, taken from the front. An empty queue gives nullopt, which
    // the page sees as a cancelled picker.
    std::deque<std::optional<QString>> m_picks;
    // Bare file names whose import throws. The folder is not compared, so "broken.txt" fails
    // wherever it lies.
    QStringList m_failing;
    // Null lets imports run straight through. When set, each import waits on it, so one complete()
    // has to release the import that is held and also let later ones pass.
    std::shared_ptr<Completion> m_gate;

    // Returns the page shown and with its folders read. Folders, time stamps, locale and gate
    // should be set up before the call, because the page reads its list while opening.
    std::unique_ptr<AutoScanSettingsScreen> openScreen()
    {
        auto screen = std::make_unique<AutoScanSettingsScreen>(*m_container);
        screen->setDirectoryPicker([this](QWidget *) -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> pick;
            if (!m_picks.empty()) {
                pick = m_picks.front();
                m_picks.pop_front();
            }
            co_return pick;
        });
        screen->resize(720, 900);
        screen->show();
        // The signal is awaited just while loading is under way: if the list had already arrived,
        // foldersLoaded would not come again and the wait would run to its time limit.
        if (screen->isLoading()) {
            QSignalSpy loaded(screen.get(), &AutoScanSettingsScreen::foldersLoaded);
            loaded.wait(TestWait::kLimitMs);
        }
        return screen;
    }

    // Makes the directory on disk and saves its row straight in the repository, bypassing the page
    // and its picker. An open page is not told, so call this before openScreen(). For "home/Books"
    // the name is "Books" and the path is the full one below m_watched.
    ScanWatchFolder storeFolder(const QString &relative, bool enabled = true)
    {
        ScanWatchFolder folder;
        folder.displayName = QFileInfo(relative).fileName();
        folder.platformUri = m_watched->filePath(relative);
        folder.isEnabled = enabled;
        QDir().mkpath(folder.platformUri);
        awaitTask(m_container->repository().saveScanFolder(folder));
        return folder;
    }

    // The pick has to be queued before addFolder() runs, since the picker takes it during the
    // call. It is used up even when the page then refuses the folder, so the queue is empty again
    // afterwards.
    void addThrough(AutoScanSettingsScreen &screen, const QString &path)
    {
        m_picks.push_back(path);
        awaitTask(screen.addFolder());
    }

    QString snackbarText(QWidget *widget)
    {
        Snackbar *bar = Snackbar::current(widget);
        return bar ? bar->text() : QString();
    }

    // Does nothing unless BRINDOVA_SCREENSHOT_DIR is set, so normal runs write no pictures.
    // Pending events are handled first, or rows still waiting for their queued layout would be
    // absent from the picture.
    void saveShot(QWidget &widget, const QString &name)
    {
        const QByteArray dir = qgetenv("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QCoreApplication::processEvents();
        widget.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name));
    }

private slots:
    void initTestCase()
    {
        // Runs once, before any widget exists, so all tests share the same theme.
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_container = makeTestContainer(*m_env);
        m_watched = std::make_unique<QTemporaryDir>();
        m_picks.clear();
        m_failing.clear();
        m_gate.reset();
        // The reset comes before the importer is installed, so that whatever it clears cannot be
        // the new importer.
        AutoImportScanService::resetForTests();
        // Imports the page can hold (the gate) and fail (by file name).
        AutoImportScanService::setBookImporter(
            [this](QString extension, QString path, QString title,
                   BookImportOptions options) -> QCoro::Task<Book> {
                Q_UNUSED(extension);
                // Waiting here suspends just this coroutine. The event loop goes on, so the page
                // keeps drawing and the test can inspect it while the import is held.
                if (m_gate)
                    co_await m_gate->wait();
                // The text of this error comes back in the result card as "broken.txt (cannot
                // read)".
                if (m_failing.contains(QFileInfo(path).fileName()))
                    throw AppError(QStringLiteral("cannot read"));
                // The book is made from the arguments alone and the file is not opened, so the
                // test files can hold any bytes. The fingerprint and the original path are handed
                // on as the scan passed them.
                Book book;
                book.title = title;
                book.author = options.author;
                book.filePath = QFileInfo(path).fileName();
                book.lastReadAt = Timestamp::now();
                book.sourceFingerprint = options.sourceFingerprint;
                book.sourceOriginalPath = options.sourceOriginalPath;
                co_return book;
            });
    }

    void cleanup()
    {
        // A test that fails early leaves its import held, and the wait below could then never
        // succeed. After a test that opened the gate itself this is a second complete(), which
        // Completion has to accept.
        if (m_gate)
            m_gate->complete();
        // The scan may still use the container, so it has to end before the container and then the
        // environment are destroyed.
        QTRY_VERIFY(!AutoImportScanService::isScanning());
        AutoImportScanService::setBookImporter({});
        m_container.reset();
        m_env.reset();
    }

    void emptyPage()
    {
        auto screen = openScreen();
        QCOMPARE(screen->appBar()->title(), QStringLiteral("Auto Scan Import"));
        QCOMPARE(labelText(screen.get(), QStringLiteral("AutoScanEmpty")),
                 QStringLiteral("No scan directories added yet"));
        // Folders are scanned when "Scan Now" is tapped, and the page says so.
        const QString description = labelText(screen.get(), QStringLiteral("AutoScanDescription"));
        QVERIFY2(description.startsWith(QStringLiteral("Each time you tap \"Scan Now\", Brindova scans")),
                 qPrintable(description));
        QVERIFY(!description.contains(QStringLiteral("automatic")));
        QCOMPARE(screen->addFolderButton()->text(), QStringLiteral("Add Scan Directory"));
        QCOMPARE(screen->scanButton()->text(), QStringLiteral("Scan Now"));
        // With no folder in the list there is nothing to scan. One folder is enough to enable the
        // button, even a disabled one, as pageEndsItsScanWhenEveryFolderIsDisabled() shows.
        QVERIFY(!screen->scanButton()->isEnabled());
        QVERIFY(!screen->progressCard()->isVisible());
        QVERIFY(!screen->resultCard()->isVisible());
        saveShot(*screen, QStringLiteral("auto_scan_empty_en.png"));
    }

    // Takes one page through a new folder, the same path again, the path with a trailing
    // separator, a path that does not exist and a cancelled picker. The steps build on each other:
    // the count goes 1, 1, 2, 2, 2.
    void addingFolders()
    {
        auto screen = openScreen();
        const QString books = m_watched->filePath(QStringLiteral("My Books"));
        QDir().mkpath(books);

        addThrough(*screen, books);
        QCOMPARE(screen->folders().size(), 1);
        QCOMPARE(screen->folders().first().displayName, QStringLiteral("My Books"));
        QCOMPARE(screen->folders().first().platformUri, books);
        QCOMPARE(labelText(screen.get(), QStringLiteral("AutoScanHeading")),
                 QStringLiteral("Authorized Directories"));
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderName")),
                 QStringList{QStringLiteral("My Books")});
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderLastScanned")),
                 QStringList{QStringLiteral("Never scanned")});
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderPath")), QStringList{books});
        QVERIFY(screen->scanButton()->isEnabled());
        auto *remove = screen->findChild<QToolButton *>(QStringLiteral("AutoScanRemoveFolder"));
        QVERIFY(remove);
        QCOMPARE(remove->toolTip(), QStringLiteral("Remove Directory"));

        // The same path again is refused; with a trailing separator it is
        // another text and accepted.
        addThrough(*screen, books);
        QCOMPARE(snackbarText(screen.get()), QStringLiteral("This directory is already in the list"));
        QCOMPARE(screen->folders().size(), 1);
        addThrough(*screen, books + QLatin1Char('/'));
        QCOMPARE(screen->folders().size(), 2);
        // QFileInfo::fileName() is empty for a path that ends in a separator, so the page has to
        // get "My Books" out of ".../My Books/" in some other way.
        QCOMPARE(screen->folders().last().displayName, QStringLiteral("My Books"));

        addThrough(*screen, m_watched->filePath(QStringLiteral("not there")));
        QCOMPARE(snackbarText(screen.get()), QStringLiteral("Selected directory is not accessible"));
        // The refused path must not reach storage either: the repository still holds the two
        // accepted rows.
        QCOMPARE(awaitTask(m_container->repository().getAllScanFolders()).size(), 2);

        // Cancelling the picker changes nothing.
        awaitTask(screen->addFolder());
        // No pick was queued for this call, so the picker answered nullopt.
        QCOMPARE(screen->folders().size(), 2);
    }

    void addingFoldersInChinese()
    {
        // The locale is set before the page is built, so all its texts are made in Chinese from
        // the start.
        m_container->locale().setLocale(QStringLiteral("zh"));
        auto screen = openScreen();
        QCOMPARE(labelText(screen.get(), QStringLiteral("AutoScanEmpty")),
                 QStringLiteral("暂未添加扫描目录"));
        const QString books = m_watched->filePath(QStringLiteral("书库"));
        QDir().mkpath(books);
        addThrough(*screen, books);
        addThrough(*screen, books);
        QCOMPARE(snackbarText(screen.get()), QStringLiteral("该目录已在列表中"));
        addThrough(*screen, m_watched->filePath(QStringLiteral("gone")));
        QCOMPARE(snackbarText(screen.get()), QStringLiteral("所选目录不可访问"));
        QCOMPARE(screen->scanButton()->text(), QStringLiteral("立即扫描一次"));
    }

    // The %1 stays open here because data functions run before init(), when the temporary
    // directory does not exist yet. The test fills in the path.
    void removingAFolderAsksFirst_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("message");
        QTest::newRow("en, cancel") << "en" << false
                                    << "\"inbox\" (%1) will no longer be scanned. Imported books "
                                       "are not affected.";
        QTest::newRow("zh, remove") << "zh" << true << "「inbox」（%1）将不再被扫描，已导入书籍不受影响。";
    }

    void removingAFolderAsksFirst()
    {
        QFETCH(QString, language);
        QFETCH(bool, confirm);
        QFETCH(QString, message);
        m_container->locale().setLocale(language);
        const ScanWatchFolder inbox = storeFolder(QStringLiteral("inbox"));
        message = message.arg(inbox.platformUri);
        auto screen = openScreen();
        QCOMPARE(screen->folders().size(), 1);

        // The task is kept and not awaited yet: it runs up to the open dialog and then needs a
        // click. Awaiting it here would wait for an answer that the test has not given.
        QCoro::Task<void> removing = screen->deleteFolder(screen->folders().first());
        ConfirmDialog *dialog = visibleTopLevel<ConfirmDialog>();
        QVERIFY(dialog);
        QVERIFY(labelTexts(dialog).contains(message));
        QVERIFY(labelTexts(dialog).contains(language == QLatin1String("en")
                                                ? QStringLiteral("Remove Scan Directory")
                                                : QStringLiteral("移除扫描目录")));
        QCOMPARE(dialog->confirmButton()->text(),
                 language == QLatin1String("en") ? QStringLiteral("Remove") : QStringLiteral("移除"));
        QTest::mouseClick(confirm ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);
        awaitTask(std::move(removing));
        // The page's own list and the stored rows are checked separately, so a folder that
        // vanished from just one of them is noticed: both hold 0 after confirming and 1 after
        // cancelling.
        QCOMPARE(screen->folders().size(), confirm ? 0 : 1);
        QCOMPARE(awaitTask(m_container->repository().getAllScanFolders()).size(), confirm ? 0 : 1);
    }

    // Month and day are written without padding, hour and minute with two digits: 5 March, 9:07
    // gives "3月5日 09:07". The form does not depend on the language, so the English "Last scanned"
    // line carries it too.
    void formatting()
    {
        QCOMPARE(AutoScanSettingsScreen::formatDateTime(Timestamp::fromLocal(2025, 3, 5, 9, 7)),
                 QStringLiteral("3月5日 09:07"));
        QCOMPARE(AutoScanSettingsScreen::formatDateTime(Timestamp::fromLocal(2025, 12, 31, 23, 59)),
                 QStringLiteral("12月31日 23:59"));
        QCOMPARE(AutoScanSettingsScreen::percentOf(0.3333), 33);
        // 0.125 * 100 is exactly 12.5 in binary, so this truly tests the half; rounding halves to
        // even would give 12. The two calls below check that values outside 0 to 1 are clamped to
        // 0 and 100.
        QCOMPARE(AutoScanSettingsScreen::percentOf(0.125), 13); // a half goes up
        QCOMPARE(AutoScanSettingsScreen::percentOf(-0.2), 0);
        QCOMPARE(AutoScanSettingsScreen::percentOf(1.7), 100);
    }

    void lastScannedLine_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en") << "en"
                            << "Last scanned: 3月5日 09:07";
        QTest::newRow("zh") << "zh"
                            << "上次扫描：3月5日 09:07";
    }

    void lastScannedLine()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        m_container->locale().setLocale(language);
        const ScanWatchFolder folder = storeFolder(QStringLiteral("shelf"));
        // Written before the page opens, since the page reads the time together with its folders.
        awaitTask(m_container->repository().updateScanFolderLastScanned(
            folder.id, Timestamp::fromLocal(2025, 3, 5, 9, 7)));
        auto screen = openScreen();
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderLastScanned")),
                 QStringList{expected});
    }

    // The rows are the labels of the result card below its title, in order. The duplicates row is
    // expected even at 0, while the failure count and the file names appear just when something
    // failed.
    void scanShowsProgressThenResult_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("withFailure");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("en, all imported")
            << "en" << false << QStringList{"Imported: 2", "Skipped (duplicate): 0"};
        QTest::newRow("en, one failed")
            << "en" << true
            << QStringList{"Imported: 1", "Skipped (duplicate): 0", "Failed: 1",
                           "broken.txt (cannot read)"};
        QTest::newRow("zh, one failed")
            << "zh" << true
            << QStringList{"新增导入：1 本", "跳过重复：0 个", "导入失败：1 个",
                           "broken.txt（cannot read）"};
    }

    // Holds the first import to check the page in the middle of a scan, then opens the gate and
    // checks the result card, the refresh counter and the button.
    void scanShowsProgressThenResult()
    {
        QFETCH(QString, language);
        QFETCH(bool, withFailure);
        QFETCH(QStringList, rows);
        m_container->locale().setLocale(language);
        storeFolder(QStringLiteral("inbox"));
        // The progress line further down expects broken.txt to be imported before good.epub. Other
        // names could change which file is held at the gate. Without withFailure it is imported
        // like any other file, which gives the count of 2.
        writeFile(m_watched->filePath(QStringLiteral("inbox/broken.txt")), "bad");
        writeFile(m_watched->filePath(QStringLiteral("inbox/good.epub")), "good");
        if (withFailure)
            m_failing = {QStringLiteral("broken.txt")};
        // Set before the scan starts, because the importer looks at m_gate at the moment an import
        // begins.
        m_gate = std::make_shared<Completion>();
        auto screen = openScreen();
        const int booksSignal = m_container->booksRefresh().value();

        // Started without awaiting. The checks that follow run before the event loop gets another
        // turn, so scanNow() has to set the scanning state before it first suspends.
        QCoro::Task<void> scanning = screen->scanNow();
        QVERIFY(screen->isScanning());
        QVERIFY(!screen->scanButton()->isEnabled());
        QCOMPARE(screen->scanButton()->text(),
                 language == QLatin1String("en") ? QStringLiteral("Scanning…") : QStringLiteral("扫描中…"));
        QVERIFY(screen->progressCard()->isVisible());
        // The first import waits: the card shows where the scan is.
        const QString importing = language == QLatin1String("en") ? QStringLiteral("Importing ")
                                                                  : QStringLiteral("正在导入 ");
        // Messages of earlier stages may come first, so this waits until the scan has reached the
        // held import.
        QTRY_VERIFY(screen->progress() && screen->progress()->message.startsWith(importing));
        const QString line = labelText(screen.get(), QStringLiteral("AutoScanProgressLine"));
        // The first of two files is still being imported, so none is finished and the share is 0%.
        QCOMPARE(line, QStringLiteral("0% · ") + importing + QStringLiteral("broken.txt"));
        QVERIFY(labelTexts(screen->progressCard())
                    .contains(language == QLatin1String("en") ? QStringLiteral("File: broken.txt")
                                                              : QStringLiteral("文件：broken.txt")));
        saveShot(*screen, QStringLiteral("auto_scan_progress_") + language + QStringLiteral(".png"));

        m_gate->complete();
        awaitTask(std::move(scanning));
        QTRY_VERIFY(!screen->isScanning());
        // The folder list is read again (it has been scanned now); the page
        // redraws once more when that arrives.
        QTRY_VERIFY(screen->folders().first().lastScannedAt.has_value());
        QVERIFY(!screen->progressCard()->isVisible());
        QVERIFY(screen->resultCard()->isVisible());
        QStringList shown = labelTexts(screen->resultCard());
        QVERIFY(!shown.isEmpty());
        // The first label is the title of the card. Taking it off leaves exactly the rows to
        // compare.
        QCOMPARE(shown.takeFirst(), language == QLatin1String("en") ? QStringLiteral("Scan Results")
                                                                    : QStringLiteral("扫描结果"));
        QCOMPARE(shown, rows);
        // The counter goes up once for each imported book and not for a failed file: by 2 when
        // both go in, by 1 when broken.txt fails.
        QCOMPARE(m_container->booksRefresh().value(), booksSignal + (withFailure ? 1 : 2));
        QVERIFY(screen->scanButton()->isEnabled());
        saveShot(*screen, QStringLiteral("auto_scan_result_") + language
                              + (withFailure ? QStringLiteral("_failed") : QString())
                              + QStringLiteral(".png"));
    }

    // Two folders of the same name are told apart by their paths, in the
    // list and in the result of a scan that finds one of them gone.
    void foldersOfTheSameNameAreToldApart_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("gone");
        QTest::newRow("en") << "en"
                            << "Folder cannot be reached: Books (%1)";
        QTest::newRow("zh") << "zh"
                            << "目录不可访问：Books（%1）";
    }

    void foldersOfTheSameNameAreToldApart()
    {
        QFETCH(QString, language);
        QFETCH(QString, gone);
        m_container->locale().setLocale(language);
        const ScanWatchFolder home = storeFolder(QStringLiteral("home/Books"));
        const ScanWatchFolder work = storeFolder(QStringLiteral("work/Books"));
        writeFile(m_watched->filePath(QStringLiteral("home/Books/a.txt")), "a");
        // The directory is deleted after its row was stored, so the list still shows the folder
        // and the scan is what finds it gone.
        QVERIFY(QDir(work.platformUri).removeRecursively());
        auto screen = openScreen();
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderName")),
                 (QStringList{QStringLiteral("Books"), QStringLiteral("Books")}));
        QCOMPARE(labelTexts(screen.get(), QStringLiteral("AutoScanFolderPath")),
                 (QStringList{home.platformUri, work.platformUri}));

        // No gate is set here, so the scan can be awaited directly.
        awaitTask(screen->scanNow());
        QTRY_VERIFY(screen->resultCard()->isVisible() && !screen->isScanning());
        // The list is read again after the scan; the page redraws once more.
        QTRY_VERIFY(screen->folders().last().lastScannedAt.has_value());
        QCOMPARE(labelText(screen->resultCard(), QStringLiteral("AutoScanResultFailedNames")),
                 gone.arg(work.platformUri));
        saveShot(*screen, QStringLiteral("auto_scan_same_names_") + language + QStringLiteral(".png"));
    }

    // A disabled folder still counts for the button, so a scan with nothing to do can be started.
    // It has to end by itself and leave the page ready for the next one.
    void pageEndsItsScanWhenEveryFolderIsDisabled()
    {
        storeFolder(QStringLiteral("off"), false);
        auto screen = openScreen();
        QVERIFY(screen->scanButton()->isEnabled());
        awaitTask(screen->scanNow());
        QVERIFY(!screen->isScanning());
        QVERIFY(!screen->progressCard()->isVisible());
        // The page keeps a result with nothing in it, which is different from having no result at
        // all.
        QCOMPARE(screen->lastResult(), std::optional<ScanResult>(ScanResult{}));
        QVERIFY(screen->scanButton()->isEnabled());
    }

    // A scan belongs to the service and not to the page that started it. A page opened later has
    // to show it as running and receive its result.
    void reopenedPageFollowsTheRunningScan()
    {
        storeFolder(QStringLiteral("inbox"));
        writeFile(m_watched->filePath(QStringLiteral("inbox/a.txt")), "a");
        m_gate = std::make_shared<Completion>();
        auto first = openScreen();
        QCoro::Task<void> scanning = first->scanNow();
        // This test sets no locale, so the message is accepted in either language.
        QTRY_VERIFY(AutoImportScanService::currentProgress()
                    && (AutoImportScanService::currentProgress()->message.startsWith(
                            QStringLiteral("Importing "))
                        || AutoImportScanService::currentProgress()->message.startsWith(
                            QStringLiteral("正在导入"))));
        // The task is still held and awaited further down, so scanNow() has to run to its end
        // after its page has been deleted.
        first.reset(); // the page closes; the scan goes on

        auto second = openScreen();
        QVERIFY(second->isScanning());
        QVERIFY(second->progressCard()->isVisible());
        // The new page takes over the current progress on opening and does not wait for the next
        // report, which could not come while the gate is closed.
        QCOMPARE(second->progress(), AutoImportScanService::currentProgress());
        QVERIFY(!second->resultCard()->isVisible());
        QVERIFY(!second->scanButton()->isEnabled());

        m_gate->complete();
        awaitTask(std::move(scanning));
        QTRY_VERIFY(!second->isScanning());
        // One file was imported, none was skipped and none failed. The second page did not start
        // the scan, so this result reached it through the service.
        QCOMPARE(second->lastResult(), std::optional<ScanResult>(ScanResult{1, 0, {}}));
        QVERIFY(second->resultCard()->isVisible());
    }

    void progressBarAnimatesToItsTarget()
    {
        ScanProgressBar bar;
        bar.resize(200, 8);
        bar.setProgress(0.5);
        QCOMPARE(bar.targetProgress(), 0.5);
        // The target changes at once and the shown value follows by animation. No events have run
        // since setProgress(), so it cannot have arrived yet.
        QVERIFY(bar.shownProgress() < 0.5);
        QTRY_COMPARE(bar.shownProgress(), 0.5);
        bar.setProgress(3.0);
        // Values above 1 are clamped when they are set, so 3.0 becomes a full bar.
        QCOMPARE(bar.targetProgress(), 1.0);
    }
};

// The class with Q_OBJECT is declared in this .cpp, so its moc output has to be included below for
// the test to link.
QTEST_MAIN(TestAutoScanSettingsScreen)
#include "tst_auto_scan_settings_screen.moc"
