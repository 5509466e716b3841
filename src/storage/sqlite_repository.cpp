/*
 * Turns each storage call into a job on a single worker thread and hands back a coroutine task for
 * its result. The constructor queues the opening of the database first, so a job issued later runs
 * after it and finds either an open store or the saved error. Database jobs reach the store
 * through State::db(), which throws that error, while jobs for the JSON files use State::json
 * directly. Arguments are copied or moved into the job, because it may run after the calling
 * statement has ended. Saving methods that take a reference work on a copy and write it back
 * through assignWhenDone() when the job has succeeded.
 */
#include "storage/sqlite_repository.h"

#include "storage/full_backup.h"
#include "storage/json_file_stores.h"
#include "storage/sqlite_store.h"
#include "utils/app_error.h"
#include "utils/app_paths.h"
#include "utils/background.h"
#include "utils/storage_helper.h"

#include <QDir>

// Lives on the worker thread; shared only so that queued jobs keep it alive.
struct SqliteRepository::State
{
    // Only the JSON stores get their folder here; the database stays closed until the first worker
    // job opens it, because a Qt connection may be used only from the thread that created it.
    explicit State(const QString &documentsDir)
        : json(documentsDir)
    {
    }

    SqliteStore store;
    JsonFileStores json;
    // Set at most once, by the opening job, and read by later jobs on the same thread, which is
    // why no lock guards it. Empty after that job means that opening succeeded.
    std::optional<QString> openError;

    // Database jobs fetch the store through this call, so a failed opening surfaces as a new
    // DatabaseError in the task of whoever asked, not just in init().
    SqliteStore &db()
    {
        if (openError)
            throw DatabaseError(*openError);
        return store;
    }
};

namespace {

// Writes a job's result back into the caller's record once it completes.
template<typename T> QCoro::Task<void> assignWhenDone(QCoro::Task<T> task, T &target)
{
    // If the job throws, co_await rethrows before the assignment and the target keeps its old
    // content. The target is a reference held across the suspension, so the caller's object must
    // outlive the task.
    target = co_await std::move(task);
}

} // namespace

SqliteRepository::SqliteRepository(const QString &documentsDir)
    : m_documentsDir(documentsDir)
    , m_state(std::make_shared<State>(documentsDir))
    , m_worker(std::make_unique<QThreadPool>())
{
    // One thread that never retires: the connection belongs to it.
    m_worker->setMaxThreadCount(1);
    m_worker->setExpiryTimeout(-1);
    // The lambda holds its own reference to State and a copy of the folder, not this. It is queued
    // before the constructor returns, ahead of anything a caller can ask for.
    m_worker->start([state = m_state, dir = m_documentsDir] {
        try {
            state->store.open(dir);
        } catch (const AppError &error) {
            // An exception must not leave a pool job, so the message is kept here and thrown again
            // by State::db() when a task can carry it.
            state->openError = error.message();
        } catch (const std::exception &error) {
            state->openError = QString::fromUtf8(error.what());
        }
    });
}

SqliteRepository::~SqliteRepository()
{
    // Queued behind the jobs still waiting, so their work is finished before the connection goes,
    // and run on the thread that opened it. After this the store's own destructor finds nothing to
    // close, whichever thread drops the last reference to State.
    m_worker->start([state = m_state] { state->store.close(); });
    m_worker->waitForDone();
}

QString SqliteRepository::databaseFilePath() const
{
    // Computed from the folder alone, so it needs no job and answers even before opening has
    // finished or after it has failed.
    return QDir(m_documentsDir).filePath(SqliteStore::databaseFileName);
}

// Each operation below is a plain function handing a job to the worker (see
// utils/background.h for why no closure is built inside a coroutine body).

QCoro::Task<void> SqliteRepository::init()
{
    // The job does no work of its own: it waits in line behind the opening and calls db() just to
    // pass on a stored error.
    return runInBackground(m_worker.get(), [state = m_state] { state->db(); });
}

QCoro::Task<void> SqliteRepository::initBuiltInTags()
{
    return runInBackground(m_worker.get(), [state = m_state] { state->db().initBuiltInTags(); });
}

// -------------------------------------------------------------------- books

QCoro::Task<QList<Book>> SqliteRepository::getAllBooks()
{
    return runInBackground(m_worker.get(), [state = m_state] { return state->db().getAllBooks(); });
}

QCoro::Task<std::optional<Book>> SqliteRepository::getBookById(qint64 id)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, id] { return state->db().getBookById(id); });
}

QCoro::Task<std::optional<Book>> SqliteRepository::getBookByFingerprint(QString fingerprint)
{
    return runInBackground(m_worker.get(), [state = m_state, fingerprint] {
        return state->db().getBookByFingerprint(fingerprint);
    });
}

QCoro::Task<void> SqliteRepository::saveBook(Book &book)
{
    // The book is copied when the call is made. The job then changes the copy, setting the id and
    // the normalized progress, and the whole copy replaces the caller's book at the end, so the
    // caller should not edit the book until the task is done.
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = book]() mutable {
                                              state->db().saveBook(copy);
                                              return copy;
                                          }),
                          book);
}

