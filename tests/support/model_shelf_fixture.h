#pragma once

#include "models/book.h"
#include "models/note.h"
#include "storage/sqlite_repository.h"
#include "support/test_env.h"

#include <QString>

#include <memory>

// A real stored shelf for the own-model tests: a repository over a fresh
// documents folder, with helpers to store books, notes and a small EPUB.
class ModelShelf
{
public:
    ModelShelf();

    DataRepository &repository() { return *m_repository; }
    const TestEnvironment &environment() const { return m_env; }

    Book addBook(const QString &title, const QString &format = QStringLiteral("epub"),
                 const QString &filePath = QStringLiteral("book.epub"), double progress = 0.0);
    // A note of the book (id 0 for none) with a text block and, when given, a
    // comment block; created at the given minute of a fixed day.
    Note addNote(qint64 bookId, const QString &bookTitle, const QString &text,
                 const QString &comment = QString(), int minute = 0);

    // Writes the sample EPUB into the library folder under `fileName`:
    // chapter 0 "Opening" with a paragraph, a table and a list; chapter 1
    // "Whales" with "whale" 25 times; chapter 2 without a title whose file is
    // missing from the archive.
    void writeSampleEpub(const QString &fileName);

private:
    TestEnvironment m_env;
    std::unique_ptr<SqliteRepository> m_repository;
};
