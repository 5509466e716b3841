/*
 * Stores typed preferences in an INI file through QSettings. Each setter turns its value into
 * prefixed text and hands it to store, which writes it, syncs and announces the key. The getters
 * share typedPayload, which yields nothing for a missing key or a value of another type, so
 * callers supply their own defaults.
 */
#include "storage/preference_store.h"

#include "utils/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

// Values are kept with a one-letter type prefix ("s:", "b:", "d:", "i:") so a
// read can tell a stored "true" text from a boolean, as the callers expect.
namespace {

// Reading, writing and removing must all go through here, or they would miss each other's entries.
// For example "ui/theme" becomes "ui%2Ftheme".
QString settingsKey(const QString &key)
{
    // QSettings treats '/' as a group separator and is picky about some
    // characters in INI keys; percent-encode everything but a safe set.
    return QString::fromLatin1(QUrl::toPercentEncoding(key, QByteArrayLiteral("_-.")));
}

} // namespace

PreferenceStore::PreferenceStore(QObject *parent)
    : PreferenceStore(AppPaths::preferencesFile(), parent)
{
}

PreferenceStore::PreferenceStore(const QString &iniPath, QObject *parent)
    : QObject(parent)
{
    // The folder has to exist before the settings file can be written into it.
    QDir().mkpath(QFileInfo(iniPath).absolutePath());
    m_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

PreferenceStore::~PreferenceStore()
{
    m_settings->sync();
}

bool PreferenceStore::contains(const QString &key) const
{
    return m_settings->contains(settingsKey(key));
}

// Exactly "s:" passes the length check and gives an empty text, which stays distinct from none.
// "i:5" asked for as 's' gives none.
static std::optional<QString> typedPayload(const QSettings &settings, const QString &key, QChar type)
{
    const QVariant raw = settings.value(settingsKey(key));
    if (!raw.isValid())
        return std::nullopt;
    const QString text = raw.toString();
    if (text.size() < 2 || text.at(0) != type || text.at(1) != QLatin1Char(':'))
        return std::nullopt;
    return text.mid(2);
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    return typedPayload(*m_settings, key, QLatin1Char('s'));
}

std::optional<bool> PreferenceStore::getBool(const QString &key) const
{
    const auto payload = typedPayload(*m_settings, key, QLatin1Char('b'));
    if (!payload)
        return std::nullopt;
    // Any payload other than "1" reads as false.
    return *payload == QLatin1String("1");
}

std::optional<double> PreferenceStore::getDouble(const QString &key) const
{
    const auto payload = typedPayload(*m_settings, key, QLatin1Char('d'));
    if (!payload)
        return std::nullopt;
    bool ok = false;
    const double value = payload->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

std::optional<qint64> PreferenceStore::getInt(const QString &key) const
{
    const auto payload = typedPayload(*m_settings, key, QLatin1Char('i'));
    if (!payload)
        return std::nullopt;
    bool ok = false;
    const qint64 value = payload->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Syncs before the signal, so a receiver finds the new value already written out. The signal
// carries the plain key and is sent even when the value is unchanged.
void PreferenceStore::store(const QString &key, const QVariant &value)
{
    m_settings->setValue(settingsKey(key), value);
    m_settings->sync();
    emit valueChanged(key);
}

void PreferenceStore::setString(const QString &key, const QString &value)
{
    store(key, QStringLiteral("s:") + value);
}

void PreferenceStore::setBool(const QString &key, bool value)
{
    store(key, value ? QStringLiteral("b:1") : QStringLiteral("b:0"));
}

void PreferenceStore::setDouble(const QString &key, double value)
{
    // 17 significant digits bring back the same double: 0.1 is stored as "d:0.10000000000000001".
    store(key, QStringLiteral("d:") + QString::number(value, 'g', 17));
}

void PreferenceStore::setInt(const QString &key, qint64 value)
{
    store(key, QStringLiteral("i:") + QString::number(value));
}

// Announces the key even when it was not stored.
void PreferenceStore::remove(const QString &key)
{
    m_settings->remove(settingsKey(key));
    m_settings->sync();
    emit valueChanged(key);
}

QString PreferenceStore::filePath() const
{
    return m_settings->fileName();
}
