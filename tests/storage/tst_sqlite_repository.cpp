/*
 * Exercises the database side of the repository: books, notes, tags, chat messages, watched
 * folders and scan records, with their links. Most tests save through asynchronous repository
 * calls, which write new ids back into the arguments, and then load the records again to compare.
 * Where a test needs a raw value, a bulk insert or a deleted tag, it opens a second connection to
 * the same file and writes inside a transaction. Two rules return throughout: a failed write
 * leaves the earlier state in place, and lists come back in a fixed order.
 */
#include "storage/sqlite_query.h"
#include "storage/sqlite_repository.h"
#include "storage/sqlite_store.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QtTest/QtTest>

namespace {

// One time serves as both creation and last reading time. Tests about order pass it explicitly,
// since getAllBooks sorts by creation time.
Book makeBook(const QString &title, const Timestamp &createdAt = Timestamp::now())
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("Author");
    book.format = QStringLiteral("epub");
    book.filePath = title + QStringLiteral(".epub");
    book.lastReadAt = createdAt;
    book.createdAt = createdAt;
    return book;
}

// Book 7 need not exist: a note keeps its book's id and title as plain values, so it can be saved
// without a stored book.
Note makeNote(const QString &text, const Timestamp &createdAt)
{
    Note note;
    note.bookId = 7;
    note.bookTitle = QStringLiteral("Book");
    note.createdAt = createdAt;
    note.setBlocks({NoteBlock::makeText(text)});
    return note;
}

// The number is both the text and the offset in seconds, so message order can be read off the
// content, whether sorted by time or by insertion.
ChatMessageRecord makeChat(int n)
{
    AssistantMessage message = AssistantMessage::user(QString::number(n));
    message.createdAt = Timestamp::fromLocal(2024, 1, 1).addSecs(n);
    return ChatMessageRecord::fromMessage(message);
}

// A second connection for what the repository offers no operation for
// (raw values, deleting tags): it shares the file in WAL mode.
struct RawDb
{
    explicit RawDb(const QString &dir) { store.open(dir); }
    void exec(const QString &sql, const QVariantList &values = {})
    {
        // The statement takes effect only with the commit at the end. If it throws before that,
        // the transaction is dropped uncommitted.
        SqliteStore::WriteTransaction tx(store);
        SqlQuery q(store.database(), sql);
        for (const QVariant &v : values)
            q.bind(v);
        q.exec();
        tx.commit();
    }
    SqliteStore store;
};

// Keeps the order of the list, so comparisons made with it also check how the tags are sorted.
QStringList names(const TagList &tags)
{
    QStringList list;
    for (const Tag &tag : tags)
        list << tag.name;
    return list;
}

} // namespace

class TestSqliteRepository : public QObject
{
    Q_OBJECT
private slots:
    void storesBooksWithEveryField();
    void normalisesProgressOnLoadAndSave();
    void findsBooksByFingerprintInIdOrder();
    void deletesBookWithItsScanRecordAndPages();
    void clearsAllBooksAndEmptiesThePagesFile();
    void replacesTagLinks();
    void refusesLinksToUnstoredRecords();
    void bulkInsertsKeepOrderAndLinks();
    void storesNotesWithDerivedTexts();
    void readsNoteTextsInAnyScript_data();
    void readsNoteTextsInAnyScript();
    void readsNotesOfBooksInTurnsWithTheirTags();
    void getsOrCreatesTags();
    void seedsColourTagsOnceAndRemovesLegacyTags();
    void failedSeedingAddsNothing();
    void capsAndWindowsChatHistory();
    void keepsWatchedFoldersAndScanRecords();
    void scanFingerprintsAreUnique();
    void failsEveryDatabaseOperationWhenTheFileIsBroken();
};

