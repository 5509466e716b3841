/*
 * Builds the JSON body of a feedback report, reads the service's reply and formats byte counts for
 * display. Attachments are converted one by one and nested in the report's body. The reply is
 * checked more widely than it is kept: just the issue number reaches the caller.
 */
#include "models/feedback_models.h"

#include "models/json_read.h"

FeedbackEnvironmentSnapshot FeedbackEnvironmentSnapshot::unknown()
{
    const QString unknown = QStringLiteral("unknown");
    return {unknown, unknown, unknown, unknown, unknown, unknown};
}

FeedbackAttachmentDraft FeedbackAttachmentDraft::log(const QString &fileName,
                                                     const QString &content)
{
    // The braces fill the fields in declaration order, so reordering the struct's members changes
    // what lands where. The size counts encoded bytes, not characters: "é" counts as 2.
    return {QStringLiteral("log"), fileName, content, content.toUtf8().size()};
}

JsonObject FeedbackAttachmentDraft::toJson() const
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("file_name"), fileName},
            {QStringLiteral("content"), content},
            {QStringLiteral("size_bytes"), sizeBytes}};
}

JsonObject FeedbackIssueDraft::toJson() const
{
    // The list is written whatever includeLogs says, and no attachments give an empty array. A
    // caller that leaves logs out must clear the attachments as well as the flag.
    JsonArray list;
    for (const FeedbackAttachmentDraft &attachment : attachments)
        list.push_back(attachment.toJson());
    return {{QStringLiteral("category"), category},
            {QStringLiteral("description"), description},
            {QStringLiteral("contact"), contact},
            {QStringLiteral("page_context"), pageContext},
            {QStringLiteral("reader_context"), readerContext},
            {QStringLiteral("book_id"), bookId},
            {QStringLiteral("book_title"), bookTitle},
            {QStringLiteral("book_format"), bookFormat},
            {QStringLiteral("app_version"), appVersion},
            {QStringLiteral("build_number"), buildNumber},
            {QStringLiteral("platform"), platform},
            {QStringLiteral("device_model"), deviceModel},
            {QStringLiteral("os_version"), osVersion},
            {QStringLiteral("include_logs"), includeLogs},
            {QStringLiteral("anonymous_id"), anonymousId},
            {QStringLiteral("attachments"), std::move(list)}};
}

FeedbackSubmitResult FeedbackSubmitResult::fromJson(const JsonObject &json)
{
    FeedbackSubmitResult result;
    result.issueNumber = JsonRead::text(json, u"issue_number").value_or(QString());
    // The results of these three calls are dropped on purpose: they run only to throw when a field
    // that is present has the wrong kind.
    JsonRead::real(json, u"issue_id");
    JsonRead::text(json, u"status");
    JsonRead::text(json, u"created_at");
    return result;
}

QString formatFeedbackBytes(qint64 bytes)
{
    // The unit is chosen from the exact byte count, before rounding: 1536 gives "1.5 KB", 1048575
    // still gives "1024.0 KB" and 1048576 gives "1.0 MB". Megabytes are the largest unit, so
    // bigger sizes just get a longer number.
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}
