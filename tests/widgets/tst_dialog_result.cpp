#include "support/await_task.h"
#include "widgets/dialog_result.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>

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
        QTimer::singleShot(0, dialog, [dialog, answer] { dialog->done(answer); });
        QCOMPARE(awaitTask(awaitDialogResult(dialog), 5000), answer);
        QTRY_VERIFY(!guard);
    }

    void parentGoingAwayCountsAsRejected()
    {
        auto *parent = new QWidget;
        parent->show();
        auto *dialog = new QDialog(parent);
        QTimer::singleShot(0, qApp, [parent] { delete parent; });
        QCOMPARE(awaitTask(awaitDialogResult(dialog), 5000), int(QDialog::Rejected));
    }
};

QTEST_MAIN(TestDialogResult)
#include "tst_dialog_result.moc"