void TestSqliteRepository::storesBooksWithEveryField()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    awaitTask(repo.init());

    // Sets nearly every field to something other than its default, because a column that is
    // forgotten on save or load would go unnoticed if the field were left alone.
    Book book = makeBook(QStringLiteral("一"));
    book.filePaths = {QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg")};
    book.coverPath = QStringLiteral("covers/c.png");
    book.progress = 0.25;
    book.epubCfi = QStringLiteral("epubcfi(/6/2!/4/1:0)");
    book.currentPage = 3;
    book.totalPages = 9;
    // The last three digits are below a millisecond, so storing times in milliseconds would lose
    // them and fail the comparison further down.
    book.lastReadAt = Timestamp::fromMicrosSinceEpoch(1714552200123457);
    book.importSourceType = QStringLiteral("auto_scan");
    book.sourceFingerprint = QStringLiteral("fp");
    book.sourceOriginalPath = QStringLiteral("/x/y.epub");
    book.importedAt = Timestamp::fromMicrosSinceEpoch(1714552200000001);
    awaitTask(repo.saveBook(book));
    QVERIFY(book.id >= 1);

    const std::optional<Book> loaded = awaitTask(repo.getBookById(book.id));
    QVERIFY(loaded);
    // The comparison covers the id too, which the save has written back into the book.
    QCOMPARE(*loaded, book);
    QCOMPARE(loaded->lastReadAt.microsSinceEpoch(), 1714552200123457);
    // An unknown id gives an empty optional, not an error.
    QVERIFY(!awaitTask(repo.getBookById(book.id + 100)));

    // A second save replaces by id.
    book.title = QStringLiteral("二");
    // Remembered so that the second save can be shown to keep the id as well as leave a single
    // row.
    const qint64 id = book.id;
    awaitTask(repo.saveBook(book));
    QCOMPARE(book.id, id);
    const QList<Book> all = awaitTask(repo.getAllBooks());
    QCOMPARE(all.size(), 1);
    QCOMPARE(all.first().title, QStringLiteral("二"));

    // Newest created first.
    Book older = makeBook(QStringLiteral("older"), Timestamp::fromLocal(2020, 1, 1));
    // A minute ahead, so it is clearly newer than the first book, which was created at the current
    // time moments ago.
    Book newer = makeBook(QStringLiteral("newer"), Timestamp::now().addSecs(60));
    awaitTask(repo.saveBook(older));
    awaitTask(repo.saveBook(newer));
    QStringList order;
    for (const Book &b : awaitTask(repo.getAllBooks()))
        order << b.title;
    QCOMPARE(order,
             QStringList({QStringLiteral("newer"), QStringLiteral("二"), QStringLiteral("older")}));
}

void TestSqliteRepository::normalisesProgressOnLoadAndSave()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book book = makeBook(QStringLiteral("b"));
    book.sourceFingerprint = QStringLiteral("fp");
    // A value above 1 is taken as a percentage: 45 becomes 0.45. The save corrects the caller's
    // book too, not just the stored row.
    book.progress = 45;
    awaitTask(repo.saveBook(book));
    QCOMPARE(book.progress, 0.45);

    RawDb raw(env.documentsDir());
    // Written past the repository, because a save would have corrected the 45 before it reached
    // the table.
    raw.exec(QStringLiteral("UPDATE Book SET progress = ? WHERE id = ?"), {45.0, book.id});
    // Both loading by list and loading by id correct the value on the way out.
    QCOMPARE(awaitTask(repo.getAllBooks()).first().progress, 0.45);
    QCOMPARE(awaitTask(repo.getBookById(book.id))->progress, 0.45);
    // The stored value stays until the book is saved again.
    QCOMPARE(awaitTask(repo.getBookByFingerprint(QStringLiteral("fp")))->progress, 45.0);
    // The loaded copy already holds 0.45, so saving it is what finally changes the row. The lookup
    // by fingerprint returns the raw value and is used here to look into storage.
    Book reloaded = *awaitTask(repo.getBookById(book.id));
    awaitTask(repo.saveBook(reloaded));
    QCOMPARE(awaitTask(repo.getBookByFingerprint(QStringLiteral("fp")))->progress, 0.45);
}

void TestSqliteRepository::findsBooksByFingerprintInIdOrder()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book first = makeBook(QStringLiteral("first"), Timestamp::fromLocal(2020, 1, 1));
    Book second = makeBook(QStringLiteral("second"), Timestamp::fromLocal(2021, 1, 1));
    // Two books may share a fingerprint, unlike scan records. The lookup then returns the one with
    // the lower id.
    first.sourceFingerprint = second.sourceFingerprint = QStringLiteral("same");
    awaitTask(repo.saveBook(first));
    awaitTask(repo.saveBook(second));
    Tag tag = awaitTask(repo.getOrCreateTag(QStringLiteral("t")));
    awaitTask(repo.updateBookTags(first, {tag}));

    const std::optional<Book> found = awaitTask(repo.getBookByFingerprint(QStringLiteral("same")));
    QVERIFY(found);
    QCOMPARE(found->title, QStringLiteral("first"));
    QVERIFY(found->tags.isEmpty()); // links are not loaded here
    // The comparison respects case.
    QVERIFY(!awaitTask(repo.getBookByFingerprint(QStringLiteral("SAME"))));
}

