// The behaviour-event upload and the feedback form: both store what the
// program sends after checking every field's kind and size.
#include "backend_service.h"

#include "database.h"
#include "request_fields.h"
#include "service_log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

// Compared with the length of the list before any entry is read: 20 attachments pass, 21 refuse
// the whole report, not just the extra one.
constexpr int kMaxAttachments = 20;
constexpr int kMaxAttachmentChars = 2 * 1024 * 1024;

// Keeps a field the client left out apart from one it sent: an absent optional binds as NULL, not
// as a text. The null still carries the string type, so the binding has a type even without a
// value.
QVariant nullable(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant(QMetaType(QMetaType::QString));
}

// The same for integers: a sent 0 is stored as 0, an absent number as a NULL of the 64-bit type.
QVariant nullable(const std::optional<qint64> &number)
{
    return number ? QVariant(*number) : QVariant(QMetaType(QMetaType::LongLong));
}

// Length of the window the limits count over, in the unit of currentMSecsSinceEpoch(). The window
// slides: the counts take rows newer than `now` minus 3,600,000 ms, not rows of the current clock
// hour.
constexpr qint64 kHourMs = 3600 * 1000;

} // namespace

// Throws 429 when the count has already reached `limit`. It expects countSql to return the count
// in the first column, with `values` in the order of its placeholders. With `serialised` it must
// run inside the transaction that later inserts the row: the row lock lasts until that transaction
// ends, so the next request of the account counts only after this one's row is committed.
void BackendService::checkAccountLimit(Database &database, qint64 userId, const QString &countSql,
                                       const QVariantList &values, int limit, const QString &detail,
                                       bool serialised)
{
    // Requests of one account count one after the other, across processes
    // too, so parallel ones cannot pass the limit together.
    if (serialised && database.isPostgres())
        database.exec(QStringLiteral("SELECT id FROM users WHERE id = ? FOR UPDATE"), {userId});
    // The row about to be stored is not in the count yet, hence >=: with a limit of 5, a request
    // that finds 4 rows passes and becomes the fifth, and one that finds 5 is refused.
    QSqlQuery query = database.exec(countSql, values);
    if (query.next() && query.value(0).toLongLong() >= limit)
        throw ApiError(429, detail);
}

// Applies two limits in turn, by client address and then, for a signed-in reporter, by account. A
// userId of 0 means no account, so only the address counts. Must run in the inserting transaction
// and before the insert, as both locks are held until that transaction ends.
void BackendService::checkFeedbackLimits(Database &database, const QString &clientAddress,
                                         qint64 userId, qint64 now, bool serialised)
{
    // There is no row that stands for a client address, so the lock is taken on a hash of it. Two
    // addresses with the same hash merely wait for each other; the count below still compares the
    // full address.
    if (serialised && database.isPostgres()) {
        // Reports from one client count one after the other, across
        // processes too, so parallel ones cannot pass the limit together.
        database.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(CAST(? AS TEXT)))"),
                      {QStringLiteral("feedback\n") + clientAddress});
    }
    const QString detail = QStringLiteral("反馈提交过于频繁，请稍后再试");
    QSqlQuery query = database.exec(QStringLiteral("SELECT COUNT(*) FROM feedback_issues"
                                                   " WHERE client_address = ? AND created_at > ?"),
                                    {clientAddress, now - kHourMs});
    if (query.next() && query.value(0).toLongLong() >= m_config.feedbackPerClientPerHour)
        throw ApiError(429, detail);
    // Releases the first result before checkAccountLimit runs further statements on the same
    // connection.
    query.finish();
    if (userId > 0)
        checkAccountLimit(database, userId,
                          QStringLiteral("SELECT COUNT(*) FROM feedback_issues"
                                         " WHERE user_id = ? AND created_at > ?"),
                          {userId, now - kHourMs}, m_config.feedbackPerAccountPerHour, detail,
                          serialised);
}

