// Feedback reports: the request body, the reading of replies, and real
// submissions to the backend service, signed out and signed in.
#include "models/feedback_models.h"
#include "models/json_read.h"
#include "repositories/auth_repository.h"
#include "repositories/feedback_repository.h"
#include "services/backend_auth_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/backend_process.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QtTest/QtTest>

namespace {

// Leaves the contact, the reader context and the book fields unset, which draftJson relies on when
// it looks for nulls. The category has to be one the service accepts, since submitsToTheService
// files this draft as it stands.
FeedbackIssueDraft sampleDraft()
{
    FeedbackIssueDraft draft;
    draft.category = QStringLiteral("performance");
    draft.description = QStringLiteral("翻页卡顿");
    draft.pageContext = QStringLiteral("settings");
    draft.appVersion = QStringLiteral("0.1.0");
    draft.buildNumber = QStringLiteral("7");
    draft.platform = QStringLiteral("Linux");
    draft.deviceModel = QStringLiteral("unknown");
    draft.osVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    draft.includeLogs = true;
    draft.anonymousId = QStringLiteral("abc-def");
    // The log text is read back from the service's database in submitsToTheService and counted in
    // bytes in draftJson, so a change here has to be made in both.
    draft.attachments = {FeedbackAttachmentDraft::log(QStringLiteral("session-log.txt"),
                                                      QStringLiteral("[12:00:00] 启动"))};
    return draft;
}

} // namespace

class TestFeedbackRepository : public QObject
{
    Q_OBJECT

private slots:
    void draftJson()
    {
        FeedbackIssueDraft draft = sampleDraft();
        draft.bookId = 12;
        const JsonObject json = draft.toJson();
        QStringList keys;
        for (const auto &[key, value] : json)
            keys << key;
        // Compares the keys in the order the object yields them, so a key that moves fails as
        // surely as one that is missing.
        QCOMPARE(keys,
                 (QStringList {"category", "description", "contact", "page_context",
                               "reader_context", "book_id", "book_title", "book_format",
                               "app_version", "build_number", "platform", "device_model",
                               "os_version", "include_logs", "anonymous_id", "attachments"}));
        // The list above has shown that both keys exist, so these lines settle that an unset field
        // is written as null and not left out.
        QVERIFY(json.value(u"contact").isNull());
        QVERIFY(json.value(u"reader_context").isNull());
        QCOMPARE(json.value(u"book_id").toInteger(), 12);
        const JsonObject attachment = json.value(u"attachments").arrayRef().at(0).toObject();
        QCOMPARE(attachment.value(u"file_name").toString(), QStringLiteral("session-log.txt"));
        // Eleven ASCII bytes and "启动", six bytes in UTF-8.
        QCOMPARE(attachment.value(u"size_bytes").toInteger(), 17);
    }