void TestSqliteRepository::deletesBookWithItsScanRecordAndPages()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book book = makeBook(QStringLiteral("b"));
    awaitTask(repo.saveBook(book));
    Note note = makeNote(QStringLiteral("n"), Timestamp::now());
    note.bookId = book.id;
    awaitTask(repo.saveNote(note));
    ScanImportRecord first;
    first.sourceFingerprint = QStringLiteral("a");
    first.bookId = book.id;
    // A second record for the same book under another fingerprint, to show how many of them the
    // delete takes along.
    ScanImportRecord second = first;
    second.sourceFingerprint = QStringLiteral("b");
    awaitTask(repo.saveScanImportRecord(first));
    awaitTask(repo.saveScanImportRecord(second));
    ImageOcrPage page;
    page.bookId = book.id;
    page.contentKey = QStringLiteral("k");
    // Belongs to another book id and must survive, which shows that pages are removed by book and
    // not all at once.
    ImageOcrPage otherPage;
    otherPage.bookId = book.id + 1;
    otherPage.contentKey = QStringLiteral("k2");
    awaitTask(repo.saveImageOcrPage(page));
    awaitTask(repo.saveImageOcrPage(otherPage));
    ReadingAnnotation annotation;
    annotation.bookId = book.id;
    awaitTask(repo.saveReadingAnnotation(annotation));

    awaitTask(repo.deleteBook(book.id));
    QVERIFY(!awaitTask(repo.getBookById(book.id)));
    QVERIFY(!awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("a")))); // the first one only
    QVERIFY(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("b"))));
    QVERIFY(awaitTask(repo.getImageOcrPagesByBook(book.id)).isEmpty());
    QCOMPARE(awaitTask(repo.getImageOcrPagesByBook(book.id + 1)).size(), 1);
    // Notes and annotations are the reader's own work and outlive the book. The note even keeps
    // the id of the book that is gone.
    const QList<Note> notes = awaitTask(repo.getAllNotes());
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.first().bookId, book.id);
    QCOMPARE(awaitTask(repo.getAnnotationsByBook(book.id)).size(), 1);

    // An id that does not exist changes nothing in the database, but its
    // pages still go.
    awaitTask(repo.deleteBook(999));
    // The remaining page belongs to a different id than 999, so it must still be there.
    QCOMPARE(awaitTask(repo.getImageOcrPagesByBook(book.id + 1)).size(), 1);
}

void TestSqliteRepository::clearsAllBooksAndEmptiesThePagesFile()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book a = makeBook(QStringLiteral("a"));
    Book b = makeBook(QStringLiteral("b"));
    awaitTask(repo.saveBook(a));
    awaitTask(repo.saveBook(b));
    Tag tag = awaitTask(repo.getOrCreateTag(QStringLiteral("t")));
    awaitTask(repo.updateBookTags(a, {tag}));
    ScanImportRecord scan;
    scan.sourceFingerprint = QStringLiteral("f");
    scan.bookId = a.id;
    awaitTask(repo.saveScanImportRecord(scan));
    Note note = makeNote(QStringLiteral("n"), Timestamp::now());
    awaitTask(repo.saveNote(note));
    ImageOcrPage page;
    // The content key stays empty here; a page can be saved without one.
    page.bookId = a.id;
    awaitTask(repo.saveImageOcrPage(page));

    // Removes the books and the text pages. Notes, tags and scan records stay, which differs from
    // deleteBook, where one scan record goes with the book.
    awaitTask(repo.clearAllBooks());
    QVERIFY(awaitTask(repo.getAllBooks()).isEmpty());
    QCOMPARE(awaitTask(repo.getAllNotes()).size(), 1);
    QCOMPARE(awaitTask(repo.getAllTags()).size(), 1);
    QVERIFY(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("f"))));
    QFile pages(env.documentsDir() + QStringLiteral("/image_ocr_pages.json"));
    QVERIFY(pages.open(QIODevice::ReadOnly));
    // The pages file is emptied to an array and not deleted.
    QCOMPARE(pages.readAll(), QByteArray("[]"));
}

void TestSqliteRepository::replacesTagLinks()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book book = makeBook(QStringLiteral("b"));
    awaitTask(repo.saveBook(book));
    const Tag x = awaitTask(repo.getOrCreateTag(QStringLiteral("x")));
    const Tag y = awaitTask(repo.getOrCreateTag(QStringLiteral("y")));
    const Tag z = awaitTask(repo.getOrCreateTag(QStringLiteral("z")));

    // The list is out of order and names y twice. Reading back gives x, then y: a repeated tag
    // makes one link, and tags come in id order, not in the order given.
    awaitTask(repo.updateBookTags(book, {y, x, y}));
    QCOMPARE(names(awaitTask(repo.getBookById(book.id))->tags),
             QStringList({QStringLiteral("x"), QStringLiteral("y")}));
    // The new list replaces the old one, so x and y are gone and only z is left.
    awaitTask(repo.updateBookTags(book, {z}));
    QCOMPARE(names(awaitTask(repo.getAllBooks()).first().tags), QStringList({QStringLiteral("z")}));

    // Saving the book's fields leaves its links alone.
    book.tags.clear();
    book.title = QStringLiteral("renamed");
    awaitTask(repo.saveBook(book));
    QCOMPARE(names(awaitTask(repo.getBookById(book.id))->tags), QStringList({QStringLiteral("z")}));

    Note note = makeNote(QStringLiteral("n"), Timestamp::now());
    awaitTask(repo.saveNote(note));
    awaitTask(repo.updateNoteTags(note, {x, z}));
    QCOMPARE(names(awaitTask(repo.getAllNotes()).first().tags),
             QStringList({QStringLiteral("x"), QStringLiteral("z")}));
    // An empty list is a valid update and removes the links.
    awaitTask(repo.updateNoteTags(note, {}));
    QVERIFY(awaitTask(repo.getAllNotes()).first().tags.isEmpty());
}

