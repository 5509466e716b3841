/*
 * Drives the confirm dialog and the blocking progress dialog as a user would and checks what their
 * tasks deliver. The tasks start at once, so a dialog is already on screen when visibleTopLevel()
 * looks for it; the test then acts on it and only afterwards awaits the task. Two short coroutines
 * stand for work that succeeds and work that fails under the progress dialog.
 */
#include "support/await_task.h"
#include "support/ui_test_helpers.h"
#include "widgets/confirm_dialog.h"
#include "widgets/progress_dialog.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace {

QCoro::Task<int> slowValue(int value)
{
    // Suspending keeps the work pending when run() returns, so the test can see the dialog before
    // the value arrives.
    co_await QCoro::sleepFor(std::chrono::milliseconds(30));
    co_return value;
}

// The exception is kept in the task and thrown again where it is awaited, not at the call.
QCoro::Task<int> slowFailure()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(30));
    throw std::runtime_error("conversion failed");
}

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void confirmAnswers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("expected");
        QTest::newRow("confirm") << QStringLiteral("confirm") << true;
        QTest::newRow("cancel") << QStringLiteral("cancel") << false;
        // Escape has to give the same false as the cancel button.
        QTest::newRow("escape") << QStringLiteral("escape") << false;
    }

    void confirmAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(bool, expected);
        QWidget window;
        window.show();
        ConfirmDialogOptions options;
        options.title = QStringLiteral("Delete note?");
        options.message = QStringLiteral("This cannot be undone.");
        options.confirmLabel = QStringLiteral("Delete");
        options.destructive = true;
        // The task is kept while the dialog is open, because its answer is collected only after
        // the click or key below.
        QCoro::Task<bool> result = confirmDialog(&window, options);
        ConfirmDialog *dialog = visibleTopLevel<ConfirmDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("Delete"));
        if (answer == QLatin1String("confirm"))
            QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        else if (answer == QLatin1String("cancel"))
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(awaitTask(std::move(result)), expected);
    }

    void defaultLabelsComeFromQt()
    {
        // Neither a parent nor any option is given; the dialog must still appear, with usable
        // labels.
        QCoro::Task<bool> result = confirmDialog(nullptr, ConfirmDialogOptions {});
        ConfirmDialog *dialog = visibleTopLevel<ConfirmDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("OK"));
        QCOMPARE(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
        dialog->reject();
        QCOMPARE(awaitTask(std::move(result)), false);
    }

    void progressDialogCannotBeDismissed()
    {
        QWidget window;
        window.show();
        // A QPointer, because finish() leads to the dialog's deletion, which the last check
        // observes.
        QPointer<BlockingProgressDialog> dialog
            = BlockingProgressDialog::open(&window, QStringLiteral("Importing…"));
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->isModal());
        QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
        QTest::keyClick(dialog, Qt::Key_Escape);
        // close() returns false when the close event is refused, so this covers closing by code as
        // well as by key.
        QVERIFY(!dialog->close());
        QVERIFY(dialog->isVisible());
        dialog->setProgress(40);
        // Gets past the refusal above. The deletion may need the event loop, hence the retrying
        // check.
        dialog->finish();
        QTRY_VERIFY(dialog.isNull());
    }

    void progressRunClosesAfterTheTask()
    {
        QWidget window;
        window.show();
        // slowValue() is already running when run() receives it; run() passes its value on.
        QCoro::Task<int> run
            = BlockingProgressDialog::run(&window, QStringLiteral("Working"), slowValue(5));
        QVERIFY(visibleTopLevel<BlockingProgressDialog>());
        QCOMPARE(awaitTask(std::move(run)), 5);
        QTRY_VERIFY(!visibleTopLevel<BlockingProgressDialog>());

        QCoro::Task<int> failing
            = BlockingProgressDialog::run(&window, QStringLiteral("Working"), slowFailure());
        // The failure must come through run() with its type intact, and the dialog must go on this
        // path as well.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(std::move(failing)));
        QTRY_VERIFY(!visibleTopLevel<BlockingProgressDialog>());
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
