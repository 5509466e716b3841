/*
 * Puts a prompter object on the session bus and takes it off again when it is destroyed. The
 * keyring's D-Bus calls land in the slots: BeginPrompting counts and refuses, so a prompt never
 * gets as far as an answer.
 */
#include "support/keyring_prompter.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

namespace {

const QString kPrompterName = QStringLiteral("org.gnome.keyring.SystemPrompter");
const QString kPrompterPath = QStringLiteral("/org/gnome/keyring/Prompter");

} // namespace

KeyringPrompter::KeyringPrompter()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes on before the name, so a caller that sees the name finds the object there. A
    // failed step skips the rest and leaves m_registered false.
    m_registered = bus.isConnected()
        && bus.registerObject(kPrompterPath, this, QDBusConnection::ExportAllSlots)
        && bus.registerService(kPrompterName);
}

KeyringPrompter::~KeyringPrompter()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kPrompterName);
    bus.unregisterObject(kPrompterPath);
}

void KeyringPrompter::BeginPrompting(const QDBusObjectPath &callback)
{
    Q_UNUSED(callback);
    // Counted before the signal, so a slot on prompted() reads the new number.
    ++m_prompts;
    emit prompted();
    // Nobody answers: the keyring gives the prompt up and stays locked.
    sendErrorReply(QDBusError::AccessDenied, QStringLiteral("the prompt was closed"));
}

void KeyringPrompter::PerformPrompt(const QDBusObjectPath &callback, const QString &type,
                                    const QVariantMap &properties, const QString &exchange)
{
    Q_UNUSED(callback);
    Q_UNUSED(type);
    Q_UNUSED(properties);
    Q_UNUSED(exchange);
    sendErrorReply(QDBusError::AccessDenied, QStringLiteral("the prompt was closed"));
}

void KeyringPrompter::StopPrompting(const QDBusObjectPath &callback)
{
    Q_UNUSED(callback);
}