void TestSqliteRepository::refusesLinksToUnstoredRecords()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Book book = makeBook(QStringLiteral("b"));
    const Tag x = awaitTask(repo.getOrCreateTag(QStringLiteral("x")));
    // The book has no id yet, so there is nothing a link could point to.
    QVERIFY(!awaitError(repo.updateBookTags(book, {x})).isEmpty()); // book not stored

    awaitTask(repo.saveBook(book));
    awaitTask(repo.updateBookTags(book, {x}));
    // Two ways to name a tag that is not stored: one without an id, and one with an id that no row
    // has. Both must be refused, even though the second carries a familiar name.
    Tag unstored;
    unstored.name = QStringLiteral("new");
    Tag ghost = x;
    ghost.id = 999;
    QVERIFY(!awaitError(repo.updateBookTags(book, {unstored})).isEmpty());
    QVERIFY(!awaitError(repo.updateBookTags(book, {ghost})).isEmpty());
    // The failed updates rolled back: the old link is still there.
    QCOMPARE(names(awaitTask(repo.getBookById(book.id))->tags), QStringList({QStringLiteral("x")}));

    // The same rule for notes, with an id that looks stored but has no row.
    Note note;
    note.id = 12345;
    QVERIFY(!awaitError(repo.updateNoteTags(note, {x})).isEmpty());
}

void TestSqliteRepository::bulkInsertsKeepOrderAndLinks()
{
    TestEnvironment env;
    // No repository is involved here: opening the store is enough to have the tables ready. Its
    // calls run directly and throw, so results need no awaitTask.
    RawDb raw(env.documentsDir());
    SqliteStore &store = raw.store;
    const Tag x = store.getOrCreateTag(QStringLiteral("x"), std::nullopt);
    const Tag y = store.getOrCreateTag(QStringLiteral("y"), std::nullopt);
    Book first = makeBook(QStringLiteral("first"));
    first.id = 42; // ignored: every record is new
    const Book second = makeBook(QStringLiteral("second"));
    const Note note = makeNote(QStringLiteral("n"), Timestamp::fromLocal(2025, 1, 1));

    QList<qint64> bookIds;
    {
        SqliteStore::WriteTransaction tx(store);
        // The second list runs parallel to the first: entry 0 holds the tags of book 0, entry 1
        // those of book 1. A record without tags still needs its empty entry.
        bookIds = store.insertBooks({first, second}, {{y, x, y}, {}});
        // The same note is given twice and becomes two rows, told apart by their tags x and y.
        store.insertNotes({note, note}, {{x}, {y}});
        tx.commit();
    }
    QCOMPARE(bookIds.size(), 2);
    // The returned ids follow the order of the input, so the caller can match each id to its
    // record by position.
    QVERIFY(bookIds[0] != 42 && bookIds[1] > bookIds[0]);
    QCOMPARE(store.getBookById(bookIds[0])->title, QStringLiteral("first"));
    QCOMPARE(names(store.getBookById(bookIds[0])->tags),
             QStringList({QStringLiteral("x"), QStringLiteral("y")}));
    QVERIFY(store.getBookById(bookIds[1])->tags.isEmpty());
    const QList<Note> notes = store.getAllNotes();
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes[0].plainText, QStringLiteral("n"));
    // Both notes have the same creation time, so the id decides. The second one inserted, tagged
    // y, comes first.
    QCOMPARE(names(notes[0].tags) + names(notes[1].tags),
             QStringList({QStringLiteral("y"), QStringLiteral("x")})); // newest id first

    // A link the database refuses fails the batch; the transaction takes
    // back what it had inserted.
    Tag ghost = x;
    ghost.id = 999;
    // The first note and its link are fine and the second link fails. The exception leaves the
    // block before the commit, so the first note must vanish as well.
    try {
        SqliteStore::WriteTransaction tx(store);
        store.insertNotes({note, note}, {{x}, {ghost}});
        tx.commit();
        QFAIL("a link to no stored tag must fail");
    } catch (const DatabaseError &) {
    }
    // One book with an empty list of links, and without an open transaction, must be refused
    // before anything is stored.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, store.insertBooks({first}, {}));
    // Still the two notes and two books from the first batch.
    QCOMPARE(store.count(QStringLiteral("Note")), 2);
    QCOMPARE(store.count(QStringLiteral("Book")), 2);
}