// Checks every field first, then counts and inserts in one transaction, so a malformed event is
// refused before the database is written to.
ApiResponse BackendService::logEvent(const ApiRequest &request, const QJsonObject &body)
{
    const UserRecord user = requireUser(request);
    const RequestFields fields(body);
    // The limit of 100 applies to the text as sent, surrounding spaces included; only the trimmed
    // text is stored.
    const QString eventType = fields.requiredText(QStringLiteral("event_type"), 100).trimmed();
    const std::optional<qint64> bookId = fields.optionalInteger(QStringLiteral("book_id"));
    const std::optional<qint64> noteId = fields.optionalInteger(QStringLiteral("note_id"));
    const std::optional<QString> createdAt = fields.optionalText(QStringLiteral("created_at"), 64);
    const QJsonValue metadata = body.value(QStringLiteral("metadata"));
    if (!metadata.isUndefined() && !metadata.isNull() && !metadata.isObject())
        throw ApiError(400, QStringLiteral("字段 metadata 必须是对象"));
    // A missing or null metadata gives an empty object here, so the column gets "{}" rather than
    // NULL.
    const QByteArray metadataText
        = QJsonDocument(metadata.toObject()).toJson(QJsonDocument::Compact);
    // The server's time, stored as received_at and used for the limit. The client's created_at is
    // stored as sent and plays no part in the count, so a wrong clock on the device cannot move
    // events out of the window.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Database &database = db();
    // Opened before the limit check so that the lock, the count and the insert belong together.
    // When the check throws, commit() is not reached.
    Transaction transaction(database);
    checkAccountLimit(database, user.id,
                      QStringLiteral("SELECT COUNT(*) FROM assistant_events"
                                     " WHERE user_id = ? AND received_at > ?"),
                      {user.id, now - kHourMs}, m_config.eventsPerAccountPerHour,
                      QStringLiteral("行为事件上传过于频繁，请稍后再试"));
    const qint64 insertedId = database.insertReturningId(
        QStringLiteral("INSERT INTO assistant_events (user_id, event_type, book_id, note_id,"
                       " metadata, created_at, received_at)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id"),
        {user.id, eventType, nullable(bookId), nullable(noteId), QString::fromUtf8(metadataText),
         nullable(createdAt), now});
    transaction.commit();
    const qint64 id = insertedId;
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
    return {200,
            QJsonObject {{QStringLiteral("id"), double(id)},
                         {QStringLiteral("status"), QStringLiteral("stored")}}};
}

