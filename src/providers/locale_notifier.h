#pragma once

#include "l10n/app_localizations.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class PreferenceStore;

// The shared language choice: "zh", "en", or none to follow the system.
// `localizations()` is the bundle in effect (AppLocalizations.of for screens).
class LocaleNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr auto kPreferenceKey = "app_locale";

    explicit LocaleNotifier(PreferenceStore &preferences, QObject *parent = nullptr);

    std::optional<QString> value() const { return m_chosen; }

    // Stores the choice first (none removes the key), then switches. A code
    // other than "zh" or "en" is refused.
    void setLocale(const std::optional<QString> &languageCode);

    // The system's preferred languages, most wanted first (QLocale's
    // uiLanguages unless replaced, which tests do).
    QStringList systemLanguages() const;
    void setSystemLanguages(const QStringList &languages);

    // "zh" or "en": the choice, else the system's first Chinese or English,
    // else Chinese.
    QString languageCode() const;
    const AppLocalizations &localizations() const;

signals:
    // The language in effect may have changed.
    void changed();

private:
    PreferenceStore &m_preferences;
    std::optional<QString> m_chosen;
    std::optional<QStringList> m_systemLanguages;
};
