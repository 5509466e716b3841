/*
 * Checks that ScreenActionHost, given a screen and the app container, turns each request into a
 * dialog, a pushed page or a sheet, and that the task it returns completes once the user has
 * closed what was opened. Confirmations are awaited directly, with a handler set up beforehand to
 * answer the dialog. Pages and sheets are started through runVoid instead, whose shared flag lets
 * a test see that the call is still waiting, close the page and then see it finish. Each test
 * builds its own Fixture, so no navigator state carries over.
 */
#include "screens/home/screen_action_host.h"

#include "app/app_container.h"
#include "screens/settings/auto_scan_settings_screen.h"
#include "screens/settings/feedback_screen.h"
#include "support/await_task.h"
#include "support/fake_method_channel.h"
#include "support/reader_fixtures.h"
#include "support/ui_test_helpers.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/note_capture_sheet.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QtTest>

namespace {

// A window with a navigator whose root is the screen that runs operations.
struct Fixture
{
    ReaderFixtures::Session session;
    Navigator navigator;
    // A QPointer, because replacing the navigator's root destroys this widget;
    // goneScreenIsNotTouched watches it turn null.
    QPointer<QWidget> screen = new QWidget;

    Fixture()
    {
        // Installed before any page is opened, so that a query for native OCR gets the fixed
        // answer "not available" whatever machine the test runs on.
        session.container().setNativeOcrChannel(std::make_unique<FakeMethodChannel>(
            FakeMethodChannel::replyTo(QStringLiteral("getAvailability"),
                                       QVariantMap {{QStringLiteral("available"), false}})));
        navigator.replace(screen);
        navigator.resize(480, 800);
        navigator.show();
        if (!QTest::qWaitForWindowExposed(&navigator))
            qWarning("the test window was not exposed");
    }
    AppContainer &container() { return session.container(); }
};

// Whether a host call that the test did not wait on has completed.
struct Running
{
    bool done = false;
};

// Both parameters are taken by value so that they live in the coroutine's own frame: a reference
// could dangle once the coroutine suspends and the caller moves on. The flag is shared because the
// test reads it while the coroutine still holds it.
QCoro::Task<void> runVoid(QCoro::Task<void> task, std::shared_ptr<Running> state)
{
    co_await std::move(task);
    // Reached only when the awaited call returns normally; an exception would leave the flag false
    // and the waiting check would time out.
    state->done = true;
}

} // namespace

