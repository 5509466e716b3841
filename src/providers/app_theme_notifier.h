#pragma once

#include "theme/app_theme.h"

#include <QObject>

class PreferenceStore;

// The shared theme state. Starts as cleanMinimal and takes the stored
// "app_theme_style" when it names one of the four styles.
class AppThemeNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr auto kPreferenceKey = "app_theme_style";

    explicit AppThemeNotifier(PreferenceStore &preferences, QObject *parent = nullptr);

    AppThemeState value() const { return m_state; }

    // Switches at once (views follow the changed signal), then stores the
    // choice and logs it. The current style again does nothing.
    void setStyle(AppThemeStyle style);
    // Matches the value name exactly; an unknown name is only logged.
    void setStyleByName(const QString &name);

signals:
    void changed(const AppThemeState &state);

private:
    PreferenceStore &m_preferences;
    AppThemeState m_state;
};
