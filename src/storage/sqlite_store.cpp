/*
 * Stores books, notes, tags and their links through one SQLite connection and converts between
 * rows and records. open() sets up the connection and the schema; reads and write transactions
 * check through ensureOpen() that it is there. Single changes run inside a WriteTransaction, which
 * rolls back unless commit() was reached, so a thrown DatabaseError undoes a partial change. The
 * bulk inserts insertBooks() and insertNotes() open none and leave that to their caller. Tags are
 * read apart from their owners: the records are fetched first, and loadBookTags() or
 * loadNoteTags() then fills in the lists by id.
 */
#include "storage/sqlite_store.h"

#include "storage/sqlite_schema.h"
#include "storage/sqlite_store_rows.h"
#include "utils/reading_progress.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QSqlDriver>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentMap>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>

using namespace SqliteRows;

namespace {

// initBuiltInTags() binds these to a query with three placeholders, so the number of entries and
// the SQL there have to change together.
const QStringList legacyBuiltInCategories = {
    QStringLiteral("学科/领域"),
    QStringLiteral("题型/内容"),
    QStringLiteral("掌握程度"),
};

struct ColorTag
{
    const char16_t *name;
    // Wider than a signed 32-bit integer because the values need it: 0xFF4CAF50 is 4283215696,
    // above the limit of 2147483647.
    qint64 color;
};

const ColorTag builtInColorTags[] = {
    {u"green", 0xFF4CAF50},  {u"red", 0xFFF44336},  {u"orange", 0xFFFF9800},
    {u"yellow", 0xFFFFEB3B}, {u"blue", 0xFF2196F3}, {u"purple", 0xFF9C27B0},
    {u"cyan", 0xFF00BCD4},
};

// Shared by all stores in the process, because Qt keeps connection names process-wide and adding a
// name again replaces the older connection. Relaxed ordering is enough, as only the uniqueness of
// the number matters.
QAtomicInt connectionCounter;

void pragma(QSqlDatabase &db, const QString &statement)
{
    SqlQuery(db, statement).exec();
}

} // namespace

// ------------------------------------------------------------------ opening

SqliteStore::~SqliteStore()
{
    close();
}