class TestScreenActionHost : public QObject
{
    Q_OBJECT

private slots:
    // Escape has to count as a refusal, with the same false as the cancel button.
    void confirmDialog_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirm") << "confirm" << true;
        QTest::newRow("cancel") << "cancel" << false;
        QTest::newRow("escape") << "escape" << false;
    }

    void confirmDialog()
    {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        Fixture f;
        ScreenActionHost host(f.screen, f.container());
        QString title;
        QString message;
        QString confirmText;
        QString cancelText;
        // Set up before confirm() is awaited, because that wait ends only when somebody answers
        // the dialog. The texts are copied out here, before the click, since the dialog may no
        // longer exist when they are compared.
        whenShown<ConfirmDialog>([&](ConfirmDialog *dialog) {
            title = dialog->findChild<QLabel *>(QStringLiteral("DialogTitle"))->text();
            message = dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))->text();
            confirmText = dialog->confirmButton()->text();
            cancelText = dialog->cancelButton()->text();
            if (how == QLatin1String("confirm"))
                dialog->confirmButton()->click();
            else if (how == QLatin1String("cancel"))
                dialog->cancelButton()->click();
            else
                QTest::keyClick(dialog, Qt::Key_Escape);
        });
        QCOMPARE(awaitTask(host.confirm(QStringLiteral("创建标签「科幻」"),
                                        QStringLiteral("将创建一个新的标签。"))),
                 answer);
        QCOMPARE(title, QStringLiteral("创建标签「科幻」"));
        QCOMPARE(message, QStringLiteral("将创建一个新的标签。"));
        QCOMPARE(confirmText, QStringLiteral("确认"));
        QCOMPARE(cancelText, QStringLiteral("取消"));
    }

    // Once its screen is gone the host must do nothing visible: confirm() answers false without a
    // dialog, and openAutoScanSettings() completes without pushing a page, so the depth stays at
    // 1.
    void goneScreenIsNotTouched()
    {
        Fixture f;
        ScreenActionHost host(f.screen, f.container());
        QVERIFY(host.isAlive());
        f.navigator.replace(new QWidget);
        // Polled, since the old root may be deleted only when the event loop runs again.
        QTRY_VERIFY(f.screen.isNull());
        QVERIFY(!host.isAlive());
        QCOMPARE(awaitTask(host.confirm(QStringLiteral("t"), QStringLiteral("x"))), false);
        QVERIFY(!visibleTopLevel<ConfirmDialog>());
        awaitTask(host.openAutoScanSettings());
        QCOMPARE(f.navigator.depth(), 1);
    }

    void pagesArePushedAndAwaited()
    {
        Fixture f;
        ScreenActionHost host(f.screen, f.container());

        auto scan = std::make_shared<Running>();
        auto scanTask = runVoid(host.openAutoScanSettings(), scan);
        // The root plus the settings page make 2. Popping brings the depth back to 1, so the
        // second wait for 2 further down can only be met by the feedback page.
        QTRY_COMPARE(f.navigator.depth(), 2);
        QVERIFY(qobject_cast<AutoScanSettingsScreen *>(f.navigator.currentScreen()));
        QVERIFY(!scan->done);
        f.navigator.pop();
        QTRY_VERIFY(scan->done);

        AssistantFeedbackRequest request;
        request.category = QStringLiteral("ui");
        request.description = QStringLiteral("卡住了");
        request.readerContext = QStringLiteral("assistant_home");
        request.bookId = 5;
        request.bookTitle = QStringLiteral("三体");
        request.bookFormat = QStringLiteral("epub");
        auto feedback = std::make_shared<Running>();
        auto feedbackTask = runVoid(host.openFeedback(request), feedback);
        QTRY_COMPARE(f.navigator.depth(), 2);
        auto *form = qobject_cast<FeedbackScreen *>(f.navigator.currentScreen());
        QVERIFY(form);
        // The draft is built from the form's fields, which shows that the request reached the form
        // itself. The page context "assistant" is not part of the request, unlike the reader
        // context "assistant_home".
        const FeedbackIssueDraft draft = form->buildDraft();
        QCOMPARE(draft.pageContext, QStringLiteral("assistant"));
        QCOMPARE(draft.category, QStringLiteral("ui"));
        QCOMPARE(draft.description, QStringLiteral("卡住了"));
        QCOMPARE(draft.readerContext, std::optional<QString>(QStringLiteral("assistant_home")));
        QCOMPARE(draft.bookId, std::optional<qint64>(5));
        QCOMPARE(draft.bookTitle, std::optional<QString>(QStringLiteral("三体")));
        QCOMPARE(draft.bookFormat, std::optional<QString>(QStringLiteral("epub")));
        QVERIFY(!feedback->done);
        f.navigator.pop();
        QTRY_VERIFY(feedback->done);
    }

    void noteDraftOpensTheCaptureSheet()
    {
        Fixture f;
        ScreenActionHost host(f.screen, f.container());
        Book book;
        book.id = 3;
        book.title = QStringLiteral("Walden");
        auto state = std::make_shared<Running>();
        auto task = runVoid(host.openNoteDraft(book, QStringLiteral("一段想法")), state);
        NoteCaptureSheet *sheet = nullptr;
        // The sheet is searched for from the navigator's window and not among its screens. The
        // extra parentheses let the assignment pass through the macro, and the search is repeated
        // until it finds a sheet.
        QTRY_VERIFY((sheet = f.navigator.window()->findChild<NoteCaptureSheet *>()));
        QCOMPARE(sheet->args().book->title, QStringLiteral("Walden"));
        QCOMPARE(sheet->args().initialComment, std::optional<QString>(QStringLiteral("一段想法")));
        // A draft made from text must neither start the image picker nor carry an image.
        QVERIFY(!sheet->args().autoPickImage);
        QVERIFY(!sheet->args().initialImageBytes);
        QVERIFY(!state->done);
        BottomSheet::of(sheet)->pop();
        QTRY_VERIFY(state->done);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included after it.
QTEST_MAIN(TestScreenActionHost)
#include "tst_screen_action_host.moc"
