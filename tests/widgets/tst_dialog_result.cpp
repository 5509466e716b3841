/*
 * Checks the coroutines that wait for a dialog's answer: a plain result, one that a click outside
 * may dismiss, and the files picked in a file dialog. Each test first queues the user's action on
 * a zero timer and then awaits the task, so the action runs only once the event loop turns and the
 * dialog is being waited for. A QPointer then shows whether the dialog was deleted, and a parent
 * destroyed early has to count as a rejection.
 */
#include "support/await_task.h"
#include "widgets/dialog_result.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QtTest/QtTest>

class TestDialogResult : public QObject
{
    Q_OBJECT

private slots:
    void answerArrivesAndDialogGoes_data()
    {
        QTest::addColumn<bool>("deleteOnClose");
        QTest::addColumn<int>("answer");
        QTest::newRow("plain dialog, custom code") << false << 3;
        // Awaiting QDialog::finished directly never returned for these.
        QTest::newRow("delete on close, custom code") << true << 2;
        QTest::newRow("delete on close, rejected") << true << int(QDialog::Rejected);
    }
    void answerArrivesAndDialogGoes()
    {
        QFETCH(bool, deleteOnClose);
        QFETCH(int, answer);
        QWidget parent;
        parent.show();
        auto *dialog = new QDialog(&parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        QPointer<QDialog> guard(dialog);
        // Queued before the wait, because awaitTask() returns only once there is an answer. With
        // the dialog as context, the call is dropped if the dialog is gone.
        QTimer::singleShot(0, dialog, [dialog, answer] { dialog->done(answer); });
        QCOMPARE(awaitTask(awaitDialogResult(dialog), 5000), answer);
        // The parent is still alive here, so even the dialog without WA_DeleteOnClose must have
        // been deleted by the awaiting side.
        QTRY_VERIFY(!guard);
    }

    void parentGoingAwayCountsAsRejected()
    {
        // On the heap, because the timer callback deletes it in the middle of the wait.
        auto *parent = new QWidget;
        parent->show();
        auto *dialog = new QDialog(parent);
        QTimer::singleShot(0, qApp, [parent] { delete parent; });
        // done() is never called, so the answer comes from the dialog's destruction alone.
        QCOMPARE(awaitTask(awaitDialogResult(dialog), 5000), int(QDialog::Rejected));
    }

    // A dismissible dialog closes on a click on its window's area outside
    // it; clicks inside it do not close it. A plain one is modal: the click
    // outside never reaches the window.
    void clickOutside_data()
    {
        QTest::addColumn<bool>("dismissible");
        QTest::newRow("dismissible") << true;
        QTest::newRow("modal") << false;
    }
    void clickOutside()
    {
        QFETCH(bool, dismissible);
        QWidget parent;
        parent.resize(600, 500);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        auto *dialog = new QDialog(&parent);
        dialog->resize(200, 150);
        QPointer<QDialog> guard(dialog);
        int stillOpen = 0;
        // Capturing locals by reference works because awaitTask() below keeps this function's
        // frame alive while the callback runs.
        QTimer::singleShot(0, dialog, [&] {
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            // The window grows while the dialog is up: the barrier follows.
            parent.resize(700, 600);
            // Clicks are sent to the window handles, not the widgets, so that they pass through
            // Qt's window level handling, where modality blocks input.
            QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
            QVERIFY(guard && dialog->isVisible());
            // (690, 590) lies only in the area gained by growing from 600 by 500 to 700 by 600; a
            // barrier of the old size would miss it.
            QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, QPoint(690, 590));
            // Reached by the modal dialog only. It needs an answer of its own here or the wait
            // would not end; 2 tells it apart from Rejected.
            if (guard && guard->isVisible()) {
                ++stillOpen;
                guard->done(2);
            }
        });
        const int answer = awaitTask(
            dismissible ? awaitDismissibleDialogResult(dialog) : awaitDialogResult(dialog), 5000);
        QCOMPARE(answer, dismissible ? int(QDialog::Rejected) : 2);
        QCOMPARE(stillOpen, dismissible ? 0 : 1);
        QTRY_VERIFY(!guard);
        // The barrier must not outlive the dialog, or it would go on catching clicks on the
        // window.
        QVERIFY(!parent.findChild<QWidget *>(QStringLiteral("dialogBarrier")));
    }

    void selectedFilesOnlyWhenAccepted_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("parentGoes");
        QTest::addColumn<bool>("expectFile");
        QTest::newRow("accepted") << int(QDialog::Accepted) << false << true;
        QTest::newRow("cancelled") << int(QDialog::Rejected) << false << false;
        // The -1 is never used as an answer: with parentGoes set, the callback deletes the parent
        // instead of calling done().
        QTest::newRow("gone unanswered") << -1 << true << false;
    }
    void selectedFilesOnlyWhenAccepted()
    {
        QFETCH(int, answer);
        QFETCH(bool, parentGoes);
        QFETCH(bool, expectFile);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chosen.txt"));
        QFile file(path);
        // Creates the file on disk, since the ExistingFiles mode accepts only names that exist.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto *parent = new QWidget;
        parent->show();
        auto *dialog = new QFileDialog(parent);
        // Set before the other properties, as Qt asks for this option. Qt's own widget dialog can
        // then be driven by the test.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setDirectory(dir.path());
        dialog->selectFile(path);
        QPointer<QFileDialog> guard(dialog);
        // The context is qApp because the callback may delete both parent and dialog; the guard
        // turns null if the dialog went first.
        QTimer::singleShot(0, qApp, [parent, guard, answer, parentGoes] {
            if (parentGoes)
                delete parent;
            else if (guard)
                static_cast<QDialog *>(guard.data())->done(answer);
        });
        const QStringList files = awaitTask(awaitSelectedFiles(dialog), 5000);
        QCOMPARE(files, expectFile ? QStringList{path} : QStringList{});
        QTRY_VERIFY(!guard);
        // In the other case the callback has already deleted it.
        if (!parentGoes)
            delete parent;
    }
};

QTEST_MAIN(TestDialogResult)
#include "tst_dialog_result.moc"
