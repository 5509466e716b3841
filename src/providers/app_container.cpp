/*
 * Owns the preference store and the repository, using the AppPaths locations where an option is
 * empty. The constructor creates the documents folder, so it is there before repository() first
 * builds the store on it.
 */
#include "providers/app_container.h"

#include "platform/app_paths.h"
#include "repositories/sqlite_repository.h"

#include <QDir>

AppContainer::AppContainer(QObject *parent)
    : AppContainer(Options{}, parent)
{
}

AppContainer::AppContainer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_documentsDir(options.documentsDir.isEmpty() ? AppPaths::documentsDir()
                                                    : options.documentsDir)
    , m_preferences(std::make_unique<PreferenceStore>(
          options.preferencesFile.isEmpty() ? AppPaths::preferencesFile()
                                            : options.preferencesFile))
{
    QDir().mkpath(m_documentsDir);
}

AppContainer::~AppContainer() = default;

DataRepository &AppContainer::repository()
{
    // Built on the first call; later calls return the same instance.
    if (!m_repository)
        m_repository = std::make_unique<SqliteRepository>(m_documentsDir);
    return *m_repository;
}

void AppContainer::notifyLibraryDataImported()
{
    m_booksRefresh.notifyChanged();
    m_notesRefresh.notifyChanged();
    m_assistantHomeRefresh.notifyChanged();
}
