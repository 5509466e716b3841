#include "providers/app_theme_notifier.h"

#include "storage/preference_store.h"
#include "utils/logger.h"

AppThemeNotifier::AppThemeNotifier(PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
{
    // The INI store answers at once, so the stored style is in place before
    // the first frame and no default-style flash is shown.
    const std::optional<QString> stored
        = m_preferences.getString(QString::fromLatin1(kPreferenceKey));
    if (stored) {
        if (const auto style = AppThemeStyles::fromName(*stored))
            m_state = AppThemeState(*style);
    }
}

void AppThemeNotifier::setStyle(AppThemeStyle style)
{
    if (style == m_state.style())
        return;
    m_state = AppThemeState(style);
    emit changed(m_state);
    const QString name = AppThemeStyles::name(style);
    m_preferences.setString(QString::fromLatin1(kPreferenceKey), name);
    Logger::log(QStringLiteral("[Theme][Change] Switched to: ") + name);
}

void AppThemeNotifier::setStyleByName(const QString &name)
{
    if (const auto style = AppThemeStyles::fromName(name)) {
        setStyle(*style);
        return;
    }
    Logger::log(QStringLiteral("[Theme][Error] Unknown theme name: ") + name);
}