void TestSqliteRepository::storesNotesWithDerivedTexts()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    Note older = makeNote(QStringLiteral("older text"), Timestamp::fromLocal(2023, 1, 1));
    Note newer = makeNote(QStringLiteral("newer text"), Timestamp::fromLocal(2024, 1, 1));
    newer.title = QStringLiteral("Own title");
    newer.sourceProgress = 0.5;
    newer.sourceCfi = QStringLiteral("cfi");
    awaitTask(repo.saveNote(older));
    awaitTask(repo.saveNote(newer));
    QVERIFY(older.id >= 1 && newer.id > older.id);
    // No title was set, so the save derives one from the text and writes it back into the note.
    // The title given to the newer note is kept.
    QCOMPARE(older.title, QStringLiteral("older text"));

    // A note stored with empty derived texts gets them at load, not in storage.
    RawDb raw(env.documentsDir());
    // Empties the stored columns directly, since a save would fill them in again. The body stays,
    // and the texts can be derived from it.
    raw.exec(
        QStringLiteral("UPDATE Note SET title = '', summary = '', plainText = '' WHERE id = ?"),
        {older.id});
    // Lower bound for the update time: a note whose texts are filled in at load also gets the time
    // of loading, not the one in its row.
    const Timestamp beforeLoad = Timestamp::now();
    const QList<Note> notes = awaitTask(repo.getAllNotes());
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes[0].id, newer.id);
    QCOMPARE(notes[0].title, QStringLiteral("Own title"));
    QCOMPARE(notes[0].sourceProgress, std::optional<double>(0.5));
    QCOMPARE(notes[1].title, QStringLiteral("older text"));
    QCOMPARE(notes[1].plainText, QStringLiteral("older text"));
    QVERIFY(notes[1].updatedAt >= beforeLoad);
    QCOMPARE(raw.store.getAllNotes().size(), 2);
    {
        // Reads the column itself, because a load through the store or the repository would show
        // the filled-in title. QCOMPARE treats an empty string and a null one as equal.
        SqlQuery q(raw.store.database(), QStringLiteral("SELECT title FROM Note WHERE id = ?"));
        q.bind(older.id).exec();
        QVERIFY(q.next());
        QCOMPARE(q.text(0), QString());
    }

    awaitTask(repo.deleteNote(newer.id));
    QCOMPARE(awaitTask(repo.getAllNotes()).size(), 1);
    // Deleting an id that does not exist finishes without an error.
    awaitTask(repo.deleteNote(4242));
    awaitTask(repo.clearAllNotes());
    QVERIFY(awaitTask(repo.getAllNotes()).isEmpty());
}

void TestSqliteRepository::readsNoteTextsInAnyScript_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("latin") << QStringLiteral("plain words");
    QTest::newRow("chinese, long")
        << QStringLiteral("这是一段摘录的文字，用来模拟真实笔记的长度。").repeated(8);
    // These characters take two units in UTF-16 and four bytes in UTF-8, so a length counted in
    // the wrong unit would cut a text short or split a character.
    QTest::newRow("outside the basic plane") << QStringLiteral("𠀀𝄞 😀 ").repeated(20);
    QTest::newRow("mixed") << QStringLiteral("Ünïcode 书名 — 😀 end").repeated(5);
}

void TestSqliteRepository::readsNoteTextsInAnyScript()
{
    QFETCH(QString, text);
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    // Long and short texts in turn, each stored twice, so a row read after a
    // longer or an equal one comes back whole too.
    const QStringList texts {text, QStringLiteral("短"), text, text + text, QStringLiteral("短")};
    QList<Note> saved;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // Each note is a second younger than the one before, which gives a definite order for
        // reading back.
        Note note = makeNote(texts[i], Timestamp::fromLocal(2024, 1, 1).addSecs(i));
        note.bookTitle = texts[i];
        awaitTask(repo.saveNote(note));
        saved.prepend(note); // read back newest first
    }
    const QList<Note> notes = awaitTask(repo.getAllNotes());
    QCOMPARE(notes.size(), saved.size());
    for (qsizetype i = 0; i < notes.size(); ++i) {
        // The JSON body, the title column and the texts derived from the body are compared
        // separately, so a failure shows which of them was damaged.
        QCOMPARE(notes[i].bodyJson, saved[i].bodyJson);
        QCOMPARE(notes[i].bookTitle, saved[i].bookTitle);
        QCOMPARE(notes[i].content(), saved[i].content());
        QCOMPARE(notes[i].plainText, saved[i].plainText);
    }
}