void SqliteStore::open(const QString &documentsDir)
{
    close();
    if (!QDir().mkpath(documentsDir))
        throw DatabaseError(
            QStringLiteral("Cannot create the documents folder %1").arg(documentsDir));
    m_filePath = QDir(documentsDir).filePath(databaseFileName);
    m_connectionName
        = QStringLiteral("brindova-db-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    try {
        if (!m_db.isValid())
            throw DatabaseError(QStringLiteral("The SQLite driver of Qt is not available"));
        m_db.setDatabaseName(m_filePath);
        // Milliseconds: a statement that meets another connection's lock waits up to five seconds
        // before it fails.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!m_db.open())
            throw DatabaseError(QStringLiteral("Cannot open the database %1: %2")
                                    .arg(m_filePath, m_db.lastError().text()));
        {
            SqlQuery wal(m_db, QStringLiteral("PRAGMA journal_mode = WAL"));
            wal.exec();
            if (!wal.next() || wal.text(0).compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
                throw DatabaseError(QStringLiteral("The database %1 cannot use write-ahead logging")
                                        .arg(m_filePath));
        }
        pragma(m_db, QStringLiteral("PRAGMA foreign_keys = ON"));
        // Together with write-ahead logging this skips the sync at each commit: a power loss may
        // cost the latest commits but does not corrupt the database.
        pragma(m_db, QStringLiteral("PRAGMA synchronous = NORMAL"));
        SqliteSchema::migrate(m_db);
    } catch (...) {
        close();
        throw;
    }
}

void SqliteStore::close()
{
    if (m_connectionName.isEmpty())
        return;
    if (m_db.isValid())
        m_db.close();
    // m_db must let go of the connection before removeDatabase(), which otherwise warns that it is
    // still in use and leaves the queries on it unusable.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
    m_connectionName.clear();
}

void SqliteStore::ensureOpen() const
{
    if (!m_db.isValid() || !m_db.isOpen())
        throw DatabaseError(QStringLiteral("The database is not open"));
}

// Transactions do not nest in SQLite, so a method that opens one must not call another that does;
// putBook(), putTag() and replaceLinks() therefore open none of their own.
SqliteStore::WriteTransaction::WriteTransaction(SqliteStore &store)
    : m_store(store)
{
    m_store.ensureOpen();
    // IMMEDIATE takes the write lock up front, so a transaction never fails
    // half-way for want of it.
    SqlQuery(m_store.m_db, QStringLiteral("BEGIN IMMEDIATE")).exec();
}

SqliteStore::WriteTransaction::~WriteTransaction()
{
    // Reached without commit() when an exception unwinds the method. QSqlQuery is used directly
    // because it reports failure by its return value, and throwing from a destructor would end the
    // program.
    if (!m_done) {
        QSqlQuery rollback(m_store.m_db);
        rollback.exec(QStringLiteral("ROLLBACK"));
    }
}

void SqliteStore::WriteTransaction::commit()
{
    SqlQuery(m_store.m_db, QStringLiteral("COMMIT")).exec();
    // Set only after COMMIT has succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

qint64 SqliteStore::count(const QString &table)
{
    ensureOpen();
    SqlQuery q(m_db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    q.exec();
    return q.next() ? q.integer(0) : 0;
}

// -------------------------------------------------------------------- links

void SqliteStore::loadBookTags(QList<Book> &books, std::optional<qint64> onlyBookId)
{
    QString sql
        = QStringLiteral("SELECT l.bookId, t.id, t.name, t.category, t.colorCode, t.createdAt "
                         "FROM Book_tags l JOIN Tag t ON t.id = l.tagId");
    if (onlyBookId)
        sql += QStringLiteral(" WHERE l.bookId = ?");
    sql += QStringLiteral(" ORDER BY l.bookId, t.id");
    SqlQuery q(m_db, sql);
    if (onlyBookId)
        q.bind(*onlyBookId);
    q.exec();
    QHash<qint64, TagList> byBook;
    // Column 0 is the owner's id and the tag starts at column 1, hence the offset given to
    // readTag().
    while (q.next())
        byBook[q.integer(0)].append(readTag(q, 1));
    // With no links at all the records keep the tags they came with; otherwise value() gives an
    // empty list for a book that has none.
    if (byBook.isEmpty())
        return;
    for (Book &book : books)
        book.tags = byBook.value(book.id);
}

void SqliteStore::loadNoteTags(QList<Note> &notes)
{
    SqlQuery q(
        m_db,
        QStringLiteral("SELECT l.noteId, t.id, t.name, t.category, t.colorCode, t.createdAt "
                       "FROM Note_tags l JOIN Tag t ON t.id = l.tagId ORDER BY l.noteId, t.id"));
    q.exec();
    QHash<qint64, TagList> byNote;
    while (q.next())
        byNote[q.integer(0)].append(readTag(q, 1));
    if (byNote.isEmpty())
        return;
    for (Note &note : notes)
        note.tags = byNote.value(note.id);
}

// Runs inside the caller's transaction. The old links are deleted before the new ones are checked
// one by one, so an exception half-way relies on that transaction to bring them back. An empty
// list of tags simply clears the links.
void SqliteStore::replaceLinks(const QString &linkTable, const QString &ownerColumn,
                               const QString &ownerTable, qint64 ownerId, const TagList &tags)
{
    if (!RecordId::isStored(ownerId))
        throw DatabaseError(
            QStringLiteral("The %1 must be stored before its tags").arg(ownerTable));
    // Checked by hand so that a missing owner is reported even when the list is empty and no
    // foreign key would come into play.
    SqlQuery exists(m_db, QStringLiteral("SELECT 1 FROM %1 WHERE id = ?").arg(ownerTable));
    exists.bind(ownerId).exec();
    if (!exists.next())
        throw DatabaseError(
            QStringLiteral("No stored %1 has the id %2").arg(ownerTable).arg(ownerId));

    SqlQuery(m_db, QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(linkTable, ownerColumn))
        .bind(ownerId)
        .exec();
    QSet<qint64> added;
    for (const Tag &tag : tags) {
        if (!RecordId::isStored(tag.id))
            throw DatabaseError(
                QStringLiteral("The tag \"%1\" must be stored before it is linked").arg(tag.name));
        // The pair of owner and tag is the primary key of the link table, so a repeat would fail
        // the insert: tags 3, 5, 3 give two rows, for 3 and 5.
        if (added.contains(tag.id))
            continue;
        added.insert(tag.id);
        // The foreign key refuses a tag id that no stored tag has.
        SqlQuery(
            m_db,
            QStringLiteral("INSERT INTO %1 (%2, tagId) VALUES (?, ?)").arg(linkTable, ownerColumn))
            .bind(ownerId)
            .bind(tag.id)
            .exec();
    }
}

void SqliteStore::putBookTags(qint64 bookId, const TagList &tags)
{
    replaceLinks(QStringLiteral("Book_tags"), QStringLiteral("bookId"), QStringLiteral("Book"),
                 bookId, tags);
}

void SqliteStore::putNoteTags(qint64 noteId, const TagList &tags)
{
    replaceLinks(QStringLiteral("Note_tags"), QStringLiteral("noteId"), QStringLiteral("Note"),
                 noteId, tags);
}

namespace {

// One statement prepared once and run for many rows.
class PreparedStatement
{
public:
    PreparedStatement(QSqlDatabase &db, const QString &sql)
        : m_query(db)
    {
        m_query.setForwardOnly(true);
        if (!m_query.prepare(sql))
            fail();
    }

    // Returns the id of the inserted row.
    qint64 run(const QVariantList &values)
    {
        // Binding by position overwrites the values of the previous run, so the list must hold one
        // value for each placeholder, in order.
        for (qsizetype i = 0; i < values.size(); ++i)
            m_query.bindValue(static_cast<int>(i), values[i]);
        if (!m_query.exec())
            fail();
        return m_query.lastInsertId().toLongLong();
    }

private:
    [[noreturn]] void fail() const
    {
        throw DatabaseError(QStringLiteral("Database error: %1").arg(m_query.lastError().text()));
    }

    QSqlQuery m_query;
};

// Opens no transaction, so a caller that needs all or nothing must hold one around it. Record i
// takes the tags at index i, and the returned ids follow the order of the records.
template<typename T, typename Values>
QList<qint64> insertWithTags(QSqlDatabase &db, const QString &table, const QStringList &columns,
                             const QString &linkTable, const QString &ownerColumn,
                             const QList<T> &records, const QList<TagList> &tags, Values values)
{
    if (tags.size() != records.size())
        throw DatabaseError(QStringLiteral("Every %1 needs its list of tags").arg(table));
    // Four columns give VALUES (?, ?, ?, ?): one mark stands in the text and the remaining three
    // come from repeated(3).
    PreparedStatement insert(db,
                             QStringLiteral("INSERT INTO %1 (%2) VALUES (?%3)")
                                 .arg(table, columns.join(QStringLiteral(", ")),
                                      QStringLiteral(", ?").repeated(columns.size() - 1)));
    PreparedStatement link(
        db, QStringLiteral("INSERT INTO %1 (%2, tagId) VALUES (?, ?)").arg(linkTable, ownerColumn));
    QList<qint64> ids;
    ids.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        const qint64 id = insert.run(values(records[i]));
        ids.append(id);
        QSet<qint64> added;
        for (const Tag &tag : tags[i]) {
            if (!RecordId::isStored(tag.id))
                throw DatabaseError(
                    QStringLiteral("The tag \"%1\" must be stored before it is linked")
                        .arg(tag.name));
            if (added.contains(tag.id))
                continue;
            added.insert(tag.id);
            // The foreign key refuses a tag id that no stored tag has.
            link.run({id, tag.id});
        }
    }
    return ids;
}

} // namespace

QList<qint64> SqliteStore::insertBooks(const QList<Book> &books, const QList<TagList> &tags)
{
    ensureOpen();
    return insertWithTags(m_db, QStringLiteral("Book"), bookColumns, QStringLiteral("Book_tags"),
                          QStringLiteral("bookId"), books, tags,
                          [](const Book &book) { return bookValues(book); });
}

QList<qint64> SqliteStore::insertNotes(const QList<Note> &notes, const QList<TagList> &tags)
{
    ensureOpen();
    return insertWithTags(m_db, QStringLiteral("Note"), noteColumns, QStringLiteral("Note_tags"),
                          QStringLiteral("noteId"), notes, tags,
                          [](const Note &note) { return noteValues(note); });
}

// -------------------------------------------------------------------- books

QList<Book> SqliteStore::getAllBooks()
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM Book ORDER BY createdAt DESC, id DESC")
                   .arg(selectList(bookColumns)));
    q.exec();
    QList<Book> books;
    books.reserve(count(QStringLiteral("Book")));
    while (q.next()) {
        books.append(readBook(q));
        books.last().progress = normalizeReadingProgress(books.last().progress);
    }
    loadBookTags(books, std::nullopt);
    return books;
}

