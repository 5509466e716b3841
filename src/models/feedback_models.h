#pragma once

#include "utils/json_value.h"

#include <QList>
#include <QString>

#include <optional>

// The records of a feedback report: what the installation is, the log
// excerpts that may travel with it, the request body and the service's reply.

struct FeedbackEnvironmentSnapshot
{
    QString appVersion;
    QString buildNumber;
    QString platform;
    QString deviceModel;
    QString osVersion;
    QString anonymousId;

    // Every field "unknown": what a report carries when the machine could not
    // be asked, so that it can still be sent.
    static FeedbackEnvironmentSnapshot unknown();

    friend bool operator==(const FeedbackEnvironmentSnapshot &, const FeedbackEnvironmentSnapshot &)
        = default;
};

struct FeedbackAttachmentDraft
{
    QString type = QStringLiteral("log");
    QString fileName;
    QString content;
    qint64 sizeBytes = 0;

    // A log attachment; its size is the content's UTF-8 length.
    static FeedbackAttachmentDraft log(const QString &fileName, const QString &content);
    JsonObject toJson() const;
};

struct FeedbackLogPreview
{
    QList<FeedbackAttachmentDraft> attachments;
    qint64 totalBytes = 0;
};

// The request body of "/feedback/issues", keys in the order the service
// documents them.
struct FeedbackIssueDraft
{
    QString category;
    QString description;
    std::optional<QString> contact;
    QString pageContext;
    std::optional<QString> readerContext;
    std::optional<qint64> bookId;
    std::optional<QString> bookTitle;
    std::optional<QString> bookFormat;
    QString appVersion;
    QString buildNumber;
    QString platform;
    QString deviceModel;
    QString osVersion;
    bool includeLogs = false;
    QString anonymousId;
    QList<FeedbackAttachmentDraft> attachments;

    JsonObject toJson() const;
};

struct FeedbackSubmitResult
{
    QString issueNumber;

    // "issue_number" as text (empty when absent); "issue_id" (a number),
    // "status" (text) and "created_at" (a date text) are checked when present.
    // Throws JsonFormatError for a field of another kind.
    static FeedbackSubmitResult fromJson(const JsonObject &json);
};

// "1023 B", "1.5 KB", "1.0 MB".
QString formatFeedbackBytes(qint64 bytes);