void TestSqliteRepository::readsNotesOfBooksInTurnsWithTheirTags()
{
    TestEnvironment env;
    RawDb raw(env.documentsDir());
    SqliteStore &store = raw.store;
    const Tag x = store.getOrCreateTag(QStringLiteral("x"), std::nullopt);
    // Carries a category of its own, so the comparison of whole tags further down covers more than
    // the name.
    const Tag y = store.getOrCreateTag(QStringLiteral("y"), QStringLiteral("类别"));
    const Tag z = store.getOrCreateTag(QStringLiteral("z"), std::nullopt);
    // Long and mixed in script, and used between short titles, so the titles read one after
    // another differ in length and content.
    const QString longTitle = QStringLiteral("很长的书名 long title ").repeated(6);
    // Book id, book title and tags of each note, oldest first. A book's title
    // can differ from note to note (the book was renamed in between).
    const QList<std::tuple<qint64, QString, TagList>> rows {
        {1, QStringLiteral("Alpha"), {x}},
        {2, QStringLiteral("Beta"), {x, y}},
        {1, QStringLiteral("Alpha"), {x}},
        {2, QStringLiteral("Beta renamed"), {}},
        {3, longTitle, {y, x}},
        {1, QStringLiteral("Alpha"), {z}},
        {3, longTitle, {x, y}},
        {-1, QString(), {x}},
        {2, QStringLiteral("Beta"), {x, y, z}},
    };
    QList<Note> saved;
    QList<TagList> links;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const auto &[bookId, bookTitle, tags] = rows[i];
        // The creation times rise with the row number, so reading newest first is exactly the
        // reverse of the table above.
        Note note = makeNote(QStringLiteral("note %1").arg(i),
                             Timestamp::fromLocal(2024, 1, 1).addSecs(i));
        note.bookId = bookId;
        note.bookTitle = bookTitle;
        saved.append(note);
        links.append(tags);
    }
    {
        SqliteStore::WriteTransaction tx(store);
        // Notes and links were appended in the same loop, so both lists have the same length and
        // matching positions.
        store.insertNotes(saved, links);
        tx.commit();
    }
    const QList<Note> notes = store.getAllNotes();
    QCOMPARE(notes.size(), rows.size());
    for (qsizetype i = 0; i < notes.size(); ++i) {
        // With 9 rows, the first note read is row 8 and the last is row 0.
        const auto &[bookId, bookTitle, tags] = rows[rows.size() - 1 - i]; // newest first
        QCOMPARE(notes[i].bookId, bookId);
        QCOMPARE(notes[i].bookTitle, bookTitle);
        // A copy, since the row is const. Tags are read back in id order, so the row given as y, x
        // has to be sorted to x, y before comparing.
        TagList expected = tags;
        std::sort(expected.begin(), expected.end(),
                  [](const Tag &a, const Tag &b) { return a.id < b.id; });
        QCOMPARE(notes[i].tags, expected);
    }

    // Without bodies: the same notes in the same order, each with its own
    // book title, kind, times and tags, and an empty body.
    const QList<Note> heads = store.getNoteHeads();
    QCOMPARE(heads.size(), notes.size());
    for (qsizetype i = 0; i < heads.size(); ++i) {
        QCOMPARE(heads[i].id, notes[i].id);
        QCOMPARE(heads[i].bookId, notes[i].bookId);
        QCOMPARE(heads[i].bookTitle, notes[i].bookTitle);
        // Needed beside the line above, because QCOMPARE accepts a null string and an empty one as
        // equal. The row with book id -1 was given a null title.
        QCOMPARE(heads[i].bookTitle.isNull(), notes[i].bookTitle.isNull());
        QCOMPARE(heads[i].sourceType, notes[i].sourceType);
        QCOMPARE(heads[i].createdAt, notes[i].createdAt);
        QCOMPARE(heads[i].tags, notes[i].tags);
        QVERIFY(heads[i].blocks().isEmpty());
        // Guards the check above: it would mean little if the full notes had no blocks either.
        QVERIFY(!notes[i].blocks().isEmpty());
    }
}

void TestSqliteRepository::getsOrCreatesTags()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    const Tag created = awaitTask(repo.getOrCreateTag(QStringLiteral("Tag")));
    QVERIFY(created.id >= 1);
    // Without a category the tag gets this default one, along with the default colour.
    QCOMPARE(created.category, QStringLiteral("自定义"));
    QCOMPARE(created.colorCode, qint64(0xFFE0E0E0));
    // The name alone identifies a tag. The category passed here is ignored and the stored tag
    // comes back unchanged.
    const Tag again
        = awaitTask(repo.getOrCreateTag(QStringLiteral("Tag"), QStringLiteral("other")));
    QCOMPARE(again, created);
    // Names are compared with case, so this one is new and takes the category given.
    const Tag lower = awaitTask(repo.getOrCreateTag(QStringLiteral("tag"), QStringLiteral("cat")));
    QVERIFY(lower.id != created.id);
    QCOMPARE(lower.category, QStringLiteral("cat"));
    QCOMPARE(names(awaitTask(repo.getAllTags())),
             QStringList({QStringLiteral("Tag"), QStringLiteral("tag")}));

    // A third tag with an existing name is refused and changes nothing.
    RawDb raw(env.documentsDir());
    Tag duplicate;
    duplicate.name = QStringLiteral("tag");
    // The lambda puts transaction, write and commit into one expression for the macro. The
    // exception passes through the transaction uncommitted, and the count below is still 2.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, [&] {
        SqliteStore::WriteTransaction tx(raw.store);
        raw.store.putTag(duplicate);
        tx.commit();
    }());
    QCOMPARE(awaitTask(repo.getAllTags()).size(), 2);
}

