/*
 * Drives IncomingFilePrompts over a real LibraryScreen, first one prompt at a time and then
 * through IncomingFileHandler for whole restores. A prompt returns a task that stays open as long
 * as its dialog does, so a test starts the call, finds the dialog, checks and answers it, and only
 * then awaits the result. The environment, container and window are built afresh for each test and
 * data row and taken down in reverse order. The prompts reach the shelf through a finder function,
 * which lets a test delete the shelf under them.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/library/book_list_model.h"
#include "screens/library/incoming_file_prompts.h"
#include "screens/library/library_screen.h"
#include "services/incoming_file_handler.h"
#include "storage/data_repository.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/storage_helper.h"
#include "widgets/confirm_dialog.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QVBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QtTest>

#include <memory>

namespace {

using TestFiles::writeFile;

// Gathers texts from labels at any depth, so a test can look for a message without knowing which
// label holds it.
QStringList labelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

} // namespace

class TestIncomingFilePrompts : public QObject
{
    Q_OBJECT

private:
    // The container works on the environment's directories and the shelf in the window refers to
    // the container, so each of these must outlive the next one.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<AppContainer> m_container;
    std::unique_ptr<QWidget> m_window;
    // Owned by m_window as a child widget. The QPointer turns null when shelfGone() deletes the
    // shelf, and the finder then reports that there is none.
    QPointer<LibraryScreen> m_shelf;

    // The returned function reads m_shelf on every call instead of capturing the pointer, so
    // prompts created earlier notice that the shelf has gone. It captures this and must not
    // outlive the test object.
    IncomingFilePrompts::ShelfFinder shelf()
    {
        return [this]() -> LibraryScreen * { return m_shelf.data(); };
    }

    // Writes a picture only when the environment variable names a directory, which must already
    // exist; an ordinary run skips it and no check depends on it.
    void saveShot(QWidget *widget, const QString &name)
    {
        const QByteArray dir = qgetenv("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        // Lets pending layout and paint events run first, so that the picture shows the finished
        // widget.
        QCoreApplication::processEvents();
        widget->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name));
    }

private slots:
    void initTestCase()
    {
        // Runs once, before init() creates the first window. The fixed light theme keeps the
        // pictures alike from run to run.
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::warmScholarly));
    }

    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_container = makeTestContainer(*m_env);
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_shelf = new LibraryScreen(*m_container, m_window.get());
        layout->addWidget(m_shelf);
        m_window->resize(800, 600);
        m_window->show();
    }

    void cleanup()
    {
        // The window goes first because its shelf still refers to the container, and the container
        // goes before the environment whose files it uses.
        m_window.reset();
        m_container.reset();
        m_env.reset();
    }

    // Two rows cover both languages and both answers, without testing every combination.
    void restoreConfirmation_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("restore");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::newRow("en, restore")
            << "en" << true << "Import Backup"
            << "A backup file (.vbk) was detected. Restore now?\n\nWarning: This will overwrite "
               "all current books and notes.";
        QTest::newRow("zh, cancel") << "zh" << false << "导入备份"
                                    << "检测到Brindova备份文件（.vbk），是否立即恢复数据？\n\n注意："
                                       "恢复操作会覆盖当前所有书籍和笔记。";
    }

    void restoreConfirmation()
    {
        QFETCH(QString, language);
        QFETCH(bool, restore);
        QFETCH(QString, title);
        QFETCH(QString, message);
        // Set before the prompt is called, since the dialog's texts are compared in this language.
        m_container->locale().setLocale(language);
        IncomingFilePrompts prompts(*m_container, shelf());
        // A QCoro task starts running at once and returns at its first suspension, so the dialog
        // must already be visible on the next line, without any wait.
        QCoro::Task<bool> answer = prompts.confirmRestore(QStringLiteral("/x/b.vbk"));
        ConfirmDialog *dialog = visibleTopLevel<ConfirmDialog>();
        QVERIFY(dialog);
        QVERIFY(labelTexts(dialog).contains(title));
        QVERIFY(labelTexts(dialog).contains(message));
        QCOMPARE(dialog->confirmButton()->text(), language == QLatin1String("en")
                                                      ? QStringLiteral("Restore Now")
                                                      : QStringLiteral("立即恢复"));
        saveShot(dialog, QStringLiteral("restore_confirm_") + language + QStringLiteral(".png"));
        QTest::mouseClick(restore ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);
        // Awaited only after the click: before it, the task would be waiting for an answer that
        // nobody gives.
        QCOMPARE(awaitTask(std::move(answer)), restore);
    }

    void passwordDialog_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("wrong");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("line");
        QTest::newRow("en, first") << "en" << false << "secret" << true << "Password Required"
                                   << "This backup is encrypted. Enter the password to decrypt:";
        // An empty password that is confirmed is still an answer: the result holds "" and is not
        // the empty optional that stands for cancelling.
        QTest::newRow("en, wrong, empty") << "en" << true << "" << true << "Wrong Password"
                                          << "The password is incorrect. Please re-enter:";
        QTest::newRow("zh, cancelled") << "zh" << false << "x" << false << "需要密码"
                                       << "此备份文件已加密，请输入密码以解密：";
        QTest::newRow("zh, wrong") << "zh" << true << "retry" << true << "密码错误"
                                   << "输入的密码不正确，请重新输入：";
    }

    void passwordDialog()
    {
        QFETCH(QString, language);
        QFETCH(bool, wrong);
        QFETCH(QString, typed);
        QFETCH(bool, confirm);
        QFETCH(QString, title);
        QFETCH(QString, line);
        m_container->locale().setLocale(language);
        IncomingFilePrompts prompts(*m_container, shelf());
        QCoro::Task<std::optional<QString>> answer
            = prompts.askRestorePassword(QStringLiteral("/x/b.vbk"), wrong);
        // Looked up without waiting, so the dialog has to appear within the askRestorePassword()
        // call itself.
        auto *dialog = visibleTopLevel<RestorePasswordDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->titleLabel()->text(), title);
        QCOMPARE(dialog->messageLabel()->text(), line);
        QCOMPARE(dialog->passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog->passwordField()->placeholderText(),
                 language == QLatin1String("en") ? QStringLiteral("Enter Password")
                                                 : QStringLiteral("输入密码"));
        // The test never sets the focus, so the dialog has to give it to the field. Focus arrives
        // through window events, hence the polling before any typing.
        QTRY_VERIFY(dialog->passwordField()->hasFocus());
        QTest::keyClicks(dialog->passwordField(), typed);
        saveShot(dialog, QStringLiteral("restore_password_") + language
                             + (wrong ? QStringLiteral("_wrong") : QString()) + QStringLiteral(".png"));
        if (confirm)
            QTest::keyClick(dialog->passwordField(), Qt::Key_Return); // the default button
        else
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        // Confirming returns exactly what was typed, such as "secret", and cancelling returns no
        // value even though "x" was typed in the field.
        const std::optional<QString> result = awaitTask(std::move(answer));
        if (confirm)
            QCOMPARE(result, std::optional<QString>(typed));
        else
            QVERIFY(!result);
    }

    void imageModePrompt_data()
    {
        QTest::addColumn<QString>("button");
        // Three outcomes are needed: true for the gallery, false for EPUB, and no value when the
        // question is dismissed by the button or by Escape.
        QTest::addColumn<std::optional<bool>>("expected");
        QTest::newRow("gallery") << "gallery" << std::optional<bool>(true);
        QTest::newRow("epub") << "epub" << std::optional<bool>(false);
        QTest::newRow("cancel") << "cancel" << std::optional<bool>();
        QTest::newRow("escape") << "escape" << std::optional<bool>();
    }

    // The shelf's own gallery-or-EPUB question.
    void imageModePrompt()
    {
        QFETCH(QString, button);
        QFETCH(std::optional<bool>, expected);
        IncomingFilePrompts prompts(*m_container, shelf());
        // No language is set in this test, so the English texts below rely on the one the test
        // container starts with.
        QCoro::Task<std::optional<bool>> answer = prompts.askImageImportMode();
        auto *dialog = visibleTopLevel<QDialog>(QStringLiteral("imageModeDialog"));
        QVERIFY(dialog);
        QVERIFY(labelTexts(dialog).contains(QStringLiteral("How would you like to import these images?")));
        auto *gallery = dialog->findChild<QPushButton *>(QStringLiteral("imageModeGallery"));
        auto *epub = dialog->findChild<QPushButton *>(QStringLiteral("imageModeEpub"));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("imageModeCancel"));
        QVERIFY(gallery && epub && cancel);
        QCOMPARE(gallery->text(), QStringLiteral("Image Gallery"));
        QCOMPARE(epub->text(), QStringLiteral("Convert to EPUB"));
        if (button == QLatin1String("gallery"))
            QTest::mouseClick(gallery, Qt::LeftButton);
        else if (button == QLatin1String("epub"))
            QTest::mouseClick(epub, Qt::LeftButton);
        else if (button == QLatin1String("cancel"))
            QTest::mouseClick(cancel, Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(awaitTask(std::move(answer)), expected);
    }

    // Escape must not close the busy dialog; only hideBusy() may end it.
    void busyDialogStaysUntilHidden()
    {
        IncomingFilePrompts prompts(*m_container, shelf());
        prompts.showBusy();
        auto *busy = visibleTopLevel<BlockingProgressDialog>();
        QVERIFY(busy);
        QTest::keyClick(busy, Qt::Key_Escape);
        QVERIFY(busy->isVisible());
        // hideBusy() may either hide the dialog or delete it. The QPointer makes both outcomes
        // checkable without touching a deleted widget.
        QPointer<BlockingProgressDialog> watched(busy);
        prompts.hideBusy();
        QTRY_VERIFY(!watched || !watched->isVisible());
    }

    void shelfGone()
    {
        IncomingFilePrompts prompts(*m_container, shelf());
        QVERIFY(prompts.isMounted());
        prompts.showMessage(QStringLiteral("打开文件失败: x"));
        QCOMPARE(Snackbar::current(m_window.get())->text(), QStringLiteral("打开文件失败: x"));
        // Deleting the child also removes it from m_window, so cleanup() does not delete it a
        // second time.
        delete m_shelf.data();
        QVERIFY(!prompts.isMounted());
        prompts.showMessage(QStringLiteral("ignored"));
        // Negating the optional tests whether it holds a value. An answer of false, meaning EPUB,
        // would fail here; only "no answer" passes.
        QVERIFY(!awaitTask(prompts.askImageImportMode()));
        QVERIFY(!awaitTask(prompts.confirmRestore(QStringLiteral("/x/b.vbk"))));
    }

    // The whole restore over the shelf: confirmation, a wrong password, the
    // right one, the notice, and the shelf listing the restored book.
    void encryptedBackupRestoresThroughTheDialogs()
    {
        // Set before the export, so that whatever looks up the home directory from here on stays
        // inside the test's own directory.
        qputenv("HOME", m_env->path(QStringLiteral("home")).toUtf8());
        Book book;
        book.title = QStringLiteral("Restored Book");
        book.author = QStringLiteral("A");
        book.filePath = QStringLiteral("restored.epub");
        book.lastReadAt = Timestamp::now();
        // The book stores a relative path, which is resolved to the real location here. The file
        // has to exist before the export for the backup to have its content.
        writeFile(StorageHelper::getAbsolutePath(book.filePath), "epub bytes");
        awaitTask(m_container->repository().saveBook(book));
        const QString backup = awaitTask(m_container->repository().exportData(QStringLiteral("pw")));
        // With the book cleared and the shelf reloaded to "empty", a book that shows up later can
        // only have come from the backup.
        awaitTask(m_container->repository().clearAllBooks());
        awaitTask(m_shelf->loadBooks());
        QCOMPARE(m_shelf->shownBody(), QStringLiteral("empty"));

        IncomingFilePrompts prompts(*m_container, shelf());
        IncomingFileHandler handler(m_container->incomingFileContext(), prompts);
        // A single task spans the whole restore, so every dialog has to be answered in order
        // before it is awaited at the end.
        QCoro::Task<void> flow = handler.handleIncomingUri(backup);

        auto *confirm = visibleTopLevel<ConfirmDialog>();
        QVERIFY(confirm);
        saveShot(m_window.get(), QStringLiteral("restore_prompt_window.png"));
        QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);

        RestorePasswordDialog *password = nullptr;
        // Unlike the confirmation, this dialog is polled for, because the restore has work to do
        // between the click and the question.
        QTRY_VERIFY((password = visibleTopLevel<RestorePasswordDialog>()));
        QCOMPARE(password->titleLabel()->text(), QStringLiteral("Password Required"));
        QTest::keyClicks(password->passwordField(), QStringLiteral("nope"));
        QTest::mouseClick(password->confirmButton(), Qt::LeftButton);

        // Looks the dialog up again on each try and also compares the title, because the first
        // password dialog may still be visible and would otherwise be taken for the second.
        QTRY_VERIFY((password = visibleTopLevel<RestorePasswordDialog>())
                    && password->titleLabel()->text() == QStringLiteral("Wrong Password"));
        QTest::keyClicks(password->passwordField(), QStringLiteral("pw"));
        QTest::mouseClick(password->confirmButton(), Qt::LeftButton);

        awaitTask(std::move(flow));
        QCOMPARE(Snackbar::current(m_window.get())->text(),
                 QStringLiteral("Data restored, page refreshed"));
        QVERIFY(!visibleTopLevel<BlockingProgressDialog>());
        // The test does not reload the shelf itself after the restore, so the row count going from
        // 0 to 1 shows that the restore refreshed it. It is polled because that refresh may end
        // after the flow does.
        QTRY_COMPARE(m_shelf->model().rowCount(), 1);
        QCOMPARE(m_shelf->shownBody(), QStringLiteral("grid"));
    }

    void brokenBackupShowsTheFailure()
    {
        // Declared before the flow, so the directory and the file in it last until the restore has
        // ended.
        QTemporaryDir outside;
        const QString broken = outside.filePath(QStringLiteral("old.vbk"));
        writeFile(broken, "not a backup");
        IncomingFilePrompts prompts(*m_container, shelf());
        IncomingFileHandler handler(m_container->incomingFileContext(), prompts);
        QCoro::Task<void> flow = handler.handleIncomingUri(broken);
        auto *confirm = visibleTopLevel<ConfirmDialog>();
        QVERIFY(confirm);
        QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
        // No password dialog is answered here: a file that is no backup must fail straight after
        // the confirmation, or this wait would not end normally.
        awaitTask(std::move(flow));
        QVERIFY(!visibleTopLevel<BlockingProgressDialog>());
        // Checked first, because the lines below dereference the snackbar.
        QVERIFY(Snackbar::current(m_window.get()));
        // Only the beginning is compared, leaving the error's own wording open; on a mismatch the
        // full text is printed.
        QVERIFY2(Snackbar::current(m_window.get())->text().startsWith(QStringLiteral("恢复失败: ")),
                 qPrintable(Snackbar::current(m_window.get())->text()));
        QVERIFY(Snackbar::current(m_window.get())->isVisible());
        saveShot(m_window.get(), QStringLiteral("restore_failed_window.png"));
    }
};

// The moc code is included after the class because its Q_OBJECT declaration is in this source file
// and not in a header.
QTEST_MAIN(TestIncomingFilePrompts)
#include "tst_incoming_file_prompts.moc"