QCoro::Task<void> SqliteRepository::deleteBook(qint64 id)
{
    return runInBackground(m_worker.get(), [state = m_state, id] {
        // If this throws, the next call is skipped and the OCR pages stay with a book that is
        // still stored.
        state->db().deleteBook(id);
        // After the transaction has committed.
        state->json.deleteImageOcrPagesByBook(id);
    });
}

QCoro::Task<void> SqliteRepository::clearAllBooks()
{
    return runInBackground(m_worker.get(), [state = m_state] {
        // Same order as in deleteBook(): the OCR pages are overwritten with an empty list only
        // once the rows are gone.
        state->db().clearAllBooks();
        state->json.writeAllImageOcrPages({});
    });
}

QCoro::Task<void> SqliteRepository::updateBookTags(Book book, TagList tags)
{
    // Both parameters are moved into the closure, which owns them until the job has run; the store
    // uses just the id of the book.
    return runInBackground(m_worker.get(),
                           [state = m_state, book = std::move(book), tags = std::move(tags)] {
                               state->db().updateBookTags(book, tags);
                           });
}

// -------------------------------------------------------------------- notes

QCoro::Task<QList<Note>> SqliteRepository::getAllNotes()
{
    return runInBackground(m_worker.get(), [state = m_state] { return state->db().getAllNotes(); });
}

QCoro::Task<QList<Note>> SqliteRepository::getNoteHeads()
{
    return runInBackground(m_worker.get(), [state = m_state] { return state->db().getNoteHeads(); });
}

QCoro::Task<void> SqliteRepository::saveNote(Note &note)
{
    // As in saveBook(), the caller's note is replaced as a whole, here with its id and the texts
    // derived while saving.
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = note]() mutable {
                                              state->db().saveNote(copy);
                                              return copy;
                                          }),
                          note);
}

QCoro::Task<void> SqliteRepository::deleteNote(qint64 id)
{
    return runInBackground(m_worker.get(), [state = m_state, id] { state->db().deleteNote(id); });
}

QCoro::Task<void> SqliteRepository::clearAllNotes()
{
    return runInBackground(m_worker.get(), [state = m_state] { state->db().clearAllNotes(); });
}

QCoro::Task<void> SqliteRepository::updateNoteTags(Note note, TagList tags)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, note = std::move(note), tags = std::move(tags)] {
                               state->db().updateNoteTags(note, tags);
                           });
}

// --------------------------------------------------------------------- tags

QCoro::Task<TagList> SqliteRepository::getAllTags()
{
    return runInBackground(m_worker.get(), [state = m_state] { return state->db().getAllTags(); });
}

QCoro::Task<Tag> SqliteRepository::getOrCreateTag(QString name, std::optional<QString> category)
{
    // Lookup and creation happen within one job, so two calls with the same new name cannot both
    // miss it: the second finds the tag that the first stored.
    return runInBackground(m_worker.get(), [state = m_state, name, category] {
        return state->db().getOrCreateTag(name, category);
    });
}

// ------------------------------------------------------------- chat history

QCoro::Task<QList<ChatMessageRecord>> SqliteRepository::loadChatHistory(int limit)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, limit] { return state->db().loadChatHistory(limit); });
}

QCoro::Task<void> SqliteRepository::saveChatMessages(QList<ChatMessageRecord> records)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, records = std::move(records)]() mutable {
                               state->db().saveChatMessages(records);
                           });
}

QCoro::Task<void> SqliteRepository::clearChatHistory()
{
    return runInBackground(m_worker.get(), [state = m_state] { state->db().clearChatHistory(); });
}

// ------------------------------------------------------------- scan folders

QCoro::Task<QList<ScanWatchFolder>> SqliteRepository::getAllScanFolders()
{
    return runInBackground(m_worker.get(),
                           [state = m_state] { return state->db().getAllScanFolders(); });
}

QCoro::Task<QList<ScanWatchFolder>> SqliteRepository::getEnabledScanFolders()
{
    return runInBackground(m_worker.get(),
                           [state = m_state] { return state->db().getEnabledScanFolders(); });
}

QCoro::Task<void> SqliteRepository::saveScanFolder(ScanWatchFolder &folder)
{
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = folder]() mutable {
                                              state->db().saveScanFolder(copy);
                                              return copy;
                                          }),
                          folder);
}

QCoro::Task<void> SqliteRepository::deleteScanFolder(qint64 id)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, id] { state->db().deleteScanFolder(id); });
}

QCoro::Task<void> SqliteRepository::updateScanFolderLastScanned(qint64 folderId, Timestamp time)
{
    return runInBackground(m_worker.get(), [state = m_state, folderId, time] {
        state->db().updateScanFolderLastScanned(folderId, time);
    });
}