void TestSqliteRepository::seedsColourTagsOnceAndRemovesLegacyTags()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    // The first two categories are the ones that seeding clears away. The third is the default
    // category for tags, and a tag in it must stay.
    awaitTask(repo.getOrCreateTag(QStringLiteral("old1"), QStringLiteral("学科/领域")));
    awaitTask(repo.getOrCreateTag(QStringLiteral("old2"), QStringLiteral("掌握程度")));
    awaitTask(repo.getOrCreateTag(QStringLiteral("keep"), QStringLiteral("自定义")));

    awaitTask(repo.initBuiltInTags());
    TagList tags = awaitTask(repo.getAllTags());
    // Tags are listed by id, so the surviving tag comes first and the colours follow in the order
    // in which they are seeded.
    QCOMPARE(
        names(tags),
        QStringList({QStringLiteral("keep"), QStringLiteral("green"), QStringLiteral("red"),
                     QStringLiteral("orange"), QStringLiteral("yellow"), QStringLiteral("blue"),
                     QStringLiteral("purple"), QStringLiteral("cyan")}));
    QCOMPARE(tags[1].category, QStringLiteral("colors"));
    QCOMPARE(tags[1].colorCode, qint64(0xFF4CAF50));
    QCOMPARE(tags[7].colorCode, qint64(0xFF00BCD4));

    awaitTask(repo.initBuiltInTags());
    // One kept tag and seven colours, the same as after the first run.
    QCOMPARE(awaitTask(repo.getAllTags()).size(), 8);

    // One colour tag left: nothing is added.
    RawDb raw(env.documentsDir());
    // Leaves red as the one tag in the colour category. Seeding looks at whether that category has
    // any tag, not at which names are missing, so a colour the user removed does not return.
    raw.exec(QStringLiteral("DELETE FROM Tag WHERE category = ? AND name <> ?"),
             {QStringLiteral("colors"), QStringLiteral("red")});
    awaitTask(repo.initBuiltInTags());
    // The kept tag and red.
    QCOMPARE(awaitTask(repo.getAllTags()).size(), 2);
    // None left: all seven come back.
    raw.exec(QStringLiteral("DELETE FROM Tag WHERE category = ?"), {QStringLiteral("colors")});
    awaitTask(repo.initBuiltInTags());
    QCOMPARE(awaitTask(repo.getAllTags()).size(), 8);
}

void TestSqliteRepository::failedSeedingAddsNothing()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    // A tag of the user's own that has the name of a built-in colour. Names are unique across
    // categories, so seeding runs into it.
    awaitTask(repo.getOrCreateTag(QStringLiteral("blue"), QStringLiteral("mine")));
    const QString error = awaitError(repo.initBuiltInTags());
    QVERIFY2(error.contains(QStringLiteral("UNIQUE")), qPrintable(error));
    const TagList tags = awaitTask(repo.getAllTags());
    // Green, red, orange and yellow come before blue in the seeding order. None of them may
    // remain, so the seeding has to succeed or fail as a whole.
    QCOMPARE(names(tags), QStringList({QStringLiteral("blue")}));
    QCOMPARE(tags.first().category, QStringLiteral("mine"));
}

void TestSqliteRepository::capsAndWindowsChatHistory()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    QList<ChatMessageRecord> batch;
    for (int n = 1; n <= 120; ++n)
        batch << makeChat(n);
    awaitTask(repo.saveChatMessages(batch));
    // The limit picks the newest messages, but they are returned oldest first: of 120, the last 50
    // are 71 to 120.
    QList<ChatMessageRecord> window = awaitTask(repo.loadChatHistory(50));
    QCOMPARE(window.size(), 50);
    QCOMPARE(window.first().content, QStringLiteral("71"));
    QCOMPARE(window.last().content, QStringLiteral("120"));
    QCOMPARE(window.first().toMessage().role, QStringLiteral("user"));

    batch.clear();
    // 79 more messages make 199, one below the cap, so none is dropped yet.
    for (int n = 121; n <= 199; ++n)
        batch << makeChat(n);
    awaitTask(repo.saveChatMessages(batch));
    QCOMPARE(awaitTask(repo.loadChatHistory(1000)).size(), 199);
    // Three more would make 202. The cap of 200 is applied after the batch, which removes messages
    // 1 and 2 and makes 3 the oldest.
    awaitTask(repo.saveChatMessages({makeChat(200), makeChat(201), makeChat(202)}));
    const QList<ChatMessageRecord> all = awaitTask(repo.loadChatHistory(1000));
    QCOMPARE(all.size(), 200);
    QCOMPARE(all.first().content, QStringLiteral("3")); // the two oldest went
    QCOMPARE(all.last().content, QStringLiteral("202"));

    awaitTask(repo.saveChatMessages({}));
    // An empty batch neither fails nor trims anything.
    QCOMPARE(awaitTask(repo.loadChatHistory(1000)).size(), 200);
    awaitTask(repo.clearChatHistory());
    QVERIFY(awaitTask(repo.loadChatHistory(50)).isEmpty());
}