std::optional<Book> SqliteStore::getBookById(qint64 id)
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM Book WHERE id = ?").arg(selectList(bookColumns)));
    q.bind(id).exec();
    if (!q.next())
        return std::nullopt;
    // A list of one lets loadBookTags() serve here too; the id restricts its query to this book's
    // links.
    QList<Book> books {readBook(q)};
    books.first().progress = normalizeReadingProgress(books.first().progress);
    loadBookTags(books, id);
    return books.first();
}

std::optional<Book> SqliteStore::getBookByFingerprint(const QString &fingerprint)
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM Book WHERE sourceFingerprint = ? ORDER BY id LIMIT 1")
                   .arg(selectList(bookColumns)));
    q.bind(fingerprint).exec();
    if (!q.next())
        return std::nullopt;
    return readBook(q);
}

qint64 SqliteStore::putBook(const Book &book)
{
    return upsert(m_db, QStringLiteral("Book"), bookColumns, bookValues(book), book.id);
}

void SqliteStore::saveBook(Book &book)
{
    book.progress = normalizeReadingProgress(book.progress);
    WriteTransaction tx(*this);
    const qint64 id = putBook(book);
    tx.commit();
    // Set after the commit, so a failed save does not leave the caller with an id that no row has.
    book.id = id;
}

