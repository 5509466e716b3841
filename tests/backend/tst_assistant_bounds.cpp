// The bounds on a model's answer in the real service, with a model on
// loopback that never stops writing: the answer asked for with a bounded
// "max_tokens", ended past its bound in bytes with the stream's "error"
// event, and a reader who asks and never reads ended before what waits for
// him grows, the service's memory bounded throughout.
#include "backend_test_base.h"

#include "support/scripted_chat_server.h"
#include "support/test_wait.h"

#include <QJsonDocument>
#include <QNetworkReply>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// A chat stream read as it comes, never more than kMostBytes of it: an
// answer without end stops being read there.
struct ReadStream
{
    static constexpr qsizetype kMostBytes = 8 * 1024 * 1024;
    int status = 0;
    QByteArray body;
    bool finished = false;

    QList<QJsonObject> events() const
    {
        QList<QJsonObject> list;
        for (const QByteArray &line : body.split('\n')) {
            if (line.startsWith("data: "))
                list << QJsonDocument::fromJson(line.mid(6)).object();
        }
        return list;
    }
    // The text of the events of `type`, joined.
    QString text(const QString &type) const
    {
        QString text;
        for (const QJsonObject &event : events()) {
            if (event.value(QStringLiteral("type")).toString() == type)
                text += event.value(QStringLiteral("delta")).toString();
        }
        return text;
    }
    QString lastType() const
    {
        const QList<QJsonObject> list = events();
        return list.isEmpty() ? QString()
                              : list.last().value(QStringLiteral("type")).toString();
    }
};

// A connection that asks and then never reads, with a small receive buffer
// so that little of the answer can hide in the system's buffers.
class SilentReader
{
public:
    SilentReader(quint16 port, const QByteArray &request)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address)
                == 0
            && ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
                == request.size();
    }
    ~SilentReader() { ::close(m_fd); }
    SilentReader(const SilentReader &) = delete;
    SilentReader &operator=(const SilentReader &) = delete;
    bool connected() const { return m_connected; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

} // namespace

class TestBackendAssistantBounds : public BackendTestBase
{
    Q_OBJECT
private slots:
    // The bounds do not depend on the database: SQLite alone.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void cleanup() { m_service.reset(); }

    void endlessAnswerEndsAtItsBound_data();
    void endlessAnswerEndsAtItsBound();
    void unreadStreamsEndAndGiveTheirMemoryBack();

private:
    QMap<QString, QString> modelConfig(const ScriptedChatServer &model, int maxTokens)
    {
        return {{QStringLiteral("model_base_url"), model.baseUrl()},
                {QStringLiteral("model_name"), QStringLiteral("reader-model")},
                {QStringLiteral("model_api_key"), QStringLiteral("sk-bounds")},
                {QStringLiteral("model_max_tokens"), QString::number(maxTokens)},
                {QStringLiteral("chat_messages_per_account_per_hour"), QStringLiteral("1000")}};
    }

    static QByteArray question()
    {
        return QJsonDocument(QJsonObject {{QStringLiteral("message"), QStringLiteral("讲讲")},
                                          {QStringLiteral("scene"), QStringLiteral("home")}})
            .toJson(QJsonDocument::Compact);
    }

