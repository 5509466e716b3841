/*
 * Drives the feedback form inside an application window, from the fields over the draft to the
 * submitted report. The fixture gives each test its own container and replaces the device query
 * and the log collection with fixed samples, so the expected texts and sizes are known. Tests that
 * look at a state in between hold one of these coroutines with a shared flag. The successful
 * submissions go to a backend process started by the test, and its tables are then read with SQL.
 * Handlers for dialogs and signal spies are set up before the click that triggers them.
 */
#include "app/app_container.h"
#include "models/feedback_models.h"
#include "platform/system_color_scheme.h"
#include "screens/brindova_app.h"
#include "screens/settings/feedback_screen.h"
#include "screens/settings/settings_widgets.h"
#include "services/backend_config.h"
#include "services/feedback_log_service.h"
#include "settings_test_helpers.h"
#include "support/await_task.h"
#include "support/backend_process.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace {

// Filled by position, so the order has to match the struct. The page joins the values: "0.1.0" and
// "9" show as "0.1.0+9", the third and fourth as "Linux · ACME Book 14".
FeedbackEnvironmentSnapshot sampleEnvironment()
{
    return {QStringLiteral("0.1.0"),
            QStringLiteral("9"),
            QStringLiteral("Linux"),
            QStringLiteral("ACME Book 14"),
            QStringLiteral("Debian GNU/Linux 12 (bookworm)"),
            QStringLiteral("id-1")};
}

// The total is written by hand and has to match the content: 1536 ASCII characters are 1536 bytes,
// shown as 1.5 KB (1536 / 1024) and stored by the backend as size_bytes 1536.
FeedbackLogPreview samplePreview()
{
    FeedbackLogPreview preview;
    preview.attachments = {FeedbackAttachmentDraft::log(QStringLiteral("session-log.txt"),
                                                        QString(1536, QLatin1Char('x')))};
    preview.totalBytes = 1536;
    return preview;
}

// The order of the members matters. The container's options are read from env, so env is
// constructed first, and destruction runs backwards, so the window goes before the container it
// uses.
struct Fixture
{
    explicit Fixture(const QString &language = QStringLiteral("en"))
        : container(AppContainer::Options {env.documentsDir(), env.preferencesFile()})
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.systemColorScheme().setOverride(false);
        container.locale().setLocale(language);
    }

    // The page on top of the main tabs, as the settings push it.
    FeedbackScreen *open(FeedbackScreen::Options options = FeedbackScreen::Options::fromSettings(),
                         std::optional<FeedbackScreen::EnvironmentLoader> loader = std::nullopt)
    {
        app = std::make_unique<BrindovaApp>(container, false);
        app->resize(900, 1000);
        app->show();
        QTest::qWaitForWindowExposed(app.get());
        screen = new FeedbackScreen(container, std::move(options));
        // Both replacements are set before push(), so the page does not come up with its real
        // loader. A test can pass its own loader to delay or fail the device query.
        screen->setEnvironmentLoader(loader.value_or(
            []() -> QCoro::Task<FeedbackEnvironmentSnapshot> { co_return sampleEnvironment(); }));
        screen->setPreviewBuilder(
            []() -> QCoro::Task<FeedbackLogPreview> { co_return samplePreview(); });
        app->navigator()->push(screen);
        return screen;
    }

    // Needs open() to have run, since the snackbar is looked up on the window. With no snackbar
    // showing the text is empty.
    QString snack() const
    {
        Snackbar *bar = Snackbar::current(app.get());
        return bar ? bar->text() : QString();
    }

    TestEnvironment env;
    AppContainer container;
    std::unique_ptr<BrindovaApp> app;
    // The page may be deleted once it has closed after a submission. This pointer then turns null,
    // while the raw one returned by open() would dangle.
    QPointer<FeedbackScreen> screen;
};

void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

} // namespace

