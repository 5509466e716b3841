#include "support/await_task.h"
#include "widgets/dialog_result.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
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

    void selectedFilesOnlyWhenAccepted_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("parentGoes");
        QTest::addColumn<bool>("expectFile");
        QTest::newRow("accepted") << int(QDialog::Accepted) << false << true;
        QTest::newRow("cancelled") << int(QDialog::Rejected) << false << false;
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
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto *parent = new QWidget;
        parent->show();
        auto *dialog = new QFileDialog(parent);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setDirectory(dir.path());
        dialog->selectFile(path);
        QPointer<QFileDialog> guard(dialog);
        QTimer::singleShot(0, qApp, [parent, guard, answer, parentGoes] {
            if (parentGoes)
                delete parent;
            else if (guard)
                static_cast<QDialog *>(guard.data())->done(answer);
        });
        const QStringList files = awaitTask(awaitSelectedFiles(dialog), 5000);
        QCOMPARE(files, expectFile ? QStringList{path} : QStringList{});
        QTRY_VERIFY(!guard);
        if (!parentGoes)
            delete parent;
    }
};

QTEST_MAIN(TestDialogResult)
#include "tst_dialog_result.moc"
