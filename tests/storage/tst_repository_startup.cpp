/*
 * Runs the app's standard start-up on a fresh environment and on one whose database cannot be
 * opened. Results are judged from the session log, from a second connection to the database file
 * and from the container that start-up returns. A failing database must be logged without stopping
 * the start, and show up again as an error when the repository is used.
 */
#include "app/app_container.h"
#include "app/bootstrap.h"
#include "storage/sqlite_query.h"
#include "storage/sqlite_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QtTest/QtTest>

namespace {

AppContainer::Options optionsFor(const TestEnvironment &env)
{
    AppContainer::Options options;
    options.documentsDir = env.documentsDir();
    options.preferencesFile = env.preferencesFile();
    return options;
}

// Searches the log lines of the whole session. That works only because init clears them before
// each test.
bool logged(const QString &text)
{
    for (const QString &line : Logger::sessionLogs()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

} // namespace

class TestRepositoryStartup : public QObject
{
    Q_OBJECT
private slots:
    void init() { Logger::resetForTests(); }
    void firstStartCreatesCollectionsAndColourTags();
    void brokenDatabaseIsLoggedAndStartUpGoesOn();
};

void TestRepositoryStartup::firstStartCreatesCollectionsAndColourTags()
{
    TestEnvironment env;
    awaitTask(bootstrapApp(StartupSteps::standard(), optionsFor(env)));
    QVERIFY(logged(QStringLiteral("[System][Repository] Initialization success")));
    QVERIFY(logged(QStringLiteral("[System][Tags] Built-in tags initialized")));

    // Opened after start-up has finished, so the tables seen below were made by start-up or by
    // this open, and the tags by start-up's seeding.
    SqliteStore raw;
    raw.open(env.documentsDir());
    QStringList tables;
    {
        SqlQuery q(
            raw.database(),
            QStringLiteral(
                "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE ? ORDER BY name"));
        // Values are bound in the order of the question marks. The pattern leaves out SQLite's own
        // tables.
        q.bind(QStringLiteral("table")).bind(QStringLiteral("sqlite_%")).exec();
        while (q.next())
            tables << q.text(0);
    }
    for (const QString &collection :
         {QStringLiteral("Book"), QStringLiteral("Note"), QStringLiteral("Tag"),
          QStringLiteral("ScanWatchFolder"), QStringLiteral("ScanImportRecord"),
          QStringLiteral("ChatMessageRecord")})
        QVERIFY2(tables.contains(collection), qPrintable(tables.join(u',')));
    // The seven colour tags.
    QCOMPARE(raw.getAllTags().size(), 7);
    {
        SqlQuery q(raw.database(), QStringLiteral("PRAGMA journal_mode"));
        q.exec();
        QVERIFY(q.next());
        QCOMPARE(q.text(0), QStringLiteral("wal"));
    }

    // A second start adds nothing.
    awaitTask(bootstrapApp(StartupSteps::standard(), optionsFor(env)));
    QCOMPARE(raw.getAllTags().size(), 7);
}

void TestRepositoryStartup::brokenDatabaseIsLoggedAndStartUpGoesOn()
{
    TestEnvironment env;
    QVERIFY(
        QDir(env.documentsDir()).mkpath(QStringLiteral("default.sqlite"))); // a folder in its place
    BootstrapResult started = awaitTask(bootstrapApp(StartupSteps::standard(), optionsFor(env)));
    // A reference into the result, so "started" has to stay alive while the container is used.
    AppContainer &container = *started.container;
    QVERIFY(logged(QStringLiteral("[System][Repository] Initialization failed: ")));
    QVERIFY(logged(QStringLiteral("[System][Tags] Built-in tags initialization failed: ")));
    // The container is usable although the database is not: the call ends in an error instead of a
    // crash.
    QVERIFY(!awaitError(container.repository().getAllBooks()).isEmpty());
}

QTEST_GUILESS_MAIN(TestRepositoryStartup)
#include "tst_repository_startup.moc"