// Keeps no members: each test builds its own Fixture, so nothing in the form carries over. The
// logger is the exception, being shared by the process, and its test resets it.
class TestFeedbackScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void startingCategory_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("label");
        QTest::newRow("suggestion") << "suggestion"
                                    << "suggestion"
                                    << "Suggestion";
        QTest::newRow("ui") << "ui"
                            << "ui"
                            << "UI Issue";
        // A code the form does not know, like an empty one, falls back to "bug" and is not
        // refused.
        QTest::newRow("unknown code") << "praise"
                                      << "bug"
                                      << "Bug / Malfunction";
        QTest::newRow("empty") << ""
                               << "bug"
                               << "Bug / Malfunction";
    }

    void startingCategory()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QFETCH(QString, label);
        Fixture f;
        FeedbackScreen::Options options = FeedbackScreen::Options::fromSettings();
        options.category = given;
        FeedbackScreen *s = f.open(options);
        QCOMPARE(s->category(), expected);
        QCOMPARE(s->categoryBox()->currentText(), label);
        // The fallback picks one of the five existing entries and adds none for the unknown code.
        QCOMPARE(s->categoryBox()->count(), 5);
    }

    void draftFields()
    {
        Fixture f;
        FeedbackScreen::Options options;
        options.sourcePage = QStringLiteral("assistant");
        options.category = QStringLiteral("ui");
        options.description = QStringLiteral("  按钮重叠  ");
        options.readerContext = QStringLiteral("assistant_home");
        options.bookId = 4;
        options.bookTitle = QStringLiteral("红楼梦");
        options.bookFormat = QStringLiteral("epub");
        FeedbackScreen *s = f.open(options);
        // The device data arrives asynchronously. The draft's model and id and the diagnostic
        // lines below depend on it, so the test waits first.
        QTRY_VERIFY(s->environment());
        // The field keeps the spaces as they were given. They are trimmed when the draft is built,
        // so "  按钮重叠  " is sent as "按钮重叠".
        QCOMPARE(s->descriptionField()->toPlainText(), QStringLiteral("  按钮重叠  "));
        s->contactField()->setText(QStringLiteral("  me@example.org "));
        FeedbackIssueDraft draft = s->buildDraft();
        QCOMPARE(draft.category, QStringLiteral("ui"));
        QCOMPARE(draft.description, QStringLiteral("按钮重叠"));
        QCOMPARE(draft.contact, std::optional<QString>(QStringLiteral("me@example.org")));
        QCOMPARE(draft.pageContext, QStringLiteral("assistant"));
        QCOMPARE(draft.readerContext, std::optional<QString>(QStringLiteral("assistant_home")));
        QCOMPARE(draft.bookId, std::optional<qint64>(4));
        QCOMPARE(draft.bookTitle, std::optional<QString>(QStringLiteral("红楼梦")));
        QCOMPARE(draft.deviceModel, QStringLiteral("ACME Book 14"));
        QCOMPARE(draft.anonymousId, QStringLiteral("id-1"));
        QVERIFY(!draft.includeLogs);
        QVERIFY(draft.attachments.isEmpty());
        // An empty contact is none.
        s->contactField()->setText(QStringLiteral("   "));
        // A contact of nothing but spaces trims to empty, and the draft then carries nullopt and
        // not an empty string.
        QVERIFY(!s->buildDraft().contact);
        // The diagnostic lines.
        QCOMPARE(s->infoValue(0)->text(), QStringLiteral("assistant"));
        QCOMPARE(s->infoValue(1)->text(), QStringLiteral("Not logged in"));
        QCOMPARE(s->infoValue(2)->text(), QStringLiteral("0.1.0+9"));
        QCOMPARE(s->infoValue(3)->text(), QStringLiteral("Linux · ACME Book 14"));
        QCOMPARE(s->infoValue(4)->text(), QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
        QCOMPARE(s->contactLabel()->text(), QStringLiteral("Contact (optional)"));
    }

    void logsSwitch()
    {
        Fixture f;
        FeedbackScreen *s = f.open();
        QTRY_VERIFY(s->environment());
        // The logs take a moment to gather.
        auto gate = std::make_shared<bool>(false);
        // The flag is shared, so test and builder see the same value. A coroutine lambda's
        // captures live in the lambda object and not in the coroutine, so the page has to keep the
        // builder for as long as it runs. The short sleeps let the event loop go on between
        // checks.
        s->setPreviewBuilder([gate]() -> QCoro::Task<FeedbackLogPreview> {
            while (!*gate)
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            co_return samplePreview();
        });
        // Created before the click, so the signal cannot be missed.
        QSignalSpy ready(s, &FeedbackScreen::previewReady);
        click(s->logsSwitch());
        // Checked right after the click, with the builder still held by the flag: the switch
        // counts as on before any preview exists.
        QVERIFY(s->isLoadingLogs());
        QVERIFY(s->includeLogs());
        // Before the preview is there, a draft carries the switch and no files.
        FeedbackIssueDraft early = s->buildDraft();
        QVERIFY(early.includeLogs);
        QVERIFY(early.attachments.isEmpty());
        *gate = true;
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(s->logsSummary()->text(),
                 QStringLiteral("Will attach 1 log file(s), approx. 1.5 KB"));
        QVERIFY(s->previewButton()->isEnabled());
        QCOMPARE(s->buildDraft().attachments.size(), 1);
        // Off: the preview stays but is not sent.
        click(s->logsSwitch());
        // Switching off empties the draft's attachments without throwing away the collected
        // preview.
        QVERIFY(!s->buildDraft().includeLogs);
        QVERIFY(s->buildDraft().attachments.isEmpty());
        QVERIFY(s->preview());
    }

    // The logs the page attaches: this launch's lines once (its own log file
    // repeats them), and the newest file of an earlier launch.
    void attachesEachLogOnce()
    {
        Fixture f;
        // The logger is shared by the whole process. It is pointed at this test's directory here
        // and reset again at the end, so later tests do not go on logging into a directory that is
        // gone.
        Logger::resetForTests();
        Logger::init(f.env.documentsDir());
        Logger::log(QStringLiteral("[Test] this launch"));
        // Placed beside the current log file and named in the log files' own pattern with a date
        // in 2000, so it counts as the log of an earlier launch.
        QFile earlier(QFileInfo(Logger::currentLogFile()).dir().filePath("log_20000101_000000.txt"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("[09:00:00] the launch before\n");
        earlier.close();

        FeedbackScreen *real = f.open();
        // The page's own builder, which the fixture replaces.
        real->setPreviewBuilder([] { return FeedbackLogService::buildDefaultLogPreview(); });
        QTRY_VERIFY(real->environment());
        QSignalSpy ready(real, &FeedbackScreen::previewReady);
        click(real->logsSwitch());
        QTRY_COMPARE(ready.count(), 1);
        QStringList names;
        int thisLaunch = 0;
        for (const FeedbackAttachmentDraft &attachment : real->buildDraft().attachments) {
            names << attachment.fileName;
            // Summed over all attachments: a line that came both from the session log and from
            // this launch's own file would make 2.
            thisLaunch += attachment.content.count(QStringLiteral("[Test] this launch"));
        }
        QCOMPARE(names, (QStringList {"session-log.txt", "log_20000101_000000.txt"}));
        QCOMPARE(thisLaunch, 1);
        // The 27 characters end just before the size, which depends on what was logged and is not
        // compared.
        QCOMPARE(real->logsSummary()->text().left(27), QStringLiteral("Will attach 2 log file(s), "));
        Logger::resetForTests();
    }

    // Shows the order of the checks. With description and device data both missing, the message
    // about the description comes first; spaces alone count as missing. Once there is text, the
    // missing device data is reported.
    void refusedSubmissions()
    {
        Fixture f(QStringLiteral("zh"));
        // The environment never arrives while the first check runs.
        auto gate = std::make_shared<bool>(false);
        FeedbackScreen *s = f.open(FeedbackScreen::Options::fromSettings(),
                                   [gate]() -> QCoro::Task<FeedbackEnvironmentSnapshot> {
                                       while (!*gate)
                                           co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                                       co_return sampleEnvironment();
                                   });
        s->descriptionField()->setPlainText(QStringLiteral("   "));
        awaitTask(s->submit());
        QCOMPARE(f.snack(), QStringLiteral("请先描述你遇到的问题"));
        s->descriptionField()->setPlainText(QStringLiteral("闪退"));
        awaitTask(s->submit());
        QCOMPARE(f.snack(), QStringLiteral("正在准备设备信息，请稍后重试"));
        QCOMPARE(s->infoValue(2)->text(), QStringLiteral("准备中..."));
        *gate = true;
        // The loader is let go and awaited, so it does not keep polling when the page is torn
        // down.
        QTRY_VERIFY(s->environment());
    }

    // A machine that cannot be asked must not keep the form from sending.
    void failedEnvironmentFallsBackToUnknown()
    {
        BackendProcess service(QStringLiteral("sqlite"));
        QVERIFY2(service.start({}, {QStringLiteral("--dev")}), qPrintable(service.lastError()));
        Fixture f;
        // The address has to be in the preferences before the form is sent, and here it is set
        // before the page is even built.
        f.container.preferences().setString(BackendConfig::kBaseUrlKey, service.baseUrl());
        FeedbackScreen *s = f.open(FeedbackScreen::Options::fromSettings(),
                                   []() -> QCoro::Task<FeedbackEnvironmentSnapshot> {
                                       // The co_return below is never reached, but it makes the
                                       // lambda a coroutine. The exception then travels inside the
                                       // task to whoever awaits it; without it the call itself
                                       // would throw.
                                       throw std::runtime_error("no firmware tables");
                                       co_return FeedbackEnvironmentSnapshot {};
                                   });
        QTRY_VERIFY(s->environment());
        QCOMPARE(s->environment()->deviceModel, QStringLiteral("unknown"));
        QCOMPARE(s->infoValue(4)->text(), QStringLiteral("unknown"));
        s->descriptionField()->setPlainText(QStringLiteral("Crash when opening a PDF"));
        // Registered before the click because the dialog appears while the submission is running.
        // Dialogs with another name are passed over. A failing QVERIFY in here returns from the
        // lambda and not from the test.
        whenShown<QDialog>([](QDialog *dialog) {
            if (dialog->accessibleName() != QLatin1String("FeedbackResultDialog"))
                return;
            QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))
                        ->text()
                        .startsWith(QStringLiteral("Feedback #: FB-")));
            click(dialog->findChild<QPushButton *>(QStringLiteral("FeedbackDoneButton")));
        });
        QSignalSpy finished(s, &FeedbackScreen::submitFinished);
        click(s->submitButton());
        QTRY_COMPARE(finished.count(), 1);
        // The report is stored with "unknown" as its system version, so the fallback reached the
        // backend and not just the page.
        QCOMPARE(service.query(QStringLiteral("SELECT os_version FROM feedback_issues")),
                 QVariantList {QStringLiteral("unknown")});
        // The page closes after the result (and may be deleted then).
        QTRY_VERIFY(!f.screen || f.screen->isHidden());
    }

    void submitsWithLogsAndShowsTheNumber()
    {
        BackendProcess service(QStringLiteral("sqlite"));
        QVERIFY2(service.start({}, {QStringLiteral("--dev")}), qPrintable(service.lastError()));
        Fixture f;
        f.container.preferences().setString(BackendConfig::kBaseUrlKey, service.baseUrl());
        FeedbackScreen *s = f.open();
        QTRY_VERIFY(s->environment());
        s->descriptionField()->setPlainText(QStringLiteral("Pages flicker"));
        // Index 2 is the "ui" category, as the query at the end of the test confirms.
        s->categoryBox()->setCurrentIndex(2);
        QSignalSpy ready(s, &FeedbackScreen::previewReady);
        click(s->logsSwitch());
        QTRY_COMPARE(ready.count(), 1);
        whenShown<QDialog>([](QDialog *dialog) {
            QCOMPARE(dialog->accessibleName(), QStringLiteral("FeedbackLogPreviewDialog"));
            shotOf(dialog, QStringLiteral("feedback_log_preview_en.png"));
            dialog->accept();
        });
        click(s->previewButton());
        QTest::qWait(500);
        shotOf(s, QStringLiteral("feedback_form_en.png"));

        QString shown;
        // The text is copied out before accept() closes the dialog and compared later in the test
        // body, where a mismatch ends the test. The variable is captured by reference, so it is
        // declared outside the handler.
        whenShown<QDialog>([&shown](QDialog *dialog) {
            shown = dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))->text();
            shotOf(dialog, QStringLiteral("feedback_result_en.png"));
            dialog->accept();
        });
        QSignalSpy finished(s, &FeedbackScreen::submitFinished);
        click(s->submitButton());
        // Checked before the event loop gets another turn: the page has to lock the button within
        // the click itself, so a second click cannot send the report twice.
        QVERIFY(s->isSubmitting());
        QVERIFY(!s->submitButton()->isEnabled());
        QCOMPARE(s->submitButton()->text(), QStringLiteral("Submitting..."));
        QTRY_COMPARE(finished.count(), 1);
        // The number is padded to six digits and is the first one given out, so the service has to
        // start with an empty database.
        QTRY_COMPARE(shown, QStringLiteral("Feedback #: FB-000001"));
        QCOMPARE(service.query(QStringLiteral("SELECT category FROM feedback_issues")),
                 QVariantList {QStringLiteral("ui")});
        // Matches the 1536 ASCII characters of the sample log, so the attachment arrived whole.
        QCOMPARE(service.query(QStringLiteral("SELECT size_bytes FROM feedback_attachments")),
                 QVariantList {1536});
    }

    void backendErrorKeepsTheForm()
    {
        Fixture f(QStringLiteral("zh"));
        // Nothing listens here.
        f.container.preferences().setString(BackendConfig::kBaseUrlKey,
                                            QStringLiteral("http://127.0.0.1:9/brindova/api/v1"));
        FeedbackScreen *s = f.open();
        QTRY_VERIFY(s->environment());
        s->descriptionField()->setPlainText(QStringLiteral("闪退"));
        QSignalSpy finished(s, &FeedbackScreen::submitFinished);
        click(s->submitButton());
        QTRY_COMPARE(finished.count(), 1);
        // What follows the prefix describes the network error and can differ between systems, so
        // it is not compared.
        QVERIFY(f.snack().startsWith(QStringLiteral("提交失败：")));
        // After a failure the text stays in the field and the button works again, so the user can
        // send the same report without typing it twice.
        QCOMPARE(s->descriptionField()->toPlainText(), QStringLiteral("闪退"));
        QVERIFY(s->submitButton()->isEnabled());
        shotOf(s, QStringLiteral("feedback_form_error_zh.png"));
    }
};

// As the test class is declared in this .cpp, its moc output is included below; without it the
// class would have no meta-object to link against.
QTEST_MAIN(TestFeedbackScreen)
#include "tst_feedback_screen.moc"
