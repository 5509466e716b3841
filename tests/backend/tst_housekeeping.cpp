// The service's own upkeep: rows that no limit counts any more and codes,
// grants and sessions that can no longer be used are deleted while it runs;
// rows still inside their window stay and the limits go on holding.
#include "backend_test_base.h"
#include "support/test_wait.h"

#include <QDateTime>

class TestBackendHousekeeping : public BackendTestBase
{
    Q_OBJECT
private slots:
    void initTestCase_data() { addBackendRows(); }
    void cleanup() { m_service.reset(); }

    void rowsPastTheirWindowArePruned();

private:
    // Inserts one row while the service runs (and may be writing itself):
    // tried again until the database took it.
    bool insert(const QString &sql, const QVariantList &values)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (m_service->query(sql + QStringLiteral(" RETURNING id"), values)
                    .value(0)
                    .toLongLong()
                > 0)
                return true;
            QTest::qWait(50);
        }
        return false;
    }
};

void TestBackendHousekeeping::rowsPastTheirWindowArePruned()
{
    START_SERVICE({{QStringLiteral("prune_interval_seconds"), QStringLiteral("1")},
                   {QStringLiteral("password_requests_per_client_per_hour"), QStringLiteral("3")},
                   {QStringLiteral("code_ttl_seconds"), QStringLiteral("7200")}});
    const QString phone = QStringLiteral("13800000501");
    const QString token = signUpPhone(phone).value(QStringLiteral("access_token")).toString();
    QVERIFY(!token.isEmpty());
    const qint64 userId
        = m_service->query(QStringLiteral("SELECT id FROM users")).value(0).toLongLong();
    const auto wrongPassword = [&] {
        return post(QStringLiteral("/auth/login/password"),
                    {{QStringLiteral("phone"), phone},
                     {QStringLiteral("password"), QStringLiteral("not the password")}})
            .status;
    };
    // A request and a wrong password of now, from the client as the service
    // sees it.
    QCOMPARE(wrongPassword(), 401);
    const QString client
        = m_service->query(QStringLiteral("SELECT client_address FROM password_requests"))
              .value(0)
              .toString();
    QVERIFY(!client.isEmpty());

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 kMinute = 60 * 1000;
    for (int i = 0; i < 5; ++i)
        QVERIFY(insert(QStringLiteral("INSERT INTO password_requests (purpose, phone,"
                                      " client_address, created_at) VALUES (?, ?, ?, ?)"),
                       {QStringLiteral("sign_in"), phone, client, now - 61 * kMinute - i}));
    for (int i = 0; i < 3; ++i)
        QVERIFY(insert(QStringLiteral("INSERT INTO password_failures (phone, client_address,"
                                      " created_at) VALUES (?, ?, ?)"),
                       {phone, client, now - 16 * kMinute - i}));
    // Code checks past their hour and wrong codes past a code's lifetime.
    for (int i = 0; i < 4; ++i)
        QVERIFY(insert(QStringLiteral("INSERT INTO code_checks (client_address, created_at)"
                                      " VALUES (?, ?)"),
                       {client, now - 61 * kMinute - i}));
    for (int i = 0; i < 2; ++i)
        QVERIFY(insert(QStringLiteral("INSERT INTO code_failures (channel, target, purpose,"
                                      " client_address, created_at) VALUES (?, ?, ?, ?, ?)"),
                       {QStringLiteral("phone"), phone, QStringLiteral("auth"), client,
                        now - 2 * 60 * kMinute - i}));
    // Codes: one spent and over, one that still works, one that expired
    // but still counts for the hourly limits.
    const struct
    {
        const char *target;
        qint64 created, expires;
    } codes[] = {{"over", now - 2 * 60 * kMinute, now - 100 * kMinute},
                 {"still works", now - 2 * 60 * kMinute, now + 60 * kMinute},
                 {"still counts", now - 10 * kMinute, now - 5 * kMinute}};
    for (const auto &code : codes)
        QVERIFY(insert(QStringLiteral("INSERT INTO verification_codes (channel, target, purpose,"
                                      " code_hash, client_address, created_at, expires_at,"
                                      " attempts) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                       {QStringLiteral("email"), QString::fromLatin1(code.target),
                        QStringLiteral("auth"), QStringLiteral("hash"), client, code.created,
                        code.expires}));
    for (const auto &[purpose, expires] :
         {std::pair {QStringLiteral("over"), now - kMinute},
          std::pair {QStringLiteral("still works"), now + 10 * kMinute}})
        QVERIFY(insert(
            QStringLiteral("INSERT INTO verification_grants (token_hash, user_id,"
                           " purpose, created_at, expires_at) VALUES (?, ?, ?, ?, ?)"),
            {QStringLiteral("grant ") + purpose, userId, purpose, now - 20 * kMinute, expires}));
    QVERIFY(insert(QStringLiteral("INSERT INTO sessions (token_hash, user_id, created_at,"
                                  " expires_at) VALUES (?, ?, ?, ?)"),
                   {QStringLiteral("an ended session"), userId, now - 2 * kMinute, now - kMinute}));

    const auto count = [this](const QString &sql, const QVariantList &values) {
        return m_service->query(sql, values).value(0).toInt();
    };
    // Gone once the next round has run.
    QTRY_COMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM password_requests WHERE created_at < ?"),
              {now - 60 * kMinute}),
        0);
    QTRY_COMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM password_failures WHERE created_at < ?"),
              {now - 15 * kMinute}),
        0);
    QTRY_COMPARE(count(QStringLiteral("SELECT COUNT(*) FROM code_checks WHERE created_at < ?"),
                       {now - 60 * kMinute}),
                 0);
    QTRY_COMPARE(count(QStringLiteral("SELECT COUNT(*) FROM code_failures"), {}), 0);
    QTRY_COMPARE(m_service->query(QStringLiteral("SELECT target FROM verification_codes"
                                                 " WHERE channel = ? ORDER BY target"),
                                  {QStringLiteral("email")}),
                 (QVariantList {QStringLiteral("still counts"), QStringLiteral("still works")}));
    QTRY_COMPARE(m_service->query(QStringLiteral("SELECT purpose FROM verification_grants")),
                 QVariantList {QStringLiteral("still works")});
    QTRY_COMPARE(m_service->query(QStringLiteral("SELECT token_hash FROM sessions WHERE user_id = ?"
                                                 " AND expires_at < ?"),
                                  {userId, now}),
                 QVariantList {});

    // What still counts stays: the request and the wrong password of now,
    // the sign-up's code and session.
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM password_requests WHERE client_address = ?"),
              {client}),
        1);
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM password_failures WHERE phone = ?"), {phone}),
        1);
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM verification_codes WHERE target = ?"), {phone}),
        1);
    QVERIFY(count(QStringLiteral("SELECT COUNT(*) FROM code_checks WHERE client_address = ?"),
                  {client})
            > 0);
    QCOMPARE(post(QStringLiteral("/assistant/events"),
                  {{QStringLiteral("event_type"), QStringLiteral("book.opened")}}, token)
                 .status,
             200);
    // And the limit of three requests an hour still holds.
    QCOMPARE(wrongPassword(), 401);
    QCOMPARE(wrongPassword(), 401);
    QCOMPARE(wrongPassword(), 429);
}

QTEST_GUILESS_MAIN(TestBackendHousekeeping)
#include "tst_housekeeping.moc"
