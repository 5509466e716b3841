/*
 * Finds items in the desktop's keyring and unlocks them over the session bus without blocking the
 * event loop. Both operations are coroutines that send their method call through one helper, which
 * suspends until the reply or an error message arrives. A search sorts failures into "no service"
 * and "failed"; an unlock reduces them to false. When the service answers an unlock with a prompt,
 * the coroutine shows it and waits on a local watch object, where the prompt's signal, a failed
 * call and a time limit all end the same wait.
 */
#include "platform/secret_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kSecretsInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
// A call that needs no user: the service answers at once or not at all.
constexpr int kSecretsCallLimitMs = 10000;

QCoro::Task<QDBusMessage> callSecrets(QDBusMessage call, int limitMs)
{
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(call, limitMs));
    auto finished = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_await finished;
    co_return watcher.reply();
}

// Tells an absent service, or a lost bus, from one that is there but returned an error or ran out
// of time.
bool isNoService(const QDBusMessage &reply)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::ServiceUnknown || type == QDBusError::Disconnected;
}

} // namespace

void SecretServicePromptWatch::onCompleted(const QDBusMessage &message)
{
    // The first argument is the dismissed flag; a signal without arguments counts as dismissed, so
    // a malformed answer never passes for an unlock.
    const QList<QVariant> args = message.arguments();
    emit completed(args.isEmpty() || args.first().toBool());
}

QCoro::Task<SecretService::Search> SecretService::search(QMap<QString, QString> attributes)
{
    // QtDBus can marshal the string map only once its type is registered; the static does this on
    // the first search alone.
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(registered);
    Search result;
    if (!QDBusConnection::sessionBus().isConnected()) {
        result.outcome = Search::Outcome::NoService;
        co_return result;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        kSecretsName, kSecretsPath, kSecretsInterface, QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    QCoro::Task<QDBusMessage> calling = callSecrets(call, kSecretsCallLimitMs);
    const QDBusMessage reply = co_await calling;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        result.outcome = isNoService(reply) ? Search::Outcome::NoService : Search::Outcome::Failed;
        co_return result;
    }
    // The typed view also checks the signature: a normal reply with other argument types turns
    // into an error here.
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> items(reply);
    if (items.isError()) {
        result.outcome = Search::Outcome::Failed;
        co_return result;
    }
    result.outcome = Search::Outcome::Answered;
    result.unlocked = items.argumentAt<0>();
    result.locked = items.argumentAt<1>();
    co_return result;
}

QCoro::Task<bool> SecretService::unlock(QList<QDBusObjectPath> items, int promptLimitMs)
{
    if (items.isEmpty())
        co_return true;
    QDBusMessage call = QDBusMessage::createMethodCall(kSecretsName, kSecretsPath,
                                                       kSecretsInterface, QStringLiteral("Unlock"));
    call << QVariant::fromValue(items);
    QCoro::Task<QDBusMessage> calling = callSecrets(call, kSecretsCallLimitMs);
    const QDBusMessage reply = co_await calling;
    const QDBusPendingReply<QList<QDBusObjectPath>, QDBusObjectPath> unlocked(reply);
    if (reply.type() != QDBusMessage::ReplyMessage || unlocked.isError())
        co_return false;
    // The path "/" stands for "no prompt needed". The reply then lists what is already unlocked,
    // so 2 paths back for 3 items gives false.
    const QString prompt = unlocked.argumentAt<1>().path();
    if (prompt.isEmpty() || prompt == QLatin1String("/"))
        co_return unlocked.argumentAt<0>().size() == items.size();

    // The service asks the user (or fails to, with nobody to ask): the
    // answer comes as the prompt's Completed signal. A prompt left open is
    // dismissed after the limit, so the caller is never left waiting.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Connected before the prompt is shown, so that a quick answer is not missed.
    SecretServicePromptWatch watch;
    if (!bus.connect(kSecretsName, prompt, kPromptInterface, QStringLiteral("Completed"), &watch,
                     SLOT(onCompleted(QDBusMessage))))
        co_return false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &watch, [&watch, prompt] {
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            kSecretsName, prompt, kPromptInterface, QStringLiteral("Dismiss")));
        // Ends the wait here, as dismissed, without relying on the service to answer the Dismiss
        // call.
        emit watch.completed(true);
    });
    auto completed = qCoro(&watch, &SecretServicePromptWatch::completed);
    QDBusMessage show = QDBusMessage::createMethodCall(kSecretsName, prompt, kPromptInterface,
                                                       QStringLiteral("Prompt"));
    show << QString();
    // A successful reply only means the prompt was started, so the wait goes on; an error means no
    // Completed signal can be expected and ends it.
    auto *shown = new QDBusPendingCallWatcher(bus.asyncCall(show, kSecretsCallLimitMs), &watch);
    QObject::connect(shown, &QDBusPendingCallWatcher::finished, &watch,
                     [&watch](QDBusPendingCallWatcher *call) {
                         call->deleteLater();
                         if (call->isError())
                             emit watch.completed(true);
                     });
    limit.start(promptLimitMs);
    const bool dismissed = co_await completed;
    bus.disconnect(kSecretsName, prompt, kPromptInterface, QStringLiteral("Completed"), &watch,
                   SLOT(onCompleted(QDBusMessage)));
    co_return !dismissed;
}
