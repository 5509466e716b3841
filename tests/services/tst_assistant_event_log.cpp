/*
 * Tests the assistant's event log from the list kept in the preferences up to the upload over
 * HTTP. The store tests append events or plant raw text under the store's preference key, then
 * read the events back. The logger tests set the backend's base URL, put a token in the key store
 * where an upload is wanted, log an event, and wait for uploadSettled or for the request itself
 * before they check what LoopbackServer recorded. Two tests hold an upload open, one with a server
 * that never answers and one with GatedKeyStore, and delete the logger meanwhile.
 */
#include "repositories/assistant_event_logger.h"
#include "repositories/assistant_repository.h"
#include "services/assistant_event_store.h"
#include "services/backend_config.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "utils/completion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

// A loopback HTTP server that records each request and answers 200 (or the
// status it is told to; 0: never answers).
class LoopbackServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        // Request line and headers, without the blank line that ends them.
        QByteArray head;
        // Exactly as many bytes as Content-Length announced; empty if there was no such header.
        QByteArray body;
    };

    // Status 0 still records the request but leaves the connection open without a reply, which
    // keeps a client waiting for as long as a test needs.
    explicit LoopbackServer(int status = 200)
        : m_status(status)
    {
        // Port 0 lets the system pick a free port, so runs side by side do not collide; baseUrl()
        // reads the chosen one back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Takes whatever is pending, so connections that were announced together are all wired
            // up.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // One buffer per connection, shared with the handler below: a request may arrive
                // in several pieces, and the bytes must survive from one readyRead to the next.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                    // The headers are not complete yet; the next readyRead tries again with the
                    // longer buffer.
                    if (headEnd < 0)
                        return;
                    const QByteArray head = buffer->left(headEnd);
                    // Stays 0 for a request without the header, which is then complete at the
                    // blank line.
                    qsizetype length = 0;
                    for (const QByteArray &line : head.split('\n')) {
                        // The name is 15 characters long with its colon. Splitting at '\n' leaves
                        // a '\r' at the end of the line, which trimmed() removes: "Content-Length:
                        // 42\r" gives 42.
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    }
                    // The 4 is the length of the "\r\n\r\n" between head and body. With a head of
                    // 200 bytes and a body of 42, the request is complete at 246.
                    if (buffer->size() < headEnd + 4 + length)
                        return;
                    // Recorded before the status is looked at, so that a test can also see a
                    // request that gets no answer.
                    requests.append({head, buffer->mid(headEnd + 4, length)});
                    if (m_status == 0)
                        return;
                    // The zero length and the close tell the client that the response ends here,
                    // so it does not wait for a body.
                    socket->write("HTTP/1.1 " + QByteArray::number(m_status)
                                  + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                    emit received();
                });
            }
        });
    }

    // The path has a prefix and a trailing slash on purpose: the request line checked later shows
    // that both survive the joining with the endpoint.
    QString baseUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1/x/api/v1/").arg(m_server.serverPort());
    }

    // In the order in which the requests were completed.
    QList<Request> requests;

signals:
    void received();

private:
    QTcpServer m_server;
    int m_status;
};

// A key store whose reads wait until the gate opens, as the desktop keyring
// may.
class GatedKeyStore final : public SecureKeyStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        // Counted before the wait, so a test can tell that a read has begun while the gate is
        // still shut.
        ++waiting;
        // The local pointer keeps this Completion alive while the coroutine is suspended, even if
        // gate is pointed at another one meanwhile.
        const std::shared_ptr<Completion> opened = gate;
        QCoro::Task<QVariant> waitingForGate = opened->wait();
        co_await waitingForGate;
        QCoro::Task<std::optional<QString>> reading = stored.read(key);
        std::optional<QString> value = co_await reading;
        // Counted once the value is there, just before the caller goes on with it.
        ++answered;
        co_return value;
    }
    // Writing does not pass the gate, so a test can store the token first and still hold back the
    // read of it.
    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        return stored.write(key, value);
    }
    QCoro::Task<void> remove(const QString &key) override { return stored.remove(key); }

    InMemorySecureKeyStore stored;
    // Shut until a test calls complete() on it.
    std::shared_ptr<Completion> gate = std::make_shared<Completion>();
    int waiting = 0;
    int answered = 0;
};

