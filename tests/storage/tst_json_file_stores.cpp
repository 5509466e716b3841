/*
 * Checks the three JSON files kept beside the database (reading annotations, image text pages and
 * the learner memory) through the repository's asynchronous calls. Tests build their own
 * environment, often write raw bytes into its documents folder, then run repository tasks with
 * awaitTask or awaitError and compare the results or the exact file bytes. Absent files, blank
 * text and a wrong outer shape read as empty, while broken JSON or a field of the wrong type must
 * give an error and leave the file as it was. The database is not initialised here, since these
 * calls work without it.
 */
#include "storage/sqlite_repository.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_files.h"

#include <QtTest/QtTest>

namespace {

using TestFiles::writeFile;

// A file that cannot be opened gives an empty array, so a missing file and an empty one look the
// same to the caller. Tests that care about the difference ask QFile::exists instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Leaves the id unset, so a save has to allocate one. The default time is evaluated at each call,
// not once for the whole run.
ReadingAnnotation annotationOf(qint64 bookId, const Timestamp &createdAt = Timestamp::now())
{
    ReadingAnnotation a;
    a.bookId = bookId;
    a.createdAt = createdAt;
    return a;
}

} // namespace

class TestJsonFileStores : public QObject
{
    Q_OBJECT
private slots:
    void missingFilesReadAsEmpty();
    // QtTest pairs a slot with the one of the same name ending in _data and runs it once for each
    // row defined there. Renaming one without the other breaks the pair.
    void toleratesBlankAndWrongShapes_data();
    void toleratesBlankAndWrongShapes();
    void writesAnnotationsInKeyOrder();
    void allocatesAnnotationIds();
    void savesAnnotationsAndWritesBackIdAndTime();
    void sortsAnnotationsByCreationTime();
    void matchesPagesByContentKeyOrPlace();
    void writesPagesInKeyOrder();
    void emptyPageListTouchesNothing();
    void storesTheLearnerMemory();
    void brokenFilesAreKeptAndReported_data();
    void brokenFilesAreKeptAndReported();
};

void TestJsonFileStores::missingFilesReadAsEmpty()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    QVERIFY(awaitTask(repo.getAnnotationsByBook(1)).isEmpty());
    QVERIFY(awaitTask(repo.getImageOcrPagesByBook(1)).isEmpty());
    QVERIFY(!awaitTask(repo.getImageOcrPage(1, 0)));
    QVERIFY(!awaitTask(repo.getPemmoUserMemory()));
    // Clearing a memory that was never stored, and deleting an annotation from a file that does
    // not exist, must both finish without an error.
    awaitTask(repo.clearPemmoUserMemory());
    awaitTask(repo.deleteReadingAnnotation(5));
    // The delete writes the list back even though nothing matched, so it creates the file with an
    // empty array.
    QCOMPARE(readFile(env.documentsDir() + QStringLiteral("/reading_annotations.json")),
             QByteArray("[]"));
}

void TestJsonFileStores::toleratesBlankAndWrongShapes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("annotations");
    QTest::newRow("white space") << QByteArray(" \n\t ") << 0;
    QTest::newRow("object instead of array") << QByteArray(R"({"id":1,"bookId":1})") << 0;
    // The number, the string and the null are skipped. The two objects both count for book 1,
    // although the first has no id, which gives 2.
    QTest::newRow("mixed elements")
        << QByteArray(R"([1,"x",{"bookId":1},null,{"bookId":1,"id":2}])") << 2;
}

void TestJsonFileStores::toleratesBlankAndWrongShapes()
{
    QFETCH(QByteArray, content);
    QFETCH(int, annotations);
    TestEnvironment env;
    writeFile(env.documentsDir() + QStringLiteral("/reading_annotations.json"), content);
    // The memory file must hold an object, so an array is the wrong shape here and reads as no
    // memory at all.
    writeFile(env.documentsDir() + QStringLiteral("/pemmo_user_memory.json"), "[1,2]");
    SqliteRepository repo(env.documentsDir());
    QCOMPARE(awaitTask(repo.getAnnotationsByBook(1)).size(), annotations);
    QVERIFY(!awaitTask(repo.getPemmoUserMemory()));
}