void TestSqliteRepository::keepsWatchedFoldersAndScanRecords()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    ScanWatchFolder a;
    a.displayName = QStringLiteral("A");
    a.platformUri = QStringLiteral("/a");
    // The copy keeps the same location, so two watched folders may share one. It is made before
    // the save, while neither has an id yet.
    ScanWatchFolder b = a;
    b.displayName = QStringLiteral("B");
    b.isEnabled = false;
    awaitTask(repo.saveScanFolder(a));
    awaitTask(repo.saveScanFolder(b));
    QCOMPARE(awaitTask(repo.getAllScanFolders()).size(), 2);
    const QList<ScanWatchFolder> enabled = awaitTask(repo.getEnabledScanFolders());
    QCOMPARE(enabled.size(), 1);
    // The whole object is compared, including the id that the save wrote back.
    QCOMPARE(enabled.first(), a);

    const Timestamp when = Timestamp::fromMicrosSinceEpoch(1714552200654321);
    awaitTask(repo.updateScanFolderLastScanned(a.id, when));
    QCOMPARE(awaitTask(repo.getAllScanFolders()).first().lastScannedAt,
             std::optional<Timestamp>(when));
    awaitTask(repo.deleteScanFolder(b.id));
    // The folder was deleted one line earlier. Updating it must neither fail nor bring it back, as
    // the count of 1 confirms.
    awaitTask(repo.updateScanFolderLastScanned(b.id, when));
    QCOMPARE(awaitTask(repo.getAllScanFolders()).size(), 1);

    ScanImportRecord record;
    record.sourceFingerprint = QStringLiteral("fp");
    record.sourceFileName = QStringLiteral("a.txt");
    record.sourceExt = QStringLiteral("txt");
    record.importStatus = QStringLiteral("failed");
    record.failReason = QStringLiteral("bad");
    awaitTask(repo.saveScanImportRecord(record));
    QCOMPARE(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("fp"))),
             std::optional<ScanImportRecord>(record));
}

void TestSqliteRepository::scanFingerprintsAreUnique()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    ScanImportRecord stored;
    stored.sourceFingerprint = QStringLiteral("fp");
    stored.sourceFileName = QStringLiteral("first");
    awaitTask(repo.saveScanImportRecord(stored));

    ScanImportRecord duplicate;
    duplicate.sourceFingerprint = QStringLiteral("fp");
    duplicate.sourceFileName = QStringLiteral("second");
    QVERIFY(!awaitError(repo.saveScanImportRecord(duplicate)).isEmpty());
    // A refused save must not leave an id behind, or the caller would take the record for stored.
    QVERIFY(!RecordId::isStored(duplicate.id));
    QCOMPARE(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("fp")))->sourceFileName,
             QStringLiteral("first"));

    // Has the id from its first save, so this replaces its own row and does not clash with its own
    // fingerprint.
    stored.sourceFileName = QStringLiteral("updated");
    awaitTask(repo.saveScanImportRecord(stored));
    QCOMPARE(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("fp")))->sourceFileName,
             QStringLiteral("updated"));

    // Saving by fingerprint resolves the clash that the plain save refuses: the record takes over
    // the id of the row with the same fingerprint and overwrites it, so one row remains, now named
    // "second".
    awaitTask(repo.saveScanImportRecordByFingerprint(duplicate));
    QCOMPARE(duplicate.id, stored.id);
    RawDb raw(env.documentsDir());
    QCOMPARE(raw.store.count(QStringLiteral("ScanImportRecord")), 1);
    QCOMPARE(awaitTask(repo.getScanRecordByFingerprint(QStringLiteral("fp")))->sourceFileName,
             QStringLiteral("second"));
}

void TestSqliteRepository::failsEveryDatabaseOperationWhenTheFileIsBroken()
{
    TestEnvironment env;
    {
        // The block closes the file, so the bytes are on disk before the repository opens it.
        QFile garbage(env.documentsDir() + QStringLiteral("/default.sqlite"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    }
    SqliteRepository repo(env.documentsDir());
    const QString error = awaitError(repo.init());
    QVERIFY(!error.isEmpty());
    // Later operations report the very same error as init, and not some follow-up error of their
    // own.
    QCOMPARE(awaitError(repo.getAllBooks()), error);
    QCOMPARE(awaitError(repo.initBuiltInTags()), error);
    // The JSON files do not need the database.
    ReadingAnnotation annotation;
    // Annotations live in their own JSON file, so the save works and starts numbering at 1.
    awaitTask(repo.saveReadingAnnotation(annotation));
    QCOMPARE(annotation.id, 1);
    // Nothing replaced the broken file.
    QCOMPARE(QFileInfo(env.documentsDir() + QStringLiteral("/default.sqlite")).size(), 4096);
}

QTEST_GUILESS_MAIN(TestSqliteRepository)
#include "tst_sqlite_repository.moc"
