#include "app/app_container.h"
#include "platform/single_instance.h"
#include "screens/brindova_app.h"
#include "screens/library/incoming_files_controller.h"
#include "screens/main_tab_screen.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "services/incoming_file_handler.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/ui_test_helpers.h"
#include "utils/storage_helper.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QtTest/QtTest>

#include <future>
#include <vector>

namespace {

int readersIn(const Navigator &navigator)
{
    int readers = 0;
    for (QWidget *screen : navigator.screens())
        readers += qobject_cast<EpubV3ReaderScreen *>(screen) ? 1 : 0;
    return readers;
}

} // namespace

class TestIncomingFilesController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // Files given while the welcome screen is up wait for the main tabs.
    void filesWaitForTheLibraryTab()
    {
        TestEnvironment env;
        AppContainer container(AppContainer::Options{env.documentsDir(), env.preferencesFile()});
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(QStringLiteral("en"));
        awaitTask(container.repository().init());
        const QString backup = env.path(QStringLiteral("old.vbk"));
        QFile file(backup);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a backup");
        file.close();

        BrindovaApp window(container, true);
        window.resize(900, 700);
        window.show();
        IncomingFilesController controller(QStringList{backup});
        controller.attach(&window, window.navigator(), container);
        QCoreApplication::processEvents();
        QCOMPARE(controller.pending(), QStringList{backup});
        QVERIFY(!visibleTopLevel<ConfirmDialog>());

        window.navigator()->replace(new MainTabScreen(container));
        QVERIFY(controller.pending().isEmpty());
        ConfirmDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = visibleTopLevel<ConfirmDialog>()));
        QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("Restore Now"));
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!visibleTopLevel<ConfirmDialog>());
    }

    // One new book handed over five times at once (five launches with it,
    // some through another path to the same file or a copy of it) becomes
    // one book with one stored file, opened once; the later arrivals bring
    // it to the front. The same when they all come while the welcome screen
    // is up and are handled together once the main tabs are there.
    void sameBookArrivingAtOnceIsImportedOnce_data()
    {
        QTest::addColumn<bool>("welcome");
        QTest::addColumn<bool>("otherPaths");
        QTest::newRow("running window") << false << false;
        QTest::newRow("running window, other paths") << false << true;
        QTest::newRow("welcome screen") << true << false;
        QTest::newRow("welcome screen, other paths") << true << true;
    }

    void sameBookArrivingAtOnceIsImportedOnce()
    {
        QFETCH(bool, welcome);
        QFETCH(bool, otherPaths);
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(QStringLiteral("en"));
        awaitTask(container.repository().init());
        const QString book = env.path(QStringLiteral("Handed Over.epub"));
        QVERIFY(EpubFixture::writeBook(book, QStringLiteral("Handed Over"),
                                       {QStringLiteral("<h1>One</h1><p>The first chapter.</p>"),
                                        QStringLiteral("<h1>Two</h1><p>The second.</p>")}));
        QStringList arrivals(5, book);
        if (otherPaths) {
            QVERIFY(QDir().mkpath(env.path(QStringLiteral("sub"))));
            arrivals[2] = env.path(QStringLiteral("sub/../Handed Over.epub"));
            const QString copy = env.path(QStringLiteral("Copy of Handed Over.epub"));
            QVERIFY(QFile::copy(book, copy));
            arrivals[3] = copy;
            const QString link = env.path(QStringLiteral("Link to Handed Over.epub"));
            QVERIFY(QFile::link(book, link));
            arrivals[4] = link;
        }

        BrindovaApp window(container, welcome);
        window.resize(900, 700);
        window.show();
        SingleInstance instance(env.path(QStringLiteral("instance")));
        QVERIFY(instance.listen());
        // Launched from the welcome screen's start: its own file comes from
        // the command line.
        IncomingFilesController controller(welcome ? QStringList {arrivals.takeFirst()}
                                                   : QStringList {});
        controller.listenTo(instance);
        controller.attach(&window, window.navigator(), container);
        QVERIFY(controller.handler());
        QSignalSpy handled(controller.handler(), &IncomingFileHandler::uriHandled);

        // The later launches at the same moment, each blocking as a launch
        // does until the window has taken its file.
        std::vector<std::future<bool>> launches;
        for (const QString &file : std::as_const(arrivals)) {
            const QString name = instance.serverName();
            launches.push_back(std::async(std::launch::async, [name, file] {
                SingleInstance launch(name);
                return launch.forwardToRunningInstance({file}, 20000);
            }));
        }
        for (std::future<bool> &launch : launches) {
            while (launch.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QVERIFY(launch.get());
        }
        if (welcome) {
            QTRY_COMPARE(controller.pending().size(), 5);
            window.navigator()->replace(new MainTabScreen(container));
            QVERIFY(controller.pending().isEmpty());
        }
        // The first arrival opens the book and keeps it open; each later one
        // ends once it has brought that reader forward.
        Navigator &navigator = *window.navigator();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen()),
                                 TestWait::kLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 4, TestWait::kLimitMs);
        QTest::qWait(200);
        QCOMPARE(readersIn(navigator), 1);
        const QList<Book> books = awaitTask(container.repository().getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files).size(), 1);
        auto *reader = qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
        QVERIFY(reader);
        QCOMPARE(reader->book().id, books.first().id);

        navigator.pop();
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 5, TestWait::kLimitMs);
        QCOMPARE(readersIn(navigator), 0);
    }
};

QTEST_MAIN(TestIncomingFilesController)
#include "tst_incoming_files_controller.moc"
