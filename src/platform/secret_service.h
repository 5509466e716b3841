#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

// The desktop's Secret Service (org.freedesktop.secrets) asked directly over
// the session bus, for what QtKeychain does not tell: an entry in a locked
// collection reads as "not found" there, and deleting it reports success
// while it stays.
namespace SecretService {

struct Search
{
    enum class Outcome {
        Answered,
        NoService, // nothing on the session bus provides the Secret Service
        Failed, // it is there but did not answer the search
    };
    Outcome outcome = Outcome::Failed;
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};

// The items whose attributes include all of these, in unlocked and locked
// collections alike.
QCoro::Task<Search> search(QMap<QString, QString> attributes);

// Asks the Secret Service to unlock these items; where it wants to ask the
// user (a password prompt), waits at most `promptLimitMs` for the answer and
// dismisses the prompt after that. True when all of them are unlocked.
QCoro::Task<bool> unlock(QList<QDBusObjectPath> items, int promptLimitMs);

} // namespace SecretService

// Receives the Completed signal of one Secret Service prompt (QtDBus
// delivers signals to slots only).
class SecretServicePromptWatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void onCompleted(const QDBusMessage &message);

signals:
    void completed(bool dismissed);
};
