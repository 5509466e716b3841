#pragma once

#include "models/record_id.h"
#include "models/tag.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A stored book, collection "Book". Paths are stored paths
// (StorageHelper::getAbsolutePath resolves them).
struct Book
{
    qint64 id = RecordId::autoIncrement;
    // The to-many link "tags": loaded by the repository's getAllBooks and
    // getBookById, saved only by updateBookTags (saveBook ignores it).
    TagList tags;
    QString title; // set before storing
    QString author; // set before storing
    QString format = QStringLiteral("txt"); // "epub", "pdf", "gallery"
    QString filePath; // set before storing; a gallery's first page image
    QStringList filePaths; // source images of a book made from images, in page order
    std::optional<QString> coverPath;
    double progress = 0.0; // 0..1
    std::optional<QString> epubCfi;
    qint64 currentPage = 0;
    qint64 totalPages = 0;
    Timestamp lastReadAt; // set before storing
    Timestamp createdAt = Timestamp::now();
    QString importSourceType = QStringLiteral("manual"); // "auto_scan", "remote_catalog"
    std::optional<QString> sourceFingerprint;
    std::optional<QString> sourceOriginalPath;
    std::optional<Timestamp> importedAt;

    bool isStored() const { return RecordId::isStored(id); }
    bool operator==(const Book &) const = default;
};