// QtTest runs each private slot as a test, and calls one with rows once per row of the slot named
// the same plus "_data".
class TestAssistantEventLog : public QObject
{
    Q_OBJECT

private:
    // The number goes into both the type and the book id, so that a test can tell events apart;
    // the note id stays unset.
    static AssistantEvent event(int n)
    {
        AssistantEvent e;
        e.eventType = QStringLiteral("event.%1").arg(n);
        e.bookId = n;
        return e;
    }

private slots:
    // With 51 events appended, event.1 falls out and 2 to 51 remain, oldest first. Asking for 100
    // therefore gives 50, and asking for 12 gives the newest dozen, 40 to 51, still in ascending
    // order.
    void storeKeepsTheNewestFifty()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AssistantEventStore store(prefs);
        for (int n = 1; n <= 51; ++n)
            store.append(event(n));
        const QList<AssistantEvent> all = store.loadRecentEvents(100);
        QCOMPARE(all.size(), 50);
        QCOMPARE(all.first().eventType, QStringLiteral("event.2"));
        QCOMPARE(all.last().eventType, QStringLiteral("event.51"));

        const QList<AssistantEvent> recent = store.loadRecentEvents(12);
        QCOMPARE(recent.size(), 12);
        QCOMPARE(recent.first().eventType, QStringLiteral("event.40"));
        QCOMPARE(recent.last().eventType, QStringLiteral("event.51"));
    }

    // A local time goes in, UTC text ending in Z is stored, and the same instant comes back.
    void storedEventsRoundTripAsUtc()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AssistantEventStore store(prefs);
        AssistantEvent e = event(7);
        e.metadata.insert(QStringLiteral("title"), QStringLiteral("白鲸"));
        e.createdAt = Timestamp::fromLocal(2024, 5, 1, 8, 30);
        store.append(e);
        // Reads the raw text past the store, to check the stored form itself and not just what the
        // store makes of it. The dereference relies on the append above having written the key.
        const QString raw = *prefs.getString(AssistantEventStore::kPreferenceKey);
        const QJsonObject stored = QJsonDocument::fromJson(raw.toUtf8()).array().first().toObject();
        QCOMPARE(stored.keys().size(), 5);
        QVERIFY(stored.value(QStringLiteral("created_at")).toString().endsWith(QLatin1Char('Z')));
        // An unset note id is written as null, not left out. A missing key would fail here,
        // because QJsonObject yields undefined for it and isNull() is false for that.
        QVERIFY(stored.value(QStringLiteral("note_id")).isNull());
        const AssistantEvent back = store.loadRecentEvents(1).first();
        QCOMPARE(back.metadata.value(QStringLiteral("title")).toString(), QStringLiteral("白鲸"));
        QCOMPARE(back.createdAt.microsSinceEpoch(), e.createdAt.microsSinceEpoch());
        QCOMPARE(back.bookId, std::optional<qint64>(7));
        QVERIFY(!back.noteId);
    }

    // A wrongly typed field in one object empties the whole list: in the numeric row the first
    // event is fine and is still not returned. Items that are no objects at all are treated more
    // mildly, see nonObjectItemsAreSkipped.
    void damagedStoreReadsEmpty_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("object instead of list") << QStringLiteral("{}");
        QTest::newRow("not JSON") << QStringLiteral("[{\"event_type\":");
        QTest::newRow("numeric event type")
            << QStringLiteral(R"([{"event_type":"a"},{"event_type":5}])");
        QTest::newRow("metadata not an object")
            << QStringLiteral(R"([{"event_type":"a","metadata":"x"}])");
        QTest::newRow("empty text") << QString();
    }

    void damagedStoreReadsEmpty()
    {
        QFETCH(QString, stored);
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        prefs.setString(AssistantEventStore::kPreferenceKey, stored);
        AssistantEventStore store(prefs);
        QVERIFY(store.loadRecentEvents(50).isEmpty());
        // The next append starts over with the new event alone.
        store.append(event(1));
        QCOMPARE(store.loadRecentEvents(50).size(), 1);
    }

    // The number and the string are passed over and the object after them is kept. Its fractional
    // book id is cut, not rounded: 3.9 gives 3. Missing metadata and time do not disqualify it.
    void nonObjectItemsAreSkipped()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        prefs.setString(AssistantEventStore::kPreferenceKey,
                        QStringLiteral(R"([1, "x", {"event_type":"kept","book_id":3.9}])"));
        const QList<AssistantEvent> events = AssistantEventStore(prefs).loadRecentEvents(50);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().bookId, std::optional<qint64>(3));
    }

    // A trailing slash on the base is not doubled, a query stays behind the lengthened path, and a
    // relative base stays relative.
    void endpointAddress_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absolute with slash") << QStringLiteral("http://127.0.0.1:8080/x/api/v1/")
                                             << QStringLiteral("http://127.0.0.1:8080/x/api/v1/assistant/events");
        QTest::newRow("absolute with query") << QStringLiteral("https://h.example/api?k=1")
                                             << QStringLiteral("https://h.example/api/assistant/events?k=1");
        QTest::newRow("relative") << QStringLiteral("api/v1")
                                  << QStringLiteral("api/v1/assistant/events");
    }

    void endpointAddress()
    {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(AssistantRepository::uri(base, QStringLiteral("/assistant/events")).toString(), expected);
    }

    // One logger serves both halves, so the token has to be looked up again after construction: it
    // is written between the two calls and the second one must find it.
    void uploadsOnlyWithAToken()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LoopbackServer server;
        prefs.setString(BackendConfig::kBaseUrlKey, server.baseUrl());
        InMemorySecureKeyStore keys;
        AssistantEventLogger logger(prefs, keys);
        // The spy must exist before the first log call, since it counts just the signals sent
        // after its creation.
        QSignalSpy settled(&logger, &AssistantEventLogger::uploadSettled);

        // Signed out: stored, never sent.
        QJsonObject metadata{{QStringLiteral("title"), QStringLiteral("Moby Dick")}};
        awaitTask(logger.log(QStringLiteral("book.opened"), metadata, 4));
        // The end of log() does not mean the end of the upload, hence the wait for the signal. It
        // comes even when there is no token and nothing is sent.
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, TestWait::kLimitMs);
        QCOMPARE(logger.store().loadRecentEvents(50).size(), 1);
        QCOMPARE(server.requests.size(), 0);

        // Signed in: sent with the bearer token and the event's own time form.
        awaitTask(keys.write(QStringLiteral("backend_access_token"), QStringLiteral("tok-123")));
        awaitTask(logger.log(QStringLiteral("pdf.converted"), metadata));
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 2, TestWait::kLimitMs);
        QCOMPARE(server.requests.size(), 1);
        const LoopbackServer::Request request = server.requests.first();
        QVERIFY(request.head.startsWith("POST /x/api/v1/assistant/events HTTP/1.1"));
        QVERIFY(request.head.contains("Authorization: Bearer tok-123"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value(QStringLiteral("event_type")).toString(), QStringLiteral("pdf.converted"));
        // No book was passed in this call, and the key is sent as null.
        QVERIFY(body.value(QStringLiteral("book_id")).isNull());
        // The stored form ends in Z, the sent one does not; the two must not be swapped.
        QVERIFY(!body.value(QStringLiteral("created_at")).toString().endsWith(QLatin1Char('Z')));
        // An uploaded event stays in the store beside the one that was never sent.
        QCOMPARE(logger.store().loadRecentEvents(50).size(), 2);
    }

    // Neither an error status nor a refused connection reaches the caller of log(): the upload
    // settles and the event stays stored.
    void failedUploadIsSwallowed()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LoopbackServer server(500);
        prefs.setString(BackendConfig::kBaseUrlKey, server.baseUrl());
        InMemorySecureKeyStore keys;
        awaitTask(keys.write(QStringLiteral("backend_access_token"), QStringLiteral("t")));
        AssistantEventLogger logger(prefs, keys);
        QSignalSpy settled(&logger, &AssistantEventLogger::uploadSettled);
        awaitTask(logger.log(QStringLiteral("book.opened"), {}));
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, TestWait::kLimitMs);
        // Still a single request when the upload has settled, so the 500 was not followed by
        // another try.
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(logger.store().loadRecentEvents(50).size(), 1);

        // A dead server is no error for the caller either.
        prefs.setString(BackendConfig::kBaseUrlKey, QStringLiteral("http://127.0.0.1:1/api"));
        // A new logger on the same preferences continues the same list, which is why two events
        // are expected below.
        AssistantEventLogger second(prefs, keys);
        QSignalSpy settledSecond(&second, &AssistantEventLogger::uploadSettled);
        awaitTask(second.log(QStringLiteral("book.opened"), {}));
        QTRY_COMPARE_WITH_TIMEOUT(settledSecond.count(), 1, TestWait::kLimitMs);
        QCOMPARE(second.store().loadRecentEvents(50).size(), 2);
    }

    // The logger goes while an upload waits for the server's answer: the
    // upload ends with it instead of waiting for good on a reply that the
    // logger's network manager deletes.
    void destroyedLoggerEndsUploadsOnTheWire()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LoopbackServer server(0);
        prefs.setString(BackendConfig::kBaseUrlKey, server.baseUrl());
        InMemorySecureKeyStore keys;
        awaitTask(keys.write(QStringLiteral("backend_access_token"), QStringLiteral("t")));
        auto logger = std::make_unique<AssistantEventLogger>(prefs, keys);
        QSignalSpy settled(logger.get(), &AssistantEventLogger::uploadSettled);
        awaitTask(logger->log(QStringLiteral("book.opened"), {}));
        // Once the server has the request, the upload must be waiting for the reply, which is the
        // state this test needs.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, TestWait::kLimitMs);
        QCOMPARE(settled.count(), 0);

        logger.reset();
        // Checked straight after the deletion, without running the event loop: the upload has to
        // settle during the destruction itself.
        QCOMPARE(settled.count(), 1);
    }

    // The logger goes while an upload waits for its token: when the token
    // comes at last, nothing is sent and nothing of the logger is used.
    void uploadWaitingForItsTokenStopsWithTheLogger()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LoopbackServer server;
        prefs.setString(BackendConfig::kBaseUrlKey, server.baseUrl());
        // Declared before the logger and alive until the end of the test, as the suspended read
        // still uses it after the logger is gone.
        GatedKeyStore keys;
        awaitTask(keys.write(QStringLiteral("backend_access_token"), QStringLiteral("t")));
        auto logger = std::make_unique<AssistantEventLogger>(prefs, keys);
        awaitTask(logger->log(QStringLiteral("book.opened"), {}));
        // The upload has reached the key store by the time log() is done, and is held there.
        QCOMPARE(keys.waiting, 1);

        // The order matters: opening the gate first would let the upload go on with a living
        // logger.
        logger.reset();
        keys.gate->complete();
        QTRY_COMPARE(keys.answered, 1);
        // A request that is not sent gives no signal to wait for, so a wrong one gets 100 ms to
        // arrive before the count.
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 0);
    }
};

// Runs the slots with an event loop but without a GUI. The moc include has to follow because
// classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(TestAssistantEventLog)
#include "tst_assistant_event_log.moc"