void SqliteStore::deleteBook(qint64 id)
{
    WriteTransaction tx(*this);
    SqlQuery(m_db, QStringLiteral("DELETE FROM Book WHERE id = ?")).bind(id).exec();
    // ScanImportRecord.bookId has no foreign key, so the cascade that removes the Book_tags rows
    // does not reach it. The row is looked up and deleted in the same transaction as the book.
    SqlQuery scan(
        m_db,
        QStringLiteral("SELECT id FROM ScanImportRecord WHERE bookId = ? ORDER BY id LIMIT 1"));
    scan.bind(id).exec();
    if (scan.next()) {
        const qint64 scanId = scan.integer(0);
        SqlQuery(m_db, QStringLiteral("DELETE FROM ScanImportRecord WHERE id = ?"))
            .bind(scanId)
            .exec();
    }
    tx.commit();
}

void SqliteStore::clearAllBooks()
{
    WriteTransaction tx(*this);
    SqlQuery(m_db, QStringLiteral("DELETE FROM Book")).exec();
    tx.commit();
}

void SqliteStore::updateBookTags(const Book &book, const TagList &tags)
{
    WriteTransaction tx(*this);
    putBookTags(book.id, tags);
    tx.commit();
}

// -------------------------------------------------------------------- notes

QList<Note> SqliteStore::getAllNotes()
{
    ensureOpen();
    // The plain text is derived afresh below: reading the stored copy of
    // every note would only cost time.
    QStringList columns = noteColumns;
    // The column keeps its place and just yields an empty text, so readers that go by column index
    // still find the later columns where they expect them.
    columns[columns.indexOf(QStringLiteral("plainText"))] = QStringLiteral("'' AS plainText");
    const QString sql = QStringLiteral("SELECT %1 FROM Note ORDER BY createdAt DESC, id DESC")
                            .arg(selectList(columns));
    QList<Note> notes;
    notes.reserve(count(QStringLiteral("Note")));
    // False means that the driver gave no usable handle and nothing was read, so the ordinary
    // query can fill the still empty list.
    if (!readNotesDirectly(sql, notes)) {
        SqlQuery q(m_db, sql);
        q.exec();
        while (q.next())
            notes.append(readNote(q));
    }
    // Done before the parallel step: the connection stays on this thread, while the workers below
    // each change just one note in memory.
    loadNoteTags(notes);
    // Deriving the texts parses every note body: spread it over the cores,
    // it is most of the time a large collection takes to load.
    QtConcurrent::blockingMap(notes,
                              [](Note &note) { note.upsertTextSummary(note.title, note.summary); });
    return notes;
}

