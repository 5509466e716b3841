/*
 * Keeps the language choice in step with the preference store and works out the language in effect
 * from that choice and the system's list. languageCode() resolves both afresh on each call and
 * localizations() builds on it, so no cached result has to be renewed after a change.
 */
#include "providers/locale_notifier.h"

#include "storage/preference_store.h"

#include <QLocale>

LocaleNotifier::LocaleNotifier(PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
{
    // Any other stored value is left in place and ignored.
    const auto stored = m_preferences.getString(QString::fromLatin1(kPreferenceKey));
    if (stored && AppLocalizations::isSupportedCode(*stored))
        m_chosen = *stored;
}

void LocaleNotifier::setLocale(const std::optional<QString> &languageCode)
{
    const QString key = QString::fromLatin1(kPreferenceKey);
    if (!languageCode) {
        m_preferences.remove(key);
    } else {
        // Refused before anything is written or emitted, so the stored value and m_chosen stay as
        // they were.
        if (!AppLocalizations::isSupportedCode(*languageCode))
            return;
        m_preferences.setString(key, *languageCode);
    }
    m_chosen = languageCode;
    emit changed();
}

QStringList LocaleNotifier::systemLanguages() const
{
    return m_systemLanguages ? *m_systemLanguages : QLocale::system().uiLanguages();
}

void LocaleNotifier::setSystemLanguages(const QStringList &languages)
{
    m_systemLanguages = languages;
    emit changed();
}

QString LocaleNotifier::languageCode() const
{
    return resolveInterfaceLanguage(m_chosen, systemLanguages());
}

const AppLocalizations &LocaleNotifier::localizations() const
{
    return lookupAppLocalizations(QStringView(languageCode()));
}