// Works with or without an account. All fields and attachments are read and checked before the
// transaction opens; then the limits, the issue and its attachments go through as one unit, so an
// issue is never committed with part of its attachments.
ApiResponse BackendService::submitFeedback(const ApiRequest &request, const QJsonObject &body)
{
    const std::optional<UserRecord> user = reportingUser(request);
    const RequestFields fields(body);
    const QString category = fields.requiredText(QStringLiteral("category"), 32);
    static const QStringList categories
        = {QStringLiteral("bug"), QStringLiteral("performance"), QStringLiteral("ui"),
           QStringLiteral("suggestion"), QStringLiteral("other")};
    // The match is exact and the category is not trimmed: "bug" passes, "Bug" and "bug " are
    // refused.
    if (!categories.contains(category))
        throw ApiError(400, QStringLiteral("不支持的问题类型"));
    const QString description = fields.requiredText(QStringLiteral("description"), 10000).trimmed();
    const std::optional<QString> contact = fields.optionalText(QStringLiteral("contact"), 200);
    const std::optional<QString> pageContext
        = fields.optionalText(QStringLiteral("page_context"), 64);
    const std::optional<QString> readerContext
        = fields.optionalText(QStringLiteral("reader_context"), 200);
    const std::optional<qint64> bookId = fields.optionalInteger(QStringLiteral("book_id"));
    const std::optional<QString> bookTitle = fields.optionalText(QStringLiteral("book_title"), 500);
    const std::optional<QString> bookFormat
        = fields.optionalText(QStringLiteral("book_format"), 32);
    const std::optional<QString> appVersion
        = fields.optionalText(QStringLiteral("app_version"), 64);
    const std::optional<QString> buildNumber
        = fields.optionalText(QStringLiteral("build_number"), 64);
    const std::optional<QString> platform = fields.optionalText(QStringLiteral("platform"), 64);
    const std::optional<QString> deviceModel
        = fields.optionalText(QStringLiteral("device_model"), 200);
    const std::optional<QString> osVersion = fields.optionalText(QStringLiteral("os_version"), 200);
    const bool includeLogs = fields.optionalBool(QStringLiteral("include_logs"), false);
    const std::optional<QString> anonymousId
        = fields.optionalText(QStringLiteral("anonymous_id"), 128);

    struct Attachment
    {
        QString type, fileName, content;
        qint64 sizeBytes;
    };
    // Gathered first and inserted later, because each row needs the issue's id, which exists only
    // after the issue is inserted.
    QList<Attachment> attachments;
    const QJsonValue list = body.value(QStringLiteral("attachments"));
    // A missing or null list means no attachments; any other value that is not a list is an error.
    if (!list.isUndefined() && !list.isNull()) {
        if (!list.isArray())
            throw ApiError(400, QStringLiteral("字段 attachments 必须是列表"));
        if (list.toArray().size() > kMaxAttachments)
            throw ApiError(400, QStringLiteral("附件过多（最多 %1 个）").arg(kMaxAttachments));
        for (const QJsonValue &item : list.toArray()) {
            if (!item.isObject())
                throw ApiError(400, QStringLiteral("附件必须是对象"));
            const RequestFields attachment(item.toObject());
            // Only file_name is required; a missing type becomes "log" and a missing size 0. The
            // size is the sender's figure, not measured from the content.
            attachments.append(
                {attachment.optionalText(QStringLiteral("type"), 32)
                     .value_or(QStringLiteral("log")),
                 attachment.requiredText(QStringLiteral("file_name"), 255),
                 attachment.optionalText(QStringLiteral("content"), kMaxAttachmentChars)
                     .value_or(QStringLiteral("")),
                 attachment.optionalInteger(QStringLiteral("size_bytes")).value_or(0)});
        }
    }

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Database &database = db();
    Transaction transaction(database);
    checkFeedbackLimits(database, request.clientAddress, user ? user->id : 0, now);
    // 19 columns take 18 bound values, since status is the literal 'open'; a new column must keep
    // names, placeholders and values in step. created_at and client_address are what
    // checkFeedbackLimits counts for later reports.
    const qint64 insertedId = database.insertReturningId(
        QStringLiteral(
            "INSERT INTO feedback_issues (user_id, category, description, contact, page_context,"
            " reader_context, book_id, book_title, book_format, app_version, build_number,"
            " platform, device_model, os_version, include_logs, anonymous_id, status, created_at,"
            " client_address)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', ?, ?) RETURNING id"),
        {user ? QVariant(user->id) : QVariant(QMetaType(QMetaType::LongLong)), category,
         description, nullable(contact), nullable(pageContext), nullable(readerContext),
         nullable(bookId), nullable(bookTitle), nullable(bookFormat), nullable(appVersion),
         nullable(buildNumber), nullable(platform), nullable(deviceModel), nullable(osVersion),
         includeLogs ? 1 : 0, nullable(anonymousId), now, request.clientAddress});
    const qint64 issueId = insertedId;
    for (const Attachment &attachment : attachments)
        database.exec(
            QStringLiteral(
                "INSERT INTO feedback_attachments (issue_id, type, file_name, content, size_bytes)"
                " VALUES (?, ?, ?, ?, ?)"),
            {issueId, attachment.type, attachment.fileName, attachment.content,
             attachment.sizeBytes});
    transaction.commit();
    // Pads the id with zeros to at least six digits: 42 gives FB-000042, while 1234567 is kept
    // whole as FB-1234567.
    const QString issueNumber = QStringLiteral("FB-%1").arg(issueId, 6, 10, QLatin1Char('0'));
    // Written after the commit, so a number in the log belongs to a report that was stored.
    ServiceLog::write(QStringLiteral("feedback %1 filed (%2)").arg(issueNumber, category));
    return {201,
            QJsonObject {{QStringLiteral("issue_number"), issueNumber},
                         {QStringLiteral("issue_id"), double(issueId)},
                         {QStringLiteral("status"), QStringLiteral("open")},
                         {QStringLiteral("created_at"), isoTime(now)}}};
}
