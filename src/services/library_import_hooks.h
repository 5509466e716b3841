#pragma once

#include "models/book.h"

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// What the watched-folder scan and the files opened with the program need of
// the import pipeline and of the assistant's event log. They reach both
// through these functions so that each can be tested with stand-ins and so
// that start-up decides which implementation runs.

// The arguments of BookImportService::buildImportedBook.
struct ImportedBookRequest
{
    QString extension; // without the dot, any case
    QString path; // absolute path of the source file; it is never moved
    QString title;
    QString author = QStringLiteral("未知");
    QString importSourceType = QStringLiteral("manual");
    std::function<void(const QString &)> onProgress;
    std::optional<QString> sourceFingerprint;
    std::optional<QString> sourceOriginalPath;
};

// Builds a new, unsaved Book for the file; throws on failure.
using BuildImportedBookFn = std::function<QCoro::Task<Book>(ImportedBookRequest request)>;

// Records a behaviour event ("book.imported", ...); the book id only when the
// book is stored. Completes when the event is kept.
using LogEventFn = std::function<QCoro::Task<void>(QString eventType, QJsonObject metadata,
                                                   std::optional<qint64> bookId)>;

namespace LibraryImportHooks {

// The book id that events carry: none for a book that is not stored.
inline std::optional<qint64> eventBookId(const Book &book)
{
    return book.id >= 1 ? std::optional<qint64>(book.id) : std::nullopt;
}

} // namespace LibraryImportHooks