    ReadStream readChat(const QString &token)
    {
        QNetworkRequest request {QUrl(url(QStringLiteral("/assistant/chat/stream")))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = m_network.post(request, question());
        ReadStream stream;
        connect(reply, &QNetworkReply::readyRead, reply, [&stream, reply] {
            stream.body += reply->readAll();
            if (stream.body.size() > ReadStream::kMostBytes)
                reply->abort();
        });
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(TestWait::kLimitMs, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        stream.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        stream.finished = reply->isFinished() && stream.body.size() <= ReadStream::kMostBytes;
        reply->deleteLater();
        return stream;
    }

    QByteArray rawChat(const QString &token) const
    {
        const QByteArray body = question();
        return "POST /brindova/api/v1/assistant/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nAuthorization: Bearer "
            + token.toUtf8() + "\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }
};

void TestBackendAssistantBounds::endlessAnswerEndsAtItsBound_data()
{
    QTest::addColumn<bool>("reasoning");
    QTest::newRow("text") << false;
    QTest::newRow("reasoning") << true;
}

void TestBackendAssistantBounds::endlessAnswerEndsAtItsBound()
{
    QFETCH(bool, reasoning);
    ScriptedChatServer model;
    // 1,000 tokens: the answer ends past 32,000 bytes of text and reasoning.
    START_SERVICE(modelConfig(model, 1000));
    const QString token
        = signUpPhone(QStringLiteral("13900000101")).value(QStringLiteral("access_token")).toString();
    const QString piece = QStringLiteral("无尽的文字。");
    ScriptedChatServer::Reply endless = ScriptedChatServer::events(
        {ScriptedChatServer::delta(reasoning ? QString() : piece, reasoning ? piece : QString())},
        false, 0);
    endless.ending = ScriptedChatServer::Ending::Endless;
    model.enqueue(endless);

    const ReadStream stream = readChat(token);
    QCOMPARE(stream.status, 200);
    QVERIFY2(stream.finished, "the answer did not end");
    QCOMPARE(stream.lastType(), QStringLiteral("error"));
    const qsizetype relayed
        = stream.text(reasoning ? QStringLiteral("reasoning_delta") : QStringLiteral("delta"))
              .toUtf8()
              .size();
    QVERIFY2(relayed <= 32000 && relayed > 32000 - 2 * piece.toUtf8().size(),
             qPrintable(QString::number(relayed)));
    // The model was asked for no more than that, and its call ended.
    QCOMPARE(model.requests().size(), 1);
    QCOMPARE(model.requests().first().json().value(u"max_tokens").toInteger(), 1000);
    QVERIFY2(model.shapeProblems().isEmpty(), qPrintable(model.shapeProblems().join(u'\n')));
    QTRY_COMPARE(model.openConnections(), 0);
    QTRY_VERIFY(m_service->log().contains(QLatin1String("passed 32000 bytes")));
    // An answer cut short is not kept.
    QCOMPARE(m_service->query(QStringLiteral("SELECT role FROM assistant_messages")),
             (QVariantList {QStringLiteral("user")}));
}

void TestBackendAssistantBounds::unreadStreamsEndAndGiveTheirMemoryBack()
{
    ScriptedChatServer model;
    ScriptedChatServer::Reply endless = ScriptedChatServer::events(
        {ScriptedChatServer::delta(QString(200, QChar(0x6587)))}, false, 0);
    endless.ending = ScriptedChatServer::Ending::Endless;
    model.setFallback(endless);
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    // The sanitizer's allocator holds freed memory back for reuse checks:
    // kept small here, the process's size is what it really keeps.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    m_service->setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
                                   asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    // The largest answer allowed (4 MiB): the readers, not the answer's
    // bound, end these streams.
    QVERIFY2(m_service->start(modelConfig(model, 131072), {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const QString token
        = signUpPhone(QStringLiteral("13900000102")).value(QStringLiteral("access_token")).toString();
    const qint64 before = m_service->residentKiB();
    QVERIFY(before > 0);

    // Readers who ask and never read: each stream ends, logged, before
    // much waits for its reader, and the model calls end with them.
    constexpr int kReaders = 4;
    constexpr qint64 kGrowthKiB = 64 * 1024;
    std::vector<std::unique_ptr<SilentReader>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<SilentReader>(m_service->port(), rawChat(token)));
        QVERIFY(readers.back()->connected());
    }
    const auto ended = [this] {
        return m_service->log().count(QLatin1String("bytes of the stream wait unread"));
    };
    // Waits for the streams to end, or for the service to grow well past
    // what they may hold.
    QTRY_VERIFY(ended() == kReaders || m_service->residentKiB() - before > 4 * kGrowthKiB);
    qInfo("resident: %lld KiB before, %lld KiB once %d unread streams ended", before,
          m_service->residentKiB(), int(ended()));
    QCOMPARE(ended(), kReaders);
    QVERIFY(m_service->log().contains(
        QLatin1String("/assistant/chat/stream ended: its reader at 127.0.0.1 let more than")));
    QTRY_COMPARE(model.openConnections(), 0);
    const qint64 after = m_service->residentKiB();
    QVERIFY2(after - before < kGrowthKiB,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
    QCOMPARE(model.requests().size(), kReaders);
    QCOMPARE(m_service->query(QStringLiteral("SELECT role FROM assistant_messages")).size(),
             kReaders);

    // A reader who reads gets the answer up to its bound, then its error
    // event, and the service stays as small.
    const ReadStream read = readChat(token);
    QVERIFY2(read.finished, "the answer did not end");
    QCOMPARE(read.lastType(), QStringLiteral("error"));
    QVERIFY(read.text(QStringLiteral("delta")).toUtf8().size() <= 131072 * 32);
    QVERIFY2(m_service->residentKiB() - before < kGrowthKiB,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB")
                            .arg(before)
                            .arg(m_service->residentKiB())));
}

QTEST_GUILESS_MAIN(TestBackendAssistantBounds)
#include "tst_assistant_bounds.moc"
