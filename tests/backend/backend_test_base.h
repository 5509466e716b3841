/*
 * Gives the backend tests a common fixture: a global data row names the database, a service
 * process is started for that row, and small helpers send JSON requests to it and hand back the
 * answers. A test class calls addBackendRows from initTestCase_data, because startService and
 * START_SERVICE read the row with QFETCH_GLOBAL. The request helpers go through m_service, so they
 * need a successful start first. Test functions start the service with START_SERVICE, which can
 * skip or fail them directly.
 */
#pragma once

#include "support/backend_process.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QtTest/QtTest>

#include <memory>

// Every test function runs once on SQLite and once on PostgreSQL, each time
// against a fresh service with a fresh database.
class BackendTestBase : public QObject
{
protected:
    void addBackendRows()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // Starts the service for this row; skips the PostgreSQL row when the test
    // script has not provided a cluster.
    bool startService(const QMap<QString, QString> &config = {},
                      const QStringList &args = {QStringLiteral("--dev")})
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend == QLatin1String("postgresql") && !BackendProcess::postgresAvailable()) {
            qWarning("BRINDOVA_TEST_POSTGRES_URL is not set: run through scripts/test.sh, which "
                     "starts a "
                     "throw-away PostgreSQL");
            return false;
        }
        // The assignment destroys the process object of an earlier start, if there was one.
        // m_service stays set when start fails, so its lastError can still be read.
        m_service = std::make_unique<BackendProcess>(backend);
        if (!m_service->start(config, args)) {
            qWarning().noquote() << m_service->lastError();
            return false;
        }
        return true;
    }

    QString url(const QString &path) const { return m_service->baseUrl() + path; }

    HttpResult post(const QString &path, const QJsonObject &body, const QString &token = {})
    {
        return postJson(m_network, url(path), body, token);
    }

    // A fresh code for the address; the service runs with --dev.
    QString requestCode(const QString &channel, const QString &address,
                        const QString &purpose = QStringLiteral("auth"))
    {
        const bool phone = channel == QLatin1String("phone");
        const HttpResult reply = post(
            phone ? QStringLiteral("/auth/send-code") : QStringLiteral("/auth/email/send-code"),
            {{phone ? QStringLiteral("phone") : QStringLiteral("email"), address},
             {QStringLiteral("purpose"), purpose}});
        // A refused request only warns; without a debug_code the result is an empty string, and
        // the caller's own check has to notice.
        if (reply.status != 200)
            qWarning() << "code request failed" << reply.status << reply.body;
        return reply.json.value(QStringLiteral("debug_code")).toString();
    }

    // Signs up by phone code; returns the session object.
    QJsonObject signUpPhone(const QString &phone, const QString &name = {})
    {
        const QString code = requestCode(QStringLiteral("phone"), phone);
        return post(QStringLiteral("/auth/signup/phone"),
                    {{QStringLiteral("phone"), phone},
                     {QStringLiteral("code"), code},
                     {QStringLiteral("display_name"), name}})
            .json;
    }

    // Another code than the right one.
    static QString wrongCode(const QString &code)
    {
        // Differs from the given code for any input: 000000 turns into 111111, everything else
        // into 000000.
        return code == QLatin1String("000000") ? QStringLiteral("111111")
                                               : QStringLiteral("000000");
    }

    QNetworkAccessManager m_network;
    std::unique_ptr<BackendProcess> m_service;
};

// A macro because QSKIP and QVERIFY2 return from the function they stand in, which must be the
// test itself. It is variadic because the commas of a braced config would otherwise split it into
// several arguments.
#define START_SERVICE(...)                                                                         \
    do {                                                                                           \
        QFETCH_GLOBAL(QString, backend);                                                           \
        if (backend == QLatin1String("postgresql") && !BackendProcess::postgresAvailable())        \
            QSKIP("BRINDOVA_TEST_POSTGRES_URL is not set: run through scripts/test.sh, which "     \
                  "starts a throw-away PostgreSQL");                                               \
        QVERIFY2(startService(__VA_ARGS__), "the service did not start");                          \
    } while (false)
