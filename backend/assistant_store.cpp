/*
 * Keeps the assistant's conversations in two tables, one for sessions and one for their messages.
 * A caller first gets a session id from openSession(), which also checks the owner, and then reads
 * or appends messages by that id; the other functions do not check ownership again. None of them
 * opens a transaction, so a caller that needs several steps to hold together must open one around
 * them.
 */
#include "assistant_store.h"

#include "api_types.h"
#include "database.h"

#include <QSqlQuery>

#include <algorithm>

namespace AssistantStore {

qint64 openSession(Database &db, qint64 userId, std::optional<qint64> requested,
                   const QString &scene, qint64 now)
{
    if (!requested)
        return db.insertReturningId(
            QStringLiteral("INSERT INTO assistant_sessions (user_id, scene, created_at, updated_at)"
                           " VALUES (?, ?, ?, ?) RETURNING id"),
            {userId, scene, now, now});
    // The text from forUpdate() is appended to the query, so a read that needs it must run inside
    // the caller's transaction.
    QSqlQuery query = db.exec(QStringLiteral("SELECT user_id FROM assistant_sessions WHERE id = ?")
                                  + db.forUpdate(),
                              {*requested});
    // Both cases end in one answer, and next() must succeed before the value is read.
    if (!query.next() || query.value(0).toLongLong() != userId)
        throw ApiError(404, QStringLiteral("会话不存在或不属于当前账号"));
    return *requested;
}

QList<StoredMessage> recentMessages(Database &db, qint64 sessionId, int limit)
{
    QList<StoredMessage> messages;
    if (limit <= 0)
        return messages;
    // Descending order makes LIMIT pick the newest rows, and the reversal restores reading order:
    // from ids 1 to 5 with a limit of 3 come 5, 4, 3, returned as 3, 4, 5.
    QSqlQuery query = db.exec(QStringLiteral("SELECT role, content FROM assistant_messages"
                                             " WHERE session_id = ? ORDER BY id DESC LIMIT ?"),
                              {sessionId, limit});
    while (query.next())
        messages.append({query.value(0).toString(), query.value(1).toString()});
    std::reverse(messages.begin(), messages.end());
    return messages;
}

void appendMessage(Database &db, qint64 sessionId, const QString &role, const QString &messageType,
                   const QString &content, const QString &messageJson, const QString &answeredBy,
                   qint64 now)
{
    // A null QString would bind as NULL, so null content is stored as an empty text. The reply's
    // JSON and author work the other way: empty means NULL, as for a question.
    db.exec(
        QStringLiteral("INSERT INTO assistant_messages (session_id, role, message_type, content,"
                       " message_json, answered_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        {sessionId, role, messageType, content.isNull() ? QStringLiteral("") : content,
         messageJson.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(messageJson),
         answeredBy.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(answeredBy),
         now});
    // The hourly limit in assistantChat() looks only at sessions with a recent updated_at, so
    // without this the questions of an older session would go uncounted.
    db.exec(QStringLiteral("UPDATE assistant_sessions SET updated_at = ? WHERE id = ?"),
            {now, sessionId});
}

} // namespace AssistantStore
