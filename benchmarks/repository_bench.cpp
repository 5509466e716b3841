// Stores 10,000 books and 50,000 notes through the repository, then times
// loading them back (getAllBooks, getAllNotes). Prints the figures.
#include "storage/sqlite_repository.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <qcoro/qcorotask.h>

namespace {

// Fills a repository with generated rows unless it already holds books, then has load read them
// back three times. The rows follow from the loop index, so two fills have the same content. The
// coroutines take the repository and stream by reference, and main blocks until run is finished,
// which keeps both alive for them.
constexpr int kBooks = 10000;
// Five notes for each book.
constexpr int kNotes = 50000;

QCoro::Task<void> load(SqliteRepository &repo, QTextStream &out)
{
    QElapsedTimer timer;
    for (int round = 1; round <= 3; ++round) {
        timer.restart();
        const QList<Book> books = co_await repo.getAllBooks();
        // Taken before the notes are read, so that the two figures stay apart.
        const qint64 booksMs = timer.elapsed();
        timer.restart();
        const QList<Note> notes = co_await repo.getAllNotes();
        const qint64 notesMs = timer.elapsed();
        out << "round " << round << ": getAllBooks " << books.size() << " in " << booksMs
            << " ms, getAllNotes " << notes.size() << " in " << notesMs << " ms\n";
        out.flush();
    }
}

QCoro::Task<void> run(SqliteRepository &repo, QTextStream &out)
{
    co_await repo.init();
    co_await repo.initBuiltInTags();
    // One stored book is enough to skip the filling. The check reads the books too, so round 1 is
    // not their first read.
    if (!(co_await repo.getAllBooks()).isEmpty()) {
        // A folder filled by an earlier run: time the loading only.
        co_await load(repo, out);
        co_return;
    }
    // Must not be empty, as the index below is taken modulo its size.
    const TagList tags = co_await repo.getAllTags();

    QElapsedTimer timer;
    timer.start();
    const Timestamp base = Timestamp::fromLocal(2024, 1, 1);
    for (int i = 0; i < kBooks; ++i) {
        Book book;
        book.title = QStringLiteral("Book %1 书名").arg(i);
        book.author = QStringLiteral("Author %1").arg(i % 300);
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("%1_book.epub").arg(1700000000000LL + i);
        book.coverPath = QStringLiteral("covers/%1.png").arg(i);
        // Runs from 0.00 to 0.99 and starts again: book 250 gets 0.5.
        book.progress = (i % 100) / 100.0;
        book.lastReadAt = base.addSecs(i);
        book.createdAt = base.addSecs(i);
        co_await repo.saveBook(book);
        // Every fifth book gets two neighbouring tags, wrapping around at the end of the list.
        // This work is part of the time printed for the books.
        if (i % 5 == 0) {
            // Built outside the co_await: GCC 12 rejects a braced list there.
            TagList links;
            links << tags[i % tags.size()] << tags[(i + 1) % tags.size()];
            co_await repo.updateBookTags(book, links);
        }
    }
    out << "stored " << kBooks << " books (one transaction each): " << timer.elapsed() << " ms\n";
    out.flush();

    timer.restart();
    const QString paragraph = QStringLiteral(
        "这是一段摘录的文字，用来模拟真实笔记的长度。 Some quoted passage of moderate length. ");
    for (int i = 0; i < kNotes; ++i) {
        Note note;
        // Relies on the books having ids from 1 upwards in the order stored: note 0 points to id
        // 1, which is "Book 0".
        note.bookId = 1 + i % kBooks;
        note.bookTitle = QStringLiteral("Book %1 书名").arg(i % kBooks);
        note.createdAt = base.addSecs(i);
        note.sourceType = QStringLiteral("reader_selection");
        // One to four copies of the paragraph, so the notes differ in length.
        note.setBlocks({NoteBlock::makeText(paragraph.repeated(1 + i % 4)),
                        NoteBlock::makeComment(QStringLiteral("comment %1").arg(i))});
        co_await repo.saveNote(note);
        if (i % 10 == 0) {
            TagList links;
            links << tags[i % tags.size()];
            co_await repo.updateNoteTags(note, links);
        }
    }
    out << "stored " << kNotes << " notes (one transaction each): " << timer.elapsed() << " ms\n";
    out.flush();

    co_await load(repo, out);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // An optional folder argument keeps the data for later runs (which then
    // only time the loading); otherwise a temporary folder is used.
    QTemporaryDir temporary;
    // The temporary folder is created either way, but used only without an argument.
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    QTextStream out(stdout);
    SqliteRepository repo(dir);
    // Runs the event loop until the coroutine has ended.
    QCoro::waitFor(run(repo, out));
    return 0;
}
