#pragma once

#include "models/book.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class DataRepository;

// Recognises a book file that is already on the shelf, so that opening or
// importing it again opens the book that is there, at its place, instead of
// adding a second copy that starts at the beginning.
//
// A file is known by its content (FileFingerprint): a book imported from it
// carries that fingerprint; a book imported before fingerprints were kept is
// recognised when its file in the library is a byte copy of it (EPUB and PDF
// files are stored as they are). Only books whose file is still in the
// library count. UI thread; reads at most 80 KiB of each file it compares.
class ExistingBookFinder
{
public:
    struct Lookup
    {
        // Of the file looked up; empty when it is not a regular file (the
        // import that follows then reports what is wrong with it).
        QString fingerprint;
        std::optional<Book> book;
    };

    // Among `books`, the one holding the content with this fingerprint and
    // size; of several, the one read last.
    static std::optional<Book> findIn(const QList<Book> &books, const QString &fingerprint,
                                      qint64 size);

    // Fingerprints the file at `path` and looks through the stored books.
    // Throws StorageError when a regular file cannot be read.
    static QCoro::Task<Lookup> find(DataRepository &repository, QString path);
};
