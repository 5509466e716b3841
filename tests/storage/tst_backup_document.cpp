/*
 * Checks the JSON document inside a backup: build turns a set of records into it, and read turns
 * it back into records or throws a BackupError that names the bad value. Tests that need a full
 * document build one from sampleContents, and the refusal tests then damage a single part of it
 * and look at the message. Two helpers, legacyBodyJson and mergeAnnotations, are also called
 * directly. The test class has no fields, so no test depends on another having run first.
 */
#include "storage/backup_document.h"
#include "storage/backup_error.h"

#include <QtTest/QtTest>

using namespace BackupDocument;

namespace {

// The keys come back in the object's own iteration order, so comparing the list with a literal one
// checks the order of the members as well as their names.
QStringList keysOf(const JsonObject &object)
{
    QStringList keys;
    for (const auto &[key, value] : object)
        keys << key;
    return keys;
}

// The 6007 microseconds show that all six fractional digits survive: the time is written as
// 03:04:05.006007. The colour 0xFF112233 is 4279312947, too large for a signed 32-bit integer, so
// a narrower type on the way would change it.
Tag tag(qint64 id, const QString &name)
{
    Tag t;
    t.id = id;
    t.name = name;
    t.category = QStringLiteral("自定义");
    t.colorCode = 0xFF112233;
    t.createdAt = Timestamp::fromLocal(2025, 1, 2, 3, 4, 5, 6007);
    return t;
}

// Puts at least one record into each array of the document, because with() edits the first element
// and needs one to be there. Tests compare with these values literally, so a change here needs the
// same change in their expectations. Unset fields count too: sourceOriginalPath is expected to be
// null.
BackupContents sampleContents()
{
    BackupContents c;
    c.tags = {tag(4, "red"), tag(9, "读书")};

    Book book;
    book.id = 7;
    // The book takes only the second tag and the note below takes both, so the expected tagIds
    // differ: [9] for the book and [4, 9] for the note.
    book.tags = {c.tags[1]};
    book.title = QStringLiteral("三体");
    book.author = QStringLiteral("刘慈欣");
    book.format = QStringLiteral("epub");
    // The rename test looks these paths up by their exact text: p1.jpg and covers/c.png are in its
    // map, 1700_three.epub is not.
    book.filePath = QStringLiteral("1700_three.epub");
    book.filePaths = {QStringLiteral("p1.jpg")};
    book.coverPath = QStringLiteral("covers/c.png");
    book.progress = 0.25;
    book.epubCfi = QStringLiteral("epubcfi(/6/2[c1]!/4:0)");
    book.currentPage = 3;
    book.totalPages = 10;
    book.lastReadAt = Timestamp::fromLocal(2025, 2, 3, 4, 5, 6);
    book.createdAt = Timestamp::fromLocal(2025, 1, 1);
    book.importSourceType = QStringLiteral("auto_scan");
    book.sourceFingerprint = QStringLiteral("abc");
    book.importedAt = Timestamp::fromLocal(2025, 1, 1, 0, 0, 1);
    c.books = {book};

    Note note;
    note.id = 11;
    note.tags = {c.tags[0], c.tags[1]};
    note.bookId = 7;
    note.bookTitle = book.title;
    // The spaces around the passage tell the trimmed content member, "passage", from the text of
    // the block itself. Having an image, a text and a comment in one note lets the legacy test
    // expect three blocks when it rebuilds the body.
    note.setBlocks({NoteBlock::makeImage("JPEGBYTES"), NoteBlock::makeText("  passage  "),
                    NoteBlock::makeComment("my comment")});
    note.upsertTextSummary();
    note.sourceProgress = 0.5;
    note.sourceCfi = QStringLiteral("cfi");
    note.sourceType = QStringLiteral("reader_selection");
    note.createdAt = Timestamp::fromLocal(2025, 3, 1);
    Note plain;
    plain.id = 12;
    // No book in the sample has this id. Reading must hand it back as -1 and not refuse the note.
    plain.bookId = -1;
    plain.setBlocks({NoteBlock::makeText("just text")});
    c.notes = {note, plain};

    ReadingAnnotation annotation;
    annotation.id = 3;
    annotation.bookId = 7;
    annotation.textQuote = QStringLiteral("quote");
    c.readingAnnotations = {annotation};

    ScanWatchFolder folder;
    folder.displayName = QStringLiteral("Books");
    folder.platformUri = QStringLiteral("/home/u/Books");
    // A document without this member reads as true, so false shows that the stored value is used
    // and not the default.
    folder.isEnabled = false;
    c.scanWatchFolders = {folder};

    ScanImportRecord record;
    record.sourceFingerprint = QStringLiteral("fp");
    record.sourceFileName = QStringLiteral("a.txt");
    record.sourceExt = QStringLiteral("txt");
    record.bookId = 7;
    c.scanImportRecords = {record};

    PemmoUserMemory memory;
    memory.learningFocusSummary = QStringLiteral("physics");
    memory.activeBookIds = {7};
    c.pemmoUserMemory = memory;
    return c;
}

// Only a BackupError becomes text; any other exception leaves the helper and fails the test. A
// document that reads without error gives a marker that cannot be mistaken for a message starting
// with "Invalid backup".
QString failureOf(const JsonObject &document)
{
    try {
        read(document, Timestamp::now());
    } catch (const BackupError &error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

// Returns the document with one member of the named array's first element replaced or, when remove
// is set, taken out; value is then ignored. The array must not be empty. The object is passed by
// value, so the caller's document stays as it was.
JsonObject with(JsonObject object, const QString &arrayKey, const QString &key, JsonValue value,
                bool remove = false)
{
    JsonArray array = object.value(arrayKey).toArray();
    JsonObject first = array.at(0).toObject();
    if (remove)
        first.remove(key);
    else
        first.insert(key, std::move(value));
    // Both array and first are copies, so each has to be put back into its holder. Without these
    // steps the document would come back unchanged and the refusal tests would see no failure.
    array[0] = first;
    object.insert(arrayKey, array);
    return object;
}

} // namespace

// Qt Test runs each private slot as a test, except refusesBadValues_data, which it calls to get
// the rows for refusesBadValues.
class TestBackupDocument : public QObject
{
    Q_OBJECT

private slots:
    // Compares whole key lists, so a member that is added, dropped or moved fails here even if
    // every value is right. A format change therefore has to be made in these lists too.
    void keysInFormatOrder()
    {
        const BackupContents contents = sampleContents();
        const JsonObject doc = build(contents, true, Timestamp::fromLocal(2026, 1, 2, 3, 4, 5), {});
        QCOMPARE(keysOf(doc),
                 (QStringList {"version", "exportedAt", "isEncrypted", "tags", "books", "notes",
                               "readingAnnotations", "scanWatchFolders", "scanImportRecords",
                               "pemmoUserMemory"}));
        QCOMPARE(doc.value(u"version"), JsonValue(3));
        // A time without microseconds gets three fractional digits, .000, while the tag below gets
        // six, .006007, because its 6007 microseconds are not a whole number of milliseconds.
        QCOMPARE(doc.value(u"exportedAt"), JsonValue("2026-01-02T03:04:05.000"));
        QCOMPARE(doc.value(u"isEncrypted"), JsonValue(true));

        const JsonObject tagJson = doc.value(u"tags").arrayRef().at(0).objectRef();
        QCOMPARE(keysOf(tagJson),
                 (QStringList {"id", "name", "category", "colorCode", "createdAt"}));
        QCOMPARE(tagJson.value(u"createdAt"), JsonValue("2025-01-02T03:04:05.006007"));
        QCOMPARE(tagJson.value(u"colorCode"), JsonValue(0xFF112233));

        const JsonObject bookJson = doc.value(u"books").arrayRef().at(0).objectRef();
        QCOMPARE(keysOf(bookJson),
                 (QStringList {"id", "title", "author", "format", "filePath", "filePaths",
                               "coverPath", "progress", "epubCfi", "currentPage", "totalPages",
                               "lastReadAt", "createdAt", "importSourceType", "sourceFingerprint",
                               "sourceOriginalPath", "importedAt", "tagIds"}));
        QCOMPARE(bookJson.value(u"tagIds"), JsonValue(JsonArray {9}));
        // The sample leaves this path unset. The key is still in the list above, so an unset value
        // is written as null and not left out.
        QVERIFY(bookJson.value(u"sourceOriginalPath").isNull());
        // The kind of number matters because read checks it: a currentPage written as 3.0 would be
        // refused as not an integer.
        QVERIFY(bookJson.value(u"progress").isReal());
        QVERIFY(bookJson.value(u"currentPage").isInteger());

        const JsonArray notes = doc.value(u"notes").arrayRef();
        const JsonObject noteJson = notes.at(0).objectRef();
        QCOMPARE(keysOf(noteJson), (QStringList {"id",           "bookId",          "bookTitle",
                                                 "title",        "documentType",    "templateId",
                                                 "metadataJson", "sectionTreeJson", "bodyJson",
                                                 "plainText",    "summary",         "type",
                                                 "content",      "imageData",       "thumbnailData",
                                                 "comment",      "sourceProgress",  "sourceCfi",
                                                 "sourceType",   "createdAt",       "updatedAt",
                                                 "tagIds"}));
        // This note has an image and a text, and the image decides the type; the second note, with
        // text alone, gets "text".
        QCOMPARE(noteJson.value(u"type"), JsonValue("image"));
        QCOMPARE(noteJson.value(u"content"), JsonValue("passage"));
        QCOMPARE(noteJson.value(u"comment"), JsonValue("my comment"));
        QCOMPARE(noteJson.value(u"imageData"),
                 JsonValue(QString::fromLatin1(QByteArray("JPEGBYTES").toBase64())));
        // The sample sets no thumbnail of its own, and the member carries the same Base64 text as
        // the image.
        QCOMPARE(noteJson.value(u"thumbnailData"), noteJson.value(u"imageData"));
        QCOMPARE(noteJson.value(u"tagIds"), JsonValue(JsonArray {4, 9}));
        const JsonObject plainJson = notes.at(1).objectRef();
        QCOMPARE(plainJson.value(u"type"), JsonValue("text"));
        // Without an image or a comment block these members are null, not empty texts.
        QVERIFY(plainJson.value(u"imageData").isNull());
        QVERIFY(plainJson.value(u"thumbnailData").isNull());
        QVERIFY(plainJson.value(u"comment").isNull());

        // Annotations and the memory must equal what their own toJson gives, so they are compared
        // as whole values and not key by key.
        QCOMPARE(doc.value(u"readingAnnotations").arrayRef().at(0).objectRef(),
                 contents.readingAnnotations[0].toJson());
        QCOMPARE(keysOf(doc.value(u"scanWatchFolders").arrayRef().at(0).objectRef()),
                 (QStringList {"displayName", "platformUri", "isEnabled", "lastScannedAt",
                               "createdAt"}));
        QCOMPARE(keysOf(doc.value(u"scanImportRecords").arrayRef().at(0).objectRef()),
                 (QStringList {"sourceFingerprint", "sourceFileName", "sourceExt", "bookId",
                               "importStatus", "failReason", "lastSeenAt", "createdAt"}));
        QCOMPARE(doc.value(u"pemmoUserMemory"), JsonValue(contents.pemmoUserMemory->toJson()));
    }

    void emptyStoreDocument()
    {
        const JsonObject doc = build({}, false, Timestamp::now(), {});
        // Dropping the first three comma-separated fields removes version, exportedAt and
        // isEncrypted, since exportedAt holds the current time and has no fixed text. This works
        // only while those three come first and contain no comma.
        QCOMPARE(JsonValue(doc).toJsonText().section(u',', 3),
                 QStringLiteral(
                     "\"tags\":[],\"books\":[],\"notes\":[],\"readingAnnotations\":[],"
                     "\"scanWatchFolders\":[],\"scanImportRecords\":[],\"pemmoUserMemory\":null}"));
        const Restore restore = read(doc, Timestamp::now());
        QVERIFY(restore.books.isEmpty() && restore.tags.isEmpty() && restore.notes.isEmpty());
        // The null written for an absent memory reads back as no memory, not as a memory with
        // empty values.
        QVERIFY(!restore.pemmoUserMemory);
    }

    // A path that is a key in renamedPaths is written as its mapped value, both for the single
    // cover path and inside the list of paths. The epub path has no entry and is written
    // unchanged.
    void renamedPathsReachTheDocument()
    {
        BackupFiles::ExportPlan plan;
        plan.renamedPaths.insert("covers/c.png", "covers/c_2.png");
        plan.renamedPaths.insert("p1.jpg", "p1_2.jpg");
        const JsonObject doc = build(sampleContents(), false, Timestamp::now(), plan);
        const JsonObject bookJson = doc.value(u"books").arrayRef().at(0).objectRef();
        QCOMPARE(bookJson.value(u"coverPath"), JsonValue("covers/c_2.png"));
        QCOMPARE(bookJson.value(u"filePaths"), JsonValue(JsonArray {"p1_2.jpg"}));
        QCOMPARE(bookJson.value(u"filePath"), JsonValue("1700_three.epub"));
    }

    void readsBackWhatWasWritten()
    {
        const BackupContents contents = sampleContents();
        const JsonObject doc = build(contents, false, Timestamp::now(), {});
        // Through text, as an archive carries it.
        const JsonObject reread = JsonValue::parse(JsonValue(doc).toJsonText())->toObject();
        // Later than the fixed times in the sample, so a field stamped during the restore can be
        // told from one taken out of the document.
        const Timestamp restoreTime = Timestamp::fromLocal(2026, 6, 1, 12, 0, 0);
        const Restore restore = read(reread, restoreTime);

        QCOMPARE(restore.tags.size(), 2);
        // A tag keeps its id from the backup in backupId, because the tagIds of books and notes
        // refer to tags by that id.
        QCOMPARE(restore.tags[1].backupId, 9);
        QCOMPARE(restore.tags[1].name, QStringLiteral("读书"));
        QCOMPARE(restore.tags[1].category, std::optional<QString>("自定义"));
        QCOMPARE(restore.tags[1].colorCode, std::optional<qint64>(0xFF112233));
        QCOMPARE(restore.tags[1].createdAt, std::optional<Timestamp>(contents.tags[1].createdAt));

        QCOMPARE(restore.books.size(), 1);
        const BookEntry &book = restore.books[0];
        Book expected = contents.books[0];
        // The id is levelled on both sides, so this comparison says nothing about it; the id from
        // the document is checked below as backupId 7. Tags are cleared because read reports them
        // as ids beside the book. The time of last reading is expected to be the restore time, not
        // the sample's 3 February 2025.
        expected.id = RecordId::autoIncrement;
        expected.tags.clear();
        expected.lastReadAt = restoreTime;
        Book actual = book.book;
        actual.id = RecordId::autoIncrement;
        QCOMPARE(actual, expected);
        QCOMPARE(book.backupId, std::optional<qint64>(7));
        QCOMPARE(book.tagIds, QList<qint64> {9});

        QCOMPARE(restore.notes.size(), 2);
        const Note &original = contents.notes[0];
        const Note &note = restore.notes[0].note;
        // The book is given by its id in the backup, next to the note, and so are the tags, in the
        // order they had in the document.
        QCOMPARE(restore.notes[0].backupBookId, 7);
        QCOMPARE(restore.notes[0].tagIds, (QList<qint64> {4, 9}));
        QCOMPARE(note.bodyJson, original.bodyJson);
        QCOMPARE(note.title, original.title);
        QCOMPARE(note.summary, original.summary);
        QCOMPARE(note.plainText, original.plainText);
        QCOMPARE(note.sourceProgress, original.sourceProgress);
        QCOMPARE(note.sourceCfi, original.sourceCfi);
        QCOMPARE(note.sourceType, original.sourceType);
        QCOMPARE(note.createdAt, original.createdAt);
        QCOMPARE(note.bookTitle, original.bookTitle);
        QCOMPARE(restore.notes[1].backupBookId, -1);

        QCOMPARE(restore.readingAnnotations.size(), 1);
        QCOMPARE(restore.readingAnnotations[0], contents.readingAnnotations[0]);
        QCOMPARE(restore.scanWatchFolders[0].displayName, QStringLiteral("Books"));
        QCOMPARE(restore.scanWatchFolders[0].isEnabled, false);
        QCOMPARE(restore.scanWatchFolders[0].createdAt, contents.scanWatchFolders[0].createdAt);
        QCOMPARE(restore.scanImportRecords[0].record.bookId, std::optional<qint64>(7));
        QCOMPARE(restore.scanImportRecords[0].record.lastSeenAt,
                 contents.scanImportRecords[0].lastSeenAt);
        // Both sides are optional values, so a memory lost on the way fails here as well as one
        // with changed content.
        QCOMPARE(restore.pemmoUserMemory, contents.pemmoUserMemory);
    }

    // The records hold little more than the members read insists on. The document itself has no
    // version, exportedAt, isEncrypted or readingAnnotations, and read accepts that too.
    void optionalValuesTakeDefaults()
    {
        const Timestamp restoreTime = Timestamp::fromLocal(2026, 6, 1);
        const JsonObject doc {
            {"tags", JsonArray {JsonObject {{"id", 1}, {"name", "n"}}}},
            {"books",
             JsonArray {JsonObject {{"title", "t"},
                                    {"author", "a"},
                                    {"format", "pdf"},
                                    {"filePath", "f.pdf"},
                                    {"filePaths", JsonArray {}},
                                    {"progress", 1},
                                    {"currentPage", 0},
                                    {"totalPages", 0},
                                    {"createdAt", "2024-01-01T00:00:00Z"},
                                    {"tagIds", JsonArray {}}}}},
            {"notes",
             JsonArray {JsonObject {{"bookId", 5},
                                    {"bookTitle", "b"},
                                    {"createdAt", "2024-01-01"},
                                    {"tagIds", JsonArray {}}}}},
            {"scanWatchFolders",
             JsonArray {JsonObject {{"displayName", "d"}, {"platformUri", "/d"}}}},
            {"scanImportRecords",
             JsonArray {JsonObject {
                 {"sourceFingerprint", "f"}, {"sourceFileName", "x.txt"}, {"sourceExt", "txt"}}}},
            {"pemmoUserMemory", "not an object"},
        };
        const Restore r = read(doc, restoreTime);
        // Missing tag values stay empty and get no default, so the caller can tell them from
        // stored ones.
        QVERIFY(!r.tags[0].category && !r.tags[0].colorCode && !r.tags[0].createdAt);
        const Book &book = r.books[0].book;
        // The book object has no id, which is allowed; there is then no backup id by which another
        // record could be matched to it.
        QVERIFY(!r.books[0].backupId);
        QCOMPARE(book.progress, 1.0); // an integer is a number too
        QCOMPARE(book.importSourceType, QStringLiteral("manual"));
        QVERIFY(!book.coverPath && !book.epubCfi && !book.sourceFingerprint && !book.importedAt);
        // The trailing Z means midnight UTC in whatever time zone the test runs: 1704067200000
        // milliseconds times 1000 is 1704067200000000 microseconds.
        QCOMPARE(book.createdAt.microsSinceEpoch(),
                 QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 1000);
        const Note &note = r.notes[0].note;
        QCOMPARE(note.documentType, QStringLiteral("note"));
        QCOMPARE(note.metadataJson, QStringLiteral("{}"));
        QCOMPARE(note.sectionTreeJson, QStringLiteral("[]"));
        QCOMPARE(note.sourceType, QStringLiteral("free"));
        // With no bodyJson and no content, comment or imageData either, the note still gets a
        // well-formed body, one with an empty list of blocks.
        QCOMPARE(note.bodyJson, QStringLiteral("{\"version\":1,\"blocks\":[]}"));
        QCOMPARE(note.title, QStringLiteral("b")); // derived from the book title
        QVERIFY(note.updatedAt > restoreTime); // the refresh stamps it
        QCOMPARE(r.scanWatchFolders[0].isEnabled, true);
        // Times missing from folders and scan records are filled with the restore time handed to
        // read, not with a fresh reading of the clock, so they can be compared exactly.
        QCOMPARE(r.scanWatchFolders[0].createdAt, restoreTime);
        QCOMPARE(r.scanImportRecords[0].record.importStatus, QStringLiteral("success"));
        QCOMPARE(r.scanImportRecords[0].record.createdAt, restoreTime);
        QCOMPARE(r.scanImportRecords[0].record.lastSeenAt, restoreTime);
        QVERIFY(r.readingAnnotations.isEmpty());
        // A text in place of the memory is dropped without an error, whereas an object with a bad
        // value inside is refused, as refusesBadArrays shows.
        QVERIFY(!r.pemmoUserMemory);
    }

    // The arguments are text, comment and Base64 image, but the blocks come out as image, text and
    // comment, and the checks below rely on that order.
    void legacyNoteBody()
    {
        const QString body
            = legacyBodyJson(QStringLiteral(" text "), QStringLiteral("c"), QStringLiteral("AAAA"));
        const NoteBody parsed = NoteBody::fromJsonString(body);
        QCOMPARE(parsed.blocks.size(), 3);
        QCOMPARE(parsed.blocks[0].kind, NoteBlockKind::image);
        QCOMPARE(parsed.blocks[0].data, std::optional<QString>("AAAA"));
        QCOMPARE(parsed.blocks[0].mimeType, std::optional<QString>("image/jpeg"));
        QCOMPARE(parsed.blocks[1].kind, NoteBlockKind::text);
        // The text keeps its outer spaces. Blankness only decides whether a block is made at all:
        // the call with two spaces below yields none.
        QCOMPARE(parsed.blocks[1].text, std::optional<QString>(" text "));
        QCOMPARE(parsed.blocks[2].kind, NoteBlockKind::comment);
        // Ids are numbers written as text, and the text block's must be at least one above the
        // image block's, so two blocks made in one call do not share an id.
        QCOMPARE(parsed.blocks[1].id.toLongLong() - parsed.blocks[0].id.toLongLong() >= 1, true);
        QVERIFY(body.startsWith(QStringLiteral("{\"version\":1,\"blocks\":[{\"id\":\"")));
        QCOMPARE(legacyBodyJson(QStringLiteral("  "), std::nullopt, QString()),
                 QStringLiteral("{\"version\":1,\"blocks\":[]}"));

        // A note object without bodyJson takes it.
        JsonObject doc = build(sampleContents(), false, Timestamp::now(), {});
        // Without bodyJson, read has to rebuild the body from the content, comment and imageData
        // of the same note. The image was written as Base64 and must come back as the raw bytes.
        doc = with(doc, "notes", "bodyJson", {}, true);
        const Note note = read(doc, Timestamp::now()).notes[0].note;
        QCOMPARE(note.blocks().size(), 3);
        QCOMPARE(note.imageData(), std::optional<QByteArray>("JPEGBYTES"));
        QCOMPARE(note.comment(), std::optional<QString>("my comment"));
    }

    // Each row names an array, a member of its first element, the value to put there or the wish
    // to remove the member, and how the message must begin. The column names have to match the
    // variables fetched in refusesBadValues.
    void refusesBadValues_data()
    {
        QTest::addColumn<QString>("array");
        QTest::addColumn<QString>("key");
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("message");
        QTest::newRow("tag without name")
            << "tags"
            << "name" << JsonValue() << true << "Invalid backup: tags[0].name must be a text";
        QTest::newRow("tag id a text")
            << "tags"
            << "id" << JsonValue("4") << false << "Invalid backup: tags[0].id must be an integer";
        // For a required member a null is refused with the same message as a value of the wrong
        // kind.
        QTest::newRow("book title null")
            << "books"
            << "title" << JsonValue() << false << "Invalid backup: books[0].title must be a text";
        // The value 3.0 is whole but held as a real, and read goes by the kind of number. The
        // reverse is allowed: progress accepts the integer 1.
        QTest::newRow("book page a real")
            << "books"
            << "currentPage" << JsonValue(3.0) << false
            << "Invalid backup: books[0].currentPage must be an integer";
        QTest::newRow("book progress a text")
            << "books"
            << "progress" << JsonValue("0.5") << false
            << "Invalid backup: books[0].progress must be a number";
        QTest::newRow("book paths with a number")
            << "books"
            << "filePaths" << JsonValue(JsonArray {1}) << false
            << "Invalid backup: books[0].filePaths must be an array of texts";
        QTest::newRow("book bad time")
            << "books"
            << "createdAt" << JsonValue("yesterday") << false
            << "Invalid backup: books[0].createdAt must be an ISO-8601 time";
        QTest::newRow("book tag ids missing")
            << "books"
            << "tagIds" << JsonValue() << true
            << "Invalid backup: books[0].tagIds must be an array of integers";
        // This member may be absent, but when it holds a value that value must be a text.
        QTest::newRow("book cover a number") << "books"
                                             << "coverPath" << JsonValue(1) << false
                                             << "Invalid backup: books[0].coverPath must be a text";
        QTest::newRow("note book id missing")
            << "notes"
            << "bookId" << JsonValue() << true
            << "Invalid backup: notes[0].bookId must be an integer";
        QTest::newRow("note updatedAt bad")
            << "notes"
            << "updatedAt" << JsonValue("soon") << false
            << "Invalid backup: notes[0].updatedAt must be an ISO-8601 time";
        QTest::newRow("annotation book id real")
            << "readingAnnotations"
            << "bookId" << JsonValue(7.5) << false
            << "Invalid backup: readingAnnotations[0].bookId must be an integer";
        // The expected text ends after the element's name, so the detail that follows it is left
        // open.
        QTest::newRow("annotation quote a number")
            << "readingAnnotations"
            << "textQuote" << JsonValue(1) << false << "Invalid backup: readingAnnotations[0]: ";
        QTest::newRow("folder without uri")
            << "scanWatchFolders"
            << "platformUri" << JsonValue() << true
            << "Invalid backup: scanWatchFolders[0].platformUri must be a text";
        QTest::newRow("folder enabled a text")
            << "scanWatchFolders"
            << "isEnabled" << JsonValue("yes") << false
            << "Invalid backup: scanWatchFolders[0].isEnabled must be true or false";
        QTest::newRow("record ext missing")
            << "scanImportRecords"
            << "sourceExt" << JsonValue() << true
            << "Invalid backup: scanImportRecords[0].sourceExt must be a text";
    }

    void refusesBadValues()
    {
        QFETCH(QString, array);
        QFETCH(QString, key);
        QFETCH(JsonValue, value);
        QFETCH(bool, remove);
        QFETCH(QString, message);
        // The document reads without error before the change, so a failure comes from the one
        // altered member.
        const JsonObject doc = build(sampleContents(), false, Timestamp::now(), {});
        const QString failure = failureOf(with(doc, array, key, value, remove));
        // Compares only the start of the message, since some rows give just a part of it. The
        // marker for no failure does not match either, and the actual text is printed when the
        // check fails.
        QVERIFY2(failure.startsWith(message), qPrintable(failure));
    }

    void refusesBadArrays()
    {
        JsonObject doc = build(sampleContents(), false, Timestamp::now(), {});
        // Each case damages its own copy, so the faults do not add up and every message belongs to
        // a single change.
        JsonObject noBooks = doc;
        noBooks.remove(u"books");
        QCOMPARE(failureOf(noBooks), QStringLiteral("Invalid backup: books must be an array"));
        JsonObject objectTags = doc;
        objectTags.insert("tags", JsonObject {});
        QCOMPARE(failureOf(objectTags), QStringLiteral("Invalid backup: tags must be an array"));
        JsonObject numberInNotes = doc;
        numberInNotes.insert("notes", JsonArray {JsonValue(1)});
        QCOMPARE(failureOf(numberInNotes),
                 QStringLiteral("Invalid backup: notes[0] must be an object"));
        JsonObject folderText = doc;
        // This array may be missing altogether, as the last case shows, but a value of another
        // kind in its place is refused.
        folderText.insert("scanWatchFolders", "none");
        QCOMPARE(failureOf(folderText),
                 QStringLiteral("Invalid backup: scanWatchFolders must be an array"));
        JsonObject badMemory = doc;
        badMemory.insert("pemmoUserMemory", JsonObject {{"confidence", "high"}});
        QVERIFY(failureOf(badMemory).startsWith(QStringLiteral("Invalid backup: pemmoUserMemory")));
        // The optional arrays may be missing.
        JsonObject minimal = doc;
        minimal.remove(u"readingAnnotations");
        minimal.remove(u"scanWatchFolders");
        minimal.remove(u"scanImportRecords");
        minimal.remove(u"pemmoUserMemory");
        QCOMPARE(failureOf(minimal), QStringLiteral("<no failure>"));
    }

    // Stored annotations stay first and unchanged, and restored ones follow with book ids mapped
    // from backup to store. Id 2 is already taken and -1 is no usable id, so they get 10 and 11,
    // counted on from 9, the highest id in either list. Ids 5 and 9 are free and kept. Book 7
    // becomes 12 and 8 becomes 13, while 99 has no entry in the map and stays 99.
    void mergesAnnotations()
    {
        auto annotation = [](qint64 id, qint64 bookId) {
            ReadingAnnotation a;
            a.id = id;
            a.bookId = bookId;
            return a;
        };
        const QList<ReadingAnnotation> stored {annotation(1, 100), annotation(2, 101)};
        const QList<ReadingAnnotation> restored {annotation(2, 7), annotation(5, 8),
                                                 annotation(-1, 7), annotation(9, 99)};
        const QList<ReadingAnnotation> merged
            = mergeAnnotations(stored, restored, {{7, 12}, {8, 13}});
        QList<QPair<qint64, qint64>> pairs;
        for (const ReadingAnnotation &a : merged)
            pairs.append({a.id, a.bookId});
        QCOMPARE(pairs,
                 (QList<QPair<qint64, qint64>> {
                     {1, 100}, {2, 101}, {10, 12}, {5, 13}, {11, 12}, {9, 99}}));
    }
};

// Runs without a GUI, so no display is needed. The moc file has to be included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupDocument)
#include "tst_backup_document.moc"
