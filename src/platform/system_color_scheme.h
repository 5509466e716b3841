#pragma once

#include <QDBusMessage>
#include <QObject>

#include <optional>

// Whether the desktop prefers a dark look.
//
// Read from the desktop portal's "org.freedesktop.appearance" "color-scheme"
// setting over the session bus and followed through its SettingChanged
// signal. Without a portal, or when it says "no preference", the window
// colour of the palette the platform gave the application decides: the one
// from before the program first put in the palette of its chosen theme,
// never that theme's own.
class SystemColorScheme : public QObject
{
    Q_OBJECT
public:
    explicit SystemColorScheme(QObject *parent = nullptr);

    bool isDark() const;
    // Starts the portal read; until it answers the palette decides.
    void start();

    // The portal's value: 1 prefer dark, 2 prefer light, anything else none.
    static std::optional<bool> darkFromPortalValue(uint value);
    // Whether the platform's palette is dark (false without a GUI).
    static bool paletteIsDark();
    // Notes the platform's palette once per process; called before the
    // application palette is first replaced by a theme's.
    static void rememberPlatformPalette();

    // Pins the answer (tests, screenshots); none goes back to the portal.
    void setOverride(std::optional<bool> dark);

signals:
    void changed(bool dark);

public slots:
    // Receives the portal's SettingChanged signal (QtDBus needs a slot).
    void onSettingChanged(const QDBusMessage &message);

private:
    void setPortalValue(std::optional<bool> dark);

    std::optional<bool> m_portal;
    std::optional<bool> m_override;
    bool m_started = false;
};
