/*
 * Answers whether the desktop is dark from three sources in a fixed order: the pinned override,
 * the portal's value, then the platform's palette. start() subscribes to the portal's change
 * signal and asks for the current value without blocking; the reply and later signals both go
 * through unwrap and darkFromPortalValue into setPortalValue. `changed` goes out only when the
 * combined answer flips, so a source hidden behind a stronger one changes silently.
 */
#include "platform/system_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Settings.Read wraps the value in one variant more than ReadOne does.
QVariant unwrap(QVariant value)
{
    // Peels layer after layer, so a value wrapped once, twice or not at all comes out the same.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

} // namespace

SystemColorScheme::SystemColorScheme(QObject *parent)
    : QObject(parent)
{
}

std::optional<bool> SystemColorScheme::darkFromPortalValue(uint value)
{
    if (value == 1)
        return true;
    if (value == 2)
        return false;
    return std::nullopt;
}

namespace {

// Whether the palette the platform gave the application is dark, noted
// before the program set a palette of its own.
std::optional<bool> g_platformPaletteDark;

} // namespace

void SystemColorScheme::rememberPlatformPalette()
{
    // Without a GUI application nothing is noted, so a later call can still do it.
    if (g_platformPaletteDark || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255: a window colour of #202020 gives 32 and counts as dark, white
    // gives 255 and does not.
    g_platformPaletteDark = window.lightness() < 128;
}

bool SystemColorScheme::paletteIsDark()
{
    rememberPlatformPalette();
    return g_platformPaletteDark.value_or(false);
}

bool SystemColorScheme::isDark() const
{
    if (m_override)
        return *m_override;
    if (m_portal)
        return *m_portal;
    return paletteIsDark();
}

void SystemColorScheme::setOverride(std::optional<bool> dark)
{
    const bool before = isDark();
    m_override = dark;
    if (isDark() != before)
        emit changed(isDark());
}

void SystemColorScheme::setPortalValue(std::optional<bool> dark)
{
    // Under an override of true, a portal value of false is stored but emits nothing; it shows
    // once the override is lifted.
    const bool before = isDark();
    m_portal = dark;
    if (isDark() != before)
        emit changed(isDark());
}

void SystemColorScheme::start()
{
    if (m_started)
        return;
    // Set before the bus is checked, so a failed connection is not tried again.
    m_started = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Subscribed before the read, so a change made while the read is under way is not missed.
    if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface,
                     QStringLiteral("SettingChanged"), this,
                     SLOT(onSettingChanged(QDBusMessage)))) {
        qWarning("SystemColorScheme: cannot follow the portal's setting changes");
    }

    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    call << kAppearance << kColorScheme;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QVariant> reply = *w;
        if (reply.isError())
            return; // no portal: the palette decides
        bool ok = false;
        const uint value = unwrap(reply.value()).toUInt(&ok);
        if (ok)
            setPortalValue(darkFromPortalValue(value));
    });
}

void SystemColorScheme::onSettingChanged(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 3)
        return;
    const QString group = args.at(0).toString();
    const QString key = args.at(1).toString();
    const QVariant value = args.at(2);
    if (group != kAppearance || key != kColorScheme)
        return;
    bool ok = false;
    const uint scheme = unwrap(value).toUInt(&ok);
    // A value that is not a number leaves the last known preference in place.
    if (ok)
        setPortalValue(darkFromPortalValue(scheme));
}