QList<Note> SqliteStore::getNoteHeads()
{
    ensureOpen();
    SqlQuery q(m_db, QStringLiteral("SELECT id, bookId, bookTitle, sourceType, createdAt, updatedAt "
                                    "FROM Note ORDER BY createdAt DESC, id DESC"));
    q.exec();
    QList<Note> notes;
    notes.reserve(count(QStringLiteral("Note")));
    // A book's notes share its title while it is the same (a book renamed
    // between two notes has two), and the kinds are few.
    QHash<qint64, QString> titles;
    QSet<QString> kinds;
    while (q.next()) {
        Note note;
        note.id = q.integer(0);
        note.bookId = q.integer(1);
        const QString title = q.text(2);
        QString &known = titles[note.bookId];
        // Null and empty strings compare equal in Qt, so the null state is compared too; assigning
        // only on a change keeps one shared copy for the notes of a book.
        if (known != title || known.isNull() != title.isNull())
            known = title;
        note.bookTitle = known;
        const QString kind = q.text(3);
        // insert() returns the element already in the set when the kind is known, so the notes
        // share that copy and the freshly read one is freed.
        note.sourceType = *kinds.insert(kind);
        note.createdAt = q.time(4);
        note.updatedAt = q.time(5);
        notes.append(std::move(note));
    }
    loadNoteTags(notes);
    return notes;
}

