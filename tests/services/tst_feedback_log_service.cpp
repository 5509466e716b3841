/*
 * Checks FeedbackLogService: how it masks private text, cuts logs to their tail, keeps an
 * anonymous id, describes the host and builds the attachments of a feedback report. Tests that
 * need files make a TestEnvironment first and take their preference, document and log paths from
 * it. The preview tests go through masking and the tail limit again, so a change to either can
 * fail them as well as the direct tests. Results that arrive as tasks are waited for with
 * awaitTask. The Logger is state shared by the whole process, so the test that uses it resets it
 * before it starts.
 */
#include "platform/host_info.h"
#include "services/feedback_log_service.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest/QtTest>

// Qt Test runs each private slot as a test. A slot named like another plus "_data" is not a test
// itself: it fills the rows, and the test then runs once for each row.
class TestFeedbackLogService : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives an input and the exact text expected back. Rows whose two texts are equal fix
    // where a rule must not apply.
    void masking_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mobile number") << "call 13812345678 now"
                                       << "call 138****5678 now";
        // The number fills the whole text, so the rule must accept the start and end of the text
        // as its borders, not only other characters.
        QTest::newRow("number at line ends") << "13812345678"
                                             << "138****5678";
        // The first eleven digits alone would look like a mobile number; the twelfth digit after
        // them must prevent the match.
        QTest::newRow("twelve digits stay") << "138123456789"
                                            << "138123456789";
        // Here the last eleven digits, 13812345678, would match by themselves; the 9 in front must
        // prevent it.
        QTest::newRow("digit before stays") << "913812345678"
                                            << "913812345678";
        QTest::newRow("not starting with 1") << "23812345678"
                                             << "23812345678";
        // The credential holds dots, dashes, underscores and the signs ~ + / =. If the rule
        // stopped at one of them, the rest of the credential would stay readable.
        QTest::newRow("bearer credential") << "sent Bearer abc.DEF-123_~+/="
                                           << "sent Bearer ***";
        // The word is matched in any case, and both its spelling and the three spaces after it are
        // kept.
        QTest::newRow("bearer any case") << "bearer   xyz"
                                         << "bearer   ***";
        // Two rules act here. The bearer rule has to run first and gives "Authorization: Bearer
        // ***"; the key rule then takes "Bearer" as the value. In the other order "Bearer" would
        // be gone and abc123 would remain.
        QTest::newRow("authorization header") << "Authorization: Bearer abc123"
                                              << "Authorization: *** ***";
        // The value ends before the comma, which stays in the text.
        QTest::newRow("token pair") << "token=s3cr3t, next"
                                    << "token=***, next";
        // Spaces around the colon are kept, and a closing brace ends the value.
        QTest::newRow("password colon") << "Password : hunter2}"
                                        << "Password : ***}";
        // The key only has to end in a known word, so the prefix "debug_" does not hide it.
        QTest::newRow("key ending in code") << "debug_code=123456 ok"
                                            << "debug_code=*** ok";
        QTest::newRow("quoted json key not matched") << "{\"token\": \"abc\"}"
                                                     << "{\"token\": \"abc\"}";
        // The closing bracket ends the value; taking it too would damage bracketed log tags.
        QTest::newRow("value up to bracket") << "[code=42]"
                                             << "[code=***]";
        // Only the folder name after /Users/ is replaced, so the rest of the path still helps to
        // find a problem.
        QTest::newRow("mac home folder") << "/Users/alice/Books/a.epub"
                                         << "/Users/<user>/Books/a.epub";
        QTest::newRow("linux home folder") << "open /home/bob/书/a.epub"
                                           << "open /home/<user>/书/a.epub";
        // No slash follows the name, so the end of the text must end it as well.
        QTest::newRow("home folder alone") << "cwd=/home/carol"
                                           << "cwd=/home/<user>";
        // The number is also the value of a secret key. Even if the phone rule has already made it
        // 139****1111, the key rule must replace all of it, leaving no digits.
        QTest::newRow("phone before secret rule") << "code: 13900001111"
                                                  << "code: ***";
        QTest::newRow("nothing to mask") << "[Library][Import] done"
                                         << "[Library][Import] done";
    }

    void masking()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(FeedbackLogService::sanitizeLogText(input), expected);
    }

    void tailKeepsLastLines()
    {
        QStringList lines;
        for (int i = 0; i < 700; ++i)
            lines << QString::number(i);
        const QStringList tail = FeedbackLogService::tailLines(lines);
        QCOMPARE(tail.size(), 500);
        QCOMPARE(tail.first(), QStringLiteral("200"));
        QCOMPARE(tail.last(), QStringLiteral("699"));
        // Exactly 500 lines are at the limit and lose nothing.
        QCOMPARE(FeedbackLogService::tailLines(lines.mid(0, 500)).size(), 500);
        QCOMPARE(FeedbackLogService::tailLines({}), QStringList());
    }

    void anonymousId()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        // The store holds no id yet, so this call creates one and saves it; the checks below
        // compare later reads with it.
        const QString id = FeedbackLogService::loadAnonymousId(prefs);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-z]+-[0-9a-z]+$")).match(id).hasMatch(),
                 qPrintable(id));
        // The first part is the time in microseconds, in base 36.
        bool ok = false;
        const qint64 micros = id.section(QLatin1Char('-'), 0, 0).toLongLong(&ok, 36);
        QVERIFY(ok);
        // Dividing by 1000 turns microseconds into milliseconds. The id may differ from the clock
        // by up to a minute, so a slow run does not fail.
        QVERIFY(qAbs(micros / 1000 - QDateTime::currentMSecsSinceEpoch()) < 60000);
        // The second part has to fit in 32 bits. The conversion stands left of &&, so ok is
        // already set when it is read.
        QVERIFY(id.section(QLatin1Char('-'), 1).toULongLong(&ok, 36) <= 0xFFFFFFFFull && ok);
        QCOMPARE(FeedbackLogService::loadAnonymousId(prefs), id);
        QCOMPARE(prefs.getString(QStringLiteral("feedback_anonymous_id_v1")), std::optional(id));

        // A stored id of blanks counts as present; an empty one does not.
        prefs.setString(QStringLiteral("feedback_anonymous_id_v1"), QStringLiteral("  "));
        QCOMPARE(FeedbackLogService::loadAnonymousId(prefs), QStringLiteral("  "));
        // With an empty value stored, the next load has to make a new id. QString compares null
        // and empty as equal, so the check below refuses both.
        prefs.setString(QStringLiteral("feedback_anonymous_id_v1"), QString());
        QVERIFY(FeedbackLogService::loadAnonymousId(prefs) != QString());
    }

    void environment()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        const FeedbackEnvironmentSnapshot snapshot
            = awaitTask(FeedbackLogService::loadEnvironment(prefs));
        QCOMPARE(snapshot.appVersion, QStringLiteral(BRINDOVA_VERSION));
        QVERIFY(!snapshot.buildNumber.isEmpty());
        // This expectation ties the test to a Linux host.
        QCOMPARE(snapshot.platform, QStringLiteral("Linux"));
        QVERIFY(!snapshot.deviceModel.isEmpty());
        QCOMPARE(snapshot.osVersion, HostInfo::osRelease());
        // Loading the environment has already created and saved the id, so reading it again from
        // the same store gives the same one.
        QCOMPARE(snapshot.anonymousId, FeedbackLogService::loadAnonymousId(prefs));
        QCOMPARE(HostInfo::versionLine(), snapshot.appVersion + "+" + snapshot.buildNumber);
    }

    void previewOfSessionAndFile()
    {
        TestEnvironment env;
        const QString file = env.path(QStringLiteral("log_20260101_120000.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray text;
        for (int i = 0; i < 600; ++i)
            text += "line " + QByteArray::number(i)
                + (i % 3 == 0       ? "\r\n"
                       : i % 3 == 1 ? "\r"
                                    : "\n");
        text += "token=abc\n";
        out.write(text);
        // Closing writes out the buffered text before the service opens the same file.
        out.close();

        // The logger keeps its lines newest first.
        const QStringList session = {QStringLiteral("[12:00:02] phone 13812345678"),
                                     QStringLiteral("[12:00:01] started")};
        const FeedbackLogPreview preview = FeedbackLogService::buildLogPreview(session, file);
        QCOMPARE(preview.attachments.size(), 2);
        const FeedbackAttachmentDraft &first = preview.attachments.at(0);
        QCOMPARE(first.type, QStringLiteral("log"));
        QCOMPARE(first.fileName, QStringLiteral("session-log.txt"));
        // The session lines come out oldest first, the reverse of the input, and masked.
        QCOMPARE(first.content, QStringLiteral("[12:00:01] started\n[12:00:02] phone 138****5678"));
        // The size counts the UTF-8 bytes of the masked content, not of the original lines.
        QCOMPARE(first.sizeBytes, first.content.toUtf8().size());
        const FeedbackAttachmentDraft &second = preview.attachments.at(1);
        QCOMPARE(second.fileName, QStringLiteral("log_20260101_120000.txt"));
        const QStringList lines = second.content.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 500);
        QCOMPARE(lines.first(), QStringLiteral("line 101"));
        // The newline that ends the file must not count as one more, empty line, or this would be
        // an empty string.
        QCOMPARE(lines.last(), QStringLiteral("token=***"));
        QCOMPARE(preview.totalBytes, first.sizeBytes + second.sizeBytes);
    }

    void previewWithNothing()
    {
        // Neither session lines nor a file path is given, so no attachment is made, not even an
        // empty one.
        const FeedbackLogPreview preview = FeedbackLogService::buildLogPreview({}, QString());
        QVERIFY(preview.attachments.isEmpty());
        QCOMPARE(preview.totalBytes, 0);
    }

    // This launch's file holds the lines of the session log: it is not
    // attached a second time; the newest file of an earlier launch is.
    void defaultPreviewUsesTheLogger()
    {
        TestEnvironment env;
        Logger::resetForTests();
        // The logger is pointed at the folder of this test, so the environment has to exist before
        // this call.
        Logger::init(env.documentsDir());
        Logger::log(QStringLiteral("[Test] reading /home/dave/x.epub"));
        FeedbackLogPreview preview = awaitTask(FeedbackLogService::buildDefaultLogPreview());
        QCOMPARE(preview.attachments.size(), 1);
        QCOMPARE(preview.attachments.at(0).fileName, QStringLiteral("session-log.txt"));
        QVERIFY(preview.attachments.at(0).content.contains(QStringLiteral("/home/<user>/x.epub")));

        // The file goes into the logger's own folder, with a date in its name that is older than
        // the current one.
        QFile earlier(QFileInfo(Logger::currentLogFile()).dir().filePath("log_20000101_000000.txt"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("[09:00:00] the launch before\n");
        earlier.close();
        preview = awaitTask(FeedbackLogService::buildDefaultLogPreview());
        QCOMPARE(preview.attachments.size(), 2);
        QCOMPARE(preview.attachments.at(1).fileName, QStringLiteral("log_20000101_000000.txt"));
        QCOMPARE(preview.attachments.at(1).content, QStringLiteral("[09:00:00] the launch before"));

        // Without session lines this launch's file is the newest and is sent.
        const QString own = Logger::currentLogFile();
        // The reset removes the session lines but leaves the file on disk, so its content can
        // still be sent. The path was read before the reset, while the logger still had it.
        Logger::resetForTests();
        preview = awaitTask(FeedbackLogService::buildDefaultLogPreview());
        QCOMPARE(preview.attachments.size(), 1);
        QCOMPARE(preview.attachments.at(0).fileName, QFileInfo(own).fileName());
        QVERIFY(preview.attachments.at(0).content.contains(QStringLiteral("/home/<user>/x.epub")));
    }

    // The unit changes at 1024 bytes and at 1048576 bytes; from kilobytes on, one decimal is
    // shown, as in 1536 / 1024 = 1.5.
    void sizeTexts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << qint64(1023) << "1023 B";
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("kilobytes") << qint64(1536) << "1.5 KB";
        QTest::newRow("one megabyte") << qint64(1048576) << "1.0 MB";
        // The unit is chosen before rounding: 1048575 is below a megabyte, and 1048575 / 1024 =
        // 1023.999 is then shown as 1024.0.
        QTest::newRow("just under a megabyte") << qint64(1048575) << "1024.0 KB";
    }

    void sizeTexts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatFeedbackBytes(bytes), text);
    }
};

// This main creates an application object without a GUI. The moc file is included below because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestFeedbackLogService)
#include "tst_feedback_log_service.moc"