void TestJsonFileStores::writesAnnotationsInKeyOrder()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    // The microseconds are chosen so that the time needs six decimals. A time with no fraction is
    // written with three, as in writesPagesInKeyOrder.
    ReadingAnnotation a = annotationOf(3, Timestamp::fromLocal(2024, 5, 1, 8, 30, 0, 123456));
    a.bookTitle = QStringLiteral("书");
    a.annotationType = QStringLiteral("highlight");
    a.textQuote = QStringLiteral("q");
    a.sourceCfiRange = QStringLiteral("s|e");
    a.sourceStartCfi = QStringLiteral("s");
    a.sourceProgress = 0.5;
    awaitTask(repo.saveReadingAnnotation(a));
    // The save sets the update time and writes it back into the argument, so the expected text can
    // be completed only after the save.
    const QString updated = a.updatedAt.toIso8601();
    // Compares the whole file, which fixes the order of the keys, the compact layout, explicit
    // nulls for unset optional fields and the values of the fields left at their defaults. Adding,
    // renaming or moving a key changes the stored format and has to be matched here.
    const QString expected
        = QString::fromUtf8(
              R"([{"id":1,"bookId":3,"bookTitle":"书","format":"epub","annotationType":"highlight",)"
              R"("textQuote":"q","sourceCfiRange":"s|e","sourceStartCfi":"s","sourceEndCfi":null,)"
              R"("sourceProgress":0.5,"colorValue":4294961979,"lineStyle":"solid","lineWeight":"normal",)"
              R"("fillStyle":"marker","opacity":0.35,"comment":null,"createdAt":"2024-05-01T08:30:00.123456",)"
              R"("updatedAt":")")
        + updated + QStringLiteral("\"}]");
    QCOMPARE(QString::fromUtf8(
                 readFile(env.documentsDir() + QStringLiteral("/reading_annotations.json"))),
             expected);
}

void TestJsonFileStores::allocatesAnnotationIds()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    QList<ReadingAnnotation> saved;
    for (int i = 0; i < 3; ++i) {
        ReadingAnnotation a = annotationOf(1);
        awaitTask(repo.saveReadingAnnotation(a));
        saved << a;
    }
    QCOMPARE(saved[0].id, 1);
    QCOMPARE(saved[2].id, 3);
    awaitTask(repo.deleteReadingAnnotation(3));
    ReadingAnnotation next = annotationOf(1);
    awaitTask(repo.saveReadingAnnotation(next));
    // The next id is one above the highest still in the file. With 3 deleted the highest is 2, so
    // 3 is given out again.
    QCOMPARE(next.id, 3);

    // An id of 1 or more that is not in the file is appended under that id.
    ReadingAnnotation kept = annotationOf(1);
    kept.id = 10;
    awaitTask(repo.saveReadingAnnotation(kept));
    QCOMPARE(kept.id, 10);
    // The ids in the file are now 1, 2, 3 and 10.
    QCOMPARE(awaitTask(repo.getAnnotationsByBook(1)).size(), 4);
    // Entries with ids below 1 never raise the next id.
    writeFile(env.documentsDir() + QStringLiteral("/reading_annotations.json"),
              R"([{"id":-5},{"id":0}])");
    ReadingAnnotation fresh = annotationOf(1);
    awaitTask(repo.saveReadingAnnotation(fresh));
    // With -5 and 0 in the file the highest id that counts is still none, so numbering starts at
    // 1.
    QCOMPARE(fresh.id, 1);
}

void TestJsonFileStores::savesAnnotationsAndWritesBackIdAndTime()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    const Timestamp created = Timestamp::fromLocal(2020, 1, 1);
    ReadingAnnotation a = annotationOf(1, created);
    a.updatedAt = created;
    // Taken just before the save as a lower bound. The update time passed in is from 2020 and must
    // be replaced, while the creation time must stay.
    const Timestamp before = Timestamp::now();
    awaitTask(repo.saveReadingAnnotation(a));
    QCOMPARE(a.id, 1);
    QVERIFY(a.updatedAt >= before);
    QCOMPARE(a.createdAt, created);

    // The first save wrote id 1 back into the object, so this save replaces that entry instead of
    // appending a second.
    a.comment = QStringLiteral("edited");
    awaitTask(repo.saveReadingAnnotation(a));
    const QList<ReadingAnnotation> stored = awaitTask(repo.getAnnotationsByBook(1));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().comment, std::optional<QString>(QStringLiteral("edited")));
    // Compares the complete object, so the update time written back by the second save must also
    // equal the one read from the file.
    QCOMPARE(stored.first(), a);
}

