#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/library/incoming_files_controller.h"
#include "screens/main_tab_screen.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/ui_test_helpers.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QtTest/QtTest>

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
};

QTEST_MAIN(TestIncomingFilesController)
#include "tst_incoming_files_controller.moc"