bool SqliteStore::readNotesDirectly(const QString &sql, QList<Note> &notes)
{
    // Every note of a large collection passes here when the notes tab opens.
    // The SQL module hands each text over as UTF-16 that SQLite converts
    // itself, wrapped in a variant; reading the stored UTF-8 straight from
    // the connection's own handle takes about half the time.
    const QVariant handle = m_db.driver()->handle();
    // The pointer type is checked by name because the handle is only a variant; a different driver
    // makes the caller fall back to QSqlQuery.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.constData());
    if (!db)
        return false;
    sqlite3_stmt *raw = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &raw, nullptr) != SQLITE_OK)
        throw DatabaseError(
            QStringLiteral("Database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    // Finalizes the statement on each way out, including the exceptions below; an unfinished one
    // would hinder the closing of the connection.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, &sqlite3_finalize);
    // Texts that repeat from row to row (the book title, the kinds, the
    // empty JSON values) share the previous row's copy instead of each
    // taking memory of its own; an empty text takes none, as with the module.
    struct Last
    {
        QByteArray bytes;
        QString text;
    };
    // One slot for each column of the SELECT, the id and the fifteen after it, so index i is the
    // column number.
    std::array<Last, 16> last;
    // Decoding straight into a new string sizes it for one character per
    // byte, three times what Chinese text needs. The rows are decoded into
    // one reused buffer instead and copied out at their own size. Faulting
    // in fresh memory is most of what the first read in a process costs,
    // so every page not taken shows there.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString buffer;
    const auto decode = [raw, &decoder, &buffer](int i, Last &previous, int shared) {
        // The text has to be fetched before its size: this call makes SQLite settle on UTF-8, and
        // sqlite3_column_bytes() then counts those bytes. The pointer holds only until the next
        // step, so nothing here keeps it.
        const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(raw, i));
        if (!value)
            return QString();
        const int size = sqlite3_column_bytes(raw, i);
        if (size == 0)
            return QStringLiteral("");
        if (size <= shared && QByteArrayView(value, size) == previous.bytes)
            return previous.text;
        // UTF-8 never decodes to more UTF-16 units than it has bytes, so a buffer of size units is
        // enough. The six bytes of a two-character Chinese title fill two units, and just those
        // are copied out.
        if (buffer.size() < size)
            buffer.resize(size);
        QChar *const begin = buffer.data();
        const QChar *const end = decoder.appendToBuffer(begin, QByteArrayView(value, size));
        QString decoded(begin, end - begin);
        if (size <= shared)
            previous = {QByteArray(value, size), decoded};
        return decoded;
    };
    const auto text = [&decode, &last](int i) {
        return decode(i, last[std::size_t(i)], 64);
    };
    // Notes of several books come in turns, so the previous row's book title
    // is seldom the one wanted: each book keeps its own, shared by its notes.
    QHash<qint64, Last> bookTitles;
    const auto isNull = [raw](int i) {
        return sqlite3_column_type(raw, i) == SQLITE_NULL;
    };
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
        // The columns in the order of noteColumns, after the id (as readNote).
        Note n;
        n.id = sqlite3_column_int64(raw, 0);
        n.bookId = sqlite3_column_int64(raw, 1);
        // Rows from books 1, 2, 1 show the gain: the third row finds the copy kept for book 1,
        // which a single previous-row slot would have lost to book 2.
        n.bookTitle = decode(2, bookTitles[n.bookId], 1024);
        n.title = text(3);
        n.documentType = text(4);
        n.templateId = text(5);
        n.metadataJson = text(6);
        n.sectionTreeJson = text(7);
        n.bodyJson = text(8);
        n.plainText = text(9);
        n.summary = text(10);
        n.sourceProgress
            = isNull(11) ? std::nullopt : std::optional<double>(sqlite3_column_double(raw, 11));
        n.sourceCfi = isNull(12) ? std::nullopt : std::optional<QString>(text(12));
        n.sourceType = text(13);
        n.createdAt = Timestamp::fromMicrosSinceEpoch(sqlite3_column_int64(raw, 14));
        n.updatedAt = Timestamp::fromMicrosSinceEpoch(sqlite3_column_int64(raw, 15));
        notes.append(std::move(n));
    }
    // The loop also ends on an error, and only SQLITE_DONE means that the rows are complete.
    if (status != SQLITE_DONE)
        throw DatabaseError(
            QStringLiteral("Database error: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    return true;
}

qint64 SqliteStore::putNote(const Note &note)
{
    return upsert(m_db, QStringLiteral("Note"), noteColumns, noteValues(note), note.id);
}

void SqliteStore::saveNote(Note &note)
{
    note.upsertTextSummary(note.title, note.summary);
    WriteTransaction tx(*this);
    const qint64 id = putNote(note);
    tx.commit();
    note.id = id;
}

void SqliteStore::deleteNote(qint64 id)
{
    WriteTransaction tx(*this);
    SqlQuery(m_db, QStringLiteral("DELETE FROM Note WHERE id = ?")).bind(id).exec();
    tx.commit();
}

void SqliteStore::clearAllNotes()
{
    WriteTransaction tx(*this);
    SqlQuery(m_db, QStringLiteral("DELETE FROM Note")).exec();
    tx.commit();
}

void SqliteStore::updateNoteTags(const Note &note, const TagList &tags)
{
    WriteTransaction tx(*this);
    putNoteTags(note.id, tags);
    tx.commit();
}

// --------------------------------------------------------------------- tags

TagList SqliteStore::getAllTags()
{
    ensureOpen();
    SqlQuery q(m_db, QStringLiteral("SELECT %1 FROM Tag ORDER BY id").arg(selectList(tagColumns)));
    q.exec();
    TagList tags;
    while (q.next())
        tags.append(readTag(q));
    return tags;
}

qint64 SqliteStore::putTag(const Tag &tag)
{
    return upsert(m_db, QStringLiteral("Tag"), tagColumns, tagValues(tag), tag.id);
}

Tag SqliteStore::getOrCreateTag(const QString &name, const std::optional<QString> &category)
{
    ensureOpen();
    {
        // An existing tag is returned as stored, and the category argument plays no part. The
        // scope ends this query before the write transaction begins.
        SqlQuery q(m_db,
                   QStringLiteral("SELECT %1 FROM Tag WHERE name = ? LIMIT 1")
                       .arg(selectList(tagColumns)));
        q.bind(name).exec();
        if (q.next())
            return readTag(q);
    }
    Tag tag;
    tag.name = name;
    tag.category = category.value_or(QStringLiteral("自定义"));
    tag.colorCode = 0xFFE0E0E0;
    WriteTransaction tx(*this);
    const qint64 id = putTag(tag);
    tx.commit();
    tag.id = id;
    return tag;
}

SqliteStore::BuiltInTagsResult SqliteStore::initBuiltInTags()
{
    ensureOpen();
    BuiltInTagsResult result;

    QList<qint64> legacy;
    {
        SqlQuery q(m_db,
                   QStringLiteral(
                       "SELECT id FROM Tag WHERE category = ? OR category = ? OR category = ?"));
        for (const QString &category : legacyBuiltInCategories)
            q.bind(category);
        q.exec();
        while (q.next())
            legacy.append(q.integer(0));
    }
    if (!legacy.isEmpty()) {
        WriteTransaction tx(*this);
        for (const qint64 id : legacy)
            SqlQuery(m_db, QStringLiteral("DELETE FROM Tag WHERE id = ?")).bind(id).exec();
        tx.commit();
        result.migrated = int(legacy.size());
        qInfo().noquote()
            << QStringLiteral("[Tags] Migrated %1 legacy built-in tags.").arg(result.migrated);
    }

    qint64 colorTags = 0;
    {
        SqlQuery q(m_db, QStringLiteral("SELECT COUNT(*) FROM Tag WHERE category = ?"));
        q.bind(colorsCategory).exec();
        colorTags = q.next() ? q.integer(0) : 0;
    }
    // Seeding happens only when the category is empty. A new database gets the seven color tags; a
    // later start that still counts one or more adds nothing, while a category emptied completely
    // is filled again.
    if (colorTags == 0) {
        WriteTransaction tx(*this);
        for (const ColorTag &seed : builtInColorTags) {
            Tag tag;
            tag.name = QString::fromUtf16(seed.name);
            tag.category = colorsCategory;
            tag.colorCode = seed.color;
            putTag(tag);
        }
        tx.commit();
        result.seeded = int(std::size(builtInColorTags));
        qInfo().noquote() << QStringLiteral("[Tags] Seeded %1 color tags.").arg(result.seeded);
    }
    return result;
}