QCoro::Task<std::optional<ScanImportRecord>>
SqliteRepository::getScanRecordByFingerprint(QString fingerprint)
{
    return runInBackground(m_worker.get(), [state = m_state, fingerprint] {
        return state->db().getScanRecordByFingerprint(fingerprint);
    });
}

QCoro::Task<void> SqliteRepository::saveScanImportRecord(ScanImportRecord &record)
{
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = record]() mutable {
                                              state->db().saveScanImportRecord(copy);
                                              return copy;
                                          }),
                          record);
}

QCoro::Task<void> SqliteRepository::saveScanImportRecordByFingerprint(ScanImportRecord &record)
{
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = record]() mutable {
                                              state->db().saveScanImportRecordByFingerprint(copy);
                                              return copy;
                                          }),
                          record);
}

// -------------------------------------------------------------- JSON stores

QCoro::Task<QList<ReadingAnnotation>> SqliteRepository::getAnnotationsByBook(qint64 bookId)
{
    // Goes to state->json without db(), so a database that failed to open does not stop it. The
    // same holds for the other jobs of this section.
    return runInBackground(m_worker.get(), [state = m_state, bookId] {
        return state->json.getAnnotationsByBook(bookId);
    });
}

QCoro::Task<void> SqliteRepository::saveReadingAnnotation(ReadingAnnotation &annotation)
{
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = annotation]() mutable {
                                              state->json.saveReadingAnnotation(copy);
                                              return copy;
                                          }),
                          annotation);
}

QCoro::Task<void> SqliteRepository::deleteReadingAnnotation(qint64 id)
{
    return runInBackground(m_worker.get(),
                           [state = m_state, id] { state->json.deleteReadingAnnotation(id); });
}

QCoro::Task<std::optional<ImageOcrPage>> SqliteRepository::getImageOcrPage(qint64 bookId,
                                                                           qint64 pageIndex)
{
    return runInBackground(m_worker.get(), [state = m_state, bookId, pageIndex] {
        return state->json.getImageOcrPage(bookId, pageIndex);
    });
}

QCoro::Task<QList<ImageOcrPage>> SqliteRepository::getImageOcrPagesByBook(qint64 bookId)
{
    return runInBackground(m_worker.get(), [state = m_state, bookId] {
        return state->json.getImageOcrPagesByBook(bookId);
    });
}

QCoro::Task<void> SqliteRepository::saveImageOcrPage(ImageOcrPage &page)
{
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = page]() mutable {
                                              state->json.saveImageOcrPage(copy);
                                              return copy;
                                          }),
                          page);
}

QCoro::Task<void> SqliteRepository::saveImageOcrPages(QList<ImageOcrPage> &pages)
{
    // The whole list is copied and comes back as a whole: if saving throws, none of the caller's
    // pages is changed.
    return assignWhenDone(runInBackground(m_worker.get(),
                                          [state = m_state, copy = pages]() mutable {
                                              state->json.saveImageOcrPages(copy);
                                              return copy;
                                          }),
                          pages);
}

QCoro::Task<void> SqliteRepository::deleteImageOcrPagesByBook(qint64 bookId)
{
    return runInBackground(m_worker.get(), [state = m_state, bookId] {
        state->json.deleteImageOcrPagesByBook(bookId);
    });
}

QCoro::Task<std::optional<PemmoUserMemory>> SqliteRepository::getPemmoUserMemory()
{
    return runInBackground(m_worker.get(),
                           [state = m_state] { return state->json.getPemmoUserMemory(); });
}

QCoro::Task<void> SqliteRepository::savePemmoUserMemory(PemmoUserMemory memory)
{
    return runInBackground(m_worker.get(), [state = m_state, memory = std::move(memory)] {
        state->json.savePemmoUserMemory(memory);
    });
}

QCoro::Task<void> SqliteRepository::clearPemmoUserMemory()
{
    return runInBackground(m_worker.get(),
                           [state = m_state] { state->json.clearPemmoUserMemory(); });
}

// -------------------------------------------------------------------- backup

QCoro::Task<QString> SqliteRepository::exportData(std::optional<QString> password)
{
    // The export is one job, so no other job of this repository can change tables or JSON files
    // between the parts it reads.
    return runInBackground(m_worker.get(), [state = m_state, password = std::move(password)] {
        return FullBackup::exportData(state->db(), state->json, password, AppPaths::temporaryDir());
    });
}

QCoro::Task<void> SqliteRepository::importData(QString filePath, std::optional<QString> password)
{
    // The library folder is worked out here, from a member of this object, so that the job needs
    // only State and its own copies.
    return runInBackground(m_worker.get(), [state = m_state, filePath = std::move(filePath),
                                            password = std::move(password),
                                            library = QDir(m_documentsDir).filePath(StorageHelper::libraryFolderName)] {
        // The arguments are evaluated first, so a failed opening makes db() throw before the
        // import touches anything.
        FullBackup::importData(state->db(), state->json, filePath, password, library);
    });
}