void TestJsonFileStores::sortsAnnotationsByCreationTime()
{
    TestEnvironment env;
    writeFile(env.documentsDir() + QStringLiteral("/reading_annotations.json"),
              R"([{"id":1,"bookId":1,"createdAt":"2024-02-01T00:00:00.000"},)"
              R"({"id":2,"bookId":1},)"
              R"({"id":3,"bookId":1,"createdAt":"2024-01-01T00:00:00.000Z"},)"
              R"({"id":4,"bookId":2,"createdAt":"2023-01-01T00:00:00.000"}])");
    // Book 2 has the oldest entry, which must not show up for book 1. Of the rest, January comes
    // before February, and the undated entry is last.
    SqliteRepository repo(env.documentsDir());
    QList<qint64> ids;
    for (const ReadingAnnotation &a : awaitTask(repo.getAnnotationsByBook(1)))
        ids << a.id;
    // The one without a creation time sorts as if made at the time of reading.
    QCOMPARE(ids, QList<qint64>({3, 1, 2}));
}

void TestJsonFileStores::matchesPagesByContentKeyOrPlace()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    ImageOcrPage first;
    first.bookId = 1;
    first.pageIndex = 0;
    first.contentKey = QStringLiteral("k0");
    ImageOcrPage second = first;
    second.pageIndex = 1;
    second.contentKey = QStringLiteral("k1");
    // The page with index 1 is put first on purpose: ids follow the order of the list, not the
    // page index, so "k1" gets id 1 and "k0" gets id 2.
    QList<ImageOcrPage> pages {second, first};
    awaitTask(repo.saveImageOcrPages(pages));
    QCOMPARE(pages[0].id, 1);
    QCOMPARE(pages[1].id, 2);

    // The content key decides before the place does. Key "k0" belongs to id 2, so that entry is
    // overwritten and moves from book 1, page 0 to book 9, page 9.
    ImageOcrPage sameKey;
    sameKey.bookId = 9;
    sameKey.pageIndex = 9;
    sameKey.contentKey = QStringLiteral("k0");
    sameKey.text = QStringLiteral("by key");
    awaitTask(repo.saveImageOcrPage(sameKey));
    QCOMPARE(sameKey.id, 2);

    // No entry has the key "other", so the match falls back to book and page index. Book 1, page 1
    // is id 1, which is overwritten.
    ImageOcrPage samePlace;
    samePlace.bookId = 1;
    samePlace.pageIndex = 1;
    samePlace.contentKey = QStringLiteral("other");
    samePlace.text = QStringLiteral("by place");
    awaitTask(repo.saveImageOcrPage(samePlace));
    QCOMPARE(samePlace.id, 1);

    const QList<ImageOcrPage> book1 = awaitTask(repo.getImageOcrPagesByBook(1));
    // One page is left for book 1, because the other entry moved to book 9 with the save by key.
    QCOMPARE(book1.size(), 1);
    QCOMPARE(book1.first().text, QStringLiteral("by place"));
    QCOMPARE(awaitTask(repo.getImageOcrPage(9, 9))->text, QStringLiteral("by key"));

    awaitTask(repo.deleteImageOcrPagesByBook(1));
    QVERIFY(awaitTask(repo.getImageOcrPagesByBook(1)).isEmpty());
    QVERIFY(awaitTask(repo.getImageOcrPage(9, 9)));
}

void TestJsonFileStores::writesPagesInKeyOrder()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    ImageOcrPage page;
    page.bookId = 4;
    page.pageIndex = 2;
    page.createdAt = Timestamp::fromLocal(2024, 5, 1);
    awaitTask(repo.saveImageOcrPage(page));
    // Same kind of check as for the annotations. The zero confidence is written as 0.0 and not as
    // 0, and the empty lists are strings holding "[]", not nested arrays.
    const QString expected
        = QStringLiteral(
              R"([{"id":1,"bookId":4,"pageIndex":2,"contentKey":"","imageRelativePath":"","imageFingerprint":"",)"
              R"("status":"pending","engine":"","engineVersion":"","languageHintsJson":"[]","text":"","blocksJson":"[]",)"
              R"("averageConfidence":0.0,"lowConfidenceLineCount":0,"errorCode":null,"errorMessage":null,)"
              R"("createdAt":"2024-05-01T00:00:00.000","updatedAt":")")
        + page.updatedAt.toIso8601() + QStringLiteral("\"}]");
    QCOMPARE(
        QString::fromUtf8(readFile(env.documentsDir() + QStringLiteral("/image_ocr_pages.json"))),
        expected);
}

