#pragma once

#include "models/record_id.h"
#include "utils/timestamp.h"

#include <QString>

#include <optional>

// A watched folder, collection "ScanWatchFolder".
struct ScanWatchFolder
{
    qint64 id = RecordId::autoIncrement;
    QString displayName; // set before storing
    QString platformUri; // set before storing: the folder's absolute path
    bool isEnabled = true;
    std::optional<Timestamp> lastScannedAt;
    Timestamp createdAt = Timestamp::now();

    bool operator==(const ScanWatchFolder &) const = default;
};

// The outcome of importing one file of a watched folder, collection
// "ScanImportRecord". The fingerprint is unique among all records.
struct ScanImportRecord
{
    qint64 id = RecordId::autoIncrement;
    QString sourceFingerprint; // set before storing
    QString sourceFileName; // set before storing
    QString sourceExt; // set before storing: "txt", "epub", "pdf"
    std::optional<qint64> bookId;
    QString importStatus = QStringLiteral("success"); // or "failed"
    std::optional<QString> failReason;
    Timestamp lastSeenAt = Timestamp::now();
    Timestamp createdAt = Timestamp::now();

    bool operator==(const ScanImportRecord &) const = default;
};
