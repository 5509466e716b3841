/*
 * Sets up the surroundings a test runs in. The constructor remembers two environment variables,
 * then points them at new folders inside a temporary root, and the destructor puts them back. The
 * path functions join names to that root, or to the fixture and corpus folders fixed at build
 * time.
 */
#include "support/test_env.h"

#include <QDirIterator>

TestEnvironment::TestEnvironment()
{
    // An unset variable and an empty one both read as an empty array, so presence is noted
    // separately. The destructor can then unset what was never there.
    m_hadData = qEnvironmentVariableIsSet("BRINDOVA_DATA_DIR");
    m_hadConfig = qEnvironmentVariableIsSet("BRINDOVA_CONFIG_DIR");
    m_oldData = qgetenv("BRINDOVA_DATA_DIR");
    m_oldConfig = qgetenv("BRINDOVA_CONFIG_DIR");
    QDir(m_root.path()).mkpath(QStringLiteral("documents"));
    QDir(m_root.path()).mkpath(QStringLiteral("config"));
    qputenv("BRINDOVA_DATA_DIR", documentsDir().toUtf8());
    qputenv("BRINDOVA_CONFIG_DIR", configDir().toUtf8());
}

TestEnvironment::~TestEnvironment()
{
    if (m_hadData)
        qputenv("BRINDOVA_DATA_DIR", m_oldData);
    else
        qunsetenv("BRINDOVA_DATA_DIR");
    if (m_hadConfig)
        qputenv("BRINDOVA_CONFIG_DIR", m_oldConfig);
    else
        qunsetenv("BRINDOVA_CONFIG_DIR");
}

QString TestEnvironment::documentsDir() const
{
    return QDir(m_root.path()).filePath(QStringLiteral("documents"));
}

QString TestEnvironment::configDir() const
{
    return QDir(m_root.path()).filePath(QStringLiteral("config"));
}

QString TestEnvironment::preferencesFile() const
{
    return QDir(configDir()).filePath(QStringLiteral("preferences.ini"));
}

QString TestEnvironment::path(const QString &relative) const
{
    return QDir(m_root.path()).filePath(relative);
}

namespace TestPaths {

QString fixturesDir()
{
    return QStringLiteral(BRINDOVA_TEST_FIXTURES_DIR);
}

QString fixture(const QString &name)
{
    return QDir(fixturesDir()).filePath(name);
}

QString corpusDir()
{
    const QString overridden = qEnvironmentVariable("BRINDOVA_CORPUS_DIR");
    // An override set to an empty string counts as none and gives the built-in path.
    return overridden.isEmpty() ? QStringLiteral(BRINDOVA_CORPUS_DIR) : overridden;
}

QStringList corpusBooks()
{
    QDir dir(corpusDir());
    // A missing folder yields an empty list, which is what makes BRINDOVA_REQUIRE_CORPUS skip the
    // test.
    if (!dir.exists())
        return {};
    QStringList books;
    const QStringList names = dir.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        books.append(dir.filePath(name));
    return books;
}

QString corpusBook(const QString &fileName)
{
    return QDir(corpusDir()).filePath(fileName);
}

} // namespace TestPaths
