#pragma once

#include <QList>
#include <QString>

#include <optional>

class Database;

// The assistant's conversations in the database: sessions owned by one
// account and their messages in order. Nothing of a conversation stays in
// the process, so any service process can continue any session.
namespace AssistantStore {

struct StoredMessage
{
    QString role; // "user" or "assistant"
    QString content;
};

// The session to continue: `requested` when it belongs to `userId`, a new
// one when none is given. Another account's session, or one that does not
// exist, is refused alike (404), so ids reveal nothing.
qint64 openSession(Database &db, qint64 userId, std::optional<qint64> requested,
                   const QString &scene, qint64 now);

// The newest `limit` messages of the session, oldest first.
QList<StoredMessage> recentMessages(Database &db, qint64 sessionId, int limit);

// Appends one message and touches the session. `messageJson` is the whole
// reply as the client got it (empty for the user's question); `answeredBy`
// says who wrote a reply ("local" or "model").
void appendMessage(Database &db, qint64 sessionId, const QString &role, const QString &messageType,
                   const QString &content, const QString &messageJson, const QString &answeredBy,
                   qint64 now);

} // namespace AssistantStore
