/*
 * Exercises the static Logger: its log file, its in-memory session list, and its listing of old
 * log files. Since the state belongs to the class and not to an object, it is reset before every
 * slot and once after the last. A slot that wants a file calls Logger::init with the documents
 * folder of its own environment; without that, lines are only kept in memory.
 */
#include "support/test_env.h"
#include "utils/logger.h"

#include <QFile>
#include <QRegularExpression>

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each test slot, so no slot sees the session lines or log file of
    // the one before.
    void init() { Logger::resetForTests(); }
    void cleanupTestCase() { Logger::resetForTests(); }

    void initWritesBannerAndEnvironment()
    {
        TestEnvironment env;
        Logger::init(env.documentsDir());
        Logger::log(QStringLiteral("App Main initialized"));

        const QString file = Logger::currentLogFile();
        QVERIFY(QRegularExpression(QStringLiteral("/logs/log_\\d{8}_\\d{6}\\.txt$"))
                    .match(file)
                    .hasMatch());
        QFile log(file);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The text ends with a line end, and skipping empty parts keeps that from counting as a
        // fifth line. The four are the banner, the environment, the platform and the line logged
        // above.
        const QStringList lines = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        const QString stamp = QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
        // The fraction of the second may have three or six digits.
        QVERIFY(QRegularExpression(stamp + QStringLiteral("=== App Started at \\d{4}-\\d\\d-\\d\\d "
                                                          "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? ===$"))
                    .match(lines[0])
                    .hasMatch());
        QVERIFY(QRegularExpression(stamp + QStringLiteral("\\[System\\]\\[Environment\\] Brand: .+, "
                                                          "Model: .+, OS: .+$"))
                    .match(lines[1])
                    .hasMatch());
        QVERIFY(QRegularExpression(stamp + QStringLiteral("Platform: linux ")).match(lines[2]).hasMatch());
        QVERIFY(lines[3].endsWith(QStringLiteral("] App Main initialized")));
        // Newest first in memory.
        QVERIFY(Logger::sessionLogs().first().endsWith(QStringLiteral("App Main initialized")));
    }

    void sessionListKeepsNewest500()
    {
        for (int i = 1; i <= 501; ++i)
            Logger::log(QStringLiteral("line %1").arg(i));
        const QStringList lines = Logger::sessionLogs();
        QCOMPARE(lines.size(), 500);
        QVERIFY(lines.first().endsWith(QStringLiteral("] line 501")));
        QVERIFY(lines.last().endsWith(QStringLiteral("] line 2")));
    }

    void linesBeforeInitStayInMemory()
    {
        TestEnvironment env;
        Logger::log(QStringLiteral("early"));
        QCOMPARE(Logger::sessionLogs().size(), 1);
        QVERIFY(Logger::currentLogFile().isEmpty());
        // The folder has no logs yet, and the listing is simply empty.
        QVERIFY(Logger::getLogFiles(env.documentsDir()).isEmpty());
    }

    void logFilesNewestFirstOnlyTxt()
    {
        TestEnvironment env;
        QDir dir(env.documentsDir());
        // This makes logs and, inside it, a folder whose name ends in .txt. Only files may be
        // listed, so the folder must not show up, just as notes.log must not.
        QVERIFY(dir.mkpath(QStringLiteral("logs/sub.txt")));
        for (const char *name : {"log_20260101_101010.txt", "log_20261213_171112.txt", "notes.log"}) {
            QFile f(dir.filePath(QStringLiteral("logs/") + QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QList<QFileInfo> files = Logger::getLogFiles(env.documentsDir());
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[0].fileName(), QStringLiteral("log_20261213_171112.txt"));
        QCOMPARE(files[1].fileName(), QStringLiteral("log_20260101_101010.txt"));
    }

    void unwritableFileKeepsMemoryAndConsole()
    {
        TestEnvironment env;
        Logger::init(env.documentsDir());
        const QString file = Logger::currentLogFile();
        // Replace the log file by a folder so appending fails.
        QFile::remove(file);
        // The path can become a folder only once the file is gone, so the removal has to come
        // first.
        QVERIFY(QDir().mkpath(file));
        Logger::log(QStringLiteral("still kept"));
        // A failed write must not cost the line its place in memory.
        QVERIFY(Logger::sessionLogs().first().endsWith(QStringLiteral("still kept")));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