    // An empty error column means that decode must return; any other value is the exact message it
    // must throw.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("created, empty body") << 201 << QByteArray() << QString();
        QTest::newRow("created") << 201 << QByteArray(R"({"issue_number":"FB-1"})") << QString();
        // When detail is not plain text, the message is the whole body and not just the value of
        // detail.
        QTest::newRow("detail list") << 422 << QByteArray(R"({"detail":[{"loc":1}]})")
                                     << QStringLiteral(R"({"detail":[{"loc":1}]})");
        QTest::newRow("server error, empty body")
            << 500 << QByteArray() << QStringLiteral("请求失败 (500)");
        // A body that holds JSON but no detail gets the same general text as an empty one, with
        // the status in brackets.
        QTest::newRow("object without detail")
            << 400 << QByteArray(R"({"error":"x"})") << QStringLiteral("请求失败 (400)");
        QTest::newRow("detail text") << 400 << QByteArray(R"({"detail":"不支持的问题类型"})")
                                     << QStringLiteral("不支持的问题类型");
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // A return is right only in the rows without an error text. A throw in one of those rows
        // fails as well, because its message is compared with the empty string.
        try {
            FeedbackRepository::decode(status, body);
            QVERIFY2(error.isEmpty(), "decoding should have failed");
        } catch (const FeedbackException &failure) {
            QCOMPARE(failure.message(), error);
        }
    }

    void resultFields()
    {
        // Missing fields are accepted and leave the issue number empty. The three checks at the
        // end show that a field of the wrong type throws instead of being converted, such as the
        // id 2 given as text.
        QCOMPARE(FeedbackSubmitResult::fromJson({}).issueNumber, QString());
        QCOMPARE(FeedbackSubmitResult::fromJson({{QStringLiteral("issue_number"), "FB-000002"},
                                                 {QStringLiteral("issue_id"), 2},
                                                 {QStringLiteral("status"), "open"}})
                     .issueNumber,
                 QStringLiteral("FB-000002"));
        QVERIFY_THROWS_EXCEPTION(
            JsonFormatError, FeedbackSubmitResult::fromJson({{QStringLiteral("issue_number"), 7}}));
        QVERIFY_THROWS_EXCEPTION(
            JsonFormatError, FeedbackSubmitResult::fromJson({{QStringLiteral("issue_id"), "2"}}));
        QVERIFY_THROWS_EXCEPTION(
            JsonFormatError, FeedbackSubmitResult::fromJson({{QStringLiteral("status"), true}}));
    }

    void submitsToTheService()
    {
        // The order of the steps matters: the issue numbers expected below count up from a fresh
        // database, and the anonymous report has to go out before the sign-up puts a session in
        // the shared store.
        BackendProcess service(QStringLiteral("sqlite"));
        QVERIFY2(service.start({}, {QStringLiteral("--dev")}), qPrintable(service.lastError()));
        TestEnvironment env;
        PreferenceStore preferences(env.preferencesFile());
        InMemorySecureKeyStore keys;
        BackendAuthStore store(keys, preferences);
        QNetworkAccessManager network;
        // The slash added here and its absence for the auth repository below mean that both forms
        // of the base URL must reach the service.
        FeedbackRepository repository(network, store, service.baseUrl() + QLatin1Char('/'));

        // Signed out: no token, and the report is still filed.
        const FeedbackSubmitResult anonymous = awaitTask(repository.submitFeedback(sampleDraft()));
        QCOMPARE(anonymous.issueNumber, QStringLiteral("FB-000001"));
        const QVariantList anonymousOwners
            = service.query(QStringLiteral("SELECT user_id FROM feedback_issues"));
        QCOMPARE(anonymousOwners.size(), 1);
        QVERIFY(anonymousOwners.first().isNull());
        // A list with one element matches only while one report is filed; the second draft brings
        // an attachment of its own.
        QCOMPARE(service.query(QStringLiteral("SELECT content FROM feedback_attachments")),
                 QVariantList {QStringLiteral("[12:00:00] 启动")});
        QCOMPARE(service.query(QStringLiteral("SELECT os_version FROM feedback_issues")),
                 QVariantList {QStringLiteral("Debian GNU/Linux 12 (bookworm)")});

        // Signed in: the report belongs to the account.
        BackendAuthRepository auth(network, store, service.baseUrl());
        const QString phone = QStringLiteral("13700000002");
        const PhoneCodeResponse code = awaitTask(auth.sendCode(phone, QStringLiteral("auth")));
        // The result is dropped because only the session counts. The feedback repository shares
        // this store, so it files the next report under the new account without being told.
        awaitTask(auth.signupWithPhone(phone, code.debugCode.value(), QStringLiteral("Fay")));
        FeedbackIssueDraft draft = sampleDraft();
        // Gives the query below something to find this row by, since the anonymous report was sent
        // without a contact.
        draft.contact = QStringLiteral("fay@example.org");
        const FeedbackSubmitResult mine = awaitTask(repository.submitFeedback(draft));
        QCOMPARE(mine.issueNumber, QStringLiteral("FB-000002"));
        const QVariantList owners = service.query(QStringLiteral(
            "SELECT user_id FROM feedback_issues WHERE contact = 'fay@example.org'"));
        QCOMPARE(owners.size(), 1);
        QVERIFY(!owners.first().isNull());

        // The service's own refusal reaches the caller as its text.
        draft.category = QStringLiteral("praise");
        QCOMPARE(awaitError(repository.submitFeedback(draft)), QStringLiteral("不支持的问题类型"));

        // With the service gone there is no reply to decode, yet the caller must still get an
        // error with some text; the wording is left open.
        service.stop();
        QVERIFY(!awaitError(repository.submitFeedback(sampleDraft())).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFeedbackRepository)
#include "tst_feedback_repository.moc"