void TestJsonFileStores::emptyPageListTouchesNothing()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    QList<ImageOcrPage> none;
    awaitTask(repo.saveImageOcrPages(none));
    // Saving no pages must not even create the file, unlike the delete in missingFilesReadAsEmpty,
    // which does.
    QVERIFY(!QFile::exists(env.documentsDir() + QStringLiteral("/image_ocr_pages.json")));
}

void TestJsonFileStores::storesTheLearnerMemory()
{
    TestEnvironment env;
    SqliteRepository repo(env.documentsDir());
    PemmoUserMemory memory;
    memory.learningFocusSummary = QStringLiteral("focus");
    memory.activeBookIds = {4};
    memory.confidence = 0.75;
    awaitTask(repo.savePemmoUserMemory(memory));
    QCOMPARE(awaitTask(repo.getPemmoUserMemory()), std::optional<PemmoUserMemory>(memory));
    // Only the beginning is compared: the version comes first, followed by the summary.
    QVERIFY(readFile(env.documentsDir() + QStringLiteral("/pemmo_user_memory.json"))
                .startsWith(R"({"version":1,"learningFocusSummary":"focus",)"));
    awaitTask(repo.clearPemmoUserMemory());
    QVERIFY(!awaitTask(repo.getPemmoUserMemory()));
    // Clearing removes the file itself, whereas the annotation and page files stay behind as an
    // empty array.
    QVERIFY(!QFile::exists(env.documentsDir() + QStringLiteral("/pemmo_user_memory.json")));
}

void TestJsonFileStores::brokenFilesAreKeptAndReported_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("annotations not json")
        << QStringLiteral("reading_annotations.json") << QByteArray("[{\"id\":1,");
    // Valid JSON with the right outer shape, but a number where text belongs. A missing field is
    // accepted, a field of the wrong type is not.
    QTest::newRow("annotation wrong type")
        << QStringLiteral("reading_annotations.json") << QByteArray(R"([{"bookTitle":5}])");
    // A page index must be a whole number; 1.5 is refused rather than cut down to 1.
    QTest::newRow("page index with fraction")
        << QStringLiteral("image_ocr_pages.json") << QByteArray(R"([{"pageIndex":1.5}])");
    QTest::newRow("pages not json")
        << QStringLiteral("image_ocr_pages.json") << QByteArray("nonsense");
    QTest::newRow("memory not json")
        << QStringLiteral("pemmo_user_memory.json") << QByteArray("{\"version\":");
    QTest::newRow("memory wrong type")
        << QStringLiteral("pemmo_user_memory.json") << QByteArray(R"({"version":"x"})");
}

void TestJsonFileStores::brokenFilesAreKeptAndReported()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    TestEnvironment env;
    const QString path = env.documentsDir() + QLatin1Char('/') + file;
    writeFile(path, content);
    SqliteRepository repo(env.documentsDir());

    QStringList errors;
    // The start of the file name selects the operations that use that file. A new row needs a name
    // that fits one of these branches, as anything else is treated as the memory file.
    if (file.startsWith(QStringLiteral("reading"))) {
        ReadingAnnotation a = annotationOf(1);
        errors << awaitError(repo.getAnnotationsByBook(1))
               << awaitError(repo.saveReadingAnnotation(a))
               << awaitError(repo.deleteReadingAnnotation(1));
    } else if (file.startsWith(QStringLiteral("image"))) {
        ImageOcrPage p;
        errors << awaitError(repo.getImageOcrPagesByBook(1))
               << awaitError(repo.getImageOcrPage(1, 0)) << awaitError(repo.saveImageOcrPage(p))
               << awaitError(repo.deleteImageOcrPagesByBook(1));
    } else {
        errors << awaitError(repo.getPemmoUserMemory())
               << awaitError(repo.savePemmoUserMemory(PemmoUserMemory()));
    }
    // Reads and writes alike must name the file and say that it was left unchanged.
    for (const QString &error : errors) {
        QVERIFY2(error.contains(file), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("left unchanged")), qPrintable(error));
    }
    // Checked after the saves and deletes have been tried, so a write that replaced the broken
    // content with a fresh list would be caught here.
    QCOMPARE(readFile(path), content);
}

QTEST_GUILESS_MAIN(TestJsonFileStores)
#include "tst_json_file_stores.moc"
