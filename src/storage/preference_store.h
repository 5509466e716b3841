#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

// The key-value preference store: strings, booleans and doubles in an INI
// file. Keys are stored as given; nothing secret belongs here.
class PreferenceStore : public QObject
{
    Q_OBJECT
public:
    // Uses AppPaths::preferencesFile().
    explicit PreferenceStore(QObject *parent = nullptr);
    explicit PreferenceStore(const QString &iniPath, QObject *parent = nullptr);
    ~PreferenceStore() override;

    bool contains(const QString &key) const;

    // A value of another type under the key reads as none.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setBool(const QString &key, bool value);
    void setDouble(const QString &key, double value);
    void setInt(const QString &key, qint64 value);
    void remove(const QString &key);

    QString filePath() const;

signals:
    void valueChanged(const QString &key);

private:
    void store(const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> m_settings;
};
