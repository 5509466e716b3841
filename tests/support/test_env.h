#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QtTest/QtTest>

// A fresh documents folder and preferences file for one test, also exported
// as BRINDOVA_DATA_DIR / BRINDOVA_CONFIG_DIR so code that asks AppPaths sees
// them. Restores the previous environment when it goes away.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment &) = delete;
    TestEnvironment &operator=(const TestEnvironment &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString documentsDir() const;
    QString configDir() const;
    QString preferencesFile() const;
    QString path(const QString &relative) const;

private:
    QTemporaryDir m_root;
    QByteArray m_oldData;
    QByteArray m_oldConfig;
    bool m_hadData = false;
    bool m_hadConfig = false;
};

// Folders beside the checkout; tests that need them QSKIP when absent.
namespace TestPaths {
QString fixturesDir();
QString fixture(const QString &name);
QString corpusDir();
// Every .epub of the shared sample corpus, sorted; empty when it is absent.
QStringList corpusBooks();
QString corpusBook(const QString &fileName);
} // namespace TestPaths

#define BRINDOVA_REQUIRE_CORPUS()                                                         \
    do {                                                                                 \
        if (TestPaths::corpusBooks().isEmpty())                                          \
            QSKIP("The shared sample books are not beside this checkout");               \
    } while (false)
