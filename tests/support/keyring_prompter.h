#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

// The desktop's password prompter as gnome-keyring asks it (the system
// prompter of gcr on the session bus): each time the keyring wants its
// password to unlock, it begins a prompt here. This one counts them and
// turns each away at once, as a reader who closes the prompt does, so the
// keyring stays locked. Make it on the test's own bus (KeylessSessionBus
// with Services::None) beside a KeyringDaemon; check isRegistered().
class KeyringPrompter : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.keyring.internal.Prompter")
public:
    KeyringPrompter();
    ~KeyringPrompter() override;
    KeyringPrompter(const KeyringPrompter &) = delete;
    KeyringPrompter &operator=(const KeyringPrompter &) = delete;

    bool isRegistered() const { return m_registered; }
    // The prompts the keyring has begun so far.
    int prompts() const { return m_prompts; }

public slots:
    void BeginPrompting(const QDBusObjectPath &callback);
    void PerformPrompt(const QDBusObjectPath &callback, const QString &type,
                       const QVariantMap &properties, const QString &exchange);
    void StopPrompting(const QDBusObjectPath &callback);

signals:
    void prompted();

private:
    bool m_registered = false;
    int m_prompts = 0;
};
